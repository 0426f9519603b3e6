// Freed slab objects kept for reuse, as the kernel's slab allocator keeps a per-CPU
// stack of them.
//
// A slab cache asks for 64-byte aligned blocks, and the host allocator's aligned path
// bypasses its per-thread cache: every request's record cost a trip through an arena
// under its lock, and with several submitters the crypt tasklet gives back on its
// thread what the submitters took on theirs.  So a thread keeps what it frees in a
// magazine of its own per size, and a full magazine goes to a shared depot, from which
// a thread whose magazine is empty takes one: one shared lock per magazine rather than
// one per block.
//
// Every check of a free is made before its block comes here, the block is poisoned
// again when it is handed out, and the ledger knows nothing of a kept block.  The
// sanitizer builds give every block back to the host, so that they see it freed.
#include <array>
#include <cstdlib>
#include <vector>

#include "platform/kernel/core.h"

namespace kcore {
namespace {

constexpr bool kKeepBlocks = !kSanitized;

constexpr std::size_t kBlockAlign = 64;
constexpr std::size_t kSizes = 16;  // kept: 64, 128, ... 1024 bytes
constexpr std::size_t kLargestKept = kSizes * kBlockAlign;
constexpr std::size_t kPerMagazine = 32;
constexpr std::size_t kDepotMagazines = 16;  // per size

struct Magazine {
  std::array<void*, kPerMagazine> blocks;
  std::size_t count = 0;
};

struct Depot {
  BookkeepingLock m;
  std::array<std::vector<Magazine>, kSizes> handed_in;  // full ones, and what ended threads held
};
// Never destroyed: threads that end after the process's statics hand in here.
Depot& depot() {
  static Depot* d = new Depot;
  return *d;
}

// Blocks of a kept size are made at that size, so that any of them serves every
// request of the size.
std::size_t size_index(std::size_t bytes) { return (bytes + kBlockAlign - 1) / kBlockAlign - 1; }
std::size_t rounded(std::size_t bytes) { return (size_index(bytes) + 1) * kBlockAlign; }

void free_all(Magazine& mag) {
  for (std::size_t i = 0; i < mag.count; i++) std::free(mag.blocks[i]);
  mag.count = 0;
}

// A magazine goes to the depot, or back to the host when the depot holds enough.
void hand_in(std::size_t index, Magazine& mag) {
  {
    Depot& d = depot();
    std::lock_guard lk(d.m);
    if (d.handed_in[index].size() < kDepotMagazines) {
      d.handed_in[index].push_back(mag);
      mag.count = 0;
      return;
    }
  }
  free_all(mag);
}

bool take_out(std::size_t index, Magazine& mag) {
  Depot& d = depot();
  std::lock_guard lk(d.m);
  if (d.handed_in[index].empty()) return false;
  mag = d.handed_in[index].back();
  d.handed_in[index].pop_back();
  return true;
}

thread_local bool t_ended = false;  // trivially destroyed: readable after the magazines are gone

struct ThreadMagazines {
  std::array<Magazine, kSizes> loaded;
  ~ThreadMagazines() {
    t_ended = true;
    for (std::size_t i = 0; i < kSizes; i++)
      if (loaded[i].count > 0) hand_in(i, loaded[i]);
  }
};
thread_local ThreadMagazines t_magazines;

}  // namespace

void* take_block(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (kKeepBlocks && bytes <= kLargestKept && !t_ended) {
    const std::size_t index = size_index(bytes);
    Magazine& mag = t_magazines.loaded[index];
    if (mag.count > 0 || take_out(index, mag)) return mag.blocks[--mag.count];
  }
  return std::aligned_alloc(kBlockAlign, rounded(bytes));
}

void give_block(void* p, std::size_t bytes) {
  if (!p) return;
  if (!kKeepBlocks || bytes == 0 || bytes > kLargestKept || t_ended) {
    std::free(p);
    return;
  }
  const std::size_t index = size_index(bytes);
  Magazine& mag = t_magazines.loaded[index];
  if (mag.count == kPerMagazine) hand_in(index, mag);
  mag.blocks[mag.count++] = p;
}

}  // namespace kcore
