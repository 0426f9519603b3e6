// Interrupt lines of the simulated hardware, and the points at which a thread of the
// deterministic schedule takes pending interrupts and softirqs.
//
// In the threaded schedules each line has its own thread, which runs the raised
// handlers in hard-interrupt context (in the stress schedule after random delays and
// in random order).  In the deterministic schedule a raised handler runs on the
// raising thread, at once if its context allows an interrupt, else as soon as it does
// (the thread releases its last lock or turns interrupts back on).
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

#include "platform/kernel/core.h"
#include "sim/irq.h"

namespace kcore {
namespace {

struct Deferred {
  std::mutex m;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> queue;
  std::atomic<int> pending{0};
  std::atomic<bool> busy{false};
};
Deferred& deferred() {
  static Deferred d;
  return d;
}

std::atomic<int> g_next_line_cpu{0};

}  // namespace

void queue_deferred_hardirq(std::function<void()> fn, std::function<void()> done) {
  Deferred& d = deferred();
  {
    std::lock_guard lk(d.m);
    d.queue.emplace_back(std::move(fn), std::move(done));
    d.pending.fetch_add(1);
  }
  safe_point();
}

void run_pending_hardirqs() {
  Deferred& d = deferred();
  while (d.pending.load() > 0 && !halted()) {
    if (d.busy.exchange(true)) return;
    struct Release {
      Deferred& d;
      ~Release() { d.busy = false; }
    } release{d};
    for (;;) {
      std::pair<std::function<void()>, std::function<void()>> item;
      {
        std::lock_guard lk(d.m);
        if (d.queue.empty()) break;
        item = std::move(d.queue.front());
        d.queue.pop_front();
        d.pending.fetch_sub(1);
      }
      struct Done {
        std::function<void()>& done;
        ~Done() {
          if (done) done();
        }
      } done{item.second};
      hardirq_call(item.first);
    }
  }
}

void safe_point() {
  if (!deterministic()) {
    run_raised_softirqs();
    return;
  }
  if (deferred().pending.load(std::memory_order_relaxed) == 0 && !softirqs_pending()) return;
  Context& c = ctx();
  if (c.irqs_off || c.nheld > 0 || c.hardirq > 0 || c.preempt > 0) return;
  run_pending_hardirqs();
  if (c.softirq > 0 || c.bh_disabled > 0) return;
  run_pending_softirqs();
}

}  // namespace kcore

namespace sim {

struct InterruptLine::Impl {
  std::string name;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int running = 0;
  int deferred = 0;  // raised in the deterministic schedule, not yet run
  bool stop = false;
  std::unique_ptr<sim_task> task;  // outside the task table: a line outlives boots
  int cpu = 0;
  std::thread thread;

  void loop() {
    kcore::set_thread_task(task.get(), cpu);
    kcore::ctx().rng.seed(kcore::config().stress_seed * 104729u + static_cast<unsigned>(cpu) +
                          static_cast<unsigned>(std::hash<std::string>{}(name)));
    try {
      for (;;) {
        std::function<void()> handler;
        {
          std::unique_lock lk(m);
          cv.wait(lk, [this] { return (stop && (queue.empty() || kcore::halted())) ||
                                      (!queue.empty() && !kcore::halted()); });
          if (queue.empty() || kcore::halted()) return;
          std::size_t pick = 0;
          if (kcore::stress()) pick = kcore::ctx().rng() % queue.size();
          handler = std::move(queue[pick]);
          queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pick));
          ++running;
        }
        struct Done {
          Impl* self;
          ~Done() {
            std::lock_guard lk(self->m);
            --self->running;
            self->cv.notify_all();
          }
        } done{this};
        kcore::set_thread_task(task.get(), cpu);  // the kernel may have rebooted since
        kcore::stress_delay();
        kcore::hardirq_call(handler);
        kcore::safe_point();  // leaving the interrupt: what it raised runs now
      }
    } catch (const kcore::ThreadKilled&) {
    }
  }
};

InterruptLine::InterruptLine(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->task = std::make_unique<sim_task>();
  impl_->task->pub.sim = impl_->task.get();
  impl_->task->sim_thread = true;
  std::string comm = "irq/" + impl_->name;
  std::snprintf(impl_->task->pub.comm, sizeof impl_->task->pub.comm, "%s", comm.c_str());
  impl_->cpu = kcore::g_next_line_cpu.fetch_add(1) % kcore::cpu_count();
}

InterruptLine::~InterruptLine() {
  drain();
  {
    std::lock_guard lk(impl_->m);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->task->killed = true;
  {
    std::lock_guard lk(impl_->task->m);
    impl_->task->cv.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

void InterruptLine::raise(std::function<void()> handler) {
  Impl* impl = impl_.get();
  if (kcore::deterministic()) {
    {
      std::lock_guard lk(impl->m);
      ++impl->deferred;
    }
    kcore::queue_deferred_hardirq(std::move(handler), [impl] {
      std::lock_guard lk(impl->m);
      --impl->deferred;
      impl->cv.notify_all();
    });
    return;
  }
  std::lock_guard lk(impl->m);
  impl->queue.push_back(std::move(handler));
  if (!impl->thread.joinable()) impl->thread = std::thread([impl] { impl->loop(); });
  impl->cv.notify_all();
}

void InterruptLine::drain() {
  kcore::safe_point();
  std::unique_lock lk(impl_->m);
  if (impl_->deferred > 0 && kcore::deterministic()) return;  // the caller's context holds them off
  while (!(impl_->queue.empty() && impl_->running == 0) && !kcore::halted())
    impl_->cv.wait_for(lk, std::chrono::milliseconds(10));
}

}  // namespace sim
