// Order-0 pages and their atomic mappings.
//
// Pages are 4096 bytes, not zeroed: a fresh page is filled with a poison pattern so
// that data nobody wrote shows up.  put_page frees the page when its count drops to 0.
#pragma once

#include <atomic>

#include "kernel/list.h"
#include "kernel/slab.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

// The byte a fresh page is filled with.
#define PAGE_POISON 0x6b

enum page_flag_bits { PG_locked, PG_error, PG_uptodate, PG_dirty, PG_highmem };

struct address_space;

struct page {
  std::atomic<unsigned long> flags;
  std::atomic<int> count;
  list_head lru;          // free for the owner's own lists
  list_head list;         // the same, under its 2.4 name
  unsigned long private_; // free for the owner
  void* virtual_;         // the page's 4096 bytes
  struct address_space* mapping;  // the page cache holding the page, or null
  unsigned long index;            // the page's place in it, in pages
};

struct page* alloc_pages(gfp_t gfp_mask, unsigned int order);  // order 0 only
#define alloc_page(gfp) alloc_pages(gfp, 0)
void __free_pages(struct page* page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
void get_page(struct page* page);
void put_page(struct page* page);
int page_count(struct page* page);
// The page's kernel address; null for a page in high memory, which has none that
// lasts: kmap and kmap_atomic reach its data.
void* page_address(struct page* page);

void SetPageDirty(struct page* page);
int PageDirty(struct page* page);
void ClearPageDirty(struct page* page);
void SetPageUptodate(struct page* page);
int PageUptodate(struct page* page);
void ClearPageUptodate(struct page* page);
void SetPageError(struct page* page);
int PageError(struct page* page);
void ClearPageError(struct page* page);
int set_page_dirty(struct page* page);

// Slots of the per-CPU atomic mappings.  Two mappings may be held at once when their
// slots differ.  As in the kernel, an atomic mapping makes the caller atomic until it
// is undone: sleeping in between is reported, and so is a slot mapped twice.
enum km_type { KM_BOUNCE_READ, KM_USER0, KM_USER1, KM_BIO_SRC_IRQ, KM_BIO_DST_IRQ, KM_SOFTIRQ0,
               KM_SOFTIRQ1, KM_TYPE_NR };

void* kmap_atomic(struct page* page, enum km_type type);
void kunmap_atomic(void* addr, enum km_type type);
void* kmap(struct page* page);
void kunmap(struct page* page);
