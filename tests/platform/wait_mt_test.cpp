// Sleeping and waking across threads: wait queues, timeouts in virtual time, signals,
// semaphores.
#include <kernel/sched.h>
#include <kernel/wait.h>
#include <sim/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using WaitTest = sim::KernelTest;

// Waits for the other side's turn with the kernel's protocol: queue, set state,
// test, schedule.  A lost wake-up leaves one side asleep for good.
struct PingPong {
  wait_queue_head_t ping, pong;
  std::atomic<int> turn{-1};  // 2i: the thread's turn in round i, 2i + 1: the harness's
  std::atomic<bool> done{false};
  int rounds = 0;
};

// The task joins the queue and sets its state before each test, so a wake_up arriving after cond()
// returns false turns it back to running, and schedule() then returns instead of sleeping.
void wait_for(wait_queue_head_t* q, const std::function<bool()>& cond) {
  DECLARE_WAITQUEUE(w, current);
  add_wait_queue(q, &w);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (cond()) break;
    schedule();
  }
  // The task becomes running again before it leaves the queue, so it never stays marked
  // uninterruptible after the wait.
  set_current_state(TASK_RUNNING);
  remove_wait_queue(q, &w);
}

// Round i waits until the harness sets turn to 2i, answers with 2i + 1 and wakes the harness.
int pong_thread(void* arg) {
  auto* pp = static_cast<PingPong*>(arg);
  for (int i = 0; i < pp->rounds; ++i) {
    wait_for(&pp->ping, [pp, i] { return pp->turn.load() == 2 * i; });
    pp->turn = 2 * i + 1;
    wake_up(&pp->pong);
  }
  pp->done = true;
  return 0;
}

TEST_F(WaitTest, NoWakeUpIsLostBetweenTheTestAndTheSleep) {
  PingPong pp;
  init_waitqueue_head(&pp.ping);
  init_waitqueue_head(&pp.pong);
  pp.rounds = 2000;
  ASSERT_GT(kernel_thread(pong_thread, &pp, 0), 0);
  // In round 3, for example, the harness sets 6 and waits for the thread's 7. With 2000 rounds,
  // one lost wake-up hangs the test.
  for (int i = 0; i < pp.rounds; ++i) {
    pp.turn = 2 * i;
    wake_up(&pp.ping);
    wait_for(&pp.pong, [&pp, i] { return pp.turn.load() == 2 * i + 1; });
  }
  // done is only set after the thread's last round.
  EXPECT_TRUE(sim::eventually([&] { return pp.done.load(); }));
}

struct Sleeper {
  wait_queue_head_t q;
  long timeout = 0;
  // Stays -1 until the thread publishes its result, so the harness polls for a value of 0 or more.
  std::atomic<long> left{-1};
  std::atomic<unsigned long> started{0}, woke{0};
  std::atomic<bool> had_signal{false};
  bool allow_term = true;
};

int sleeper_thread(void* arg) {
  auto* s = static_cast<Sleeper*>(arg);
  // A daemonized thread takes only the signals it allows, as the dropped-SIGTERM test shows.
  daemonize("sleeper");
  allow_signal(SIGKILL);
  if (s->allow_term) allow_signal(SIGTERM);
  s->started = jiffies;
  // The value left is the number of jiffies still to run: 0 after a full timeout, more when a
  // wake-up or signal cut the sleep short.
  long left = interruptible_sleep_on_timeout(&s->q, s->timeout);
  s->woke = jiffies;
  s->had_signal = signal_pending(current);
  s->left = left;  // last: the harness reads the other fields once it sees this
  return 0;
}

