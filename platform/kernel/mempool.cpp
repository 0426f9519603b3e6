// Memory pools with the semantics of early 2.6.
//
// The pool's own allocator is tried first, without waiting; then the reserve; then,
// if the caller may wait, the caller sleeps until mempool_free refills the reserve.
// Elements a pool hands out count as its creator's in the ledger, whichever code
// asked for them.
#include "kernel/mempool.h"
#include "kernel/printk.h"
#include "kernel/wait.h"
#include "platform/kernel/core.h"

#define CALLER __builtin_return_address(0)

// One pool; m guards only reserve, and the other fields are fixed after mempool_create.
struct mempool_s {
  std::mutex m;
  int min_nr = 0;
  // mempool_free adds to it only while it holds fewer than min_nr elements, so its size never
  // exceeds min_nr.
  std::vector<void*> reserve;  // capacity min_nr; never grows while in use
  mempool_alloc_t* alloc_fn = nullptr;
  mempool_free_t* free_fn = nullptr;
  void* pool_data = nullptr;
  const sim_module* owner = nullptr;
  // Holds threads sleeping in mempool_alloc until mempool_free puts an element back in the
  // reserve.
  wait_queue_head_t wait{};
};

namespace kcore {
namespace {

void* call_alloc(mempool_t* pool, gfp_t gfp) {
  // A function that fails check_call counts as an allocation failure; OwnerScope charges the
  // element to the pool's creator.
  if (!sim::check_call(reinterpret_cast<const void*>(pool->alloc_fn), "mempool allocation function")) return nullptr;
  OwnerScope scope(pool->owner);
  return pool->alloc_fn(gfp, pool->pool_data);
}

void call_free(mempool_t* pool, void* element) {
  if (!sim::check_call(reinterpret_cast<const void*>(pool->free_fn), "mempool free function")) return;
  OwnerScope scope(pool->owner);
  pool->free_fn(element, pool->pool_data);
}

// Deletes only the pool record, not the elements in its reserve.
void release_pool(void* p, const void*) { delete static_cast<mempool_t*>(p); }

}  // namespace
}  // namespace kcore

mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn, void* pool_data) {
  const void* caller = CALLER;
  kcore::check_sleep("mempool_create()", caller);
  const sim_module* owner = kcore::owner_for(caller);
  // A min_nr of zero is accepted and gives an empty reserve.
  if (min_nr < 0 || !alloc_fn || !free_fn) return nullptr;
  auto* pool = new mempool_t;
  pool->min_nr = min_nr;
  pool->alloc_fn = alloc_fn;
  pool->free_fn = free_fn;
  pool->pool_data = pool_data;
  pool->owner = owner;
  init_waitqueue_head(&pool->wait);
  pool->reserve.reserve(static_cast<std::size_t>(min_nr));
  while (static_cast<int>(pool->reserve.size()) < min_nr) {
    void* element = kcore::call_alloc(pool, GFP_KERNEL);
    if (!element) {
      // On a partial fill, the elements already taken go back through free_fn before the pool is
      // deleted.
      for (void* e : pool->reserve) kcore::call_free(pool, e);
      delete pool;
      return nullptr;
    }
    pool->reserve.push_back(element);
  }
  // The ledger's size holds min_nr, an element count, not bytes.
  kcore::ledger_add(pool, kcore::LedgerEntry{sim::AllocKind::Mempool, static_cast<std::size_t>(min_nr), owner,
                                             caller, {}, pool, false, kcore::release_pool});
  return pool;
}

void mempool_destroy(mempool_t* pool) {
  const void* caller = CALLER;
  int curr;
  {
    std::lock_guard lk(pool->m);
    curr = static_cast<int>(pool->reserve.size());
  }
  // The pool must be back at full reserve: with min_nr 4 and 3 in the reserve, the report says 1
  // element is still outstanding.
  if (curr != pool->min_nr)
    kcore::oops("bug", "mempool_destroy: " + std::to_string(pool->min_nr - curr) +
                           " elements still outstanding, from " + kcore::describe_address(caller));
  for (void* e : pool->reserve) kcore::call_free(pool, e);
  pool->reserve.clear();
  kcore::ledger_remove(pool, sim::AllocKind::Mempool);
  delete pool;
}

void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask) {
  const void* caller = CALLER;
  bool may_wait = gfp_mask & __GFP_WAIT;
  if (may_wait) kcore::check_sleep("mempool_alloc(waiting)", caller);
  // The first try never waits and never does I/O, whatever the caller allows.
  gfp_t gfp_nowait = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
  for (;;) {
    void* element = nullptr;
    // An injected failure skips only alloc_fn; the reserve is still tried.
    if (!kcore::inject_failure(sim::AllocKind::Mempool, "", pool->owner, may_wait))
      element = kcore::call_alloc(pool, gfp_nowait);
    if (element) return element;
    {
      std::lock_guard lk(pool->m);
      if (!pool->reserve.empty()) {
        // Takes the newest reserve element first.
        element = pool->reserve.back();
        pool->reserve.pop_back();
        return element;
      }
    }
    if (!may_wait) return nullptr;

    // Sleep until an element comes back; the state is set before the test, so a
    // mempool_free between the test and the sleep is not lost.
    wait_queue_t w{get_current(), {nullptr, nullptr}};
    add_wait_queue(&pool->wait, &w);
    set_current_state(TASK_UNINTERRUPTIBLE);
    bool empty;
    {
      std::lock_guard lk(pool->m);
      empty = pool->reserve.empty();
    }
    // If an element came back meanwhile, the sleep is skipped and the loop retries.
    if (empty) {
      kcore::safe_point();
      try {
        kcore::sleep_current();
      } catch (...) {
        remove_wait_queue(&pool->wait, &w);
        throw;
      }
    }
    // Waking does not promise an element, because another waiter may take it first; the loop tries
    // alloc_fn and the reserve again and may sleep once more.
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&pool->wait, &w);
  }
}

void mempool_free(void* element, mempool_t* pool) {
  if (!element) return;
  bool kept = false;
  {
    std::lock_guard lk(pool->m);
    // Any element, including one that came from alloc_fn, refills the reserve while it is below
    // min_nr; only elements beyond that go to free_fn.
    if (static_cast<int>(pool->reserve.size()) < pool->min_nr) {
      pool->reserve.push_back(element);
      kept = true;
    }
  }
  // Sleepers are woken only when the reserve has grown.
  if (kept)
    wake_up(&pool->wait);
  else
    kcore::call_free(pool, element);
}

int mempool_reserved(const mempool_t* pool) {
  // Locking needs a mutable mutex, hence the cast.
  auto* p = const_cast<mempool_t*>(pool);
  std::lock_guard lk(p->m);
  return static_cast<int>(p->reserve.size());
}

int mempool_min_nr(const mempool_t* pool) { return pool->min_nr; }

// pool_data must be the kmem_cache_t that elements come from, and mempool_free_slab returns them
// to it.
void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data) {
  return kmem_cache_alloc(static_cast<kmem_cache_t*>(pool_data), gfp_mask);
}

void mempool_free_slab(void* element, void* pool_data) {
  kmem_cache_free(static_cast<kmem_cache_t*>(pool_data), element);
}
