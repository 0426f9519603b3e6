// Reserve pools of write-copy pages and crypt requests, so that the write road keeps
// going when memory is short.
//
// emergency_lock guards the driver's own counts of what the pools hold; the pools have
// locks of their own and are never entered with emergency_lock held.
#include <kernel/mm.h>

#include "kvat/crypt_request.h"

kmem_cache_t* hwreq_cachep;
kmem_cache_t* extra_cachep;

DEFINE_SPINLOCK(emergency_lock);
mempool_t* emergency_reqs;
mempool_t* emergency_pages;
int nr_emergency_reqs;
int nr_emergency_pages;
atomic_t emergency_pages_used = ATOMIC_INIT(0);
atomic_t emergency_pages_failed = ATOMIC_INIT(0);
atomic_t emergency_reqs_used = ATOMIC_INIT(0);

void* mempool_alloc_page(gfp_t gfp_mask, void* /*pool_data*/) { return alloc_page(gfp_mask); }

void mempool_free_page(void* element, void* /*pool_data*/) {
  __free_page(static_cast<struct page*>(element));
}

void kv_initEmergencyPool(void) {
  emergency_pages =
      mempool_create(KVAT_EMERGENCY_PAGES, mempool_alloc_page, mempool_free_page, nullptr);
  if (emergency_pages) nr_emergency_pages = KVAT_EMERGENCY_PAGES;
  emergency_reqs =
      mempool_create(KVAT_EMERGENCY_REQS, mempool_alloc_slab, mempool_free_slab, hwreq_cachep);
  if (emergency_reqs) nr_emergency_reqs = KVAT_EMERGENCY_REQS;
}

void kv_cleanupEmergencyPool(void) {
  if (emergency_pages) mempool_destroy(emergency_pages);
  if (emergency_reqs) mempool_destroy(emergency_reqs);
  emergency_pages = nullptr;
  emergency_reqs = nullptr;
  nr_emergency_pages = 0;
  nr_emergency_reqs = 0;
}

// Write-copy pages are allocated in the submitter's context; no I/O may be started to
// find one, since it could come back to this very disk.  The reserve refills as the
// copies complete, so a take from it waits rather than fails.
struct page* kv_allocPage(void) {
  struct page* page = alloc_page(GFP_NOIO);
  if (page) return page;

  atomic_inc(&emergency_pages_failed);
  if (!emergency_pages) return nullptr;
  page = static_cast<struct page*>(mempool_alloc(emergency_pages, GFP_NOIO));
  if (page) {
    unsigned long flags;
    spin_lock_irqsave(&emergency_lock, flags);
    nr_emergency_pages--;
    spin_unlock_irqrestore(&emergency_lock, flags);
    atomic_inc(&emergency_pages_used);
  }
  return page;
}

// Any page, also one from the normal allocation, may refill the reserve.
void kv_freePage(struct page* page) {
  bool to_reserve = false;
  unsigned long flags;
  spin_lock_irqsave(&emergency_lock, flags);
  if (emergency_pages && nr_emergency_pages < KVAT_EMERGENCY_PAGES) {
    nr_emergency_pages++;
    to_reserve = true;
  }
  spin_unlock_irqrestore(&emergency_lock, flags);

  if (to_reserve) {
    mempool_free(page, emergency_pages);
  } else {
    __free_page(page);
  }
}
