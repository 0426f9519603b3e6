// Reserve lists of pages, buffer heads and crypt requests, and the allocations that
// never fail: the write road of a 2.4 kernel must go on when memory is exhausted, since
// the memory it waits for comes back only through writes it lets go.
//
// emergency_lock (interrupts off) guards every list and its count; elements come back
// from completions in interrupt context.  The _used and _failed counters are atomic.
#include <kernel/buffer_head.h>
#include <kernel/mm.h>
#include <kernel/printk.h>
#include <kernel/sched.h>
#include <kernel/slab.h>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"

LIST_HEAD(emergency_pages);
LIST_HEAD(emergency_bhs);
kvat_crypt_request* emergency_reqs;
int nr_emergency_bhs;
atomic_t emergency_bhs_used = ATOMIC_INIT(0);
atomic_t emergency_bhs_failed = ATOMIC_INIT(0);
atomic_t emergency_reqs_failed = ATOMIC_INIT(0);
DEFINE_SPINLOCK(extra_request_lock);

int kv_createCaches(void) {
  hwreq_cachep = kmem_cache_create("kvat_request", sizeof(kvat_crypt_request), 0,
                                   SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  return hwreq_cachep ? 0 : -1;
}

void kv_destroyCaches(void) {
  if (hwreq_cachep) kmem_cache_destroy(hwreq_cachep);
  hwreq_cachep = nullptr;
}

// ---------------------------------------------------------------------------------
// The three lists

static void kv_pushPage(struct page* page) {
  list_add(&page->lru, &emergency_pages);
  nr_emergency_pages++;
}

static struct page* kv_takePage(void) {
  if (list_empty(&emergency_pages)) return nullptr;
  struct page* page = list_entry(emergency_pages.next, struct page, lru);
  list_del(&page->lru);
  nr_emergency_pages--;
  return page;
}

static void kv_pushBh(struct buffer_head* bh) {
  list_add(&bh->b_inode_buffers, &emergency_bhs);
  nr_emergency_bhs++;
}

static struct buffer_head* kv_takeBh(void) {
  if (list_empty(&emergency_bhs)) return nullptr;
  struct buffer_head* bh = list_entry(emergency_bhs.next, struct buffer_head, b_inode_buffers);
  list_del(&bh->b_inode_buffers);
  nr_emergency_bhs--;
  return bh;
}

static void kv_pushReq(kvat_crypt_request* req) {
  req->next = emergency_reqs;
  emergency_reqs = req;
  nr_emergency_reqs++;
}

static kvat_crypt_request* kv_takeReq(void) {
  kvat_crypt_request* req = emergency_reqs;
  if (!req) return nullptr;
  emergency_reqs = req->next;
  nr_emergency_reqs--;
  return req;
}

void kv_initEmergencyPool(void) {
  unsigned long flags;
  while (nr_emergency_pages < KVAT_EMERGENCY_PAGES) {
    struct page* page = alloc_page(GFP_ATOMIC);
    if (!page) break;
    spin_lock_irqsave(&emergency_lock, flags);
    kv_pushPage(page);
    spin_unlock_irqrestore(&emergency_lock, flags);
  }
  while (nr_emergency_bhs < KVAT_EMERGENCY_BHS) {
    auto* bh = static_cast<struct buffer_head*>(kmem_cache_alloc(bh_cachep, GFP_ATOMIC));
    if (!bh) break;
    spin_lock_irqsave(&emergency_lock, flags);
    kv_pushBh(bh);
    spin_unlock_irqrestore(&emergency_lock, flags);
  }
  while (nr_emergency_reqs < KVAT_EMERGENCY_REQS) {
    auto* req = static_cast<kvat_crypt_request*>(kmem_cache_alloc(hwreq_cachep, GFP_ATOMIC));
    if (!req) break;
    spin_lock_irqsave(&emergency_lock, flags);
    kv_pushReq(req);
    spin_unlock_irqrestore(&emergency_lock, flags);
  }
}

// The elements are given back outside the lock: the kernel's allocators have locks of
// their own.
void kv_cleanupEmergencyPool(void) {
  unsigned long flags;
  for (;;) {
    spin_lock_irqsave(&emergency_lock, flags);
    struct page* page = nr_emergency_pages > 0 ? kv_takePage() : nullptr;
    spin_unlock_irqrestore(&emergency_lock, flags);
    if (!page) break;
    __free_page(page);
  }
  for (;;) {
    spin_lock_irqsave(&emergency_lock, flags);
    struct buffer_head* bh = nr_emergency_bhs > 0 ? kv_takeBh() : nullptr;
    spin_unlock_irqrestore(&emergency_lock, flags);
    if (!bh) break;
    kmem_cache_free(bh_cachep, bh);
  }
  for (;;) {
    spin_lock_irqsave(&emergency_lock, flags);
    kvat_crypt_request* req = nr_emergency_reqs > 0 ? kv_takeReq() : nullptr;
    spin_unlock_irqrestore(&emergency_lock, flags);
    if (!req) break;
    kmem_cache_free(hwreq_cachep, req);
  }
}

// ---------------------------------------------------------------------------------
// Allocations that never fail

// The kernel's element when it had one; otherwise the first element of the reserve
// list, waiting for one to come back.  While waiting, queued disk I/O is started (its
// completions return reserve elements) and the processor is given up.  The first empty
// list of a call counts in `failed`, every element taken from the list in `used`.
template <typename T>
static T* kv_allocNeverFailing(T* from_kernel, T* (*take)(void), atomic_t* used, atomic_t* failed) {
  if (from_kernel) return from_kernel;
  bool counted = false;
  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&emergency_lock, flags);
    T* element = take();
    spin_unlock_irqrestore(&emergency_lock, flags);
    if (element) {
      atomic_inc(used);
      return element;
    }
    if (!counted) {
      atomic_inc(failed);
      counted = true;
    }
    if (TQ_ACTIVE(tq_disk)) run_task_queue(&tq_disk);
    yield();
  }
}

