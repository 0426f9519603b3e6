// Execution contexts and tasks: the per-thread record behind current, in_interrupt()
// and the sleep checks, the task table, and the sleeping and waking of tasks.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "kernel/sched.h"
#include "platform/kernel/core.h"

namespace kcore {

constinit thread_local Context t_ctx __attribute__((tls_model("initial-exec")));

namespace {

struct TaskTable {
  std::mutex m;
  std::vector<std::unique_ptr<sim_task>> all;
  std::map<int, sim_task*> by_pid;
  int next_pid = 1;
};
TaskTable& tasks() {
  static TaskTable t;
  return t;
}

void reset_context(Context& c) {
  c.hardirq = c.softirq = c.preempt = c.bh_disabled = c.nheld = 0;
  c.irqs_off = false;
  c.softirq_raised = false;
  std::fill(std::begin(c.kmap_depth), std::end(c.kmap_depth), 0);
  c.owner_override = nullptr;
  c.owner_override_set = false;
  c.addr_limit = 0;
}

}  // namespace

sim_task* new_task(std::string_view comm, bool sim_thread) {
  auto t = std::make_unique<sim_task>();
  t->pub.sim = t.get();
  t->sim_thread = sim_thread;
  std::size_t n = std::min(comm.size(), std::size_t{TASK_COMM_LEN - 1});
  std::memcpy(t->pub.comm, comm.data(), n);
  t->pub.comm[n] = '\0';
  TaskTable& tt = tasks();
  std::lock_guard lk(tt.m);
  t->pub.pid = tt.next_pid++;
  tt.by_pid[t->pub.pid] = t.get();
  tt.all.push_back(std::move(t));
  return tt.all.back().get();
}

void set_thread_task(sim_task* t, int cpu) {
  Context& c = t_ctx;
  reset_context(c);
  c.gen = generation();
  c.task = t;
  c.cpu = cpu;
}

void retire_task(sim_task* t) {
  t->alive = false;
  TaskTable& tt = tasks();
  std::lock_guard lk(tt.m);
  auto it = tt.by_pid.find(t->pub.pid);
  if (it != tt.by_pid.end() && it->second == t) tt.by_pid.erase(it);
}

// Called at shutdown, after every simulated thread has ended.
void tasks_release() {
  TaskTable& tt = tasks();
  std::lock_guard lk(tt.m);
  tt.by_pid.clear();
  tt.all.clear();
  tt.next_pid = 1;
}

sim_task* find_task_pid(int pid) {
  TaskTable& tt = tasks();
  std::lock_guard lk(tt.m);
  auto it = tt.by_pid.find(pid);
  return it == tt.by_pid.end() ? nullptr : it->second;
}

std::vector<sim_task*> live_tasks() {
  TaskTable& tt = tasks();
  std::lock_guard lk(tt.m);
  std::vector<sim_task*> out;
  for (auto& [pid, t] : tt.by_pid) out.push_back(t);
  return out;
}

void set_comm(sim_task* t, std::string_view comm) {
  std::lock_guard lk(tasks().m);
  std::size_t n = std::min(comm.size(), std::size_t{TASK_COMM_LEN - 1});
  std::memcpy(t->pub.comm, comm.data(), n);
  t->pub.comm[n] = '\0';
}

std::string get_comm(sim_task* t) {
  std::lock_guard lk(tasks().m);
  return t->pub.comm;
}

// A host thread the kernel has not seen yet becomes a task in process context, as if
// it were a simulated process.
Context& attach_thread() {
  sim_task* t = new_task("host", false);
  set_thread_task(t, t->pub.pid % cpu_count());
  return t_ctx;
}

sim_task* current_task() { return ctx().task; }

bool atomic_now(const Context& c) {
  return c.hardirq > 0 || c.softirq > 0 || c.nheld > 0 || c.irqs_off || c.preempt > 0 ||
         c.bh_disabled > 0;
}

std::string atomic_reason(const Context& c) {
  std::string r;
  auto add = [&r](const std::string& s) {
    if (!r.empty()) r += ", ";
    r += s;
  };
  if (c.hardirq > 0) add("in hard-interrupt context");
  if (c.softirq > 0) add("in softirq context");
  if (c.nheld > 0) {
    std::string s = std::to_string(c.nheld) + (c.nheld == 1 ? " spinlock held (" : " spinlocks held (");
    for (int i = 0; i < c.nheld; ++i) {
      if (i) s += ", ";
      s += c.held[i].name ? c.held[i].name : "?";
    }
    add(s + ")");
  }
  if (c.irqs_off && c.hardirq == 0) add("with interrupts disabled");
  if (c.bh_disabled > 0 && c.nheld == 0) add("with bottom halves disabled");
  if (c.preempt > 0) add("inside kmap_atomic");
  return r;
}

void check_sleep(const char* what, const void* caller) {
  Context& c = ctx();
  if (!atomic_now(c)) return;
  report("sleep-in-atomic", std::string(what) + " may sleep but was called " + atomic_reason(c) +
                                " from " + describe_address(caller));
}

SavedContext save_context() {
  Context& c = ctx();
  SavedContext s{};
  s.hardirq = c.hardirq;
  s.softirq = c.softirq;
  s.preempt = c.preempt;
  s.bh_disabled = c.bh_disabled;
  s.nheld = c.nheld;
  s.irqs_off = c.irqs_off;
  std::copy(std::begin(c.kmap_depth), std::end(c.kmap_depth), std::begin(s.kmap_depth));
  std::copy(std::begin(c.held), std::end(c.held), std::begin(s.held));
  return s;
}

void restore_context(const SavedContext& s) {
  Context& c = ctx();
  c.hardirq = s.hardirq;
  c.softirq = s.softirq;
  c.preempt = s.preempt;
  c.bh_disabled = s.bh_disabled;
  c.nheld = s.nheld;
  c.irqs_off = s.irqs_off;
  std::copy(std::begin(s.kmap_depth), std::end(s.kmap_depth), std::begin(c.kmap_depth));
  std::copy(std::begin(s.held), std::end(s.held), std::begin(c.held));
}

bool wake_task(sim_task* t, bool interruptible_only) {
  std::lock_guard lk(t->m);
  if (t->state == TASK_RUNNING) return false;
  if (interruptible_only && t->state != TASK_INTERRUPTIBLE) return false;
  t->state.store(TASK_RUNNING, std::memory_order_release);
  if (t->blocked) t->cv.notify_all();
  return true;
}

namespace {

// How long a task of the threads schedule polls for its wake-up before it blocks.
constexpr auto kPollWindow = std::chrono::microseconds(30);

// Most sleeps of the I/O roads last a few microseconds: a writer waits for the tasklet
// that runs on another CPU, a reader for its decryption.  A host thread's futex sleep
// and wake-up cost several times that, and the waker's part of it falls inside the
// tasklet that every request passes through, so with several submitters the tasklet
// spent most of its time waking them.  A sleeper therefore first polls, as an idle CPU
// polls before it halts, and a waker that finds it polling needs no system call.  The
// poll yields the host CPU, so an oversubscribed host loses little to it.
void poll_for_wake_up(sim_task* t) {
  if (config().schedule != sim::Schedule::Threads) return;
  const auto until = std::chrono::steady_clock::now() + kPollWindow;
  for (unsigned i = 1;; ++i) {
    if (t->state.load(std::memory_order_acquire) == TASK_RUNNING || t->killed.load() ||
        t->pending.load(std::memory_order_relaxed) != 0)
      return;
    if (i % 32 == 0) {
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

}  // namespace

void sleep_current() {
  sim_task* t = current_task();
  struct Asleep {
    sim_task* t;
    ~Asleep() { t->asleep = false; }
  } asleep{t};
  if (t->state == TASK_RUNNING) return;
  settle_frees();
  t->asleep = true;
  poll_for_wake_up(t);
  std::unique_lock lk(t->m);
  while (t->state != TASK_RUNNING) {
    if (t->state == TASK_INTERRUPTIBLE && t->pending.load() != 0) {
      t->state = TASK_RUNNING;
      break;
    }
    if (t->killed) {
      t->state = TASK_RUNNING;
      throw ThreadKilled{};
    }
    t->blocked = true;
    t->cv.wait(lk);
    t->blocked = false;
  }
}

void park_thread() {
  sim_task* t = current_task();
  std::unique_lock lk(t->m);
  t->cv.wait(lk, [t] { return t->killed.load(); });
  throw ThreadKilled{};
}

OwnerScope::OwnerScope(const sim_module* owner)
    : saved_(ctx().owner_override), saved_set_(ctx().owner_override_set) {
  Context& c = ctx();
  c.owner_override = owner;
  c.owner_override_set = true;
}

OwnerScope::~OwnerScope() {
  Context& c = ctx();
  c.owner_override = saved_;
  c.owner_override_set = saved_set_;
}

void hardirq_call(const std::function<void()>& fn) {
  Context& c = ctx();
  bool irqs = c.irqs_off;
  ++c.hardirq;
  c.irqs_off = true;
  struct Exit {
    Context& c;
    bool irqs;
    ~Exit() {
      --c.hardirq;
      c.irqs_off = irqs;
    }
  } exit{c, irqs};
  fn();
}

const sim_module* owner_for(const void* caller) {
  Context& c = ctx();
  if (c.owner_override_set) return c.owner_override;
  return module_at(caller);
}

}  // namespace kcore

// ---------------------------------------------------------------------------------
// The kernel API of contexts and tasks.

task_struct* get_current(void) { return &kcore::current_task()->pub; }

int in_interrupt(void) {
  const kcore::Context& c = kcore::ctx();
  return c.hardirq > 0 || c.softirq > 0;
}
int in_irq(void) { return kcore::ctx().hardirq > 0; }
int in_softirq(void) { return kcore::ctx().softirq > 0; }
int in_atomic(void) { return kcore::atomic_now(kcore::ctx()); }

void __might_sleep(const char* file, int line) {
  kcore::Context& c = kcore::ctx();
  if (!kcore::atomic_now(c)) return;
  const char* base = std::strrchr(file, '/');
  kcore::report("sleep-in-atomic", std::string("sleeping function called ") + kcore::atomic_reason(c) +
                                       " at " + (base ? base + 1 : file) + ":" + std::to_string(line));
}

int capable(int cap) {
  (void)cap;  // uid 0 holds every capability; nobody else holds any
  return get_current()->uid == 0;
}

namespace sim {

void set_current_uid(unsigned uid) { get_current()->uid = uid; }

bool task_sleeping(int pid) {
  sim_task* t = kcore::find_task_pid(pid);
  return t && t->asleep.load();
}

AttachedTask::AttachedTask(std::string_view comm) {
  kcore::Context& c = kcore::ctx();
  saved_ = c.task;
  saved_cpu_ = c.cpu;
  gen_ = kcore::generation();
  sim_task* t = kcore::new_task(comm, false);
  task_ = t;
  kcore::set_thread_task(t, t->pub.pid % kcore::cpu_count());
}

AttachedTask::~AttachedTask() {
  if (gen_ != kcore::generation()) return;  // the kernel was shut down meanwhile
  kcore::retire_task(task_);
  kcore::set_thread_task(saved_, saved_cpu_);
}

void run_in_hardirq(const std::function<void()>& fn) {
  kcore::hardirq_call(fn);
  kcore::safe_point();  // as on leaving an interrupt: pending softirqs run now
}

void run_in_softirq(const std::function<void()>& fn) {
  {
    kcore::Context& c = kcore::ctx();
    ++c.softirq;
    struct Exit {
      kcore::Context& c;
      ~Exit() { --c.softirq; }
    } exit{c};
    fn();
  }
  kcore::safe_point();
}

}  // namespace sim
