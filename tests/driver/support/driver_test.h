// Shared fixture of the driver's unit tests: a fresh simulated kernel per test and
// driver globals in the state a module load leaves them in.
#pragma once

#include <gtest/gtest.h>
#include <sim/kernel.h>

#include <memory>
#include <string>
#include <vector>

namespace kvat_test {

class DriverTest : public testing::Test {
 protected:
  explicit DriverTest(sim::Schedule schedule = sim::Schedule::Deterministic);
  void SetUp() override;
  // Fails the test on anything the simulated kernel reported (sleeping in atomic
  // context, lock nesting, low-memory traps, ...).
  void TearDown() override;

  // Creates the binding's caches ("kvat_request", and "kvat_extra" on 2.6), destroyed
  // at tear-down.
  void create_caches();

 private:
  sim::KernelConfig config_;
  std::unique_ptr<sim::Kernel> kernel_;
  bool caches_ = false;
};

// The kernel series the linked driver is built for; the fixtures boot it.
sim::KernelVersion driver_kernel();

// The driver's reserves as before a load (the build's binding), and the caches'
// destruction at tear-down, which checks that nothing is left in them.
void reset_reserves();
void destroy_caches();

// Makes the next `count` matching allocations fail (-1: all), after `skip` succeed.
void fail_allocations(sim::AllocKind kind, std::string site = {}, int count = 1, int skip = 0);

// The texts of the kernel log lines so far (without level prefixes), and their levels.
std::vector<std::string> klog_texts();
std::vector<int> klog_levels();

}  // namespace kvat_test
