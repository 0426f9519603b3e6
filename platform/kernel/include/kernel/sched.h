// Tasks, execution contexts, sleeping and kernel threads.
#pragma once

#include <climits>

#include "kernel/jiffies.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

#define TASK_COMM_LEN 16

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

#define SIGHUP 1
#define SIGINT 2
#define SIGKILL 9
#define SIGTERM 15
#define SIGCONT 18

#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800

struct files_struct;
struct sim_task;

// The simulated task.  Simulated processes, kernel threads, module init and the
// harness thread each run as one; `current` is the calling thread's task.
struct task_struct {
  int pid;
  char comm[TASK_COMM_LEN];
  unsigned int uid;
  struct files_struct* files;  // open files of a simulated process, or null
  struct sim_task* sim;        // the simulated kernel's own bookkeeping
};

struct task_struct* get_current(void);
// Reads like the kernel's `current` (an object rather than a macro, so that members
// named `current` in standard headers stay intact).
struct __current_task {
  operator task_struct*() const { return get_current(); }
  task_struct* operator->() const { return get_current(); }
};
inline constexpr __current_task current{};

void set_current_state(long state);
void __set_current_state(long state);
void schedule(void);
// Sleeps in the state set before up to `timeout` jiffies; returns the jiffies left
// (0 when the time ran out).
long schedule_timeout(long timeout);
void yield(void);

// Execution context of the calling thread.
int in_interrupt(void);  // softirq or hard interrupt
int in_irq(void);
int in_softirq(void);
int in_atomic(void);     // any of the above, a spinlock held or interrupts off
// Reports a violation when the caller may not sleep.
void __might_sleep(const char* file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)

int capable(int cap);
#define CAP_SYS_ADMIN 21

// Kernel threads.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
void daemonize(const char* name, ...) __attribute__((format(printf, 1, 2)));
int allow_signal(int sig);
int signal_pending(struct task_struct* task);
void flush_signals(struct task_struct* task);
// Lookups of tasks are made under tasklist_lock (read), as in the kernel.
extern rwlock_t tasklist_lock;
struct task_struct* find_task_by_pid(int pid);
int kill_proc(int pid, int sig, int priv);
// Blocks while the harness has asked tasks to freeze; returns 1 if it froze.
int try_to_freeze(void);
