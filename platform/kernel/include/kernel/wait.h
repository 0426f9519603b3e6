// Wait queues and semaphores.
//
// The usual protocol holds: add to the queue, set the task state, test the condition,
// schedule, repeat.  A wake_up between the test and schedule() is not lost.  wake_up
// wakes every non-exclusive waiter; an uninterruptible sleep ignores signals.
#pragma once

#include "kernel/list.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"

struct wait_queue_head_t {
  spinlock_t lock;
  list_head task_list;
};

struct wait_queue_t {
  struct task_struct* task;
  list_head task_list;
};

void __init_waitqueue_head(wait_queue_head_t* q, const char* name);
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q)

// A statically defined queue initialises itself on first use.
#define DECLARE_WAIT_QUEUE_HEAD(name) \
  wait_queue_head_t name {{{0}, #name, {-1}, {0}}, {nullptr, nullptr}}
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name {(tsk), {nullptr, nullptr}}

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void wake_up(wait_queue_head_t* q);
void wake_up_all(wait_queue_head_t* q);
void wake_up_interruptible(wait_queue_head_t* q);

// Sleeps up to `timeout` jiffies or until woken or signalled; returns the jiffies left.
long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout);

#define wait_event(wq, condition)                    \
  do {                                               \
    DECLARE_WAITQUEUE(__wait, current);              \
    add_wait_queue(&(wq), &__wait);                  \
    for (;;) {                                       \
      set_current_state(TASK_UNINTERRUPTIBLE);       \
      if (condition) break;                          \
      schedule();                                    \
    }                                                \
    set_current_state(TASK_RUNNING);                 \
    remove_wait_queue(&(wq), &__wait);               \
  } while (0)

// Counting semaphore; down() sleeps uninterruptibly.  Needs no allocation, so a
// semaphore may simply go out of scope.
struct semaphore {
  std::atomic<int> count{0};
};
void sema_init(struct semaphore* sem, int val);
#define init_MUTEX(sem) sema_init((sem), 1)
#define init_MUTEX_LOCKED(sem) sema_init((sem), 0)
void down(struct semaphore* sem);
int down_interruptible(struct semaphore* sem);  // -EINTR when a signal is pending
int down_trylock(struct semaphore* sem);         // 0 when taken
void up(struct semaphore* sem);

// Readers and writers: `state` counts readers, -1 while a writer holds it.
struct rw_semaphore {
  std::atomic<int> state{0};
};
void init_rwsem(struct rw_semaphore* sem);
void down_read(struct rw_semaphore* sem);
void up_read(struct rw_semaphore* sem);
void down_write(struct rw_semaphore* sem);
void up_write(struct rw_semaphore* sem);
