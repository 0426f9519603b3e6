// The block devices' page cache and its read and write functions, which carry a
// page out as buffer heads through submit_bh.
#include <atomic>
#include <new>

#include "kernel/buffer_head.h"
#include "kernel/pagemap.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/vfs.h"
#include "kernel/wait.h"
#include "platform/kernel/block_internal.h"

namespace {

// The soft block size a 2.4 kernel gives a block device that nobody set one for.
constexpr unsigned kBlockSize = 1024;
constexpr unsigned kBlocksPerPage = PAGE_SIZE / kBlockSize;
constexpr unsigned kSectorsPerBlock = kBlockSize / 512;

DECLARE_WAIT_QUEUE_HEAD(page_wait);

// One page's I/O: its buffer heads and how many of them are still out (plus one
// while they are being handed out).
struct PageIo {
  std::atomic<int> pending;
  std::atomic<bool> failed;
  bool write;
  struct buffer_head bh[kBlocksPerPage];
};

void finish_page_io(PageIo* io, struct page* page) {
  const bool failed = io->failed.load();
  if (io->write) {
    ClearPageDirty(page);
  } else if (!failed) {
    SetPageUptodate(page);
  }
  if (failed) SetPageError(page);
  kfree(io);
  UnlockPage(page);
  put_page(page);  // the I/O's own reference
}

void end_page_io(struct buffer_head* bh, int uptodate) {
  auto* io = static_cast<PageIo*>(bh->b_private);
  struct page* page = bh->b_page;
  if (!uptodate) io->failed.store(true);
  if (io->pending.fetch_sub(1) == 1) finish_page_io(io, page);
}

struct block_device* bdev_of(struct page* page) {
  return page->mapping && page->mapping->host ? page->mapping->host->i_bdev : nullptr;
}

// Reads or writes the locked page's blocks that lie inside the device; those past
// its end read as zeros and are not written.
int page_io(struct page* page, int rw) {
  struct block_device* bdev = bdev_of(page);
  if (!bdev) return -EIO;
  const kdev_t dev = mk_kdev(MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
  sector_t sectors = 0;
  if (!sim::blk::kdev_sectors(dev, &sectors)) sectors = 0;
  auto* io = static_cast<PageIo*>(kmalloc(sizeof(PageIo), GFP_NOIO));
  if (!io) return -ENOMEM;
  new (io) PageIo{};
  io->write = rw == WRITE;
  io->pending.store(1);
  get_page(page);
  char* data = static_cast<char*>(page_address(page));
  for (unsigned i = 0; i < kBlocksPerPage; i++) {
    const unsigned long block = page->index * kBlocksPerPage + i;
    if ((block + 1) * kSectorsPerBlock > sectors) {
      if (rw == READ) std::memset(data + i * kBlockSize, 0, kBlockSize);
      continue;
    }
    struct buffer_head* bh = &io->bh[i];
    bh->b_dev = dev;
    bh->b_blocknr = block;
    bh->b_size = kBlockSize;
    bh->b_list = 0;
    bh->b_count = 1;
    bh->b_page = page;
    bh->b_data = data + i * kBlockSize;
    bh->b_state = (1UL << BH_Lock) | (1UL << BH_Mapped) | (rw == WRITE ? 1UL << BH_Dirty : 0);
    bh->b_end_io = end_page_io;
    bh->b_private = io;
    INIT_LIST_HEAD(&bh->b_inode_buffers);
    io->pending.fetch_add(1);
  }
  // Submitted only once all are counted: the first may complete before the next goes.
  for (struct buffer_head& bh : io->bh) {
    if (bh.b_page) submit_bh(rw, &bh);
  }
  if (io->pending.fetch_sub(1) == 1) finish_page_io(io, page);
  return 0;
}

int blkdev_readpage(struct file*, struct page* page) { return page_io(page, READ); }
int blkdev_writepage(struct page* page) {
  if (!PageLocked(page)) sim::blk::report("bio", "writepage of a page that is not locked");
  return page_io(page, WRITE);
}

const struct address_space_operations blkdev_aops = {blkdev_writepage, blkdev_readpage};

sim::blk::BdevCache* cache_of(struct address_space* mapping) {
  return static_cast<sim::blk::BdevCache*>(mapping->private_data);
}

// The cached page at `index` with a reference for the caller; a new one is locked and
// not up to date.  Null when no page can be had.
struct page* find_or_add(struct address_space* mapping, unsigned long index, bool* added) {
  sim::blk::BdevCache* cache = cache_of(mapping);
  {
    std::lock_guard lock(cache->mutex);
    auto it = cache->pages.find(index);
    if (it != cache->pages.end()) {
      get_page(it->second);
      *added = false;
      return it->second;
    }
  }
  struct page* fresh = alloc_page(GFP_KERNEL);
  if (!fresh) return nullptr;
  std::lock_guard lock(cache->mutex);
  auto [it, inserted] = cache->pages.emplace(index, fresh);
  if (!inserted) {  // another reader made it meanwhile
    __free_page(fresh);
    get_page(it->second);
    *added = false;
    return it->second;
  }
  fresh->flags.fetch_or(1UL << PG_locked);
  fresh->mapping = mapping;
  fresh->index = index;
  get_page(fresh);
  *added = true;
  return fresh;
}

}  // namespace

void LockPage(struct page* page) {
  while (TryLockPage(page) != 0) wait_event(page_wait, !PageLocked(page));
}

int TryLockPage(struct page* page) { return (page->flags.fetch_or(1UL << PG_locked) >> PG_locked) & 1; }

void UnlockPage(struct page* page) {
  page->flags.fetch_and(~(1UL << PG_locked));
  wake_up_all(&page_wait);
}

int PageLocked(struct page* page) { return (page->flags.load() >> PG_locked) & 1; }

void wait_on_page(struct page* page) {
  might_sleep();
  if (PageLocked(page)) wait_event(page_wait, !PageLocked(page));
}

struct page* read_cache_page(struct address_space* mapping, unsigned long index, filler_t* filler, void* data) {
  might_sleep();
  bool added = false;
  struct page* page = find_or_add(mapping, index, &added);
  if (!page) return static_cast<struct page*>(ERR_PTR(-ENOMEM));
  if (!added) {
    if (PageUptodate(page)) return page;
    LockPage(page);
    if (PageUptodate(page)) {
      UnlockPage(page);
      return page;
    }
    ClearPageError(page);
  }
  const int err = filler(data, page);
  if (err < 0) {
    page_cache_release(page);
    return static_cast<struct page*>(ERR_PTR(err));
  }
  return page;
}

struct page* read_cache_page(struct address_space* mapping, unsigned long index,
                             int (*readpage)(struct file*, struct page*), struct file* file) {
  struct Filler {
    int (*readpage)(struct file*, struct page*);
    struct file* file;
  } filler{readpage, file};
  return read_cache_page(
      mapping, index,
      [](void* data, struct page* page) {
        auto* f = static_cast<Filler*>(data);
        return f->readpage(f->file, page);
      },
      &filler);
}

void sim::blk::init_bdev_cache(struct block_device* bdev, BdevCache* cache) {
  cache->inode.i_mode = S_IFBLK;
  cache->inode.i_rdev = bdev->bd_dev;
  cache->inode.i_bdev = bdev;
  cache->inode.i_mapping = &cache->mapping;
  cache->mapping.host = &cache->inode;
  cache->mapping.a_ops = &blkdev_aops;
  cache->mapping.private_data = cache;
  bdev->bd_inode = &cache->inode;
}

void sim::blk::drop_bdev_cache(BdevCache* cache, unsigned long first, unsigned long last) {
  std::unique_lock lock(cache->mutex);
  auto it = cache->pages.lower_bound(first);
  while (it != cache->pages.end() && it->first <= last) {
    struct page* page = it->second;
    it = cache->pages.erase(it);
    page->mapping = nullptr;
    put_page(page);
  }
}

void sim::blk::forget_bdev_cache(BdevCache* cache) { cache->pages.clear(); }