int start_sleeper(Sleeper& s, long timeout) {
  init_waitqueue_head(&s.q);
  s.timeout = timeout;
  // kernel_thread returns the new pid, and the checks below expect it to be positive.
  int pid = kernel_thread(sleeper_thread, &s, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
  EXPECT_GT(pid, 0);
  // The thread may block briefly while it sets itself up; only once it has read the
  // clock is its sleep the timed one.
  EXPECT_TRUE(sim::eventually([&] { return s.started.load() != 0 && sim::task_sleeping(pid); }));
  return pid;
}

TEST_F(WaitTest, ATimeoutEndsWhenVirtualTimeReachesIt) {
  Sleeper s;
  int pid = start_sleeper(s, 100);
  EXPECT_EQ(sim::find_task("sleeper"), pid);
  // After 99 of 100 ticks the thread still sleeps; the 100th tick ends the sleep.
  sim::advance_jiffies(99);
  EXPECT_TRUE(sim::task_sleeping(pid));
  sim::advance_jiffies(1);
  ASSERT_TRUE(sim::eventually([&] { return s.left.load() >= 0; }));
  EXPECT_EQ(s.left.load(), 0);
  // jiffies is 32 bits wide and starts near the wrap: compare the difference in 32 bits.
  EXPECT_EQ(static_cast<std::uint32_t>(s.woke.load() - s.started.load()), 100u);
  // Once the thread returns, its task disappears from the lookup by name.
  EXPECT_TRUE(sim::eventually([&] { return sim::find_task("sleeper") == 0; }));
}

TEST_F(WaitTest, AWakeUpOrAnAllowedSignalEndsTheSleepEarlyWithTheTimeLeft) {
  Sleeper woken;
  start_sleeper(woken, 50);
  sim::advance_jiffies(20);
  wake_up(&woken.q);
  ASSERT_TRUE(sim::eventually([&] { return woken.left.load() >= 0; }));
  // The wake-up came after 20 of 50 ticks, so 30 remain.
  EXPECT_EQ(woken.left.load(), 30);
  EXPECT_FALSE(woken.had_signal.load());

  Sleeper signalled;
  int pid = start_sleeper(signalled, 50);
  EXPECT_EQ(kill_proc(pid, SIGKILL, 1), 0);
  ASSERT_TRUE(sim::eventually([&] { return signalled.left.load() >= 0; }));
  // The signal arrives before any tick, so all 50 ticks are reported back.
  EXPECT_EQ(signalled.left.load(), 50);
  EXPECT_TRUE(signalled.had_signal.load());
}

TEST_F(WaitTest, ASignalTheDaemonDidNotAllowIsDropped) {
  Sleeper s;
  s.allow_term = false;
  int pid = start_sleeper(s, 10);
  EXPECT_EQ(sim::send_signal(pid, SIGTERM), 0);
  sim::advance_jiffies(10);
  ASSERT_TRUE(sim::eventually([&] { return s.left.load() >= 0; }));
  // SIGTERM was not allowed, so the sleep ran its full 10 ticks and left no signal pending.
  EXPECT_EQ(s.left.load(), 0);
  EXPECT_FALSE(s.had_signal.load());
  EXPECT_TRUE(sim::eventually([&] { return kill_proc(pid, SIGKILL, 1) == -ESRCH; }));
  // A task that has ended leaves the task table a moment later, when it is reaped.
  EXPECT_TRUE(sim::eventually([&] { return find_task_by_pid(pid) == nullptr; }));
}

TEST_F(WaitTest, APendingSignalEndsEveryInterruptibleSleepUntilFlushed) {
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(kill_proc(current->pid, SIGTERM, 1), 0);  // the harness task takes any signal
  // With a signal pending, an interruptible schedule_timeout returns at once with all 10 ticks
  // left, and so does the sleep below.
  EXPECT_EQ(schedule_timeout(10), 10);
  wait_queue_head_t q;
  init_waitqueue_head(&q);
  EXPECT_EQ(interruptible_sleep_on_timeout(&q, 10), 10);
  EXPECT_TRUE(signal_pending(current));
  flush_signals(current);
  EXPECT_FALSE(signal_pending(current));
  set_current_state(TASK_INTERRUPTIBLE);
  // After the flush, a zero timeout returns 0.
  EXPECT_EQ(schedule_timeout(0), 0);
}

struct SemUser {
  struct semaphore sem;
  std::atomic<int> stage{0};
  // Starts at 1, so a value still at 1 means down_interruptible never returned.
  std::atomic<int> result{1};
};

// down() ignores the SIGKILL sent while it blocks. After one up() the count is 0 again, so
// down_interruptible meets the still-pending SIGKILL and returns -EINTR.
int sem_thread(void* arg) {
  auto* u = static_cast<SemUser*>(arg);
  allow_signal(SIGKILL);
  u->stage = 1;
  down(&u->sem);
  u->stage = 2;
  u->result = down_interruptible(&u->sem);
  u->stage = 3;
  return 0;
}

TEST_F(WaitTest, SemaphoresSleepUntilUpOrASignal) {
  SemUser u;
  sema_init(&u.sem, 0);
  int pid = kernel_thread(sem_thread, &u, 0);
  ASSERT_TRUE(sim::eventually([&] { return u.stage == 1 && sim::task_sleeping(pid); }));
  EXPECT_EQ(kill_proc(pid, SIGKILL, 1), 0);  // down() does not care
  EXPECT_TRUE(sim::task_sleeping(pid));
  up(&u.sem);
  ASSERT_TRUE(sim::eventually([&] { return u.stage == 3; }));
  EXPECT_EQ(u.result.load(), -EINTR);
  // down_trylock returns 1 when the count is 0, and 0 once up() has raised it.
  EXPECT_EQ(down_trylock(&u.sem), 1);
  up(&u.sem);
  EXPECT_EQ(down_trylock(&u.sem), 0);
}

TEST_F(WaitTest, AWriterExcludesReadersAndReadersShare) {
  struct rw_semaphore rw;
  init_rwsem(&rw);
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<int> readers{0}, writers{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sim::AttachedTask task("rw");
      for (int i = 0; i < kRounds; ++i) {
        // A thread writes on the rounds where (i + t) is a multiple of 5: thread 2 at i = 3, 8, 13
        // and so on. On all other rounds it reads.
        if ((i + t) % 5 == 0) {
          down_write(&rw);
          // fetch_add returning anything other than 0 means a second writer was inside, and any
          // readers also count as a failure.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++bad;
          writers.fetch_sub(1);
          up_write(&rw);
        } else {
          down_read(&rw);
          readers.fetch_add(1);
          if (writers.load() != 0) ++bad;
          readers.fetch_sub(1);
          up_read(&rw);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(WaitTickerTest, TheTickerAdvancesJiffiesInRealTime) {
  sim::KernelConfig c;
  c.ticker = true;
  c.hz = 250;
  sim::Kernel kernel(c);
  // HZ follows the configured rate, here 250.
  EXPECT_EQ(HZ, 250);
  unsigned long start = jiffies;
  // time_after compares across the 32-bit wrap. The check passes once at least three ticks have
  // passed in real time.
  EXPECT_TRUE(sim::eventually([&] { return time_after(jiffies, start + 2); }));
}

}  // namespace
