// Bios: allocation, references, cloning, page adding and completion.
#include "kernel/bio.h"

#include <atomic>
#include <new>

#include "kernel/blkdev.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "platform/kernel/block_internal.h"
#include "platform/kernel/core.h"
#include "sim/block.h"
#include "sim/kernel.h"

namespace {

// Counts bios made by alloc_bio and not yet destroyed. It rises on allocation and falls in
// free_bio as soon as a bio is torn down, before its memory is actually released.
std::atomic<long> live_bio_count{0};

// A bio and its vector live in one block: the vector follows the bio.
void finish_free_bio(void* memory, const void*, const void*) {
  // The ledger entry goes only when the deferred free runs, so the ledger keeps the block until
  // its memory is really gone.
  sim::blk::ledger_remove_bio(memory);
  ::operator delete(memory);
}

// Installed as bi_destructor by alloc_bio. It ends the object and the live count at once, but
// hands the memory to kcore::free_later, which later calls finish_free_bio.
void free_bio(struct bio* bio) {
  bio->~bio();
  live_bio_count.fetch_sub(1, std::memory_order_relaxed);
  kcore::free_later(finish_free_bio, bio, nullptr, nullptr);
}

}  // namespace

void bio_init(struct bio* bio) {
  bio->bi_sector = 0;
  bio->bi_next = nullptr;
  bio->bi_bdev = nullptr;
  // A new bio starts up to date; only an error passed to bio_endio clears this bit.
  bio->bi_flags = 1UL << BIO_UPTODATE;
  bio->bi_rw = 0;
  bio->bi_vcnt = 0;
  bio->bi_idx = 0;
  bio->bi_phys_segments = 0;
  bio->bi_hw_segments = 0;
  bio->bi_size = 0;
  bio->bi_max_vecs = 0;
  bio->bi_io_vec = nullptr;
  bio->bi_end_io = nullptr;
  // The caller of bio_alloc or bio_clone holds this one reference; bio_put destroys the bio when
  // it reaches zero.
  atomic_set(&bio->bi_cnt, 1);
  bio->bi_private = nullptr;
  bio->bi_destructor = nullptr;
}

namespace {

// The bio belongs to whoever called bio_alloc or bio_clone.
struct bio* alloc_bio(gfp_t gfp_mask, int nr_iovecs, const void* caller) {
  // Zero is allowed: it gives a bio with no vector, whose bi_io_vec stays null.
  if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES) return nullptr;
  // Only allocations without __GFP_WAIT can be made to fail by the simulation.
  if (gfp_mask & __GFP_WAIT) {
    // Served from a reserve: waits rather than fails.
    might_sleep();
  } else if (sim::blk::bio_alloc_should_fail(gfp_mask, caller)) {
    return nullptr;
  }
  // For example, 4 iovecs take sizeof(struct bio) plus 4 * sizeof(struct bio_vec) in a single
  // allocation.
  std::size_t size = sizeof(struct bio) + static_cast<std::size_t>(nr_iovecs) * sizeof(struct bio_vec);
  void* memory = ::operator new(size);
  auto* bio = new (memory) struct bio;
  bio_init(bio);
  bio->bi_max_vecs = static_cast<unsigned>(nr_iovecs);
  if (nr_iovecs > 0) {
    bio->bi_io_vec = reinterpret_cast<struct bio_vec*>(bio + 1);
    for (int i = 0; i < nr_iovecs; i++) bio->bi_io_vec[i] = {nullptr, 0, 0};
  }
  bio->bi_destructor = free_bio;
  live_bio_count.fetch_add(1, std::memory_order_relaxed);
  sim::blk::ledger_add_bio(bio, size, caller);
  return bio;
}

}  // namespace

struct bio* bio_alloc(gfp_t gfp_mask, int nr_iovecs) {
  // The return address makes the ledger and failure injection charge the allocation to bio_alloc's
  // caller.
  return alloc_bio(gfp_mask, nr_iovecs, __builtin_return_address(0));
}

void bio_get(struct bio* bio) { atomic_inc(&bio->bi_cnt); }

void bio_put(struct bio* bio) {
  int left = atomic_dec_return(&bio->bi_cnt);
  if (left > 0) return;
  // A count below zero means more puts than gets; it is reported and the bio is not destroyed a
  // second time.
  if (left < 0) {
    sim::blk::report("bio", "bio_put of a bio without references");
    return;
  }
  bio->bi_next = nullptr;
  if (bio->bi_destructor) bio->bi_destructor(bio);
}

