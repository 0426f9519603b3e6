// Execution contexts and the checks on them: sleeping where the kernel may not sleep,
// nested spinlocks, and locks shared with interrupt context.
#include <kernel/atomic.h>
#include <kernel/mempool.h>
#include <kernel/mm.h>
#include <kernel/sched.h>
#include <kernel/slab.h>
#include <kernel/spinlock.h>
#include <kernel/uaccess.h>
#include <kernel/wait.h>
#include <sim/gtest.h>

#include <functional>
#include <string>

namespace {

using sim::DeterministicKernelTest;

struct AtomicContext {
  const char* name;
  // Text the sleep-in-atomic report must contain for this context.
  const char* reason;  // what the report says about the context
  // Runs the given function inside the context and leaves the context afterwards.
  std::function<void(const std::function<void()>&)> enter;
};

DEFINE_SPINLOCK(test_lock);

const AtomicContext kContexts[] = {
    {"spinlock", "spinlock held (test_lock)",
     [](const std::function<void()>& fn) {
       spin_lock(&test_lock);
       fn();
       spin_unlock(&test_lock);
     }},
    {"irqs_off", "interrupts disabled",
     [](const std::function<void()>& fn) {
       unsigned long flags;
       local_irq_save(flags);
       fn();
       local_irq_restore(flags);
     }},
    {"softirq", "softirq context", [](const std::function<void()>& fn) { sim::run_in_softirq(fn); }},
    {"hardirq", "hard-interrupt context", [](const std::function<void()>& fn) { sim::run_in_hardirq(fn); }},
    {"kmap_atomic", "kmap_atomic",
     [](const std::function<void()>& fn) {
       struct page* pg = alloc_page(GFP_ATOMIC);
       // Holding the atomic mapping is what makes this an atomic context, and it is undone by its
       // address.
       kmap_atomic(pg, KM_USER0);
       fn();
       kunmap_atomic(page_address(pg), KM_USER0);
       __free_page(pg);
     }},
};

struct SleepingCall {
  const char* name;
  std::function<void()> call;
};

// Calls that may sleep. Each one returns at once here: the semaphore starts at 1, and the timeouts
// are 0.
const SleepingCall kSleepingCalls[] = {
    {"kmalloc", [] { kfree(kmalloc(16, GFP_KERNEL)); }},
    {"alloc_page", [] { __free_page(alloc_page(GFP_NOIO)); }},
    {"down", [] {
       struct semaphore s;
       sema_init(&s, 1);
       down(&s);
     }},
    {"down_read", [] {
       struct rw_semaphore s;
       init_rwsem(&s);
       down_read(&s);
       up_read(&s);
     }},
    {"copy_from_user", [] {
       char from[4] = {}, to[4];
       sim::UserMapping map(from, sizeof from);
       copy_from_user(to, from, sizeof to);
     }},
    {"schedule", [] { schedule(); }},
    {"schedule_timeout", [] {
       set_current_state(TASK_INTERRUPTIBLE);
       schedule_timeout(0);
     }},
    {"interruptible_sleep_on_timeout", [] {
       wait_queue_head_t q;
       init_waitqueue_head(&q);
       interruptible_sleep_on_timeout(&q, 0);
     }},
};

// This covers 5 contexts × 8 calls = 40 pairs. The per-pair count of 1 relies on take_reports
// handing over reports it has not handed over before.
TEST_F(DeterministicKernelTest, EverySleepingCallIsReportedInEveryAtomicContext) {
  for (const auto& context : kContexts) {
    for (const auto& call : kSleepingCalls) {
      SCOPED_TRACE(std::string(call.name) + " in " + context.name);
      context.enter(call.call);
      auto reports = take_reports("sleep-in-atomic");
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].text.find(context.reason), std::string::npos) << reports[0].text;
    }
  }
}

// Has no assertions of its own. GFP_ATOMIC allocations are used inside every atomic context.
TEST_F(DeterministicKernelTest, SleepingCallsInProcessContextAndAtomicAllocationsAnywhereAreFine) {
  for (const auto& call : kSleepingCalls) call.call();
  for (const auto& context : kContexts) {
    context.enter([] {
      kfree(kmalloc(16, GFP_ATOMIC));
      struct page* pg = alloc_page(GFP_ATOMIC);
      __free_page(pg);
    });
  }
}

