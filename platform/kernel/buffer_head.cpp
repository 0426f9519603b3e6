// The 2.4 block layer: buffer-head submission, the disks' 2.4 entry, bounce buffers
// and the disk task queue.
#include "kernel/buffer_head.h"

#include <cinttypes>
#include <mutex>
#include <new>

#include "kernel/bio.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "platform/kernel/block_internal.h"
#include "platform/kernel/core.h"
#include "sim/kernel.h"

// Created at boot of a 2.4 kernel only, otherwise null; create_bounce allocates bounce heads from
// it.
kmem_cache_t* bh_cachep = nullptr;
task_queue tq_disk = LIST_HEAD_INIT(tq_disk);

namespace {

// As for bios: a function that keeps asking for resubmission would hang a kernel.
constexpr int kMaxResubmissions = 10000;

// Only a 2.4 kernel has the cache, so that a 2.6 one starts with nothing allocated.
const bool registered = [] {
  // Runs at every boot, after the kernel version is set.
  kcore::on_boot([] {
    if (sim::kernel_version() != sim::KernelVersion::Linux24) return;
    bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0, SLAB_HWCACHE_ALIGN, nullptr,
                                  nullptr);
  });
  // Cleared so that a following 2.6 boot finds no cache of the earlier kernel.
  kcore::on_shutdown([] { bh_cachep = nullptr; });
  return true;
}();

// Guards every task queue list handled below.
std::mutex tq_mutex;

void set_state_bit(struct buffer_head* bh, int bit, bool on) {
  if (on) {
    bh->b_state |= 1UL << bit;
  } else {
    bh->b_state &= ~(1UL << bit);
  }
}

// The sectors a device number covers: its partition's, or the whole disk's.
bool device_size(kdev_t dev, struct gendisk** disk, int* partno, sector_t* start, sector_t* size) {
  *disk = sim::blk::get_gendisk(kdev_t_to_dev(dev), partno);
  if (!*disk) return false;
  if (*partno <= 0) {
    *start = 0;
    *size = get_capacity(*disk);
    return true;
  }
  // On success the gendisk reference from get_gendisk passes to the caller, who must put_disk it;
  // on failure it is dropped here.
  if (sim::blk::part_extent(*disk, *partno, start, size)) return true;
  put_disk(*disk);
  return false;
}

// A buffer head carried out as a one-segment bio.  The whole-disk handle is the
// block layer's own: the disk drivers find their disk through bd_disk.
struct BhBio {
  // A whole-disk handle whose bd_contains points at itself.
  struct block_device whole;
  struct buffer_head* bh;
};

// A nonzero bi_size means only part has ended, and the bio stays. Otherwise drops the disk
// reference make_request_bh kept, frees the bio and the record, and only then ends the buffer
// head.
int bh_bio_end_io(struct bio* bio, unsigned int, int error) {
  if (bio->bi_size) return 1;
  auto* io = static_cast<BhBio*>(bio->bi_private);
  struct buffer_head* bh = io->bh;
  const int uptodate = !error && bio_flagged(bio, BIO_UPTODATE);
  put_disk(io->whole.bd_disk);
  bio_put(bio);
  kfree(io);
  mark_buffer_uptodate(bh, uptodate);
  bh->b_end_io(bh, uptodate);
  return 0;
}

// On a successful read copies the bounce data into the original page at the original's offset; the
// original then ends with the bounce's status.
void bounce_end_io(struct buffer_head* bounce, int uptodate, bool read) {
  auto* original = static_cast<struct buffer_head*>(bounce->b_private);
  if (read && uptodate) {
    void* to = kmap_atomic(original->b_page, KM_BOUNCE_READ);
    std::memcpy(static_cast<char*>(to) + bh_offset(original), bounce->b_data, bounce->b_size);
    kunmap_atomic(to, KM_BOUNCE_READ);
  }
  __free_page(bounce->b_page);
  kmem_cache_free(bh_cachep, bounce);
  mark_buffer_uptodate(original, uptodate);
  original->b_end_io(original, uptodate);
}

