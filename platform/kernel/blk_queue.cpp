// Request queues and the submission of bios.
#include <atomic>
#include <cinttypes>
#include <new>

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "platform/kernel/block_internal.h"
#include "sim/kernel.h"

namespace {

// The queue handed out is the first member, so the record is found from it.
struct QueueRecord {
  // The queue must come first so that record_of can cast a request_queue_t pointer back to its
  // record; the static_assert below checks this.
  request_queue_t queue;
  // Set to 1 by blk_alloc_queue, raised by get_queue and lowered by put_queue, which destroys the
  // record at zero.
  std::atomic<int> refs;
  make_request_fn* own_fn;  // the disk's, as installed; drivers may replace the queue's
};
static_assert(offsetof(QueueRecord, queue) == 0);

// Valid only for queues made by blk_alloc_queue.
QueueRecord* record_of(request_queue_t* q) { return reinterpret_cast<QueueRecord*>(q); }

// A make_request function that keeps asking for resubmission would hang a real
// kernel; past this many rounds the bio is failed and the fault reported.
constexpr int kMaxResubmissions = 10000;

// Capacity, in 512-byte sectors, of what an open block device covers.
sector_t device_capacity(struct block_device* bdev) {
  // A partition that is open under a whole disk is bounded by its own size; anything else is
  // bounded by the disk's capacity.
  if (bdev->bd_contains && bdev->bd_contains != bdev && bdev->bd_part) return bdev->bd_part->nr_sects;
  return get_capacity(bdev->bd_disk);
}

bool beyond_end(const struct bio* bio, sector_t capacity) {
  sector_t count = bio->bi_size >> 9;
  // This is written to avoid overflowing sector plus count. With capacity 100, an 8-sector bio at
  // sector 92 fits (100-8=92), but at sector 93 it is beyond the end. Bytes past the last whole
  // sector are not counted.
  return capacity < count || capacity - count < bio->bi_sector;
}

void fail_beyond_end(struct bio* bio, sector_t capacity) {
  std::string name = sim::blk::partition_name(bio->bi_bdev->bd_disk,
                                              bio->bi_bdev->bd_part ? bio->bi_bdev->bd_part->partno : 0);
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%lu, want=%" PRIu64 ", limit=%" PRIu64 "\n", name.c_str(), bio->bi_rw,
         static_cast<uint64_t>(bio->bi_sector + (bio->bi_size >> 9)), static_cast<uint64_t>(capacity));
  bio_endio(bio, bio->bi_size, -EIO);
}

}  // namespace

request_queue_t* blk_alloc_queue(gfp_t gfp_mask) {
  void* memory = kmalloc(sizeof(QueueRecord), gfp_mask);
  if (!memory) return nullptr;
  auto* record = new (memory) QueueRecord;
  // Until blk_queue_make_request runs, all limits are zero, so bio_add_page refuses every page
  // because the segment limits are zero.
  record->queue.make_request_fn.store(nullptr);
  record->queue.make_request_bh_fn.store(nullptr);
  record->own_fn = nullptr;
  record->queue.merge_bvec_fn = nullptr;
  record->queue.queuedata = nullptr;
  record->queue.hardsect_size = 0;
  record->queue.max_sectors = 0;
  record->queue.max_phys_segments = 0;
  record->queue.max_hw_segments = 0;
  // The creator's reference; blk_cleanup_queue gives it back.
  record->refs.store(1);
  return &record->queue;
}

void blk_queue_make_request(request_queue_t* q, make_request_fn* fn) {
  q->make_request_fn.store(fn);
  record_of(q)->own_fn = fn;
  q->make_request_bh_fn.store(sim::blk::make_request_bh);
  // These defaults overwrite any limits set earlier, so the blk_queue_* setters must be called
  // after this to take effect.
  q->hardsect_size = 512;
  q->max_sectors = MAX_SECTORS;
  q->max_phys_segments = MAX_PHYS_SEGMENTS;
  q->max_hw_segments = MAX_HW_SEGMENTS;
}

void blk_cleanup_queue(request_queue_t* q) {
  if (q) sim::blk::put_queue(q);
}

