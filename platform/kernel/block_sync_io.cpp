// Synchronous sector I/O through the block layer, for the platform's own readers
// (the partition scan, file systems, the console) and for tests.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/buffer_head.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "platform/kernel/block_internal.h"
#include "sim/block.h"
#include "sim/kernel.h"

namespace {

// Bytes per sector; transfer and transfer_bh refuse any size that is not a multiple of it.
constexpr std::size_t kSector = 512;
// Each bio carries at most this many pages, so a transfer of 20 pages goes out as two bios, of 16
// pages and of 4.
constexpr std::size_t kPagesPerBio = 16;

// Shared by every bio or buffer head of one transfer: pending counts those not yet ended, error
// keeps the first error reported, and done wakes the submitter once pending reaches zero.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  int pending = 0;
  int error = 0;
};

// A bio may be ended in parts; it counts as done once nothing is left.
int sync_end_io(struct bio* bio, unsigned int, int error) {
  auto* waiter = static_cast<Waiter*>(bio->bi_private);
  std::lock_guard lock(waiter->mutex);
  if (error && !waiter->error) waiter->error = error;
  // A partial end leaves bi_size above zero and only records its error; pending drops once per
  // bio, when its last bytes end.
  if (bio->bi_size == 0 && --waiter->pending == 0) waiter->done.notify_all();
  return 0;
}

// One bio and the pages it carries; submitted tells whether the extra reference of bio_get was
// taken, so cleanup knows whether to drop one reference or two.
struct Chunk {
  struct bio* bio = nullptr;
  std::vector<struct page*> pages;
  bool submitted = false;
};

// Builds every bio first and submits only when all of them were built, then waits for all and
// copies out; a size of 0 builds nothing and returns 0 at once.
int transfer(struct block_device* bdev, std::uint64_t sector, std::uint8_t* data, std::size_t size, int rw) {
  if (size % kSector) return -EINVAL;
  might_sleep();
  Waiter waiter;
  std::vector<Chunk> chunks;
  int result = 0;
  for (std::size_t done = 0; done < size && result == 0; done += kPagesPerBio * PAGE_SIZE) {
    std::size_t bytes = std::min(size - done, kPagesPerBio * PAGE_SIZE);
    // Rounds up, so the last page may be partial: if PAGE_SIZE is 4096, 5120 bytes give 2 pages,
    // the second carrying 1024 bytes.
    std::size_t npages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    Chunk& chunk = chunks.emplace_back();
    chunk.bio = bio_alloc(GFP_NOIO, static_cast<int>(npages));
    chunk.bio->bi_bdev = bdev;
    chunk.bio->bi_sector = sector + done / kSector;
    for (std::size_t i = 0; i < npages && result == 0; i++) {
      struct page* page = alloc_page(GFP_NOIO);
      if (!page) {
        result = -ENOMEM;
        break;
      }
      chunk.pages.push_back(page);
      std::size_t len = std::min<std::size_t>(PAGE_SIZE, bytes - i * PAGE_SIZE);
      if (rw == WRITE) std::memcpy(page_address(page), data + done + i * PAGE_SIZE, len);
      // A bio that takes fewer bytes than offered fails the transfer; the page is already in
      // chunk.pages, so cleanup still frees it.
      if (bio_add_page(chunk.bio, page, static_cast<unsigned>(len), 0) != static_cast<int>(len)) result = -EIO;
    }
  }
  if (result == 0) {
    // Set before the first submit, so an early completion cannot bring the count to zero while
    // later bios are still unsubmitted.
    waiter.pending = static_cast<int>(chunks.size());
    for (Chunk& chunk : chunks) {
      chunk.bio->bi_end_io = sync_end_io;
      chunk.bio->bi_private = &waiter;
      bio_get(chunk.bio);  // keeps the bio until its pages are copied out
      chunk.submitted = true;
      submit_bio(rw, chunk.bio);
    }
    std::unique_lock lock(waiter.mutex);
    waiter.done.wait(lock, [&] { return waiter.pending == 0; });
    // Only the first error of any bio is returned.
    result = waiter.error;
  }
  // offset walks the caller's buffer in the same page steps used while filling.
  std::size_t offset = 0;
  for (Chunk& chunk : chunks) {
    for (struct page* page : chunk.pages) {
      std::size_t len = std::min<std::size_t>(PAGE_SIZE, size - offset);
      // Reads copy back only when every bio succeeded; on failure the caller's buffer is left
      // untouched.
      if (rw == READ && result == 0) std::memcpy(data + offset, page_address(page), len);
      offset += len;
      __free_page(page);
    }
    if (chunk.submitted) bio_put(chunk.bio);
    // The reference bio_alloc gave; unsubmitted chunks drop only this one.
    bio_put(chunk.bio);
  }
  return result;
}

