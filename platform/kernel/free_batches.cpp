// Frees made in a tasklet, whose bookkeeping waits until the task has left it.
//
// The crypt tasklet runs on one CPU at a time and every request passes through it.
// With several submitters a run mostly finishes another submitter's read, and frees
// that read's request and clone, which another host thread allocated: their ledger
// entries and host blocks sit in another core's cache, and the host allocator takes
// the other thread's arena lock.  Freeing them there cost the tasklet about as much
// as the request's own decryption, where a real kernel's free is a push on a per-CPU
// list.  So in the threads schedule a slab object or bio freed in softirq context is
// put on the calling thread's batch and freed, with every check a free makes, when
// that thread stops running tasklets (another CPU may run the tasklet meanwhile), when
// it is about to sleep, when its batch is full, or before anyone reads the ledger, a
// cache's count of live objects or the reports.  Frees elsewhere mostly give back what
// the same thread allocated, and are carried out at once.
//
// The deterministic and stress schedules and the sanitizer builds free at once: the
// sanitizers must see each block freed where the kernel frees it.
#include <memory>

#include "platform/kernel/core.h"

namespace kcore {
namespace {

// Frees a thread keeps at most before it carries them out.
constexpr std::size_t kBatchLimit = 64;

struct PendingFree {
  FinishFree finish;
  void* p;
  const void* tag;
  const void* caller;
};

struct Batch {
  std::mutex m;
  std::vector<PendingFree> items;
};

// Every thread's batch, so that a reader of the ledger can settle them all.
struct Batches {
  std::mutex m;
  std::vector<Batch*> all;
};
Batches& batches() {
  static Batches b;
  return b;
}

void carry_out(std::vector<PendingFree>& items) {
  for (const PendingFree& f : items) f.finish(f.p, f.tag, f.caller);
  items.clear();
}

// Under the batch's lock, so that the batch keeps its room for the next frees.
void settle(Batch& b) {
  std::lock_guard lk(b.m);
  carry_out(b.items);
}

// The calling thread's batch, made on its first deferred free and settled when the
// thread ends.
struct ThreadBatch {
  Batch* batch = nullptr;
  Batch& get() {
    if (!batch) {
      auto made = std::make_unique<Batch>();
      made->items.reserve(kBatchLimit);
      std::lock_guard lk(batches().m);
      batches().all.push_back(made.get());
      batch = made.release();
    }
    return *batch;
  }
  ~ThreadBatch() {
    if (!batch) return;
    {
      std::lock_guard lk(batches().m);
      std::erase(batches().all, batch);
    }
    settle(*batch);
    delete batch;
  }
};
thread_local ThreadBatch t_batch;

bool batching() { return !kSanitized && booted() && !deterministic() && !stress(); }

}  // namespace

void free_later(FinishFree finish, void* p, const void* tag, const void* caller) {
  if (!batching() || ctx().softirq == 0) {
    finish(p, tag, caller);
    return;
  }
  Batch& b = t_batch.get();
  std::lock_guard lk(b.m);
  b.items.push_back({finish, p, tag, caller});
  if (b.items.size() >= kBatchLimit) carry_out(b.items);
}

void settle_frees() {
  if (t_batch.batch) settle(*t_batch.batch);
}

void settle_all_frees() {
  std::vector<PendingFree> items;
  {
    std::lock_guard lk(batches().m);
    for (Batch* b : batches().all) {
      std::lock_guard bk(b->m);
      items.insert(items.end(), b->items.begin(), b->items.end());
      b->items.clear();
    }
  }
  carry_out(items);
}

}  // namespace kcore
