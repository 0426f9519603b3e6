// Request queues and bio submission.
//
// generic_make_request(bio), in the submitter's process context (it may sleep):
//   1. a bio that runs past the end of its block device (the partition, or the whole
//      disk) is ended with -EIO after "attempt to access beyond end of device";
//   2. a device with no queue (not open, or gone) ends the bio with -EIO;
//   3. a bio on a partition is remapped: bi_sector += the partition's start,
//      bi_bdev := the whole disk;
//   4. the queue's make_request_fn is called; while it returns non-zero the bio is
//      submitted again (a function that never returns 0 is reported).
// A device's make_request_fn is swapped with a single store of the field; calls
// already inside the old function finish there.
#pragma once

#include <atomic>

#include "kernel/bio.h"
#include "kernel/types.h"

struct request_queue;
typedef struct request_queue request_queue_t;
struct block_device;
struct buffer_head;

typedef int(make_request_fn)(request_queue_t* q, struct bio* bio);
// The 2.4 form (kernel/buffer_head.h): rw READ, WRITE or READA and one buffer head.
typedef int(make_request_bh_fn)(request_queue_t* q, int rw, struct buffer_head* bh);
// May refuse (return less than bvec->bv_len) to let a segment join the bio.
typedef int(merge_bvec_fn)(request_queue_t* q, struct bio* bio, struct bio_vec* bvec);

struct request_queue {
  std::atomic< ::make_request_fn*> make_request_fn;
  // What a 2.4 kernel calls for a buffer head; blk_queue_make_request points it at
  // the block layer's own, which carries the buffer head out through the disk.
  std::atomic< ::make_request_bh_fn*> make_request_bh_fn;
  ::merge_bvec_fn* merge_bvec_fn;
  void* queuedata;               // the owning driver's record (a SCSI disk's scsi_device)
  unsigned short hardsect_size;  // bytes; 0 means 512
  unsigned short max_sectors;
  unsigned short max_phys_segments;
  unsigned short max_hw_segments;
};

// Queue limits after blk_queue_make_request.
#define MAX_SECTORS 255
#define MAX_PHYS_SEGMENTS 128
#define MAX_HW_SEGMENTS 128

request_queue_t* blk_alloc_queue(gfp_t gfp_mask);
// Installs fn and the default limits (512-byte sectors, MAX_SECTORS, MAX_*_SEGMENTS);
// buffer heads reach fn through the block layer's 2.4 entry.
void blk_queue_make_request(request_queue_t* q, make_request_fn* fn);
void blk_cleanup_queue(request_queue_t* q);
void blk_queue_hardsect_size(request_queue_t* q, unsigned short size);
void blk_queue_max_sectors(request_queue_t* q, unsigned short max_sectors);
void blk_queue_max_phys_segments(request_queue_t* q, unsigned short max_segments);
void blk_queue_max_hw_segments(request_queue_t* q, unsigned short max_segments);
void blk_queue_merge_bvec(request_queue_t* q, merge_bvec_fn* fn);

// The hardware sector size: the queue's, 512 when it gives none.
int queue_hardsect_size(request_queue_t* q);
// The queue of an open block device (its disk's), or null.
request_queue_t* bdev_get_queue(struct block_device* bdev);
int bdev_hardsect_size(struct block_device* bdev);

void generic_make_request(struct bio* bio);
