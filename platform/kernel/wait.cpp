// Sleeping: task states, schedule and schedule_timeout, wait queues, semaphores and
// reader-writer semaphores.
//
// A task sleeps in schedule() only while its state is not TASK_RUNNING, and a wake-up
// sets the state to TASK_RUNNING under the task's own mutex.  So the kernel's protocol
// (queue, set state, test, schedule) loses no wake-up that comes between the test and
// schedule(): schedule() then returns at once.
#include <thread>

#include "kernel/sched.h"
#include "kernel/printk.h"
#include "kernel/wait.h"
#include "platform/kernel/core.h"

#define CALLER __builtin_return_address(0)

namespace kcore {
namespace {

// The lock of a wait queue head guards its list.  It is taken here without the
// checks of spin_lock: waking from any context, under any lock, is allowed.
class QueueGuard {
 public:
  explicit QueueGuard(wait_queue_head_t* q) : lock_(q->lock.locked) {
    int spins = 0;
    for (;;) {
      if (lock_.load(std::memory_order_relaxed) == 0 && lock_.exchange(1, std::memory_order_acquire) == 0) break;
      if (++spins > 64) std::this_thread::yield();
    }
    if (q->task_list.next == nullptr) INIT_LIST_HEAD(&q->task_list);  // a static head's first use
  }
  ~QueueGuard() { lock_.store(0, std::memory_order_release); }
  QueueGuard(const QueueGuard&) = delete;
  QueueGuard& operator=(const QueueGuard&) = delete;

 private:
  std::atomic<int>& lock_;
};

void wake_queue(wait_queue_head_t* q, bool interruptible_only) {
  QueueGuard g(q);
  list_head* pos;
  list_for_each(pos, &q->task_list) {
    wait_queue_t* w = list_entry(pos, wait_queue_t, task_list);
    if (w->task) wake_task(w->task->sim, interruptible_only);
  }
}

// Semaphores carry no wait queue of their own (they need no allocation); sleepers wait
// on one of a few shared queues picked by the semaphore's address and recheck on
// every wake-up.
wait_queue_head_t& sem_queue(const void* sem) {
  static wait_queue_head_t queues[64];
  auto h = reinterpret_cast<std::uintptr_t>(sem);
  return queues[(h >> 4) % 64];
}

// Sleeps in `state` until `take` succeeds; false when a signal ended an
// interruptible wait first.
template <class Take>
bool sleep_until(const void* object, long state, Take take) {
  wait_queue_head_t& q = sem_queue(object);
  task_struct* me = get_current();
  wait_queue_t w{me, {nullptr, nullptr}};
  add_wait_queue(&q, &w);
  bool got = false;
  for (;;) {
    set_current_state(state);
    if (take()) {
      got = true;
      break;
    }
    if (state == TASK_INTERRUPTIBLE && signal_pending(me)) break;
    safe_point();
    try {
      sleep_current();
    } catch (...) {
      remove_wait_queue(&q, &w);
      throw;
    }
  }
  set_current_state(TASK_RUNNING);
  remove_wait_queue(&q, &w);
  return got;
}

bool sem_try(struct semaphore* sem) {
  int c = sem->count.load();
  while (c > 0)
    if (sem->count.compare_exchange_weak(c, c - 1)) return true;
  return false;
}

bool rw_try_read(struct rw_semaphore* sem) {
  int s = sem->state.load();
  while (s >= 0)
    if (sem->state.compare_exchange_weak(s, s + 1)) return true;
  return false;
}

bool rw_try_write(struct rw_semaphore* sem) {
  int s = 0;
  return sem->state.compare_exchange_strong(s, -1);
}

}  // namespace
}  // namespace kcore

void set_current_state(long state) {
  sim_task* t = kcore::current_task();
  std::lock_guard lk(t->m);
  t->state = state;
}

void __set_current_state(long state) { set_current_state(state); }

void schedule(void) {
  kcore::check_sleep("schedule()", CALLER);
  sim_task* t = kcore::current_task();
  auto running = [t] {
    std::lock_guard lk(t->m);
    return t->state == TASK_RUNNING;
  };
  if (running()) {
    kcore::safe_point();
    if (t->killed) throw kcore::ThreadKilled{};
    std::this_thread::yield();
    return;
  }
  // A softirq run here may be what wakes this task: then it goes on at once.
  kcore::safe_point();
  if (running()) return;
  // What this CPU's softirq thread would run next may be what wakes this task.
  if (kcore::run_local_softirqs_before_sleep()) {
    std::lock_guard lk(t->m);
    if (t->state == TASK_RUNNING) return;
  }
  kcore::sleep_current();
}

