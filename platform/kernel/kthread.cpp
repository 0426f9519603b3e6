// Kernel threads, signals, task lookup and the freezer.
//
// A kernel thread is a host thread running its function as a simulated task in
// process context.  After daemonize() it takes only the signals it allowed.  The
// freezer wakes interruptible sleepers so that they reach try_to_freeze(), where they
// stay until thawed.
#include <chrono>
#include <cstdarg>
#include <thread>

#include "kernel/sched.h"
#include "platform/kernel/core.h"

// Starts kernel threads as host threads that run a function as a simulated task, and tracks them
// so that kthreads_stop can kill and join them all. On module removal, check_module_threads checks
// that no thread still runs the module's code. kill_proc sets one pending bit per signal and wakes
// the task; after daemonize, a signal the task has not allowed is dropped. The freezer is one
// global flag: sim::freeze wakes unfrozen kernel threads until each is parked in try_to_freeze,
// and thaw clears the flag and notifies every task.
DEFINE_RWLOCK(tasklist_lock);

namespace kcore {
namespace {

struct Kthreads {
  std::mutex m;
  std::condition_variable exited;
  std::vector<std::thread> threads;
};
Kthreads& kthreads() {
  static Kthreads k;
  return k;
}

std::atomic<bool> g_freezing{false};

// Signals are bit positions in an unsigned long mask, so on a 64-bit host only 1 to 63 pass; 0 and
// larger numbers would shift out of range.
bool valid_signal(int sig) { return sig >= 1 && sig < static_cast<int>(8 * sizeof(unsigned long)); }

void kthread_main(sim_task* t, int (*fn)(void*), void* arg) {
  // Spreads threads over the CPUs by pid: for example, pid 5 on two CPUs runs on CPU 1.
  set_thread_task(t, t->pub.pid % cpu_count());
  ctx().rng.seed(config().stress_seed * 31u + static_cast<unsigned>(t->pub.pid));
  // ThreadKilled is how kthreads_stop and try_to_freeze end a thread. Either way the task is
  // retired and waiters on exited are woken to recheck.
  try {
    fn(arg);
  } catch (const ThreadKilled&) {
  }
  retire_task(t);
  Kthreads& k = kthreads();
  std::lock_guard lk(k.m);
  k.exited.notify_all();
}

// A thread whose function lies in a module that went away runs unloaded code; the
// module had to stop it first.  It gets a moment to finish leaving its function.
void check_module_threads(const sim_module* m) {
  // One deadline covers all rounds. Each exit notification rechecks the live tasks, and only
  // threads still alive after 500 ms are reported.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  Kthreads& k = kthreads();
  std::unique_lock lk(k.m);
  for (;;) {
    std::vector<sim_task*> left;
    for (sim_task* t : live_tasks())
      if (t->kthread && t->alive && module_contains(m, t->thread_fn)) left.push_back(t);
    if (left.empty()) return;
    if (k.exited.wait_until(lk, deadline) == std::cv_status::timeout) {
      for (sim_task* t : left)
        if (t->alive)
          report("kthread", module_name(m) + ": kernel thread " + get_comm(t) + " (pid " +
                                std::to_string(t->pub.pid) + ") still running when the module went away");
      return;
    }
  }
}

// Registers the check during static initialisation, so every module removal runs it.
const bool g_registered = [] {
  on_module_gone(check_module_threads);
  return true;
}();

}  // namespace

void kthreads_stop() {
  for (sim_task* t : live_tasks()) {
    if (!t->kthread) continue;
    // killed is set before notifying under the task's lock, so a sleeper whose wait predicate
    // reads it under that lock cannot miss the wake.
    t->killed = true;
    std::lock_guard lk(t->m);
    t->cv.notify_all();
  }
  std::vector<std::thread> threads;
  {
    Kthreads& k = kthreads();
    std::lock_guard lk(k.m);
    // The threads are taken out under the lock and joined after it is released, because each
    // exiting thread takes k.m in kthread_main to notify.
    threads.swap(k.threads);
  }
  for (auto& th : threads) th.join();
  g_freezing = false;
}

void freezer_reset() { g_freezing = false; }

}  // namespace kcore

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags) {
  (void)flags;
  const void* caller = __builtin_return_address(0);
  kcore::check_sleep("kernel_thread()", caller);
  // Fault injection treats thread creation as an allocation of kind Task, so tests can reach this
  // -ENOMEM path.
  if (kcore::inject_failure(sim::AllocKind::Task, "", kcore::owner_for(caller), true)) return -ENOMEM;
  if (!sim::check_call(reinterpret_cast<const void*>(fn), "kernel thread function")) return -EINVAL;
  sim_task* parent = kcore::current_task();
  sim_task* t = kcore::new_task(kcore::get_comm(parent), true);
  t->kthread = true;
  t->thread_fn = reinterpret_cast<const void*>(fn);
  t->pub.uid = parent->pub.uid;
  t->pub.files = parent->pub.files;
  int pid = t->pub.pid;
  kcore::Kthreads& k = kcore::kthreads();
  // The thread is started while k.m is held, so kthreads_stop cannot take the list before the
  // thread is recorded. The new thread takes k.m only after its function returns.
  std::lock_guard lk(k.m);
  k.threads.emplace_back(kcore::kthread_main, t, fn, arg);
  return pid;
}

