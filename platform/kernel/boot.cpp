// Boot and shutdown of the simulated kernel, its configuration, and the hooks other
// pieces hang their own start and stop on.
#include <algorithm>
#include <chrono>
#include <thread>

#include "kernel/jiffies.h"
#include "platform/kernel/core.h"

namespace kcore {

std::atomic<std::uint64_t> g_generation{1};

namespace {

sim::KernelConfig g_config;
std::atomic<bool> g_booted{false};
std::atomic<bool> g_deterministic{true};
std::atomic<bool> g_stress{false};
std::mutex g_boot_m;  // serialises boot and shutdown

struct Hooks {
  std::mutex m;
  std::vector<std::function<void()>> boot, shutdown;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

const sim::KernelConfig& config() { return g_config; }
// Without a booted kernel everything runs inline on the caller, as in the
// deterministic schedule, so that unit tests of single functions need no boot.
bool deterministic() { return g_deterministic.load(std::memory_order_relaxed); }
bool stress() { return g_stress.load(std::memory_order_relaxed); }
bool booted() { return g_booted.load(); }
int cpu_count() { return std::max(1, g_config.cpus); }

void on_boot(std::function<void()> fn) {
  std::lock_guard lk(hooks().m);
  hooks().boot.push_back(std::move(fn));
}
void on_shutdown(std::function<void()> fn) {
  std::lock_guard lk(hooks().m);
  hooks().shutdown.push_back(std::move(fn));
}

void stress_delay() {
  if (!stress()) return;
  Context& c = ctx();
  switch (c.rng() % 4) {
    case 0:
    case 1:
      break;
    case 2:
      std::this_thread::yield();
      break;
    default:
      std::this_thread::sleep_for(std::chrono::microseconds(c.rng() % 200));
      break;
  }
}

// State that a fresh kernel starts without.
void reset_kernel_state() {
  locks_reset();
  ledger_reset();
  freezer_reset();
  caches_reset();
}

}  // namespace kcore

namespace sim {

void boot(const KernelConfig& config) {
  if (kcore::booted()) shutdown();
  std::lock_guard lk(kcore::g_boot_m);
  KernelConfig c = config;
  if (c.cpus < 1) c.cpus = 1;
  if (c.hz < 1) c.hz = c.version == KernelVersion::Linux24 ? 100 : 1000;
  if (c.schedule == Schedule::Deterministic) c.cpus = 1;
  kcore::g_config = c;
  kcore::g_deterministic = c.schedule == Schedule::Deterministic;
  kcore::g_stress = c.schedule == Schedule::Stress;
  kcore::clear_reports();
  kcore::clear_log();
  kcore::reset_kernel_state();
  kcore::g_booted = true;

  sim_task* t = kcore::new_task("harness", false);
  kcore::set_thread_task(t, 0);
  kcore::ctx().rng.seed(c.stress_seed);

  kcore::softirq_start();
  kcore::time_start();
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard hk(kcore::hooks().m);
    fns = kcore::hooks().boot;
  }
  for (auto& fn : fns) fn();
}

KernelVersion kernel_version() { return kcore::config().version; }
int kernel_hz() { return __kernel_hz; }

void shutdown() {
  std::lock_guard lk(kcore::g_boot_m);
  if (!kcore::booted()) return;
  kcore::settle_all_frees();
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard hk(kcore::hooks().m);
    fns = kcore::hooks().shutdown;
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();

  kcore::time_stop();
  kcore::kthreads_stop();
  kcore::softirq_stop();
  kcore::modules_release();
  kcore::settle_all_frees();  // what the stopped threads freed last
  kcore::ledger_release_all();
  kcore::caches_reset();
  kcore::lowmem_release();
  kcore::g_booted = false;
  kcore::g_deterministic = true;
  kcore::g_stress = false;
  kcore::g_generation.fetch_add(1, std::memory_order_acq_rel);
  kcore::tasks_release();
}

bool running() { return kcore::booted(); }

}  // namespace sim