make_request_fn* sim::blk::own_make_request(request_queue_t* q) { return record_of(q)->own_fn; }

void sim::blk::set_own_make_request(request_queue_t* q, make_request_fn* fn) { record_of(q)->own_fn = fn; }

void sim::blk::get_queue(request_queue_t* q) { record_of(q)->refs.fetch_add(1); }

void sim::blk::put_queue(request_queue_t* q) {
  QueueRecord* record = record_of(q);
  // fetch_sub returns the old value; subtracting one gives the count left.
  int left = record->refs.fetch_sub(1) - 1;
  if (left < 0) {
    report("queue", "request queue released more often than referenced");
    return;
  }
  if (left > 0) return;
  record->~QueueRecord();
  kfree(record);
}

void blk_queue_hardsect_size(request_queue_t* q, unsigned short size) { q->hardsect_size = size; }
void blk_queue_max_sectors(request_queue_t* q, unsigned short max_sectors) { q->max_sectors = max_sectors; }
void blk_queue_max_phys_segments(request_queue_t* q, unsigned short n) { q->max_phys_segments = n; }
void blk_queue_max_hw_segments(request_queue_t* q, unsigned short n) { q->max_hw_segments = n; }
void blk_queue_merge_bvec(request_queue_t* q, merge_bvec_fn* fn) { q->merge_bvec_fn = fn; }

// A missing queue or a zero size falls back to 512.
int queue_hardsect_size(request_queue_t* q) { return q && q->hardsect_size ? q->hardsect_size : 512; }

request_queue_t* bdev_get_queue(struct block_device* bdev) {
  return bdev && bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}

int bdev_hardsect_size(struct block_device* bdev) { return queue_hardsect_size(bdev_get_queue(bdev)); }

void generic_make_request(struct bio* bio) {
  might_sleep();
  // Each round reads the device and queue again, because make_request may retarget the bio and
  // return non-zero to have it submitted once more.
  for (int round = 0;; round++) {
    struct block_device* bdev = bio->bi_bdev;
    if (!bdev) {
      sim::blk::report("bio", "generic_make_request of a bio without a block device");
      bio_endio(bio, bio->bi_size, -EIO);
      return;
    }
    request_queue_t* q = bdev_get_queue(bdev);
    if (!q) {
      printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %u:%u (%" PRIu64 ")\n",
             MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev), static_cast<uint64_t>(bio->bi_sector));
      bio_endio(bio, bio->bi_size, -EIO);
      return;
    }
    sector_t capacity = device_capacity(bdev);
    if (beyond_end(bio, capacity)) {
      fail_beyond_end(bio, capacity);
      return;
    }
    if (bdev->bd_contains && bdev->bd_contains != bdev && bdev->bd_part) {
      // For example, a partition starting at sector 63 turns bio sector 10 into disk sector 73.
      // Because bi_bdev now names the whole disk, a later round does not remap the bio again.
      bio->bi_sector += bdev->bd_part->start_sect;
      bio->bi_bdev = bdev->bd_contains;
      // A partition table may claim more than the disk holds.
      capacity = get_capacity(bdev->bd_disk);
      if (beyond_end(bio, capacity)) {
        fail_beyond_end(bio, capacity);
        return;
      }
    }
    // The function is loaded on every round because drivers may replace it.
    make_request_fn* fn = q->make_request_fn.load();
    if (!fn) {
      sim::blk::report("queue", "bio submitted to a queue without make_request function");
      bio_endio(bio, bio->bi_size, -EIO);
      return;
    }
    if (!sim::check_call(reinterpret_cast<const void*>(fn), "make_request_fn")) {
      bio_endio(bio, bio->bi_size, -EIO);
      return;
    }
    // Zero means the driver has taken the bio; any other value submits it again.
    if (fn(q, bio) == 0) return;
    // Rounds count from 0, so the function may be called kMaxResubmissions + 1 times before the
    // bio is failed.
    if (round >= kMaxResubmissions) {
      sim::blk::report("bio", "make_request returned non-zero forever");
      bio_endio(bio, bio->bi_size, -EIO);
      return;
    }
  }
}