void bounce_end_io_read(struct buffer_head* bh, int uptodate) { bounce_end_io(bh, uptodate, true); }
void bounce_end_io_write(struct buffer_head* bh, int uptodate) { bounce_end_io(bh, uptodate, false); }

}  // namespace

void mark_buffer_uptodate(struct buffer_head* bh, int on) { set_state_bit(bh, BH_Uptodate, on); }

// Fails a buffer head at once, through its own end function.
void buffer_IO_error(struct buffer_head* bh) {
  mark_buffer_uptodate(bh, 0);
  bh->b_end_io(bh, 0);
}

// Returns the queue pointer without a reference of its own; the disk reference is dropped before
// returning.
request_queue_t* blk_get_queue(kdev_t dev) {
  int partno = 0;
  struct gendisk* disk = sim::blk::get_gendisk(kdev_t_to_dev(dev), &partno);
  if (!disk) return nullptr;
  request_queue_t* q = disk->queue;
  put_disk(disk);
  return q;
}

// Each round looks b_rdev up again, so a function that changed b_rdev and b_rsector and returned
// non-zero has the head routed anew.
void generic_make_request(int rw, struct buffer_head* bh) {
  for (int round = 0;; round++) {
    struct gendisk* disk = nullptr;
    int partno = 0;
    sector_t start = 0;
    sector_t size = 0;
    if (!device_size(bh->b_rdev, &disk, &partno, &start, &size)) {
      printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %02x:%02x (%lu)\n",
             kdev_major(bh->b_rdev), kdev_minor(bh->b_rdev), bh->b_rsector);
      buffer_IO_error(bh);
      return;
    }
    request_queue_t* q = disk->queue;
    put_disk(disk);
    const sector_t count = bh->b_size >> 9;
    // Ordered so nothing underflows: with size 100 and 8 sectors, b_rsector 92 passes (92 to 99)
    // and 93 fails, since 92 < 93.
    if (size < count || size - count < bh->b_rsector) {
      printk(KERN_INFO "attempt to access beyond end of device\n");
      // Sectors are halved, so want and limit print in KiB.
      printk(KERN_INFO "%02x:%02x: rw=%d, want=%" PRIu64 ", limit=%" PRIu64 "\n", kdev_major(bh->b_rdev),
             kdev_minor(bh->b_rdev), rw, static_cast<uint64_t>((bh->b_rsector + count) / 2),
             static_cast<uint64_t>(size / 2));
      buffer_IO_error(bh);
      return;
    }
    make_request_bh_fn* fn = q ? q->make_request_bh_fn.load() : nullptr;
    if (!fn) {
      buffer_IO_error(bh);
      return;
    }
    if (!sim::check_call(reinterpret_cast<const void*>(fn), "make_request_fn")) {
      buffer_IO_error(bh);
      return;
    }
    // Zero means the function took the head.
    if (fn(q, rw, bh) == 0) return;
    if (round >= kMaxResubmissions) {
      sim::blk::report("bio", "make_request returned non-zero forever");
      buffer_IO_error(bh);
      return;
    }
  }
}

// A head that is not locked and mapped is reported but still submitted.
void submit_bh(int rw, struct buffer_head* bh) {
  if (!buffer_locked(bh) || !buffer_mapped(bh)) {
    sim::blk::report("bio", "submit_bh of a buffer head that is not locked and mapped");
  }
  set_state_bit(bh, BH_Req, true);
  bh->b_rdev = bh->b_dev;
  // Block numbers count in the head's own size: block 5 of a 1024-byte head starts at sector 10.
  bh->b_rsector = bh->b_blocknr * (bh->b_size >> 9);
  generic_make_request(rw, bh);
}

