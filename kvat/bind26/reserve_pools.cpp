// Reserve pools of write-copy pages and crypt requests, so that the write road keeps
// going when memory is short.
//
// emergency_lock guards the driver's own counts of what the pools hold; the pools have
// locks of their own and are never entered with emergency_lock held.
#include <kernel/mm.h>
#include <kernel/printk.h>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"

kmem_cache_t* extra_cachep;
mempool_t* emergency_reqs;
mempool_t* emergency_pages;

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

int kv_createCaches(void) {
  hwreq_cachep = kmem_cache_create("kvat_request", sizeof(kvat_crypt_request), 0,
                                   SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (hwreq_cachep) {
    extra_cachep = kmem_cache_create("kvat_extra", sizeof(kvat_extra_entry), 0, SLAB_HWCACHE_ALIGN,
                                     nullptr, nullptr);
  }
  return hwreq_cachep && extra_cachep ? 0 : -1;
}

void kv_destroyCaches(void) {
  if (extra_cachep) kmem_cache_destroy(extra_cachep);
  if (hwreq_cachep) kmem_cache_destroy(hwreq_cachep);
  extra_cachep = nullptr;
  hwreq_cachep = nullptr;
}

// A request counts as active from its allocation to its release, whether or not it
// is ever queued: a read that fails on the disk is released without passing the
// queue, and unload must also wait for requests still on their way to it.
kvat_crypt_request* kv_allocCryptRequest(void) {
  kvat_crypt_request* req =
      static_cast<kvat_crypt_request*>(kmem_cache_alloc(hwreq_cachep, GFP_KERNEL));
  if (!req && emergency_reqs) {
    req = static_cast<kvat_crypt_request*>(mempool_alloc(emergency_reqs, GFP_NOIO));
    if (req) {
      unsigned long flags;
      spin_lock_irqsave(&emergency_lock, flags);
      nr_emergency_reqs--;
      spin_unlock_irqrestore(&emergency_lock, flags);
      atomic_inc(&emergency_reqs_used);
    }
  }
  if (!req) return nullptr;
  INIT_LIST_HEAD(&req->extra);
  req->held = nullptr;
  req->raw_access = 0;
  atomic_inc(&active_requests);
  return req;
}

void kv_freeCryptRequest(kvat_crypt_request* req) {
  struct kvat_device* held = req->held;
  kvat_extra_entry *entry, *next;
  list_for_each_entry_safe(entry, next, &req->extra, list) {
    list_del(&entry->list);
    kv_freeExtraEntry(entry);
  }

  bool to_reserve = false;
  unsigned long flags;
  spin_lock_irqsave(&emergency_lock, flags);
  if (emergency_reqs && nr_emergency_reqs < KVAT_EMERGENCY_REQS) {
    nr_emergency_reqs++;
    to_reserve = true;
  }
  spin_unlock_irqrestore(&emergency_lock, flags);

  // The pool has a lock of its own, which is not taken under emergency_lock.
  if (to_reserve) {
    mempool_free(req, emergency_reqs);
  } else {
    kmem_cache_free(hwreq_cachep, req);
  }
  if (held) kv_putDevice(held);
  atomic_dec(&active_requests);
}
