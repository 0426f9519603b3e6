// A GoogleTest fixture for code that runs on the simulated kernel: it boots a fresh
// kernel for each test and fails the test on any report the test did not take.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/kernel.h"

namespace sim {

inline std::ostream& operator<<(std::ostream& os, const Violation& v) {
  return os << "[" << v.kind << "] " << v.text;
}

// Waits (in real time, polling) until `done` holds; false after `limit`.  For handing
// over between threads, never for measuring time.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class KernelTest : public ::testing::Test {
 protected:
  // The configuration each test boots with; override for another schedule.
  virtual KernelConfig kernel_config() const { return {}; }

  void SetUp() override { boot(kernel_config()); }

  void TearDown() override {
    expect_no_reports();
    shutdown();
  }

  // Takes the reports of one kind (those the test provoked); the others stay.
  std::vector<Violation> take_reports(std::string_view kind) {
    std::vector<Violation> all = std::move(kept_), taken;
    kept_.clear();
    for (auto& v : take_violations()) all.push_back(std::move(v));
    for (auto& v : all) (v.kind == kind ? taken : kept_).push_back(std::move(v));
    return taken;
  }

  // Fails the test for every report not taken so far.
  void expect_no_reports() {
    std::vector<Violation> rest = std::move(kept_);
    kept_.clear();
    for (auto& v : take_violations()) rest.push_back(std::move(v));
    for (const auto& v : rest) ADD_FAILURE() << "unexpected kernel report " << v;
  }

 private:
  std::vector<Violation> kept_;
};

// The same on one CPU, with softirqs and interrupts run inline.
class DeterministicKernelTest : public KernelTest {
 protected:
  KernelConfig kernel_config() const override {
    KernelConfig c;
    c.schedule = Schedule::Deterministic;
    return c;
  }
};

}  // namespace sim