// b_rsector counts from the partition's start, which is added here: start 63 and b_rsector 10 give
// bi_sector 73. Always returns 0, ending generic_make_request's loop; failures end the head with
// an error.
int sim::blk::make_request_bh(request_queue_t* q, int rw, struct buffer_head* bh) {
  struct gendisk* disk = nullptr;
  int partno = 0;
  sector_t start = 0;
  sector_t size = 0;
  if (!device_size(bh->b_rdev, &disk, &partno, &start, &size)) {
    buffer_IO_error(bh);
    return 0;
  }
  // Raw memory; the record is constructed only once the bio and the disk's own function are both
  // at hand.
  auto* io = static_cast<BhBio*>(kmalloc(sizeof(BhBio), GFP_NOIO));
  struct bio* bio = io ? bio_alloc(GFP_NOIO, 1) : nullptr;
  make_request_fn* own = own_make_request(q);
  // Releases whatever was obtained, including the gendisk reference, and fails the head.
  if (!bio || !own) {
    kfree(io);
    if (bio) bio_put(bio);
    put_disk(disk);
    buffer_IO_error(bh);
    return 0;
  }
  new (io) BhBio{};
  io->whole.bd_dev = MKDEV(disk->major, disk->first_minor);
  io->whole.bd_disk = disk;
  io->whole.bd_contains = &io->whole;
  io->bh = bh;
  bio->bi_sector = start + bh->b_rsector;
  bio->bi_bdev = &io->whole;
  // Keeps the WRITE bit; read-ahead becomes BIO_RW_AHEAD.
  bio->bi_rw = (rw & WRITE) | (rw == READA ? 1UL << BIO_RW_AHEAD : 0);
  bio->bi_io_vec[0].bv_page = bh->b_page;
  bio->bi_io_vec[0].bv_len = bh->b_size;
  bio->bi_io_vec[0].bv_offset = static_cast<unsigned>(bh_offset(bh));
  bio->bi_vcnt = 1;
  bio->bi_size = bh->b_size;
  bio->bi_end_io = bh_bio_end_io;
  bio->bi_private = io;
  // Completion reaches the head through bh_bio_end_io, which keeps the disk reference until then.
  own(q, bio);
  return 0;
}

// Only heads on high pages get a bounce; any other head comes back unchanged.
struct buffer_head* create_bounce(int rw, struct buffer_head* bh) {
  if (!(bh->b_page->flags.load() & (1UL << PG_highmem))) return bh;
  struct page* page = alloc_page(GFP_NOIO);
  auto* bounce = page ? static_cast<struct buffer_head*>(kmem_cache_alloc(bh_cachep, GFP_NOIO)) : nullptr;
  if (!bounce) {
    // The kernel's waits for memory; the simulated disks reach high pages as well.
    if (page) __free_page(page);
    return bh;
  }
  *bounce = *bh;
  bounce->b_page = page;
  const std::size_t offset = bh_offset(bh);
  bounce->b_data = static_cast<char*>(page_address(page)) + offset;
  // A write copies the data in now; a read copies it back in bounce_end_io.
  if (rw == WRITE) {
    void* from = kmap_atomic(bh->b_page, KM_BOUNCE_READ);
    std::memcpy(bounce->b_data, static_cast<char*>(from) + offset, bh->b_size);
    kunmap_atomic(from, KM_BOUNCE_READ);
  }
  bounce->b_end_io = rw == WRITE ? bounce_end_io_write : bounce_end_io_read;
  bounce->b_private = bh;
  return bounce;
}

void queue_task(struct tq_struct* task, task_queue* queue) {
  std::lock_guard lock(tq_mutex);
  list_add_tail(&task->list, queue);
}

bool task_queue_active(task_queue* queue) {
  std::lock_guard lock(tq_mutex);
  return !list_empty(queue);
}

// The lock is released while a routine runs, and the task is unlinked first, so a routine may
// queue tasks again, and those run within this same call.
void run_task_queue(task_queue* queue) {
  std::unique_lock lock(tq_mutex);
  while (!list_empty(queue)) {
    struct tq_struct* task = container_of(queue->next, struct tq_struct, list);
    list_del_init(&task->list);
    lock.unlock();
    task->routine(task->data);
    lock.lock();
  }
}

// Only the size is wanted, so the disk reference device_size kept is dropped at once.
bool sim::blk::kdev_sectors(unsigned short dev, sector_t* sectors) {
  struct gendisk* disk = nullptr;
  int partno = 0;
  sector_t start = 0;
  if (!device_size(dev, &disk, &partno, &start, sectors)) return false;
  put_disk(disk);
  return true;
}
