// The module loader, with the small test module: parameters, the 2.6 and 2.4 result
// conventions, references and forced unload, and what a module leaves behind.
#include <kernel/interrupt.h>
#include <sim/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Each test points the loader at the directory of built test modules before loading anything.
class ModuleTest : public sim::DeterministicKernelTest {
 protected:
  void SetUp() override {
    DeterministicKernelTest::SetUp();
    sim::set_module_dir(TEST_MODULE_DIR);
  }
  // Resolves a variable of the loaded testmod by name and returns it by reference, so tests read
  // and write the module's own copy.
  static int& global(const char* name) { return *static_cast<int*>(sim::module_symbol("testmod", name)); }
};

TEST_F(ModuleTest, ParametersAreSetBeforeInitAndEachLoadStartsFresh) {
  // count=0x10 is parsed as hex and set before init runs, which logs it as 16.
  ASSERT_EQ(sim::insmod("testmod", "count=0x10 result=0"), 0);
  EXPECT_TRUE(sim::module_loaded("testmod"));
  EXPECT_TRUE(sim::klog_contains("testmod: init count=16"));
  EXPECT_EQ(global("count"), 16);
  global("count") = 99;
  EXPECT_EQ(sim::insmod("testmod"), -EEXIST);
  ASSERT_EQ(sim::rmmod("testmod"), 0);
  EXPECT_FALSE(sim::module_loaded("testmod"));

  // The 99 written above is gone, because a fresh load starts from the module's initial value of
  // 7.
  ASSERT_EQ(sim::insmod("testmod"), 0);
  EXPECT_EQ(global("count"), 7);
  EXPECT_EQ(sim::rmmod("testmod"), 0);
}

struct BadParams {
  const char* params;
  int error;
};

TEST_F(ModuleTest, BadParametersFailTheLoadBeforeInit) {
  // Each case is rejected before init. An unknown name gives -ENOENT, while trailing characters,
  // an empty value, a missing '=' or a number too large for an int give -EINVAL.
  for (const auto& c : {BadParams{"nosuch=1", -ENOENT}, BadParams{"count=12x", -EINVAL},
                        BadParams{"count=", -EINVAL}, BadParams{"count", -EINVAL},
                        BadParams{"count=99999999999", -EINVAL}}) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(sim::insmod("testmod", c.params), c.error);
    EXPECT_FALSE(sim::module_loaded("testmod"));
  }
  EXPECT_FALSE(sim::klog_contains("testmod: init"));
  EXPECT_EQ(sim::insmod("nosuchmodule"), -ENOENT);
  EXPECT_EQ(sim::rmmod("nosuchmodule"), -ENOENT);
}

TEST_F(ModuleTest, ANegativeInitFailsTheLoadAndWhatItLeftIsReported) {
  // On a negative result init frees its own buffer and cache unless told to leak, so -12 leaves
  // nothing to report.
  EXPECT_EQ(sim::insmod("testmod", "result=-12"), -12);
  EXPECT_FALSE(sim::module_loaded("testmod"));
  EXPECT_TRUE(take_reports("leak").empty());

  // With both leak flags set, the loader reports the kmalloc block first and the cache second, and
  // both stay outstanding under testmod.
  EXPECT_EQ(sim::insmod("testmod", "result=-5 leak=1 leak_cache=1"), -5);
  auto leaks = take_reports("leak");
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_EQ(leaks[0].text.rfind("testmod: kmalloc of 100 bytes from testmod+0x", 0), 0u) << leaks[0].text;
  EXPECT_EQ(leaks[1].text, "testmod: slab cache \"testmod_cache\" not destroyed");
  EXPECT_EQ(sim::outstanding("testmod").size(), 2u);

  // The leaked cache makes the next load BUG on the duplicate name.
  EXPECT_TRUE(sim::catch_panic([] { sim::insmod("testmod"); }));
  EXPECT_EQ(take_reports("bug").size(), 1u);
  EXPECT_FALSE(sim::module_loaded("testmod"));
  take_reports("leak");
}

// Under the 2.6 convention a positive init result counts as success, and insmod passes it back
// unchanged.
TEST_F(ModuleTest, APositiveInitLoadsTheModuleAnyway) {
  EXPECT_EQ(sim::insmod("testmod", "result=1"), 1);
  EXPECT_TRUE(sim::module_loaded("testmod"));
  EXPECT_EQ(sim::rmmod("testmod"), 0);
}

TEST_F(ModuleTest, OnA24KernelAPositiveInitFailsTheLoadWithBusy) {
  sim::boot({.cpus = 1, .schedule = sim::Schedule::Deterministic, .version = sim::KernelVersion::Linux24});
  sim::set_module_dir(TEST_MODULE_DIR);
  EXPECT_EQ(sim::insmod("testmod", "result=1"), -EBUSY);
  EXPECT_FALSE(sim::module_loaded("testmod"));
  // Its init kept its buffer and cache, as for a load that succeeds, and nothing
  // frees them once the load has failed.
  EXPECT_EQ(take_reports("leak").size(), 2u);
}

