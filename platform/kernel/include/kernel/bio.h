// The 2.6 bio: one block I/O of consecutive sectors over a vector of page segments.
//
// Semantics of the series before 2.6.24: bi_size is the residual byte count, and a bio
// may be ended in several parts.  bio_endio(bio, bytes, error) clears BIO_UPTODATE on
// an error, clamps bytes to bi_size, lowers bi_size, advances bi_sector and calls
// bi_end_io(bio, bytes, error), whose result is ignored.  bi_end_io may run in hard
// interrupt context (a disk's completion), in softirq context or in process context.
//
// Walks over the segments go from bi_idx to bi_vcnt - 1.  Dropping a bio never frees
// the pages it points at: they stay with whoever allocated them.
#pragma once

#include "kernel/atomic.h"
#include "kernel/mm.h"
#include "kernel/slab.h"
#include "kernel/types.h"

struct block_device;
struct bio;

// Directions, as the rw argument of submit_bio and bit 0 / bit 1 of bi_rw.
#define READ 0
#define WRITE 1
#define READA 2  // read-ahead: may be failed at the device's convenience

struct bio_vec {
  struct page* bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

typedef int(bio_end_io_t)(struct bio* bio, unsigned int bytes_done, int error);
typedef void(bio_destructor_t)(struct bio* bio);

struct bio {
  sector_t bi_sector;           // start; absolute on the whole disk after the partition remap
  struct bio* bi_next;          // free for the queue owner's lists
  struct block_device* bi_bdev;
  unsigned long bi_flags;       // BIO_* bits, changed with set_bit / clear_bit
  unsigned long bi_rw;          // bit 0 write, bit 1 read-ahead, higher bits BIO_RW_*
  unsigned short bi_vcnt;       // segments in use
  unsigned short bi_idx;        // first segment still to transfer
  unsigned short bi_phys_segments;
  unsigned short bi_hw_segments;
  unsigned int bi_size;         // residual bytes
  unsigned int bi_max_vecs;     // capacity of bi_io_vec
  struct bio_vec* bi_io_vec;
  bio_end_io_t* bi_end_io;
  atomic_t bi_cnt;
  void* bi_private;
  bio_destructor_t* bi_destructor;
};

// Bit numbers in bi_flags.
#define BIO_UPTODATE 0   // the transfer succeeded
#define BIO_RW_BLOCK 1   // a read-ahead or failfast bio that would have blocked
#define BIO_EOF 2
#define BIO_SEG_VALID 3  // bi_phys_segments and bi_hw_segments are counted
#define BIO_CLONED 4     // the vector is not the bio's own: adding pages is refused
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#define BIO_EOPNOTSUPP 7
#define bio_flagged(bio, flag) (test_bit((flag), &(bio)->bi_flags))

// Bit numbers in bi_rw above the direction.
#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2
#define BIO_RW_FAILFAST 3
#define BIO_RW_SYNC 4

#define BIO_MAX_PAGES 256
#define BIO_MAX_SIZE (BIO_MAX_PAGES << PAGE_SHIFT)

#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_segments(bio) ((bio)->bi_vcnt - (bio)->bi_idx)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_cur_sectors(bio) (bio_iovec(bio)->bv_len >> 9)
#define bio_data(bio) (static_cast<char*>(page_address(bio_page(bio))) + bio_offset(bio))
#define bio_data_dir(bio) ((bio)->bi_rw & 1)

// Visits the segments from bi_idx on: bvl points at segment i.
#define __bio_for_each_segment(bvl, bio, i, start_idx) \
  for (bvl = bio_iovec_idx((bio), (start_idx)), i = (start_idx); i < (bio)->bi_vcnt; bvl++, i++)
#define bio_for_each_segment(bvl, bio, i) __bio_for_each_segment(bvl, bio, i, (bio)->bi_idx)

// A bio with room for nr_iovecs segments (at most BIO_MAX_PAGES), bi_cnt 1, bi_flags
// BIO_UPTODATE, everything else 0.  With a waiting gfp the bio comes from a reserve and
// the call never fails (but may sleep); without it (GFP_ATOMIC) it may return null.
struct bio* bio_alloc(gfp_t gfp_mask, int nr_iovecs);
void bio_init(struct bio* bio);
void bio_get(struct bio* bio);
// Drops a reference; the last one frees the bio and its vector, never the pages.
void bio_put(struct bio* bio);
// A new bio that shares bio's pages: same vector (all bi_max_vecs entries), sector,
// device, rw, bi_vcnt, bi_idx and bi_size, with BIO_CLONED set.
struct bio* bio_clone(struct bio* bio, gfp_t gfp_mask);
// Appends a segment; returns len, or 0 when the bio is full or cloned, when the
// device's queue limits (max_sectors, segment counts) or its merge_bvec_fn refuse.
// bi_bdev must be set, to an open block device.
int bio_add_page(struct bio* bio, struct page* page, unsigned int len, unsigned int offset);
void bio_endio(struct bio* bio, unsigned int bytes_done, int error);

// bi_rw |= rw, then generic_make_request (declared in kernel/blkdev.h).
void submit_bio(int rw, struct bio* bio);
