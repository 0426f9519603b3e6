// The ledger of outstanding allocations, and fault injection.
//
// Every allocation the kernel hands out is recorded with its kind, size, the code that
// asked for it and the module that code belongs to.  A module that goes away while it
// still owns entries leaks them; the harness sees each as a "leak" report.  Injected
// faults make chosen allocations fail to reach the callers' failure paths.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/kernel/core.h"

namespace kcore {
namespace {

// The entries of one shard, keyed by address, in one open-addressed array: an entry
// costs no host allocation of its own, and a lookup reads one or two lines.  Linear
// probing; an erase moves later entries of the run back instead of leaving a marker,
// so lookups never wade through dead slots.
class AddressTable {
 public:
  static constexpr std::size_t npos = ~std::size_t{0};

  // The slot that holds p, or npos.
  std::size_t locate(const void* p) const {
    if (slots_.empty() || !p) return npos;
    for (std::size_t i = home(p);; i = next(i)) {
      if (slots_[i].key == p) return i;
      if (!slots_[i].key) return npos;
    }
  }
  LedgerEntry& at(std::size_t i) { return slots_[i].entry; }

  void insert_or_assign(const void* p, LedgerEntry&& e) {
    if (!p) return;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = home(p);
    while (slots_[i].key && slots_[i].key != p) i = next(i);
    if (!slots_[i].key) count_++;
    slots_[i].key = p;
    slots_[i].entry = std::move(e);
  }

  void erase_at(std::size_t hole) {
    for (std::size_t i = next(hole); slots_[i].key; i = next(i)) {
      // An entry may fill the hole when the hole lies on its way from its home slot.
      const std::size_t from = home(slots_[i].key);
      if (((i - from) & mask()) >= ((i - hole) & mask())) {
        slots_[hole] = std::move(slots_[i]);
        hole = i;
      }
    }
    slots_[hole] = Slot{};
    count_--;
  }

  template <class F>
  void for_each(F f) {
    for (Slot& s : slots_)
      if (s.key) f(s.key, s.entry);
  }

  void swap(AddressTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(count_, other.count_);
  }

 private:
  struct Slot {
    const void* key = nullptr;
    LedgerEntry entry;
  };

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t next(std::size_t i) const { return (i + 1) & mask(); }
  std::size_t home(const void* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p) >> 4;
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 32) & mask();
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (Slot& s : old)
      if (s.key) insert_or_assign(s.key, std::move(s.entry));
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half in use
  std::size_t count_ = 0;
};

// Shards picked by address, so that processors allocating at once rarely wait for
// each other's bookkeeping.
struct LedgerShard {
  BookkeepingLock m;
  AddressTable entries;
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
  const std::size_t i = l.entries.locate(p);
  if (i == AddressTable::npos || l.entries.at(i).kind != kind) {
    if (out && i != AddressTable::npos) *out = l.entries.at(i);
    return false;
  }
  if (out) *out = std::move(l.entries.at(i));
  l.entries.erase_at(i);
  return true;
}

void report_module_leaks(const sim_module* m) {
  settle_all_frees();
  std::vector<std::pair<std::string, std::string>> found;  // (sort key, text)
  for (LedgerShard& l : ledger().shards) {
    std::lock_guard lk(l.m);
    l.entries.for_each([&](const void*, LedgerEntry& e) {
      if (e.owner != m || e.reported) return;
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
    });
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
  std::vector<AddressTable> taken(kLedgerShards);
  for (std::size_t i = 0; i < kLedgerShards; i++) {
    LedgerShard& l = ledger().shards[i];
    std::lock_guard lk(l.m);
    taken[i].swap(l.entries);
  }
  for (auto& entries : taken)
    entries.for_each([](const void* p, LedgerEntry& e) {
      if (e.release) e.release(const_cast<void*>(p), e.tag);
    });
  ledger_reset();
}

}  // namespace kcore

namespace sim {

std::vector<Allocation> outstanding(std::string_view owner) {
  kcore::settle_all_frees();
  std::vector<Allocation> out;
  for (kcore::LedgerShard& l : kcore::ledger().shards) {
    std::lock_guard lk(l.m);
    l.entries.for_each([&](const void*, kcore::LedgerEntry& e) {
      std::string name = kcore::module_name(e.owner);
      if (!owner.empty() && name != owner) return;
      out.push_back({e.kind, e.size, std::move(name), kcore::site_of(e)});
    });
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
