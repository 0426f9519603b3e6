// Interrupt lines in the deterministic schedule: handlers run on the raising thread,
// in order, as soon as its context lets an interrupt in.
#include <kernel/interrupt.h>
#include <kernel/sched.h>
#include <kernel/spinlock.h>
#include <sim/gtest.h>
#include <sim/irq.h>

#include <string>

namespace {

using IrqTest = sim::DeterministicKernelTest;

TEST_F(IrqTest, HandlersRunInlineInOrderInHardInterruptContext) {
  sim::InterruptLine line("ide0");
  std::string seen;
  // Handlers run inline during raise, so seen is complete when raise returns; "?" marks a wrong
  // context.
  line.raise([&] { seen += in_irq() ? "a" : "?"; });
  line.raise([&] { seen += irqs_disabled() ? "b" : "?"; });
  EXPECT_EQ(seen, "ab");
  EXPECT_FALSE(in_irq());
}

TEST_F(IrqTest, AnInterruptWaitsWhileTheRaiserHasInterruptsOffOrHoldsALock) {
  sim::InterruptLine line("ide0");
  DEFINE_SPINLOCK(lock);
  int runs = 0;
  unsigned long flags;
  local_irq_save(flags);
  // With interrupts saved off, the handler is held back and runs as soon as restore turns them on
  // again.
  line.raise([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  local_irq_restore(flags);
  EXPECT_EQ(runs, 1);

  // Holding a spinlock defers the interrupt in the same way, until unlock.
  spin_lock(&lock);
  line.raise([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  spin_unlock(&lock);
  EXPECT_EQ(runs, 2);
}

int tasklet_runs = 0;
void completion_tasklet(unsigned long) { ++tasklet_runs; }

TEST_F(IrqTest, ATaskletScheduledByAHandlerRunsWhenTheInterruptEnds) {
  sim::InterruptLine line("scsi0");
  DECLARE_TASKLET(t, completion_tasklet, 0);
  tasklet_runs = 0;
  line.raise([&] {
    tasklet_schedule(&t);
    // The tasklet must not run inside the handler. It runs once the interrupt ends, before raise
    // returns.
    EXPECT_EQ(tasklet_runs, 0);
  });
  EXPECT_EQ(tasklet_runs, 1);
}

}  // namespace
