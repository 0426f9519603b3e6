// The buffer-head binding's crypt request, its reserve lists and the pieces of the
// buffer-head road that the sector walk and the tests reach.
#pragma once

#include <kernel/atomic.h>
#include <kernel/blkdev.h>
#include <kernel/buffer_head.h>
#include <kernel/list.h>
#include <kernel/spinlock.h>
#include <kernel/types.h>

#include "abi/control.h"
#include "kvat/bind24/write_runs.h"

struct kvat_device;

// The make_request function this binding diverts a disk's queue to: the 2.4 form.
typedef make_request_bh_fn kv_request_fn;
static inline kv_request_fn* kv_queueRequestFn(request_queue_t* q) {
  return q->make_request_bh_fn.load();
}
static inline void kv_setQueueRequestFn(request_queue_t* q, kv_request_fn* fn) {
  q->make_request_bh_fn.store(fn);
}

// The kernel's record of a disk: one per major, for all its units.
struct gendisk24;
typedef struct gendisk24 kv_gendisk;

// Passes a new USB disk waits before it is checked and taken on a 2.4 kernel.
#define KVAT_DEFAULT_USB_DETECTION_DELAY 3

// The kernel offers the driver no way to make it forget what it cached of a medium:
// a state change takes effect for the I/O that misses its caches.
#define KVAT_KERNEL_INVALIDATES 0

// A record keeps no queue: the kernel's queue of its numbers is looked up each time.
#define KVAT_RECORD_KEEPS_QUEUE 0

struct kvat_crypt_request {
  int type;  // kvat_request_type
  // The cipher buffer head: a copy of the submitter's, over the driver's page for a
  // write, over the submitter's own buffer for a read.
  struct buffer_head bh;
  struct buffer_head* org_bh;  // the submitter's
  kvat_extra_handling extra_handling;
  kvat_crypt_request* next;  // in the crypt queue
  // Set to 1 (release) by the tasklet once a write is encrypted and classified.
  int ready;
  struct kvat_device* cdev;
  // The record this request holds (kv_setRequestDevice) until it is released.
  struct kvat_device* held;
  // Whether the task that opened the record's update window submitted it: the tasklet
  // walks it in another task.
  int raw_access;
  // 0 while every piece of a cut request went well; set when one failed, so that the
  // submitter's buffer head ends as not up to date.
  int piece_failed;
};

#define KVAT_EMERGENCY_BHS 48

// Reserve lists, each with its count, guarded by emergency_lock.  Pages are linked
// through their list link, buffer heads through b_inode_buffers, requests through
// `next`.
extern struct list_head emergency_pages;
extern struct list_head emergency_bhs;
extern kvat_crypt_request* emergency_reqs;
extern int nr_emergency_bhs;
extern atomic_t emergency_bhs_used;
extern atomic_t emergency_bhs_failed;
extern atomic_t emergency_reqs_failed;
// Guards running_requests of every cut request.
extern spinlock_t extra_request_lock;

// Never none: from the kernel, else from the reserve list, waiting (and running the
// disk task queue) until an element comes back.  Version 0.4 knew the page allocation
// of the write road by an earlier name.
#if KVAT_DRIVER_VERSION_LOW <= 4
#define kv_allocPage kv_allocWritePage
#endif
struct page* kv_allocPage(void);
struct buffer_head* kv_allocCipherBh(void);
// Gives a page back to the reserve list while it is short, else to the kernel.
void kv_freePage(struct page* page);
// Gives a piece's buffer head back to the reserve list while it is short, else to the
// kernel's buffer-head cache.
void kv_freeCipherBh(struct buffer_head* bh);

// ---------------------------------------------------------------------------------
// The road

// Examines the units of a major's gendisk (bus 1 IDE, 2 SCSI) and takes over those the
// key pairs fit: the number taken.
int kv_scanHd(kv_gendisk* gd, int type, u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd,
              void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd);
// The unit's drive data into the record: 0, or -1 for no disk, no record or another bus.
int kv_readPrivateDeviceData(kv_gendisk* gd, int unit, int type, struct kvat_device* cdev);

// The start sector of the record's disk's partition with this minor (0 for the whole
// disk): the kernel leaves b_rsector relative to it.
u32 kv_partitionStart(const struct kvat_device* cdev, unsigned int minor);

// A request over `bh_orig`: its cipher buffer head a copy of bh_orig's pointed at
// `page` (same offset within the page), ending in `handler`.
kvat_crypt_request* kv_createCryptRequest(struct buffer_head* bh_orig, struct page* page,
                                          bh_end_io_t* handler);
void kv_cipherEndIo(struct buffer_head* bh, int uptodate, int page_used);
void kv_cipherEndIoWrite(struct buffer_head* bh, int uptodate);
void kv_cipherEndIoRead(struct buffer_head* bh, int uptodate);

// Records a written unit whose code is not KVAT_SECTOR_CRYPT in the request's extra
// handling and counts it; *copy is cleared for a dropped unit.
void kv_checkExceptionsWrite(struct kvat_device* cdev, kvat_extra_handling* extra, sector_t sector,
                             u32 sector_index, int exception_reason, int* extra_normal,
                             int* extra_redirect, int* extra_ignore, int* copy);
// Decides the road of a classified write from the three counts.
void kv_adjustWriteExceptionData(struct buffer_head* bh_dest, kvat_extra_handling* extra,
                                 int normal, int redirect, int ignore);

int kv_requestExtraHandling(request_queue_t* q, int rw, struct buffer_head* bh,
                            kvat_crypt_request* req);
// A piece over sectors [begin, end] of bh_orig, or none when end < begin.
struct buffer_head* kv_getExtraBh(struct buffer_head* bh_orig, u8 begin, u8 end,
                                  bh_end_io_t* handler, void* data);
int kv_handleReadRedirect(struct kvat_device* cdev, request_queue_t* q, int rw,
                          kvat_crypt_request* req, u32 from, u32 to, u32 number);
void kv_extraEndIoWrite(struct buffer_head* bh, int uptodate);
void kv_extraEndIoRead(struct buffer_head* bh, int uptodate);
