// One-sector I/O of a 2.4 kernel, through the block device's page cache: the page of
// eight sectors that holds the sector is read (and written back whole) by the
// mapping's own functions, so that it passes the driver's road like any other I/O of
// the device: decrypted when read, encrypted when written, with the exception rules
// applied to all eight sectors.
#include <kernel/fs.h>
#include <kernel/mm.h>
#include <kernel/pagemap.h>
#include <kernel/vfs.h>

#include <cstring>

#include "abi/sector.h"
#include "kvat/binding.h"

static constexpr u32 kv_sectorsPerPage = PAGE_SIZE / KVAT_SECTOR_SIZE;

static struct address_space* kv_mappingOf(struct block_device* bdev) {
  return bdev && bdev->bd_inode ? bdev->bd_inode->i_mapping : nullptr;
}

// A page whose content the next reader must not take from the cache loses its up-to-date
// flag; one that holds writes not yet on the disk keeps it, as reading it again would
// lose them.
static void kv_forgetPage(struct page* page) {
  LockPage(page);
  if (!PageDirty(page)) ClearPageUptodate(page);
  UnlockPage(page);
}

// The page the cache holds already was read under the exception rules of another access
// (a loader file's sectors read as zeros outside a raw window, say), or before the disk
// was written another way: it is read again, so that this read passes the road with the
// rules as they stand now.  A page another task made stale meanwhile is read again too,
// as the kernel's own readers do.
static constexpr int kv_readTries = 64;

void* kv_readSector(struct block_device* bdev, u32 sector, struct page** page) {
  if (!page) return nullptr;
  *page = nullptr;
  struct address_space* mapping = kv_mappingOf(bdev);
  if (!mapping || !mapping->a_ops || !mapping->a_ops->readpage) return nullptr;
  bool forgotten = false;
  for (int tries = 0; tries < kv_readTries; ++tries) {
    struct page* cached = read_cache_page(mapping, sector / kv_sectorsPerPage, mapping->a_ops->readpage, nullptr);
    if (!cached || IS_ERR(cached)) return nullptr;
    wait_on_page(cached);
    if (PageError(cached)) {
      page_cache_release(cached);
      return nullptr;
    }
    if (Page_Uptodate(cached) && (forgotten || PageDirty(cached))) {
      *page = cached;
      return static_cast<u8*>(page_address(cached)) + (sector % kv_sectorsPerPage) * KVAT_SECTOR_SIZE;
    }
    if (!forgotten) kv_forgetPage(cached);
    forgotten = true;
    page_cache_release(cached);
  }
  return nullptr;
}

// What a one-sector read saw (a raw window's sector as stored, say) is for its caller
// only: the page is not left in the cache as up to date.
void kv_releaseSectorPage(struct page* page) {
  if (!page) return;
  kv_forgetPage(page);
  page_cache_release(page);
}

// The page goes back whole; the write is waited for, so that a failed write is
// reported as failed rather than as done.  The page is left not up to date, so that
// the next read takes the sectors from the disk again.
//
// The page is locked before the sector is copied in and the page marked: a reader that
// found it not up to date before it was locked would read it again from the disk,
// over the new sector, and the old data would be written back.  Locked, a reader waits
// until the write is done and then reads what was written.
int kv_writeSector(struct block_device* bdev, u32 sector, const void* buffer, int size) {
  // A buffer shorter than a sector copies nothing: the page goes back as read.
  const bool copies = buffer && size > KVAT_SECTOR_SIZE - 1;
  // The sector to write may lie in the very page a caller's one-sector read handed out
  // (the removable-media table is changed in place): the read below takes that page
  // from the disk again, over it.  So it is copied out first.
  u8 source[KVAT_SECTOR_SIZE];
  if (copies) memcpy(source, buffer, KVAT_SECTOR_SIZE);
  struct page* page = nullptr;
  u8* data = static_cast<u8*>(kv_readSector(bdev, sector, &page));
  if (!data) return -1;
  struct address_space* mapping = kv_mappingOf(bdev);
  LockPage(page);
  ClearPageUptodate(page);
  if (copies) memcpy(data, source, KVAT_SECTOR_SIZE);
  SetPageDirty(page);
  ClearPageError(page);
  const int started = mapping->a_ops->writepage(page);
  wait_on_page(page);
  const bool failed = started != 0 || PageError(page);
  page_cache_release(page);
  return failed ? -1 : 0;
}