TEST_F(DeterministicKernelTest, ContextQueriesFollowTheContext) {
  EXPECT_FALSE(in_interrupt());
  EXPECT_FALSE(in_atomic());
  sim::run_in_softirq([] {
    EXPECT_TRUE(in_softirq());
    EXPECT_TRUE(in_interrupt());
    EXPECT_FALSE(in_irq());
  });
  sim::run_in_hardirq([] {
    EXPECT_TRUE(in_irq());
    EXPECT_TRUE(in_interrupt());
    EXPECT_TRUE(irqs_disabled());
  });
  unsigned long flags;
  // Interrupts are off and the CPU is atomic, yet this is still not interrupt context.
  spin_lock_irqsave(&test_lock, flags);
  EXPECT_TRUE(in_atomic());
  EXPECT_TRUE(irqs_disabled());
  EXPECT_FALSE(in_interrupt());
  spin_unlock_irqrestore(&test_lock, flags);
  EXPECT_FALSE(irqs_disabled());
  EXPECT_FALSE(in_atomic());
}

TEST_F(DeterministicKernelTest, MightSleepNamesTheSite) {
  spin_lock(&test_lock);
  might_sleep();
  spin_unlock(&test_lock);
  auto reports = take_reports("sleep-in-atomic");
  ASSERT_EQ(reports.size(), 1u);
  // The report names the source file where might_sleep was called.
  EXPECT_NE(reports[0].text.find("context_test.cpp"), std::string::npos) << reports[0].text;
}

struct Owner {
  spinlock_t list_lock;
  spinlock_t emergency_lock;
};

TEST_F(DeterministicKernelTest, NestedSpinlocksAreReportedUnlessThePairIsAllowed) {
  Owner o;
  spin_lock_init(&o.list_lock);
  spin_lock_init(&o.emergency_lock);

  spin_lock(&o.list_lock);
  spin_lock(&o.emergency_lock);
  spin_unlock(&o.emergency_lock);
  spin_unlock(&o.list_lock);
  auto reports = take_reports("lock-nesting");
  ASSERT_EQ(reports.size(), 1u);
  // rfind at position 0 checks that the report starts with this text, which names the lock
  // expressions as written.
  EXPECT_EQ(reports[0].text.rfind("o.emergency_lock taken while holding o.list_lock", 0), 0u) << reports[0].text;

  // An allowed pair matches by the member's name, and only in that order.
  sim::allow_lock_nesting("list_lock", "emergency_lock");
  unsigned long flags;
  spin_lock_irqsave(&o.list_lock, flags);
  spin_lock(&o.emergency_lock);
  spin_unlock(&o.emergency_lock);
  spin_unlock_irqrestore(&o.list_lock, flags);
  EXPECT_TRUE(take_reports("lock-nesting").empty());

  // The reverse order of the allowed pair is still reported.
  spin_lock(&o.emergency_lock);
  spin_lock(&o.list_lock);
  spin_unlock(&o.list_lock);
  spin_unlock(&o.emergency_lock);
  EXPECT_EQ(take_reports("lock-nesting").size(), 1u);
}

TEST_F(DeterministicKernelTest, ALockSharedWithAnInterruptMustBeTakenWithInterruptsOff) {
  DEFINE_SPINLOCK(queue_lock);
  // Taking the lock once in hard-interrupt context marks it as shared with an interrupt.
  sim::run_in_hardirq([&] {
    spin_lock(&queue_lock);
    spin_unlock(&queue_lock);
  });
  unsigned long flags;
  spin_lock_irqsave(&queue_lock, flags);
  spin_unlock_irqrestore(&queue_lock, flags);
  EXPECT_TRUE(take_reports("lock-context").empty());

  spin_lock(&queue_lock);  // an interrupt on this CPU now would deadlock
  spin_unlock(&queue_lock);
  auto reports = take_reports("lock-context");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].text.find("queue_lock"), std::string::npos);
}

