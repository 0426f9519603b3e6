// Tasklets and the softirq executors that run them.
//
// In the threaded schedules each simulated CPU has a softirq thread; a tasklet is
// queued on the CPU of the thread that schedules it.  The SCHED bit keeps a tasklet
// queued at most once, the RUN bit keeps it from running on two CPUs at once, and
// SCHED is cleared before the function runs, so a schedule made while it runs makes
// it run once more afterwards.
//
// In the threads schedule a tasklet raised on a CPU runs at that CPU's next softirq
// point, as the kernel runs raised softirqs on leaving an interrupt: when the raising
// thread leaves its interrupt, releases its last lock, turns interrupts or bottom
// halves back on, or goes to sleep; when another task of that CPU goes to sleep; at
// the latest when the CPU's softirq thread takes its next tick.  Waking
// the softirq thread for every raise would cost a host thread hand-off, many times
// what the kernel's task switch costs, and have the raising task sleep for work it
// could do itself.  The CPU still runs one tasklet at a time (`running`).  The stress
// schedule keeps every run on the separate threads, after their random delays.
//
// In the deterministic schedule there is one queue, worked off on the calling thread
// as soon as that thread holds no lock and has interrupts on (as a real CPU runs
// softirqs on leaving an interrupt or re-enabling bottom halves).
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <thread>

#include "kernel/interrupt.h"
#include "kernel/printk.h"
#include "platform/kernel/core.h"

