// The ledger of outstanding allocations, and fault injection.
//
// Every allocation the kernel hands out is recorded with its kind, size, the code that
// asked for it and the module that code belongs to.  A module that goes away while it
// still owns entries leaks them; the harness sees each as a "leak" report.  Injected
// faults make chosen allocations fail to reach the callers' failure paths.
#include <algorithm>
#include <unordered_map>

#include "platform/kernel/core.h"

namespace kcore {
namespace {

// Shards picked by address, so that processors allocating at once rarely wait for
// each other's bookkeeping.
struct LedgerShard {
  std::mutex m;
  std::unordered_map<const void*, LedgerEntry> entries;
};
constexpr std::size_t kLedgerShards = 32;
struct Ledger {
  LedgerShard shards[kLedgerShards];
  LedgerShard& of(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return shards[((a >> 6) ^ (a >> 12)) % kLedgerShards];
  }
};
Ledger& ledger() {
  static Ledger l;
  return l;
}

struct Faults {
  std::mutex m;
  std::vector<sim::FaultRule> rules;
  std::atomic<bool> any{false};
  std::atomic<int> failed{0};
};
Faults& faults() {
  static Faults f;
  return f;
}

const char* kind_name(sim::AllocKind k) {
  switch (k) {
    case sim::AllocKind::Kmalloc:
      return "kmalloc";
    case sim::AllocKind::Cache:
      return "cache object";
    case sim::AllocKind::Page:
      return "page";
    case sim::AllocKind::Mempool:
      return "mempool";
    case sim::AllocKind::Bio:
      return "bio";
    case sim::AllocKind::SlabCache:
      return "slab cache";
    case sim::AllocKind::Task:
      return "kernel thread";
    case sim::AllocKind::Any:
      break;
  }
  return "allocation";
}

std::string site_of(const LedgerEntry& e) { return e.site.empty() ? describe_address(e.caller) : e.site; }

}  // namespace

void ledger_add(const void* p, LedgerEntry e) {
  LedgerShard& l = ledger().of(p);
  std::lock_guard lk(l.m);
  l.entries.insert_or_assign(p, std::move(e));
}

bool ledger_remove(const void* p, sim::AllocKind kind, LedgerEntry* out) {
  LedgerShard& l = ledger().of(p);
  std::lock_guard lk(l.m);
  auto it = l.entries.find(p);
  if (it == l.entries.end() || it->second.kind != kind) {
    if (out && it != l.entries.end()) *out = it->second;
    return false;
  }
  if (out) *out = std::move(it->second);
  l.entries.erase(it);
  return true;
}

bool ledger_find(const void* p, LedgerEntry* out) {
  LedgerShard& l = ledger().of(p);
  std::lock_guard lk(l.m);
  auto it = l.entries.find(p);
  if (it == l.entries.end()) return false;
  if (out) *out = it->second;
  return true;
}

void report_module_leaks(const sim_module* m) {
  settle_all_frees();
  std::vector<std::pair<std::string, std::string>> found;  // (sort key, text)
  for (LedgerShard& l : ledger().shards) {
    std::lock_guard lk(l.m);
    for (auto& [p, e] : l.entries) {
      if (e.owner != m || e.reported) continue;
      e.reported = true;
      std::string text = module_name(m) + ": " + kind_name(e.kind) + " ";
      switch (e.kind) {
        case sim::AllocKind::SlabCache:
          text += "\"" + e.site + "\" not destroyed";
          break;
        case sim::AllocKind::Cache:
          text += "of \"" + e.site + "\" not freed";
          break;
        case sim::AllocKind::Mempool:
          text += "created at " + site_of(e) + " not destroyed";
          break;
        default:
          text += "of " + std::to_string(e.size) + " bytes from " + site_of(e) + " not freed";
          break;
      }
      found.emplace_back(std::to_string(static_cast<int>(e.kind)) + text, std::move(text));
    }
  }
  std::sort(found.begin(), found.end());
  for (auto& [key, text] : found) report("leak", std::move(text));
}

bool inject_failure(sim::AllocKind kind, std::string_view site, const sim_module* owner, bool may_sleep) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_relaxed)) return false;
  std::lock_guard lk(f.m);
  for (auto& r : f.rules) {
    if (r.count == 0) continue;
    if (r.kind != sim::AllocKind::Any && r.kind != kind) continue;
    if (!r.site.empty() && r.site != site && r.site != module_name(owner)) continue;
    if (r.atomic_only && may_sleep) continue;
    if (r.skip > 0) {
      --r.skip;
      return false;
    }
    if (r.count > 0) --r.count;
    f.failed.fetch_add(1);
    return true;
  }
  return false;
}

void ledger_reset() {
  Faults& f = faults();
  std::lock_guard lk(f.m);
  f.rules.clear();
  f.any = false;
  f.failed = 0;
}

// At shutdown everything still allocated is given back to the host, so that a test
// that provoked a leak does not leak in the host process.
void ledger_release_all() {
  std::vector<std::unordered_map<const void*, LedgerEntry>> taken(kLedgerShards);
  for (std::size_t i = 0; i < kLedgerShards; i++) {
    LedgerShard& l = ledger().shards[i];
    std::lock_guard lk(l.m);
    taken[i].swap(l.entries);
  }
  for (auto& entries : taken)
    for (auto& [p, e] : entries)
      if (e.release) e.release(const_cast<void*>(p), e.tag);
  ledger_reset();
}

}  // namespace kcore

namespace sim {

std::vector<Allocation> outstanding(std::string_view owner) {
  kcore::settle_all_frees();
  std::vector<Allocation> out;
  for (kcore::LedgerShard& l : kcore::ledger().shards) {
    std::lock_guard lk(l.m);
    for (auto& [p, e] : l.entries) {
      std::string name = kcore::module_name(e.owner);
      if (!owner.empty() && name != owner) continue;
      out.push_back({e.kind, e.size, std::move(name), kcore::site_of(e)});
    }
  }
  return out;
}

void inject_alloc_failure(const FaultRule& rule) {
  kcore::Faults& f = kcore::faults();
  std::lock_guard lk(f.m);
  f.rules.push_back(rule);
  f.any = true;
}

void clear_alloc_failures() {
  kcore::Faults& f = kcore::faults();
  std::lock_guard lk(f.m);
  f.rules.clear();
  f.any = false;
}

int failed_allocations() { return kcore::faults().failed.load(); }

}  // namespace sim