TEST_F(DeterministicKernelTest, ALockSharedWithASoftirqMustBeTakenWithBottomHalvesOff) {
  DEFINE_SPINLOCK(crypt_lock);
  // Taking the lock in a softirq marks it as needing bottom halves off elsewhere.
  sim::run_in_softirq([&] {
    spin_lock(&crypt_lock);
    spin_unlock(&crypt_lock);
  });
  spin_lock_bh(&crypt_lock);
  spin_unlock_bh(&crypt_lock);
  EXPECT_TRUE(take_reports("lock-context").empty());
  spin_lock(&crypt_lock);
  spin_unlock(&crypt_lock);
  EXPECT_EQ(take_reports("lock-context").size(), 1u);
}

TEST_F(DeterministicKernelTest, TakingAHeldLockAgainIsAnOopsAndCatchPanicReleasesIt) {
  DEFINE_SPINLOCK(lock);
  std::string message;
  // catch_panic returns true when the function panicked and stores the message. Afterwards the CPU
  // is no longer atomic, and the lock can be taken again.
  EXPECT_TRUE(sim::catch_panic(
      [&] {
        spin_lock(&lock);
        spin_lock(&lock);
      },
      &message));
  EXPECT_NE(message.find("taken again"), std::string::npos) << message;
  EXPECT_EQ(take_reports("deadlock").size(), 1u);
  EXPECT_FALSE(in_atomic());
  EXPECT_TRUE(spin_trylock(&lock));
  spin_unlock(&lock);
}

TEST_F(DeterministicKernelTest, ReleasingALockNotHeldIsReported) {
  DEFINE_SPINLOCK(lock);
  spin_unlock(&lock);
  EXPECT_EQ(take_reports("spinlock").size(), 1u);
}

TEST_F(DeterministicKernelTest, TasklistLockGuardsLookupsAndCountsForNesting) {
  read_lock(&tasklist_lock);
  EXPECT_NE(find_task_by_pid(current->pid), nullptr);
  read_unlock(&tasklist_lock);
  spin_lock(&test_lock);
  // Taking tasklist_lock while holding test_lock counts as nesting, and it is reported once.
  read_lock(&tasklist_lock);
  read_unlock(&tasklist_lock);
  spin_unlock(&test_lock);
  EXPECT_EQ(take_reports("lock-nesting").size(), 1u);
}

TEST(AtomicTest, CountersAndBitsActOnWholeWords) {
  atomic_t a = ATOMIC_INIT(1);
  atomic_inc(&a);
  EXPECT_EQ(atomic_read(&a), 2);
  EXPECT_FALSE(atomic_dec_and_test(&a));
  EXPECT_TRUE(atomic_dec_and_test(&a));
  unsigned long bits[2] = {0, 0};
  set_bit(3, bits);
  // Bit BITS_PER_LONG + 1 is bit 1 of the second word, which is why bits[1] is 2.
  set_bit(BITS_PER_LONG + 1, bits);
  EXPECT_EQ(bits[0], 8UL);
  EXPECT_EQ(bits[1], 2UL);
  EXPECT_TRUE(test_bit(BITS_PER_LONG + 1, bits));
  EXPECT_TRUE(test_and_clear_bit(3, bits));
  EXPECT_FALSE(test_and_set_bit(3, bits));
  EXPECT_TRUE(test_and_set_bit(3, bits));
  clear_bit(BITS_PER_LONG + 1, bits);
  EXPECT_EQ(bits[1], 0UL);
}

TEST_F(DeterministicKernelTest, CapabilityFollowsTheUidOfTheCurrentTask) {
  EXPECT_TRUE(capable(CAP_SYS_ADMIN));
  // A nonzero uid loses CAP_SYS_ADMIN. uid 0 is restored so later code runs with it again.
  sim::set_current_uid(500);
  EXPECT_FALSE(capable(CAP_SYS_ADMIN));
  sim::set_current_uid(0);
  EXPECT_TRUE(capable(CAP_SYS_ADMIN));
}

}  // namespace