void daemonize(const char* name, ...) {
  char comm[TASK_COMM_LEN];
  va_list ap;
  va_start(ap, name);
  std::vsnprintf(comm, sizeof comm, name, ap);
  va_end(ap);
  sim_task* t = kcore::current_task();
  kcore::set_comm(t, comm);
  t->daemon = true;
  t->freezable = true;
  t->allowed = 0;  // a daemon blocks every signal until it allows some
  t->pending = 0;
}

int allow_signal(int sig) {
  if (!kcore::valid_signal(sig)) return -EINVAL;
  kcore::current_task()->allowed.fetch_or(1UL << sig);
  return 0;
}

int signal_pending(struct task_struct* task) { return task->sim->pending.load() != 0; }

void flush_signals(struct task_struct* task) { task->sim->pending = 0; }

struct task_struct* find_task_by_pid(int pid) {
  sim_task* t = kcore::find_task_pid(pid);
  return t ? &t->pub : nullptr;
}

int kill_proc(int pid, int sig, int priv) {
  (void)priv;
  sim_task* t = kcore::find_task_pid(pid);
  if (!t || !t->alive) return -ESRCH;
  // Signal 0 only checks that the task exists and is alive.
  if (sig == 0) return 0;
  if (!kcore::valid_signal(sig)) return -EINVAL;
  unsigned long bit = 1UL << sig;
  // A daemon drops a blocked signal but still reports success.
  if (t->daemon && !(t->allowed.load() & bit)) return 0;  // blocked: dropped
  t->pending.fetch_or(bit);
  kcore::wake_task(t, true);
  return 0;
}

int try_to_freeze(void) {
  if (!kcore::g_freezing.load()) return 0;
  kcore::check_sleep("try_to_freeze()", __builtin_return_address(0));
  sim_task* t = kcore::current_task();
  std::unique_lock lk(t->m);
  t->frozen = true;
  // Stays frozen until thawed or killed; a kill unwinds the thread with ThreadKilled instead of
  // returning.
  t->cv.wait(lk, [t] { return !kcore::g_freezing.load() || t->killed.load(); });
  t->frozen = false;
  if (t->killed) throw kcore::ThreadKilled{};
  return 1;
}

namespace sim {

bool freeze(int timeout_ms) {
  kcore::g_freezing = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool all = true;
    for (sim_task* t : kcore::live_tasks()) {
      // Only kernel threads are waited for. Each pass wakes again those not yet in try_to_freeze,
      // polling every millisecond until all are frozen or the timeout passes; a timeout leaves
      // g_freezing set.
      if (!t->kthread || t->frozen) continue;
      all = false;
      kcore::wake_task(t, true);  // as the kernel's fake signal: end an interruptible sleep
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void thaw() {
  kcore::g_freezing = false;
  for (sim_task* t : kcore::live_tasks()) {
    // Notifying under each task's lock pairs with the predicate in try_to_freeze, so a task about
    // to sleep still sees the cleared flag.
    std::lock_guard lk(t->m);
    t->cv.notify_all();
  }
}

bool frozen(int pid) {
  sim_task* t = kcore::find_task_pid(pid);
  return t && t->frozen;
}

// kill_proc ignores priv, so signals from the harness obey the same daemon blocking.
int send_signal(int pid, int sig) { return kill_proc(pid, sig, 1); }

int find_task(std::string_view comm) {
  for (sim_task* t : kcore::live_tasks())
    if (t->alive && kcore::get_comm(t) == comm) return t->pub.pid;
  return 0;
}

}  // namespace sim
