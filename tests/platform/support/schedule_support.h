// Kernel tests that run once for each schedule of the simulated kernel, named after it.
#pragma once

#include <sim/gtest.h>

#include <string>

namespace kvat_test::schedule {

// "Threads", "Stress" or "Deterministic": the suffix of a test instantiated for it.
std::string schedule_name(const ::testing::TestParamInfo<sim::Schedule>& info);

class ScheduledKernelTest : public sim::KernelTest, public ::testing::WithParamInterface<sim::Schedule> {
 protected:
  // The test's schedule; tests that need more CPUs or a seed add them.
  sim::KernelConfig kernel_config() const override {
    sim::KernelConfig c;
    c.schedule = GetParam();
    return c;
  }
};

}  // namespace kvat_test::schedule