// With hold=1, init takes a reference on its own module. A plain rmmod returns -EWOULDBLOCK
// without running exit, while a forced one runs exit, which frees the buffer and the cache.
TEST_F(ModuleTest, AModuleHoldingItsOwnReferenceGoesOnlyByForce) {
  ASSERT_EQ(sim::insmod("testmod", "hold=1"), 0);
  EXPECT_EQ(sim::rmmod("testmod"), -EWOULDBLOCK);
  EXPECT_TRUE(sim::module_loaded("testmod"));
  EXPECT_FALSE(sim::klog_contains("testmod: exit"));
  EXPECT_EQ(sim::rmmod("testmod", true), 0);
  EXPECT_TRUE(sim::klog_contains("testmod: exit"));
  EXPECT_FALSE(sim::module_loaded("testmod"));
  EXPECT_TRUE(sim::outstanding("testmod").empty());
}

TEST_F(ModuleTest, OnA24KernelAModuleInUseIsRefusedWithBusyUntilItsCountDrops) {
  sim::boot({.cpus = 1, .schedule = sim::Schedule::Deterministic, .version = sim::KernelVersion::Linux24});
  sim::set_module_dir(TEST_MODULE_DIR);
  ASSERT_EQ(sim::insmod("testmod", "use=1"), 0);
  EXPECT_EQ(sim::rmmod("testmod"), -EBUSY);
  EXPECT_TRUE(sim::module_loaded("testmod"));
  // testmod_unuse drops the use count that use=1 took in init, after which rmmod succeeds.
  auto unuse = reinterpret_cast<void (*)()>(sim::module_symbol("testmod", "testmod_unuse"));
  ASSERT_NE(unuse, nullptr);
  unuse();
  EXPECT_EQ(sim::rmmod("testmod"), 0);
  EXPECT_TRUE(sim::klog_contains("testmod: exit"));
}

TEST_F(ModuleTest, ACallIntoAnUnloadedModuleIsCaught) {
  ASSERT_EQ(sim::insmod("testmod"), 0);
  const void* fn = sim::module_symbol("testmod", "testmod_callback");
  ASSERT_NE(fn, nullptr);
  EXPECT_TRUE(sim::check_call(fn, "callback"));
  EXPECT_EQ(sim::rmmod("testmod"), 0);
  EXPECT_EQ(sim::module_symbol("testmod", "testmod_callback"), nullptr);
  // fn still holds the old address. Calling it after unload is refused and filed as an
  // unloaded-call report naming the module offset and the function.
  EXPECT_FALSE(sim::check_call(fn, "callback"));
  auto calls = take_reports("unloaded-call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text.rfind("callback: call to testmod+", 0), 0u) << calls[0].text;
  EXPECT_NE(calls[0].text.find("testmod_callback"), std::string::npos) << calls[0].text;
}

// One softirq thread, kept busy by a tasklet of the test, so that the module's
// tasklet is still queued behind it when the module goes.
class ThreadedModuleTest : public ModuleTest {
 protected:
  // With one CPU there is one softirq thread, so the blocker tasklet holds it and the module's
  // tasklet queued at exit cannot run before unload finishes.
  sim::KernelConfig kernel_config() const override {
    sim::KernelConfig c;
    c.cpus = 1;
    return c;
  }
};

std::atomic<bool> blocker_entered{false}, blocker_release{false};
void blocker_fn(unsigned long) {
  blocker_entered = true;
  while (!blocker_release) std::this_thread::yield();
}

// leak=1 keeps the buffer while the cache is still destroyed, so exactly one leak report follows,
// next to one report of the tasklet left scheduled. That tasklet never ran, so its counter stays
// 0.
TEST_F(ThreadedModuleTest, LeaksAndTaskletsLeftAtUnloadAreReported) {
  ASSERT_EQ(sim::insmod("testmod", "leak=1 schedule_on_exit=1"), 0);
  int* runs = &global("tasklet_runs");
  DECLARE_TASKLET(blocker, blocker_fn, 0);
  tasklet_schedule(&blocker);
  ASSERT_TRUE(sim::eventually([] { return blocker_entered.load(); }));
  EXPECT_EQ(sim::rmmod("testmod"), 0);
  blocker_release = true;
  sim::drain_softirqs();
  EXPECT_EQ(*runs, 0);
  auto tasklets = take_reports("tasklet");
  ASSERT_EQ(tasklets.size(), 1u);
  EXPECT_NE(tasklets[0].text.find("still scheduled"), std::string::npos) << tasklets[0].text;
  auto leaks = take_reports("leak");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].text.rfind("testmod: kmalloc of 100 bytes from testmod+0x", 0), 0u) << leaks[0].text;
}

TEST_F(ModuleTest, AKernelThreadLeftRunningAtUnloadIsReported) {
  ASSERT_EQ(sim::insmod("testmod", "keep_thread=1"), 0);
  // The kernel thread is found by name before unload. Exit does not stop it, so unload succeeds
  // and files a kthread report naming it.
  ASSERT_TRUE(sim::eventually([] { return sim::find_task("testmod_thread") != 0; }));
  EXPECT_EQ(sim::rmmod("testmod"), 0);
  auto threads = take_reports("kthread");
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0].text.find("testmod_thread"), std::string::npos);
}

}  // namespace
