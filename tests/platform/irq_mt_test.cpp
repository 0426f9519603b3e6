// Interrupt lines on their own threads: hard-interrupt context, drain, and the chain
// from an interrupt to a tasklet on a softirq thread.
#include <kernel/interrupt.h>
#include <kernel/sched.h>
#include <kernel/spinlock.h>
#include <sim/gtest.h>
#include <sim/irq.h>

#include <atomic>
#include <thread>
#include <vector>

#include "schedule_support.h"

namespace {

class IrqMtTest : public kvat_test::schedule::ScheduledKernelTest {
 protected:
  // Keeps the fixture's configuration but fixes the stress seed at 7, so Stress-schedule runs are
  // seeded alike.
  sim::KernelConfig kernel_config() const override {
    sim::KernelConfig c = ScheduledKernelTest::kernel_config();
    c.stress_seed = 7;
    return c;
  }
};

struct Chain {
  spinlock_t lock;
  int pending = 0;  // guarded by lock
  // handled counts handler runs, processed counts what tasklets took from pending, and bad_context
  // counts any run outside its expected context.
  std::atomic<int> handled{0}, processed{0}, bad_context{0};
  tasklet_struct tasklet;
};

void chain_tasklet(unsigned long data) {
  auto* c = reinterpret_cast<Chain*>(data);
  if (!in_softirq()) ++c->bad_context;
  // Interrupts stay off while the lock is held, so a handler cannot fire on this CPU and spin on
  // the same lock. Taking and zeroing pending together means raises coalesced into one tasklet run
  // are still each counted once.
  spin_lock_irq(&c->lock);
  int n = c->pending;
  c->pending = 0;
  spin_unlock_irq(&c->lock);
  c->processed += n;
}

TEST_P(IrqMtTest, CompletionsOnSeveralLinesReachTheTaskletExactlyOnce) {
  Chain c;
  spin_lock_init(&c.lock);
  tasklet_init(&c.tasklet, chain_tasklet, reinterpret_cast<unsigned long>(&c));
  constexpr int kLines = 3, kRaises = 400;
  {
    std::vector<std::unique_ptr<sim::InterruptLine>> lines;
    for (int i = 0; i < kLines; ++i) lines.push_back(std::make_unique<sim::InterruptLine>("disk" + std::to_string(i)));
    auto handler = [&c] {
      if (!in_irq()) ++c.bad_context;
      spin_lock(&c.lock);
      ++c.pending;
      spin_unlock(&c.lock);
      ++c.handled;
      tasklet_schedule(&c.tasklet);
    };
    for (int n = 0; n < kRaises; ++n)
      for (auto& line : lines) line->raise(handler);
    for (auto& line : lines) line->drain();
    // Three lines times 400 raises gives 1200 handler runs once every line is drained.
    EXPECT_EQ(c.handled.load(), kLines * kRaises);
  }
  // drain_softirqs runs any tasklet still pending, so processed must also reach 1200 with no count
  // lost or doubled.
  sim::drain_softirqs();
  EXPECT_EQ(c.processed.load(), kLines * kRaises);
  EXPECT_EQ(c.bad_context.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Schedules, IrqMtTest,
                         ::testing::Values(sim::Schedule::Threads, sim::Schedule::Stress,
                                           sim::Schedule::Deterministic),
                         kvat_test::schedule::schedule_name);

}  // namespace
