// Order-0 pages, their flags and their mappings.
//
// kmap_atomic makes the caller atomic until kunmap_atomic, as it does in the kernel
// (it disables preemption): a sleep in between is reported.
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/mm.h"
#include "platform/kernel/core.h"

#define CALLER __builtin_return_address(0)

namespace kcore {
namespace {

// Freed pages, their memory poisoned, for the next allocations: every bio of the
// write road takes and returns pages, and the host allocator's page-aligned blocks
// and a second poisoning cost more than the copy the page then carries.  Under
// AddressSanitizer every page goes back to the host, so that it catches a use
// after the free.
constexpr std::size_t kRecycledPages = kAddressSanitizer ? 0 : 512;

struct Recycled {
  BookkeepingLock m;
  std::vector<struct page*> pages;  // each with PAGE_SIZE bytes of PAGE_POISON
};
// Never destroyed: a thread that ends after the process's statics hands in here.
Recycled& recycled() {
  static Recycled* r = new Recycled;
  return *r;
}

void recycle_shared(struct page* pg);

// The pages a thread freed last, taken again first by the same thread: a writer gives
// back its copy's pages when its write completes and takes new ones for its next
// request, so with several writers they come back without the shared lock and still
// in its cache.  Room for the pages of two 64 KiB requests.
constexpr std::size_t kThreadPages = kRecycledPages == 0 ? 0 : 32;
thread_local bool t_pages_ended = false;  // trivially destroyed: readable after the stack is gone

struct ThreadPages {
  std::array<struct page*, kThreadPages> pages{};
  std::size_t count = 0;
  ~ThreadPages() {
    t_pages_ended = true;
    while (count > 0) recycle_shared(pages[--count]);
  }
};
thread_local ThreadPages t_pages;

struct page* recycled_page() {
  if (kRecycledPages == 0) return nullptr;
  if (!t_pages_ended && t_pages.count > 0) return t_pages.pages[--t_pages.count];
  Recycled& r = recycled();
  std::lock_guard lk(r.m);
  if (r.pages.empty()) return nullptr;
  struct page* pg = r.pages.back();
  r.pages.pop_back();
  return pg;
}

void release_page(void* p, const void*) {
  auto* pg = static_cast<struct page*>(p);
  std::free(pg->virtual_);
  delete pg;
}

// A page freed by its owner; one left at shutdown goes through release_page.
void recycle_page(struct page* pg) {
  std::memset(pg->virtual_, PAGE_POISON, PAGE_SIZE);
  if (!t_pages_ended && t_pages.count < kThreadPages) {
    t_pages.pages[t_pages.count++] = pg;
    return;
  }
  recycle_shared(pg);
}

void recycle_shared(struct page* pg) {
  if (kRecycledPages > 0) {
    Recycled& r = recycled();
    std::lock_guard lk(r.m);
    if (r.pages.size() < kRecycledPages) {
      r.pages.push_back(pg);
      return;
    }
  }
  release_page(pg, nullptr);
}

void free_page(struct page* pg, const void* caller) {
  if (!ledger_remove(pg, sim::AllocKind::Page)) {
    report("bad-free", "page " + describe_address(pg) + " freed that alloc_pages did not hand out, from " +
                           describe_address(caller));
    return;
  }
  recycle_page(pg);
}

void drop_ref(struct page* pg, const void* caller) {
  int before = pg->count.fetch_sub(1);
  if (before == 1) {
    free_page(pg, caller);
  } else if (before <= 0) {
    pg->count.fetch_add(1);
    report("bad-free", "page " + describe_address(pg) + " released with no reference left, from " +
                           describe_address(caller));
  }
}

}  // namespace
}  // namespace kcore

