// Virtual time: jiffies, HZ, the timers behind schedule_timeout and the optional
// real-time ticker.
//
// jiffies is 32 bits wide, as on i386, and starts 300 seconds before it wraps, so
// every comparison that forgets time_after() shows up within minutes of virtual time.
#include <algorithm>
#include <chrono>
#include <thread>

#include "kernel/jiffies.h"
#include "kernel/sched.h"
#include "platform/kernel/core.h"

int __kernel_hz = 1000;

namespace kcore {
namespace {

std::atomic<std::uint32_t> g_jiffies{static_cast<std::uint32_t>(-300 * 1000)};

struct Timers {
  std::mutex m;
  std::vector<std::pair<sim_task*, std::uint32_t>> list;
};
Timers& timers() {
  static Timers t;
  return t;
}

struct Ticker {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};
Ticker& ticker() {
  static Ticker t;
  return t;
}

bool expired(std::uint32_t now, std::uint32_t expire) { return static_cast<std::int32_t>(now - expire) >= 0; }

void advance(unsigned long ticks) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  std::uint32_t now = g_jiffies.fetch_add(static_cast<std::uint32_t>(ticks)) + static_cast<std::uint32_t>(ticks);
  for (auto& [task, expire] : t.list)
    if (expired(now, expire)) wake_task(task);
}

bool sleeps_with_timer(sim_task* task) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  return std::any_of(t.list.begin(), t.list.end(), [task](const auto& entry) { return entry.first == task; });
}

// Waits (a bounded while of host time) until each task has gone back to a timed sleep
// or ended: what it had to do at that tick is done.  A task asleep without a timer is
// waiting for something else, most often its own I/O, and is not done yet.  A task that
// does not get there in time (blocked outside the kernel's sleeps) is left out of later
// waits.
void settle(const std::vector<sim_task*>& woken, std::vector<sim_task*>& stuck) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (sim_task* t : woken) {
    if (std::find(stuck.begin(), stuck.end(), t) != stuck.end()) continue;
    for (int polls = 0;; ) {
      bool settled;
      const bool timed = sleeps_with_timer(t);
      {
        std::lock_guard lk(t->m);
        settled = !t->alive.load() || t->killed.load() ||
                  (timed && t->state != TASK_RUNNING && t->asleep.load());
      }
      if (settled) break;
      if (Clock::now() > deadline) {
        stuck.push_back(t);
        break;
      }
      // A task most often gets back to its sleep within microseconds: yield a while
      // before sleeping, as a long `sleep` of the console settles thousands of times.
      if (++polls < 200) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
}

// Moves to each timer's expiry in turn up to `ticks` from now, letting the tasks due
// there run before time moves on.
void advance_settled(unsigned long ticks) {
  const std::uint32_t target = g_jiffies.load() + static_cast<std::uint32_t>(ticks);
  std::vector<sim_task*> stuck;
  for (;;) {
    std::vector<sim_task*> woken;
    bool last = false;
    {
      Timers& t = timers();
      std::lock_guard lk(t.m);
      const std::uint32_t now = g_jiffies.load();
      std::uint32_t to = target;
      last = true;
      for (const auto& [task, expire] : t.list) {
        if (expired(now, expire) || !expired(target, expire)) continue;  // due already, or later
        if (last || static_cast<std::int32_t>(expire - to) < 0) to = expire;
        last = false;
      }
      g_jiffies.store(to);
      for (const auto& [task, expire] : t.list) {
        if (expired(to, expire) && wake_task(task)) woken.push_back(task);
      }
      last = last || to == target;
    }
    settle(woken, stuck);
    if (last) return;
  }
}

}  // namespace

std::uint32_t jiffies_now() { return g_jiffies.load(); }

std::uint32_t timers_add(sim_task* task, long timeout) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  std::uint32_t now = g_jiffies.load();
  std::uint32_t expire = now + static_cast<std::uint32_t>(timeout);
  t.list.emplace_back(task, expire);
  if (expired(now, expire)) wake_task(task);
  return expire;
}

void timers_remove(sim_task* task) {
  Timers& t = timers();
  std::lock_guard lk(t.m);
  for (auto it = t.list.begin(); it != t.list.end(); ++it) {
    if (it->first == task) {
      t.list.erase(it);
      return;
    }
  }
}

void time_start() {
  __kernel_hz = config().hz;
  g_jiffies.store(static_cast<std::uint32_t>(-300 * config().hz));
  {
    Timers& t = timers();
    std::lock_guard lk(t.m);
    t.list.clear();
  }
  if (!config().ticker) return;
  Ticker& tk = ticker();
  tk.stop = false;
  tk.thread = std::thread([&tk] {
    auto period = std::chrono::nanoseconds(1000000000LL / config().hz);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lk(tk.m);
    while (!tk.stop) {
      next += period;
      if (tk.cv.wait_until(lk, next, [&tk] { return tk.stop; })) break;
      lk.unlock();
      advance(1);
      lk.lock();
    }
  });
}

void time_stop() {
  Ticker& tk = ticker();
  {
    std::lock_guard lk(tk.m);
    tk.stop = true;
  }
  tk.cv.notify_all();
  if (tk.thread.joinable()) tk.thread.join();
  Timers& t = timers();
  std::lock_guard lk(t.m);
  t.list.clear();
}

}  // namespace kcore

unsigned long __read_jiffies(void) { return kcore::g_jiffies.load(); }

namespace sim {

unsigned long jiffies() { return kcore::g_jiffies.load(); }

void advance_jiffies(unsigned long ticks) { kcore::advance(ticks); }
void advance_jiffies_settled(unsigned long ticks) { kcore::advance_settled(ticks); }

}  // namespace sim
