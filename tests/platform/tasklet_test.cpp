// Tasklets in the deterministic schedule: run in softirq context on the scheduling
// thread, as soon as its context allows.
#include <kernel/interrupt.h>
#include <kernel/sched.h>
#include <kernel/slab.h>
#include <kernel/spinlock.h>
#include <sim/gtest.h>

namespace {

using TaskletTest = sim::DeterministicKernelTest;

// Records what probe_fn saw: every run, and those that ran in softirq context; reschedule and self
// let a run schedule its own tasklet again.
struct Probe {
  int runs = 0;
  int in_softirq_runs = 0;
  int reschedule = 0;  // schedule itself again this many times
  tasklet_struct* self = nullptr;
};

void probe_fn(unsigned long data) {
  auto* p = reinterpret_cast<Probe*>(data);
  ++p->runs;
  if (in_softirq()) ++p->in_softirq_runs;
  if (p->reschedule > 0) {
    --p->reschedule;
    tasklet_schedule(p->self);
  }
}

TEST_F(TaskletTest, RunsInSoftirqContextRightAwayFromProcessContext) {
  Probe p;
  DECLARE_TASKLET(t, probe_fn, reinterpret_cast<unsigned long>(&p));
  tasklet_schedule(&t);
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.in_softirq_runs, 1);
  // By the time tasklet_schedule returns, the run is over and the test thread is back out of
  // softirq context.
  EXPECT_FALSE(in_softirq());
}

TEST_F(TaskletTest, WaitsForTheSchedulerToDropItsLocksAndRunsOnceForSeveralSchedules) {
  Probe p;
  tasklet_struct t;
  tasklet_init(&t, probe_fn, reinterpret_cast<unsigned long>(&p));
  DEFINE_SPINLOCK(lock);
  unsigned long flags;
  // With the lock held and interrupts off, both schedules only mark the tasklet pending; the
  // second finds it already pending, so the unlock gives one run, not two.
  spin_lock_irqsave(&lock, flags);
  tasklet_schedule(&t);
  tasklet_schedule(&t);
  EXPECT_EQ(p.runs, 0);
  spin_unlock_irqrestore(&lock, flags);
  EXPECT_EQ(p.runs, 1);
}

TEST_F(TaskletTest, AScheduleWhileRunningRunsItOnceMore) {
  Probe p;
  tasklet_struct t;
  tasklet_init(&t, probe_fn, reinterpret_cast<unsigned long>(&p));
  p.self = &t;
  // Two reschedules give three runs: the first run takes reschedule to 1 and schedules again, the
  // second takes it to 0 and schedules again, and the third finds 0 and stops.
  p.reschedule = 2;
  tasklet_schedule(&t);
  EXPECT_EQ(p.runs, 3);
}

TEST_F(TaskletTest, ScheduledFromAnInterruptItRunsWhenTheInterruptEnds) {
  Probe p;
  DECLARE_TASKLET(t, probe_fn, reinterpret_cast<unsigned long>(&p));
  sim::run_in_hardirq([&] {
    tasklet_schedule(&t);
    // Inside the handler the tasklet stays pending; it runs once run_in_hardirq returns.
    EXPECT_EQ(p.runs, 0);
  });
  EXPECT_EQ(p.runs, 1);
}

// A GFP_KERNEL allocation may sleep, and the run's softirq context turns that into a
// sleep-in-atomic report.
void sleepy_fn(unsigned long) { kfree(kmalloc(32, GFP_KERNEL)); }

TEST_F(TaskletTest, SleepingInATaskletIsReported) {
  DECLARE_TASKLET(t, sleepy_fn, 0);
  tasklet_schedule(&t);
  auto reports = take_reports("sleep-in-atomic");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].text.find("softirq"), std::string::npos);
}

TEST_F(TaskletTest, KillWaitsForAScheduledTaskletAndLeavesItIdle) {
  Probe p;
  DECLARE_TASKLET(t, probe_fn, reinterpret_cast<unsigned long>(&p));
  DEFINE_SPINLOCK(lock);
  // Bottom halves off keep the tasklet pending until spin_unlock_bh; tasklet_kill must then return
  // with one run done and the state word at zero.
  spin_lock_bh(&lock);
  tasklet_schedule(&t);
  spin_unlock_bh(&lock);
  tasklet_kill(&t);
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(t.state.load(), 0u);
}

}  // namespace