namespace kcore {

// schedule_timeout() without the context check, for callers that made it.
long sleep_timeout(long timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    kcore::safe_point();
    kcore::sleep_current();
    return timeout;
  }
  sim_task* t = kcore::current_task();
  if (timeout < 0) {
    printk("<3>schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
    set_current_state(TASK_RUNNING);
    return 0;
  }
  std::uint32_t expire = kcore::timers_add(t, timeout);
  try {
    kcore::safe_point();
    kcore::sleep_current();
  } catch (...) {
    kcore::timers_remove(t);
    throw;
  }
  kcore::timers_remove(t);
  auto left = static_cast<std::int32_t>(expire - kcore::jiffies_now());
  return left < 0 ? 0 : left;
}

}  // namespace kcore

long schedule_timeout(long timeout) {
  kcore::check_sleep("schedule_timeout()", CALLER);
  return kcore::sleep_timeout(timeout);
}

void yield(void) {
  kcore::check_sleep("yield()", CALLER);
  kcore::safe_point();
  sim_task* t = kcore::current_task();
  if (t->killed) throw kcore::ThreadKilled{};
  std::this_thread::yield();
}

void __init_waitqueue_head(wait_queue_head_t* q, const char* name) {
  __spin_lock_init(&q->lock, name);
  INIT_LIST_HEAD(&q->task_list);
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
  kcore::QueueGuard g(q);
  list_add_tail(&wait->task_list, &q->task_list);
}

void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
  kcore::QueueGuard g(q);
  list_del(&wait->task_list);
}

void wake_up(wait_queue_head_t* q) { kcore::wake_queue(q, false); }
void wake_up_all(wait_queue_head_t* q) { kcore::wake_queue(q, false); }
void wake_up_interruptible(wait_queue_head_t* q) { kcore::wake_queue(q, true); }

long interruptible_sleep_on_timeout(wait_queue_head_t* q, long timeout) {
  kcore::check_sleep("interruptible_sleep_on_timeout()", CALLER);
  wait_queue_t w{get_current(), {nullptr, nullptr}};
  set_current_state(TASK_INTERRUPTIBLE);
  add_wait_queue(q, &w);
  long left;
  try {
    left = kcore::sleep_timeout(timeout);
  } catch (...) {
    remove_wait_queue(q, &w);
    throw;
  }
  remove_wait_queue(q, &w);
  return left;
}

void sema_init(struct semaphore* sem, int val) { sem->count.store(val); }

void down(struct semaphore* sem) {
  kcore::check_sleep("down()", CALLER);
  if (kcore::sem_try(sem)) return;
  kcore::sleep_until(sem, TASK_UNINTERRUPTIBLE, [sem] { return kcore::sem_try(sem); });
}

int down_interruptible(struct semaphore* sem) {
  kcore::check_sleep("down_interruptible()", CALLER);
  if (kcore::sem_try(sem)) return 0;
  return kcore::sleep_until(sem, TASK_INTERRUPTIBLE, [sem] { return kcore::sem_try(sem); }) ? 0 : -EINTR;
}

int down_trylock(struct semaphore* sem) { return kcore::sem_try(sem) ? 0 : 1; }

void up(struct semaphore* sem) {
  sem->count.fetch_add(1);
  wake_up(&kcore::sem_queue(sem));
}

void init_rwsem(struct rw_semaphore* sem) { sem->state.store(0); }

void down_read(struct rw_semaphore* sem) {
  kcore::check_sleep("down_read()", CALLER);
  if (kcore::rw_try_read(sem)) return;
  kcore::sleep_until(sem, TASK_UNINTERRUPTIBLE, [sem] { return kcore::rw_try_read(sem); });
}

void up_read(struct rw_semaphore* sem) {
  if (sem->state.fetch_sub(1) == 1) wake_up(&kcore::sem_queue(sem));
}

void down_write(struct rw_semaphore* sem) {
  kcore::check_sleep("down_write()", CALLER);
  if (kcore::rw_try_write(sem)) return;
  kcore::sleep_until(sem, TASK_UNINTERRUPTIBLE, [sem] { return kcore::rw_try_write(sem); });
}

void up_write(struct rw_semaphore* sem) {
  sem->state.store(0);
  wake_up(&kcore::sem_queue(sem));
}