// Unlike a bio, a buffer head ends exactly once, so every call counts down; a head not up to date
// turns into -EIO.
void bh_sync_end_io(struct buffer_head* bh, int uptodate) {
  auto* waiter = static_cast<Waiter*>(bh->b_private);
  std::lock_guard lock(waiter->mutex);
  if (!uptodate && !waiter->error) waiter->error = -EIO;
  if (--waiter->pending == 0) waiter->done.notify_all();
}

// A 2.4 kernel's disks take buffer heads: one per page at most, each as large as the
// alignment of its first sector allows (a buffer head's block number counts in its
// own size), handed to submit_bh.
int transfer_bh(struct block_device* bdev, std::uint64_t sector, std::uint8_t* data, std::size_t size, int rw) {
  if (size % kSector) return -EINVAL;
  might_sleep();
  constexpr std::uint64_t kMaxSectors = PAGE_SIZE / kSector;
  const kdev_t dev = mk_kdev(MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
  Waiter waiter;
  std::vector<struct buffer_head> bhs;
  // Reserves the worst case, one head per sector, so emplace_back never moves the heads: each
  // head's b_inode_buffers points at itself, and their addresses go to submit_bh.
  bhs.reserve((size + PAGE_SIZE - 1) / PAGE_SIZE * kMaxSectors);
  int result = 0;
  for (std::uint64_t done = 0, count = size / kSector; done < count;) {
    std::uint64_t n = kMaxSectors;
    while ((sector + done) % n != 0 || n > count - done) n /= 2;
    struct page* page = alloc_page(GFP_NOIO);
    if (!page) {
      result = -ENOMEM;
      break;
    }
    struct buffer_head& bh = bhs.emplace_back();
    bh.b_dev = dev;
    bh.b_size = static_cast<unsigned short>(n * kSector);
    // Exact because the start is aligned to n; submit_bh multiplies it back by b_size >> 9.
    bh.b_blocknr = static_cast<unsigned long>((sector + done) / n);
    bh.b_page = page;
    bh.b_data = static_cast<char*>(page_address(page));
    bh.b_count = 1;
    // Locked and mapped, as submit_bh demands.
    bh.b_state = (1UL << BH_Lock) | (1UL << BH_Mapped);
    bh.b_end_io = bh_sync_end_io;
    bh.b_private = &waiter;
    INIT_LIST_HEAD(&bh.b_inode_buffers);
    if (rw == WRITE) std::memcpy(bh.b_data, data + done * kSector, bh.b_size);
    done += n;
  }
  if (result == 0) {
    // Set before any submit, for the same reason as in transfer.
    waiter.pending = static_cast<int>(bhs.size());
    for (struct buffer_head& bh : bhs) submit_bh(rw, &bh);
    std::unique_lock lock(waiter.mutex);
    waiter.done.wait(lock, [&] { return waiter.pending == 0; });
    result = waiter.error;
  }
  std::size_t offset = 0;
  for (struct buffer_head& bh : bhs) {
    if (rw == READ && result == 0) std::memcpy(data + offset, bh.b_data, bh.b_size);
    offset += bh.b_size;
    __free_page(bh.b_page);
  }
  return result;
}

int transfer_any(block_device* bdev, std::uint64_t sector, std::uint8_t* data, std::size_t size, int rw) {
  // The kernel version picks buffer heads or bios.
  const int result = sim::kernel_version() == sim::KernelVersion::Linux24 ? transfer_bh(bdev, sector, data, size, rw)
                                                                          : transfer(bdev, sector, data, size, rw);
  if (rw == WRITE && size > 0) {
    // What the device's page cache holds of these sectors is old now.
    const std::uint64_t per_page = PAGE_SIZE / kSector;
    // Drops the pages covering the written sectors whatever the result: with 8 sectors per page,
    // sector 10 and 4096 bytes drop pages 1 to 2.
    sim::blk::drop_bdev_cache(sim::blk::bdev_cache(bdev), static_cast<unsigned long>(sector / per_page),
                              static_cast<unsigned long>((sector + size / kSector - 1) / per_page));
  }
  return result;
}

}  // namespace

int sim::block_read(block_device* bdev, std::uint64_t sector, std::span<std::uint8_t> data) {
  return transfer_any(bdev, sector, data.data(), data.size(), READ);
}

int sim::block_write(block_device* bdev, std::uint64_t sector, std::span<const std::uint8_t> data) {
  // transfer only reads from data when rw is WRITE.
  return transfer_any(bdev, sector, const_cast<std::uint8_t*>(data.data()), data.size(), WRITE);
}
