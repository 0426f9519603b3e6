// Reports, panic and BUG.
//
// Every report is kept for the harness.  A panic or BUG logs "Kernel panic: <text>"
// and ends the context that hit it: inside sim::catch_panic it unwinds to there; on a
// thread of the simulated kernel it parks the thread for good; on the harness outside
// catch_panic nothing sensible can go on, and the process aborts.  A panic also halts
// the simulated CPUs: softirq executors and interrupt lines stop taking work.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "kernel/printk.h"
#include "platform/kernel/core.h"

namespace kcore {
namespace {

// A runaway check (a sleep in atomic context on a hot path, say) must not eat the
// memory of the test that shows it.
constexpr std::size_t kMaxReports = 10000;

struct Reports {
  std::mutex m;
  std::vector<sim::Violation> list;
  std::size_t dropped = 0;
};
Reports& reports() {
  static Reports r;
  return r;
}

std::atomic<bool> g_panicked{false};
std::atomic<bool> g_halted{false};

}  // namespace

void report(std::string_view kind, std::string text) {
  Reports& r = reports();
  std::lock_guard lk(r.m);
  if (r.list.size() >= kMaxReports) {
    ++r.dropped;
    return;
  }
  r.list.push_back({std::string(kind), std::move(text)});
}

void clear_reports() {
  Reports& r = reports();
  std::lock_guard lk(r.m);
  r.list.clear();
  r.dropped = 0;
  g_panicked = false;
  g_halted = false;
}

bool halted() { return g_halted.load(); }

void oops(std::string_view kind, const std::string& text, bool halt) {
  log_line(0, "Kernel panic: " + text);
  report(kind, text);
  g_panicked = true;
  if (halt) g_halted = true;
  Context& c = ctx();
  if (c.catch_depth > 0) throw PanicUnwind{text};
  if (c.task && c.task->sim_thread) park_thread();
  std::fprintf(stderr,
               "kvat-sim: kernel %s on a harness thread outside sim::catch_panic: %s\n"
               "kvat-sim: aborting\n",
               kind == "panic" ? "panic" : "oops", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kcore

void panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = kcore::vformat(fmt, ap);
  va_end(ap);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  kcore::oops("panic", text, true);
}

void __kernel_bug(const char* file, int line, const char* func) {
  const char* base = std::strrchr(file, '/');
  kcore::oops("bug", "kernel BUG at " + std::string(base ? base + 1 : file) + ":" + std::to_string(line) +
                         " (" + func + ")");
}

namespace sim {

std::vector<Violation> take_violations() {
  kcore::settle_all_frees();
  kcore::Reports& r = kcore::reports();
  std::lock_guard lk(r.m);
  std::vector<Violation> out;
  out.swap(r.list);
  if (r.dropped) out.push_back({"dropped", std::to_string(r.dropped) + " further reports dropped"});
  r.dropped = 0;
  return out;
}

bool catch_panic(const std::function<void()>& fn, std::string* message) {
  kcore::SavedContext saved = kcore::save_context();
  kcore::Context& c = kcore::ctx();
  ++c.catch_depth;
  try {
    fn();
  } catch (const kcore::PanicUnwind& p) {
    // Locks taken by the code that unwound would stay taken for good; let them go.
    kcore::Context& now = kcore::ctx();
    for (int i = saved.nheld; i < now.nheld; ++i) kcore::release_held_lock(now.held[i]);
    kcore::restore_context(saved);
    --kcore::ctx().catch_depth;
    if (message) *message = p.text;
    return true;
  } catch (...) {
    --kcore::ctx().catch_depth;
    throw;
  }
  --c.catch_depth;
  return false;
}

bool panicked() { return kcore::g_panicked.load(); }

}  // namespace sim
