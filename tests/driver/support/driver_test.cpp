/*
 * Gives each test a fresh simulated kernel and resets the driver's globals the way a module load
 * would. At tear-down it reports the violations the kernel detected. It also wraps
 * allocation-failure injection and reading of the kernel log.
 */
#include "driver_test.h"

#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"

namespace kvat_test {

DriverTest::DriverTest(sim::Schedule schedule) {
  // The deterministic schedule runs on one CPU; every other schedule gets two.
  config_.cpus = schedule == sim::Schedule::Deterministic ? 1 : 2;
  config_.schedule = schedule;
  config_.version = driver_kernel();
}

void DriverTest::SetUp() {
  kernel_ = std::make_unique<sim::Kernel>(config_);
  memset(&kvat_generic, 0, sizeof(kvat_generic));
  kv_info = nullptr;
  hd_crypt_parameter = fd_crypt_parameter = rd_crypt_parameter = nullptr;
  kv_initDeviceLists();
  kv_initCryptQueue(&crypt_queue);
  atomic_set(&active_requests, 0);
  hwreq_cachep = nullptr;
  nr_emergency_reqs = nr_emergency_pages = 0;
  atomic_set(&emergency_pages_used, 0);
  atomic_set(&emergency_pages_failed, 0);
  atomic_set(&emergency_reqs_used, 0);
  reset_reserves();
  // Takes the lines logged during set-up, so klog_texts and klog_levels see only what the test
  // itself logs.
  sim::take_klog();
}

void DriverTest::TearDown() {
  // Pending softirq work finishes before the caches are destroyed, and destroy_caches expects them
  // to be empty.
  sim::drain_softirqs();
  if (caches_) destroy_caches();
  for (const auto& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  // Violations are collected above, before the kernel that recorded them goes away.
  kernel_.reset();
}

void DriverTest::create_caches() {
  ASSERT_EQ(kv_createCaches(), 0);
  caches_ = true;
}

void fail_allocations(sim::AllocKind kind, std::string site, int count, int skip) {
  sim::FaultRule rule;
  rule.kind = kind;
  rule.site = std::move(site);
  rule.count = count;
  // skip counts the matching allocations that still succeed before the count failures begin.
  rule.skip = skip;
  sim::inject_alloc_failure(rule);
}

std::vector<std::string> klog_texts() {
  std::vector<std::string> texts;
  for (const auto& line : sim::klog()) texts.push_back(line.text);
  return texts;
}

std::vector<int> klog_levels() {
  std::vector<int> levels;
  for (const auto& line : sim::klog()) levels.push_back(line.level);
  return levels;
}

}  // namespace kvat_test
