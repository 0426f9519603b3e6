// Tasklets on the softirq threads of several CPUs: never two runs at once, and no
// schedule left without a run after it.
#include <kernel/interrupt.h>
#include <kernel/sched.h>
#include <kernel/spinlock.h>
#include <kernel/wait.h>
#include <sim/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "schedule_support.h"

namespace {

template <int Cpus>
class TaskletTestOnCpus : public kvat_test::schedule::ScheduledKernelTest {
 protected:
  sim::KernelConfig kernel_config() const override {
    sim::KernelConfig c = ScheduledKernelTest::kernel_config();
    c.cpus = Cpus;
    return c;
  }
};
using TaskletMtTest = TaskletTestOnCpus<4>;

struct Shared {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  std::atomic<int> wrong_context{0};
  std::atomic<long> generation{0};  // bumped before each schedule
  std::atomic<long> last_seen{-1};  // generation a run started with
};

void counting_fn(unsigned long data) {
  auto* s = reinterpret_cast<Shared*>(data);
  if (s->inside.fetch_add(1) != 0) ++s->overlaps;
  if (!in_softirq() || in_irq()) ++s->wrong_context;
  s->last_seen = s->generation.load();
  for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);  // a little work
  ++s->runs;
  s->inside.fetch_sub(1);
}

TEST_P(TaskletMtTest, NeverRunsTwiceAtOnceAndRunsAfterTheLastSchedule) {
  Shared s;
  DECLARE_TASKLET(t, counting_fn, reinterpret_cast<unsigned long>(&s));
  constexpr int kThreads = 4, kSchedules = 3000;
  std::vector<std::thread> threads;
  // Half of the schedulers schedule with bottom halves off, so that their CPUs run
  // the tasklet themselves when they turn them back on, beside the softirq threads.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, bh_off = i % 2 == 1] {
      sim::AttachedTask task("scheduler");
      for (int n = 0; n < kSchedules; ++n) {
        if (bh_off) local_bh_disable();
        ++s.generation;
        tasklet_schedule(&t);
        if (bh_off) local_bh_enable();
      }
    });
  }
  for (auto& th : threads) th.join();
  sim::drain_softirqs();
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_EQ(s.wrong_context.load(), 0);
  EXPECT_GE(s.runs.load(), 1);
  EXPECT_EQ(s.last_seen.load(), s.generation.load());
}

struct Blocker {
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};

void blocking_fn(unsigned long data) {
  auto* b = reinterpret_cast<Blocker*>(data);
  if (b->runs.fetch_add(1) == 0) {
    b->entered = true;
    while (!b->release) std::this_thread::yield();
  }
}

TEST_P(TaskletMtTest, AScheduleDuringARunGivesExactlyOneMoreRun) {
  Blocker b;
  DECLARE_TASKLET(t, blocking_fn, reinterpret_cast<unsigned long>(&b));
  tasklet_schedule(&t);
  ASSERT_TRUE(sim::eventually([&] { return b.entered.load(); }));
  tasklet_schedule(&t);
  tasklet_schedule(&t);
  b.release = true;
  sim::drain_softirqs();
  EXPECT_EQ(b.runs.load(), 2);
}

// A tasklet raised by a thread that then reaches no softirq point of its own (it
// neither sleeps, nor releases a lock, nor turns bottom halves on) still runs.
TEST_P(TaskletMtTest, ATaskletRaisedByAThreadThatNeverStopsRunsAnyway) {
  Shared s;
  DECLARE_TASKLET(t, counting_fn, reinterpret_cast<unsigned long>(&s));
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    sim::AttachedTask task("raiser");
    tasklet_schedule(&t);
    while (!done) std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  EXPECT_TRUE(sim::eventually([&] { return s.runs.load() == 1; }, std::chrono::seconds(5)));
  done = true;
  raiser.join();
  sim::drain_softirqs();
  EXPECT_EQ(s.wrong_context.load(), 0);
}

// Tasks that sleep until their own tasklet has run: a task about to sleep may run
// what is queued on its CPU itself, beside that CPU's softirq thread.  One CPU, so
// that no two tasklet runs may ever overlap.
struct Waited {
  Shared* shared;
  wait_queue_head_t queue;
  std::atomic<int> done{0};
};

void waited_fn(unsigned long data) {
  auto* w = reinterpret_cast<Waited*>(data);
  counting_fn(reinterpret_cast<unsigned long>(w->shared));
  w->done = 1;
  wake_up(&w->queue);
}

using OneCpuTaskletTest = TaskletTestOnCpus<1>;

TEST_P(OneCpuTaskletTest, TasksSleepingForTheirTaskletsAreWokenAndTheCpuRunsOneAtATime) {
  Shared s;
  constexpr int kThreads = 4, kRounds = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      sim::AttachedTask task("waiter");
      Waited w{&s, {}, {}};
      init_waitqueue_head(&w.queue);
      struct tasklet_struct t;
      tasklet_init(&t, waited_fn, reinterpret_cast<unsigned long>(&w));
      for (int n = 0; n < kRounds; ++n) {
        w.done = 0;
        tasklet_schedule(&t);
        wait_event(w.queue, w.done.load() != 0);
      }
      tasklet_kill(&t);
    });
  }
  for (auto& th : threads) th.join();
  sim::drain_softirqs();
  EXPECT_EQ(s.runs.load(), kThreads * kRounds);
  EXPECT_EQ(s.wrong_context.load(), 0);
  EXPECT_EQ(s.overlaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Schedules, TaskletMtTest,
                         ::testing::Values(sim::Schedule::Threads, sim::Schedule::Stress),
                         kvat_test::schedule::schedule_name);
INSTANTIATE_TEST_SUITE_P(Schedules, OneCpuTaskletTest,
                         ::testing::Values(sim::Schedule::Threads, sim::Schedule::Stress),
                         kvat_test::schedule::schedule_name);

}  // namespace
