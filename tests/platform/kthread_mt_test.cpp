// Kernel threads: start, names, the freezer, a panic on a thread, and shutdown of
// threads that never end by themselves.
#include <kernel/printk.h>
#include <kernel/sched.h>
#include <kernel/wait.h>
#include <sim/gtest.h>

#include <atomic>

namespace {

using KthreadTest = sim::KernelTest;

struct Poller {
  wait_queue_head_t q;
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::atomic<int> freezes{0};
  struct semaphore started;
  // Starts at 99, so the check that the thread saw uid 0 cannot pass by default.
  unsigned uid = 99;
};

int poller(void* arg) {
  auto* p = static_cast<Poller*>(arg);
  // daemonize gives the thread the name it is looked up by, and allow_signal lets SIGKILL reach
  // it.
  daemonize("kvat_rd");
  allow_signal(SIGKILL);
  p->uid = current->uid;
  // Signals only after uid is recorded, so the test reads uid after down without a race.
  up(&p->started);
  while (!p->stop) {
    // try_to_freeze reports whether the thread was frozen on this pass, and freezes counts those
    // passes.
    if (try_to_freeze()) ++p->freezes;
    ++p->passes;
    // The half-second sleep ends on timeout, so the loop keeps polling stop.
    interruptible_sleep_on_timeout(&p->q, HZ / 2);
  }
  return 0;
}

TEST_F(KthreadTest, AThreadRunsUnderItsDaemonNameUntilKilled) {
  Poller p;
  init_waitqueue_head(&p.q);
  sema_init(&p.started, 0);
  // The spawned thread takes uid 0 from its caller.
  sim::set_current_uid(0);
  int pid = kernel_thread(poller, &p, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
  ASSERT_GT(pid, 0);
  down(&p.started);
  EXPECT_EQ(p.uid, 0u);
  EXPECT_EQ(sim::find_task("kvat_rd"), pid);
  read_lock(&tasklist_lock);
  task_struct* t = find_task_by_pid(pid);
  read_unlock(&tasklist_lock);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->comm, "kvat_rd");

  p.stop = true;
  // stop is set first, so the killed thread leaves its loop. Once the thread is gone, a second
  // kill finds no process.
  EXPECT_EQ(kill_proc(pid, SIGKILL, 1), 0);
  EXPECT_TRUE(sim::eventually([&] { return sim::find_task("kvat_rd") == 0; }));
  EXPECT_EQ(kill_proc(pid, SIGKILL, 1), -ESRCH);
}

TEST_F(KthreadTest, FreezingWakesTheSleeperAndHoldsItUntilThawed) {
  Poller p;
  init_waitqueue_head(&p.q);
  sema_init(&p.started, 0);
  int pid = kernel_thread(poller, &p, 0);
  down(&p.started);
  // The freeze starts only after the thread is asleep, so the freezer must wake it.
  ASSERT_TRUE(sim::eventually([&] { return sim::task_sleeping(pid); }));
  EXPECT_TRUE(sim::freeze());
  EXPECT_TRUE(sim::frozen(pid));
  int passes = p.passes;
  // Ten seconds of jiffies would give about twenty passes if the thread could run.
  sim::advance_jiffies(10 * HZ);
  EXPECT_EQ(p.passes.load(), passes);  // frozen threads do not run
  sim::thaw();
  ASSERT_TRUE(sim::eventually([&] { return p.freezes.load() == 1; }));
  EXPECT_FALSE(sim::frozen(pid));
  p.stop = true;
  kill_proc(pid, SIGKILL, 1);
  EXPECT_TRUE(sim::eventually([&] { return find_task_by_pid(pid) == nullptr; }));
}

int stubborn(void* arg) {
  auto* stop = static_cast<std::atomic<bool>*>(arg);
  while (!*stop) {
    set_current_state(TASK_UNINTERRUPTIBLE);  // no freezer wakes this sleep
    schedule_timeout(1);
  }
  return 0;
}

TEST_F(KthreadTest, AThreadThatNeverFreezesMakesFreezeFail) {
  std::atomic<bool> stop{false};
  int pid = kernel_thread(stubborn, &stop, 0);
  ASSERT_GT(pid, 0);
  // Because stubborn never reaches a freeze point, the bounded freeze fails.
  EXPECT_FALSE(sim::freeze(50));
  sim::thaw();
  stop = true;
  // One jiffy expires its schedule_timeout(1), so the thread sees stop and returns.
  sim::advance_jiffies(1);
  EXPECT_TRUE(sim::eventually([&] { return find_task_by_pid(pid) == nullptr; }));
}

TEST_F(KthreadTest, AStartFailureCanBeInjected) {
  sim::inject_alloc_failure({sim::AllocKind::Task, "", false, 0, 1});
  // The injected task-allocation failure makes kernel_thread fail before poller runs, so the null
  // argument is never used.
  EXPECT_EQ(kernel_thread(poller, nullptr, 0), -ENOMEM);
}

int panicking(void*) {
  daemonize("doomed");
  // panic does not return, so no return statement follows.
  panic("thread %s gives up", "doomed");
}

int sleeping_forever(void*) {
  daemonize("forever");
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule();
  return 0;
}

TEST_F(KthreadTest, APanicParksItsThreadAndShutdownEndsEveryThread) {
  int doomed = kernel_thread(panicking, nullptr, 0);
  int forever = kernel_thread(sleeping_forever, nullptr, 0);
  ASSERT_TRUE(sim::eventually([] { return sim::panicked(); }));
  EXPECT_TRUE(sim::klog_contains("Kernel panic: thread doomed gives up"));
  EXPECT_EQ(take_reports("panic").size(), 1u);
  EXPECT_TRUE(sim::eventually([&] { return sim::task_sleeping(forever); }));
  // The panicking thread stays in the task list instead of exiting.
  EXPECT_NE(find_task_by_pid(doomed), nullptr);  // parked, never returning
}

}  // namespace