struct bio* bio_clone(struct bio* source, gfp_t gfp_mask) {
  // The clone has the source's vector capacity and copies every entry, so both point at the same
  // pages. bi_end_io, bi_private and the source's flags are not copied; the clone starts up to
  // date and marked cloned.
  struct bio* bio = alloc_bio(gfp_mask, static_cast<int>(source->bi_max_vecs), __builtin_return_address(0));
  if (!bio) return nullptr;
  for (unsigned i = 0; i < source->bi_max_vecs; i++) bio->bi_io_vec[i] = source->bi_io_vec[i];
  bio->bi_sector = source->bi_sector;
  bio->bi_bdev = source->bi_bdev;
  bio->bi_rw = source->bi_rw;
  bio->bi_vcnt = source->bi_vcnt;
  bio->bi_idx = source->bi_idx;
  bio->bi_size = source->bi_size;
  set_bit(BIO_CLONED, &bio->bi_flags);
  return bio;
}

int bio_add_page(struct bio* bio, struct page* page, unsigned int len, unsigned int offset) {
  // A clone shares its pages with its source, so it never grows. Every refusal returns 0, and
  // success returns len.
  if (bio_flagged(bio, BIO_CLONED)) return 0;
  if (bio->bi_vcnt >= bio->bi_max_vecs) return 0;
  request_queue_t* q = bio->bi_bdev ? bdev_get_queue(bio->bi_bdev) : nullptr;
  if (!q) {
    sim::blk::report("bio", "bio_add_page on a bio whose block device is not open");
    return 0;
  }
  // For example, 4096 bytes already held plus a 512-byte page gives 9 sectors, which is refused
  // when max_sectors is below 9.
  if (((bio->bi_size + len) >> 9) > q->max_sectors) return 0;
  // The simulated hardware merges nothing: every segment is one physical and one
  // hardware segment.
  unsigned segments = bio->bi_vcnt + 1u;
  if (segments > q->max_phys_segments || segments > q->max_hw_segments) return 0;
  if (q->merge_bvec_fn) {
    struct bio_vec candidate = {page, len, offset};
    if (!sim::check_call(reinterpret_cast<const void*>(q->merge_bvec_fn), "merge_bvec_fn")) return 0;
    // The queue's merge function must accept at least len bytes, or the page is refused.
    if (q->merge_bvec_fn(q, bio, &candidate) < static_cast<int>(len)) return 0;
  }
  bio->bi_io_vec[bio->bi_vcnt] = {page, len, offset};
  bio->bi_vcnt++;
  bio->bi_size += len;
  bio->bi_phys_segments = static_cast<unsigned short>(segments);
  bio->bi_hw_segments = static_cast<unsigned short>(segments);
  return static_cast<int>(len);
}

void bio_endio(struct bio* bio, unsigned int bytes_done, int error) {
  if (error) clear_bit(BIO_UPTODATE, &bio->bi_flags);
  // An overlarge count is clamped to what remains, so bi_size cannot wrap below zero.
  if (bytes_done > bio->bi_size) {
    printk(KERN_ERR "bio_endio: want %u bytes done, only %u left\n", bytes_done, bio->bi_size);
    sim::blk::report("bio", "bio_endio for more bytes than the bio has left");
    bytes_done = bio->bi_size;
  }
  bio->bi_size -= bytes_done;
  // For example, 1024 bytes done moves bi_sector on by 2. bi_end_io runs on every partial
  // completion with this step's count, and no reference is dropped here.
  bio->bi_sector += bytes_done >> 9;
  if (bio->bi_end_io && sim::check_call(reinterpret_cast<const void*>(bio->bi_end_io), "bi_end_io")) {
    bio->bi_end_io(bio, bytes_done, error);
  }
}

void submit_bio(int rw, struct bio* bio) {
  // rw bits are added to those already set, never cleared.
  bio->bi_rw |= static_cast<unsigned long>(rw);
  generic_make_request(bio);
}

long sim::live_bios() { return live_bio_count.load(); }

// This only resets the counter; no bio is freed.
void sim::blk::forget_bios() { live_bio_count.store(0); }