struct page* kv_allocPage(void) {
  return kv_allocNeverFailing(alloc_page(GFP_NOIO), kv_takePage, &emergency_pages_used,
                              &emergency_pages_failed);
}

struct buffer_head* kv_allocCipherBh(void) {
  return kv_allocNeverFailing(static_cast<struct buffer_head*>(kmem_cache_alloc(bh_cachep, GFP_NOIO)),
                              kv_takeBh, &emergency_bhs_used, &emergency_bhs_failed);
}

// A request counts as active from its allocation to its release.
kvat_crypt_request* kv_allocCryptRequest(void) {
  kvat_crypt_request* req = kv_allocNeverFailing(
      static_cast<kvat_crypt_request*>(kmem_cache_alloc(hwreq_cachep, GFP_NOIO)), kv_takeReq,
      &emergency_reqs_used, &emergency_reqs_failed);
  req->held = nullptr;
  req->next = nullptr;
  req->raw_access = 0;
  atomic_inc(&active_requests);
  return req;
}

// ---------------------------------------------------------------------------------
// Returns

void kv_freePage(struct page* page) {
  unsigned long flags;
  spin_lock_irqsave(&emergency_lock, flags);
  const bool to_reserve = nr_emergency_pages < KVAT_EMERGENCY_PAGES;
  if (to_reserve) kv_pushPage(page);
  spin_unlock_irqrestore(&emergency_lock, flags);
  if (!to_reserve) __free_page(page);
}

void kv_freeCipherBh(struct buffer_head* bh) {
  unsigned long flags;
  spin_lock_irqsave(&emergency_lock, flags);
  const bool to_reserve = nr_emergency_bhs < KVAT_EMERGENCY_BHS;
  if (to_reserve) kv_pushBh(bh);
  spin_unlock_irqrestore(&emergency_lock, flags);
  if (!to_reserve) kmem_cache_free(bh_cachep, bh);
}

void kv_freeCryptRequest(kvat_crypt_request* req) {
  struct kvat_device* held = req->held;
  unsigned long flags;
  spin_lock_irqsave(&emergency_lock, flags);
  const bool to_reserve = nr_emergency_reqs < KVAT_EMERGENCY_REQS;
  if (to_reserve) kv_pushReq(req);
  spin_unlock_irqrestore(&emergency_lock, flags);
  if (!to_reserve) kmem_cache_free(hwreq_cachep, req);
  if (held) kv_putDevice(held);
  atomic_dec(&active_requests);
}