namespace kcore {
namespace {

constexpr unsigned long kSched = 1UL << TASKLET_STATE_SCHED;
constexpr unsigned long kRun = 1UL << TASKLET_STATE_RUN;

// How long a CPU's softirq thread sleeps at most before it looks at its queue again:
// what a raise left for the next softirq point runs no later than this.
constexpr auto kSoftirqTick = std::chrono::milliseconds(2);
constexpr int kMaxCpus = 64;
// How often, and how long each time, a CPU's softirq point waits for a tasklet that
// runs elsewhere before leaving it to its softirq thread.
constexpr int kSoftirqRestarts = 10;
constexpr auto kRestartWait = std::chrono::microseconds(20);

struct Cpu {
  int index = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<tasklet_struct*> queue;
  tasklet_struct* running = nullptr;
  bool stop = false;
  sim_task* task = nullptr;
  std::thread thread;
};

struct Softirq {
  std::mutex m;  // guards starting and stopping the CPUs, and the deterministic queue
  // The CPUs of the threaded schedules, made on first use and kept for the process's
  // life, so that a thread finds its CPU's queue without a lock: `ncpus` of them run.
  std::unique_ptr<Cpu> slots[kMaxCpus];
  std::atomic<int> ncpus{0};
  std::deque<tasklet_struct*> inline_queue;
  tasklet_struct* inline_running = nullptr;
  std::atomic<bool> inline_busy{false};
  std::atomic<int> inline_pending{0};
  // Queued or running tasklets, for drain_softirqs.
  std::atomic<long> outstanding{0};
  std::mutex drain_m;
  std::condition_variable drain_cv;
};
Softirq& softirq() {
  static Softirq s;
  return s;
}

bool threaded() { return booted() && !deterministic(); }

void outstanding_add(long n) {
  Softirq& s = softirq();
  if (s.outstanding.fetch_add(n) + n > 0) return;
  std::lock_guard lk(s.drain_m);
  s.drain_cv.notify_all();
}

// The running CPUs, and the calling thread's among them (null when none runs).
std::span<std::unique_ptr<Cpu>> running_cpus() {
  Softirq& s = softirq();
  return {s.slots, static_cast<std::size_t>(s.ncpus.load(std::memory_order_acquire))};
}

Cpu* local_cpu() {
  std::span<std::unique_ptr<Cpu>> cpus = running_cpus();
  if (cpus.empty()) return nullptr;
  return cpus[static_cast<std::size_t>(ctx().cpu) % cpus.size()].get();
}

enum class Ran { Done, Busy };

// One pass of the kernel's tasklet action for one tasklet.
Ran run_tasklet(tasklet_struct* t) {
  if (t->state.fetch_or(kRun) & kRun) return Ran::Busy;  // running on another CPU
  if (!(t->state.fetch_and(~kSched) & kSched))
    report("tasklet", "tasklet " + describe_address(reinterpret_cast<const void*>(t->func)) +
                          " ran without being scheduled");
  Context& c = ctx();
  SavedContext before = save_context();
  struct Unlock {
    tasklet_struct* t;
    ~Unlock() { t->state.fetch_and(~kRun); }
  } unlock{t};
  ++c.softirq;
  try {
    if (sim::check_call(reinterpret_cast<const void*>(t->func), "tasklet function")) t->func(t->data);
  } catch (...) {
    --c.softirq;
    throw;
  }
  --c.softirq;
  if (c.nheld != before.nheld || c.irqs_off != before.irqs_off) {
    report("tasklet", "tasklet " + describe_address(reinterpret_cast<const void*>(t->func)) +
                          " returned with a lock held or interrupts off");
    for (int i = before.nheld; i < c.nheld; ++i) release_held_lock(c.held[i]);
    restore_context(before);
  }
  return Ran::Done;
}

void executor(Cpu* cpu) {
  set_thread_task(cpu->task, cpu->index);
  ctx().rng.seed(config().stress_seed * 7919u + static_cast<unsigned>(cpu->index));
  try {
    for (;;) {
      tasklet_struct* t;
      {
        std::unique_lock lk(cpu->m);
        while (!cpu->stop && (cpu->queue.empty() || halted() || cpu->running != nullptr))
          cpu->cv.wait_for(lk, kSoftirqTick);
        if (cpu->stop) return;
        t = cpu->queue.front();
        cpu->queue.pop_front();
        cpu->running = t;
      }
      stress_delay();
      Ran r = run_tasklet(t);
      {
        std::lock_guard lk(cpu->m);
        cpu->running = nullptr;
        if (r == Ran::Busy) cpu->queue.push_back(t);
      }
      if (r == Ran::Busy)
        std::this_thread::yield();
      else
        outstanding_add(-1);
    }
  } catch (const ThreadKilled&) {
  }
}

// Runs what is queued on the calling thread's CPU, there and then, one tasklet at a
// time; true when it ran any.  A tasklet running on another CPU is left to this CPU's
// softirq thread, which retries it.
bool run_local_queue() {
  Cpu* cpu = local_cpu();
  if (!cpu) return false;
  bool ran = false;
  for (;;) {
    tasklet_struct* t;
    {
      std::lock_guard lk(cpu->m);
      if (cpu->stop || cpu->queue.empty() || cpu->running != nullptr || halted()) break;
      t = cpu->queue.front();
      cpu->queue.pop_front();
      cpu->running = t;
    }
    // A tasklet that runs on another CPU is tried again for a short while, as the
    // kernel's softirq loop restarts, before this CPU's softirq thread is left to it.
    Ran r = run_tasklet(t);
    for (int restart = 0; r == Ran::Busy && restart < kSoftirqRestarts; restart++) {
      const auto until = std::chrono::steady_clock::now() + kRestartWait;
      while ((t->state.load() & kRun) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      r = run_tasklet(t);
    }
    {
      std::lock_guard lk(cpu->m);
      cpu->running = nullptr;
      if (r == Ran::Busy) cpu->queue.push_back(t);
    }
    if (r == Ran::Busy) {
      cpu->cv.notify_one();
      break;
    }
    outstanding_add(-1);
    ran = true;
  }
  // What the runs freed is given back now that the task goes back to its own work and
  // another CPU may take the tasklet.
  settle_frees();
  return ran;
}

void queue_tasklet(tasklet_struct* t) {
  Softirq& s = softirq();
  outstanding_add(1);
  if (threaded()) {
    if (Cpu* cpu = local_cpu()) {
      {
        std::lock_guard lk(cpu->m);
        cpu->queue.push_back(t);
      }
      if (stress()) {
        cpu->cv.notify_one();
      } else {
        ctx().softirq_raised = true;
      }
      return;
    }
  }
  {
    std::lock_guard lk(s.m);
    s.inline_queue.push_back(t);
    s.inline_pending.fetch_add(1);
  }
  safe_point();
}

}  // namespace

bool run_local_softirqs_before_sleep() {
  if (!threaded() || stress()) return false;
  ctx().softirq_raised = false;
  return run_local_queue();
}

void run_raised_softirqs() {
  Context& c = t_ctx;
  if (!c.softirq_raised) return;
  if (c.hardirq > 0 || c.softirq > 0 || c.nheld > 0 || c.irqs_off || c.bh_disabled > 0 || c.preempt > 0)
    return;
  c.softirq_raised = false;
  if (threaded() && !stress()) run_local_queue();
}

bool softirqs_pending() { return softirq().inline_pending.load(std::memory_order_relaxed) > 0; }

void run_pending_softirqs() {
  Softirq& s = softirq();
  while (s.inline_pending.load() > 0 && !halted()) {
    if (s.inline_busy.exchange(true)) return;  // another thread works the queue off
    struct Release {
      Softirq& s;
      ~Release() {
        std::lock_guard lk(s.m);
        s.inline_running = nullptr;
        s.inline_busy = false;
      }
    } release{s};
    for (;;) {
      tasklet_struct* t;
      {
        std::lock_guard lk(s.m);
        if (s.inline_queue.empty()) break;
        t = s.inline_queue.front();
        s.inline_queue.pop_front();
        s.inline_pending.fetch_sub(1);
        s.inline_running = t;
      }
      if (run_tasklet(t) == Ran::Busy) {
        std::lock_guard lk(s.m);
        s.inline_queue.push_back(t);
        s.inline_pending.fetch_add(1);
        break;  // it runs elsewhere (run_in_softirq); try again later
      }
      outstanding_add(-1);
    }
  }
}

void softirq_start() {
  Softirq& s = softirq();
  s.outstanding = 0;
  {
    std::lock_guard lk(s.m);
    s.inline_queue.clear();
    s.inline_pending = 0;
  }
  if (deterministic()) return;
  std::lock_guard lk(s.m);
  const int n = std::min(cpu_count(), kMaxCpus);
  for (int i = 0; i < n; ++i) {
    if (!s.slots[i]) s.slots[i] = std::make_unique<Cpu>();
    Cpu* cpu = s.slots[i].get();
    {
      std::lock_guard ck(cpu->m);
      cpu->index = i;
      cpu->queue.clear();
      cpu->running = nullptr;
      cpu->stop = false;
    }
    cpu->task = new_task("ksoftirqd/" + std::to_string(i), true);
    cpu->thread = std::thread([cpu] { executor(cpu); });
  }
  s.ncpus.store(n, std::memory_order_release);
}

void softirq_stop() {
  Softirq& s = softirq();
  std::span<std::unique_ptr<Cpu>> cpus;
  {
    std::lock_guard lk(s.m);
    cpus = running_cpus();
    s.ncpus.store(0, std::memory_order_release);
    s.inline_queue.clear();
    s.inline_pending = 0;
  }
  for (auto& cpu : cpus) {
    {
      std::lock_guard lk(cpu->m);
      cpu->stop = true;
    }
    cpu->cv.notify_all();
    cpu->task->killed = true;
    {
      std::lock_guard lk(cpu->task->m);
      cpu->task->cv.notify_all();
    }
  }
  for (auto& cpu : cpus) {
    cpu->thread.join();
    std::lock_guard lk(cpu->m);
    cpu->queue.clear();
    cpu->running = nullptr;
  }
  s.outstanding = 0;
  std::lock_guard lk(s.drain_m);
  s.drain_cv.notify_all();
}

// A tasklet of a module that is gone would call into its unloaded code.
void report_module_tasklets(const sim_module* m) {
  Softirq& s = softirq();
  auto belongs = [m](const tasklet_struct* t) {
    return module_contains(m, t) || module_contains(m, reinterpret_cast<const void*>(t->func));
  };
  auto describe = [](const tasklet_struct* t) {
    return "tasklet " + describe_address(reinterpret_cast<const void*>(t->func));
  };
  std::vector<std::string> found;
  long dropped = 0;
  auto sweep = [&](std::deque<tasklet_struct*>& q, tasklet_struct* running) {
    for (auto it = q.begin(); it != q.end();) {
      if (belongs(*it)) {
        found.push_back(describe(*it) + " still scheduled");
        (*it)->state.fetch_and(~kSched);
        it = q.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
    if (running && belongs(running)) found.push_back(describe(running) + " still running");
  };
  {
    std::lock_guard lk(s.m);
    std::size_t before = s.inline_queue.size();
    sweep(s.inline_queue, s.inline_running);
    s.inline_pending.fetch_sub(static_cast<int>(before - s.inline_queue.size()));
    for (auto& cpu : running_cpus()) {
      std::lock_guard ck(cpu->m);
      sweep(cpu->queue, cpu->running);
    }
  }
  if (dropped) outstanding_add(-dropped);
  for (auto& f : found) report("tasklet", module_name(m) + ": " + f + " when the module went away");
}

}  // namespace kcore

void tasklet_init(struct tasklet_struct* t, void (*func)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state.store(0);
  t->count.store(0);
  t->func = func;
  t->data = data;
}

void tasklet_schedule(struct tasklet_struct* t) {
  if (t->state.fetch_or(kcore::kSched) & kcore::kSched) return;
  kcore::queue_tasklet(t);
}

void tasklet_kill(struct tasklet_struct* t) {
  if (in_interrupt()) printk("Attempt to kill tasklet from interrupt\n");
  kcore::check_sleep("tasklet_kill()", __builtin_return_address(0));
  while (t->state.fetch_or(kcore::kSched) & kcore::kSched) {
    do {
      kcore::safe_point();
      std::this_thread::yield();
    } while (t->state.load() & kcore::kSched);
  }
  while (t->state.load() & kcore::kRun) std::this_thread::yield();
  t->state.fetch_and(~kcore::kSched);
}

namespace sim {

void drain_softirqs() {
  kcore::Softirq& s = kcore::softirq();
  if (!kcore::threaded()) {
    kcore::safe_point();  // runs them here, unless the caller's context holds them off
    return;
  }
  // What was raised for a CPU's next softirq point runs now, not at its next tick.
  kcore::run_raised_softirqs();
  for (auto& cpu : kcore::running_cpus()) cpu->cv.notify_one();
  std::unique_lock lk(s.drain_m);
  while (s.outstanding.load() > 0 && !kcore::halted())
    s.drain_cv.wait_for(lk, std::chrono::milliseconds(10));
}

}  // namespace sim