struct page* alloc_pages(gfp_t gfp_mask, unsigned int order) {
  const void* caller = CALLER;
  bool may_sleep = gfp_mask & __GFP_WAIT;
  if (may_sleep) kcore::check_sleep("alloc_pages(waiting)", caller);
  if (order != 0) {
    kcore::report("bug", "alloc_pages(order " + std::to_string(order) +
                             "): only single pages exist here, from " + kcore::describe_address(caller));
    return nullptr;
  }
  const sim_module* owner = kcore::owner_for(caller);
  if (kcore::inject_failure(sim::AllocKind::Page, "", owner, may_sleep)) return nullptr;
  struct page* pg = kcore::recycled_page();
  if (!pg) {
    void* data = std::aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    if (!data) return nullptr;
    std::memset(data, PAGE_POISON, PAGE_SIZE);
    pg = new struct page;
    pg->virtual_ = data;
  }
  pg->flags.store(0);
  pg->count.store(1);
  pg->lru.next = pg->lru.prev = nullptr;
  pg->list.next = pg->list.prev = nullptr;
  pg->private_ = 0;
  pg->mapping = nullptr;
  pg->index = 0;
  kcore::ledger_add(pg, kcore::LedgerEntry{sim::AllocKind::Page, PAGE_SIZE, owner, caller, {}, nullptr, false,
                                           kcore::release_page});
  return pg;
}

void __free_pages(struct page* page, unsigned int order) {
  (void)order;
  kcore::drop_ref(page, CALLER);
}

void get_page(struct page* page) { page->count.fetch_add(1); }
void put_page(struct page* page) { kcore::drop_ref(page, CALLER); }
int page_count(struct page* page) { return page->count.load(); }
void* page_address(struct page* page) {
  return page->flags.load() & (1UL << PG_highmem) ? nullptr : page->virtual_;
}

// In the stress schedule a task that marks a page dirty or stale lets others run
// right after, so that a window between a page's changes and its lock shows.
void SetPageDirty(struct page* page) {
  page->flags.fetch_or(1UL << PG_dirty);
  kcore::stress_delay();
}
int PageDirty(struct page* page) { return (page->flags.load() >> PG_dirty) & 1; }
void ClearPageDirty(struct page* page) { page->flags.fetch_and(~(1UL << PG_dirty)); }
void SetPageUptodate(struct page* page) { page->flags.fetch_or(1UL << PG_uptodate); }
int PageUptodate(struct page* page) { return (page->flags.load() >> PG_uptodate) & 1; }
void ClearPageUptodate(struct page* page) {
  page->flags.fetch_and(~(1UL << PG_uptodate));
  kcore::stress_delay();
}
void SetPageError(struct page* page) { page->flags.fetch_or(1UL << PG_error); }
int PageError(struct page* page) { return (page->flags.load() >> PG_error) & 1; }
void ClearPageError(struct page* page) { page->flags.fetch_and(~(1UL << PG_error)); }
int set_page_dirty(struct page* page) { return (page->flags.fetch_or(1UL << PG_dirty) >> PG_dirty) & 1 ? 0 : 1; }

void* kmap_atomic(struct page* page, enum km_type type) {
  kcore::Context& c = kcore::ctx();
  unsigned char& depth = c.kmap_depth[type];
  if (depth > 0)
    kcore::report("kmap", "kmap_atomic slot " + std::to_string(type) + " taken twice, from " +
                              kcore::describe_address(CALLER));
  ++depth;
  ++c.preempt;
  return page->virtual_;
}

void kunmap_atomic(void* addr, enum km_type type) {
  (void)addr;
  kcore::Context& c = kcore::ctx();
  unsigned char& depth = c.kmap_depth[type];
  if (depth == 0) {
    kcore::report("kmap", "kunmap_atomic of slot " + std::to_string(type) + " that is not mapped, from " +
                              kcore::describe_address(CALLER));
    return;
  }
  --depth;
  --c.preempt;
}

void* kmap(struct page* page) {
  kcore::check_sleep("kmap()", CALLER);
  return page->virtual_;
}

void kunmap(struct page* page) { (void)page; }
