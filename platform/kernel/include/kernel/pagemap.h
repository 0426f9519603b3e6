// The page cache of a block device, as a 2.4 kernel has it: bdev->bd_inode->i_mapping.
//
// read_cache_page(mapping, index, filler, data) gives the page at `index` (in pages of
// 4096 bytes from the start of the device) with a reference the caller drops with
// page_cache_release:
//   - a cached page that is up to date is returned at once, without I/O;
//   - otherwise the page is made (or found), locked, and handed to filler(data, page),
//     which starts reading it and unlocks it when the read is done.  The page is
//     returned then, possibly still locked: wait_on_page waits for the read, after
//     which Page_Uptodate or PageError tells how it went;
//   - ERR_PTR(-ENOMEM) when no page can be had, or the filler's negative result.
// A block device's mapping reads with a_ops->readpage (pass it, with a null file, as
// the filler) and writes with a_ops->writepage(page): both split the page into buffer
// heads of the device's block size and submit them with submit_bh, so they pass
// whatever make_request function sits on the device's queue.  writepage takes a
// locked page, starts writing all of it and returns; the page is unlocked (and its
// dirty flag cleared) when the last buffer head completes, with the error flag set
// when one failed.  Blocks that lie past the end of the device are not read (they
// read as zeros) nor written.
//
// Cached pages stay until the device's last close, or until invalidate_bdev: they
// survive I/O that goes to the disk another way.
#pragma once

#include "kernel/mm.h"
#include "kernel/types.h"

struct file;
struct inode;

struct address_space_operations {
  int (*writepage)(struct page* page);
  int (*readpage)(struct file* file, struct page* page);
};

struct address_space {
  struct inode* host;
  const struct address_space_operations* a_ops;
  void* private_data;  // the cache's own record
};

typedef int(filler_t)(void* data, struct page* page);

struct page* read_cache_page(struct address_space* mapping, unsigned long index, filler_t* filler, void* data);
// The usual call: the mapping's own read function as the filler.
struct page* read_cache_page(struct address_space* mapping, unsigned long index,
                             int (*readpage)(struct file*, struct page*), struct file* file);

// Page lock: taken by the cache before a read, by the caller before writepage, and
// released when the I/O is done.  wait_on_page sleeps until the page is unlocked.
void LockPage(struct page* page);
int TryLockPage(struct page* page);  // 0 when taken
void UnlockPage(struct page* page);
int PageLocked(struct page* page);
void wait_on_page(struct page* page);
#define Page_Uptodate(page) PageUptodate(page)
#define page_cache_release(page) put_page(page)

// Pointers that carry an error number, as read_cache_page returns them.
#define MAX_ERRNO 4095
static inline void* ERR_PTR(long error) { return reinterpret_cast<void*>(error); }
static inline long PTR_ERR(const void* ptr) { return reinterpret_cast<long>(ptr); }
static inline bool IS_ERR(const void* ptr) {
  return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRNO);
}
