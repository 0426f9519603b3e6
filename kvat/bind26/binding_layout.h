// The bio binding's crypt request, its record of exception runs, its reserve pools
// and the sector walks over bios.
#pragma once

#include <kernel/bio.h>
#include <kernel/blkdev.h>
#include <kernel/genhd.h>
#include <kernel/mempool.h>
#include <kernel/types.h>

struct kvat_device;

// The make_request function this binding diverts a disk's queue to.
typedef make_request_fn kv_request_fn;
static inline kv_request_fn* kv_queueRequestFn(request_queue_t* q) {
  return q->make_request_fn.load();
}
static inline void kv_setQueueRequestFn(request_queue_t* q, kv_request_fn* fn) {
  q->make_request_fn.store(fn);
}

// The kernel's record of a disk: a whole disk with its partitions.
typedef struct gendisk kv_gendisk;

// Passes a taken disk runs through before a new USB disk is checked and taken.
#define KVAT_DEFAULT_USB_DETECTION_DELAY 1

// The kernel lets the driver make it forget what it cached of a medium.
#define KVAT_KERNEL_INVALIDATES 1

// A record keeps the queue it hooked: its disk's reference keeps the queue alive.
#define KVAT_RECORD_KEEPS_QUEUE 1

enum kvat_extra_type {
  KVAT_EXTRA_IGNORE = 0,    // not written; counts as transferred
  KVAT_EXTRA_REDIRECT = 1,  // written (or read) plain at `target` instead of in place
};

// One run of consecutive 512-byte units of a request that does not go to its own
// place.  A request's runs are in ascending order and do not overlap.
struct kvat_extra_entry {
  list_head list;  // in the request's `extra`
  u32 type;        // kvat_extra_type
  u32 first;       // unit index, from the first unit the walk processed
  u32 count;
  u64 target;      // redirect: the sector that receives the run's first unit
};

struct kvat_crypt_request {
  int type;               // kvat_request_type
  struct bio* bio;        // write: the copy over fresh pages; read: the clone sent to disk
  struct bio* org_bio;    // the submitter's bio
  list_head extra;        // kvat_extra_entry runs
  u32 bytes;              // read: bytes the disk completed
  // Read: the disk's error.  Write: set by the tasklet (-EIO) when a unit that must be
  // dropped or redirected could not be recorded; such a copy must not reach the disk,
  // the submitter's bio ends with this error instead.
  int error;
  kvat_crypt_request* next;  // in the crypt queue
  // Set to 1 (release) by the tasklet once a write is encrypted; a writer reads it
  // with an acquire load before it looks at the copy and its runs.
  int ready;
  struct kvat_device* cdev;
  // The record this request holds (kv_setRequestDevice) until it is released.
  struct kvat_device* held;
  // Whether the task that opened the record's update window submitted it: the tasklet
  // walks it in another task.
  int raw_access;
};

// Slab cache "kvat_extra", created at load with "kvat_request".
extern kmem_cache_t* extra_cachep;
extern mempool_t* emergency_reqs;
extern mempool_t* emergency_pages;

// ---------------------------------------------------------------------------------
// Sector walks (mode 0 write/encrypt, 1 read/decrypt)

void kv_cryptSector(struct bio* dest, struct bio* src, struct kvat_device* cdev,
                    kvat_crypt_request* req, int mode);
// Diskettes: every unit is transformed, there are no exception sectors.
void kv_cryptSectorFloppy(struct bio* dest, struct bio* src, struct kvat_device* cdev,
                          kvat_crypt_request* req, int mode);

// Records a write unit whose exception code is not KVAT_SECTOR_CRYPT: the run that
// now holds it (extending `current_entry` when it is of the same kind and ends just before
// the unit), or null for a unit written plain in place.  *copy is 1 when the unit's
// plain data goes into the copy, 0 when the copy leaves its place alone.  The three
// counters are not used by the bio binding.
kvat_extra_entry* kv_checkExceptionsWrite(struct kvat_device* cdev, kvat_extra_entry* current_entry,
                                          kvat_crypt_request* req, u64 sector, u32 sector_index,
                                          int exception_reason, int* normal, int* redirect,
                                          int* ignore, int* copy);
void kv_freeExtraEntry(kvat_extra_entry* entry);

// ---------------------------------------------------------------------------------
// Pages of the reserve

// A page from the kernel, else from the reserve; null when neither has one.
struct page* kv_allocPage(void);
void kv_freePage(struct page* page);
void* mempool_alloc_page(gfp_t gfp_mask, void* pool_data);
void mempool_free_page(void* element, void* pool_data);

// ---------------------------------------------------------------------------------
// Completion of a cipher bio (the copy of a write, the clone of a read).

int kv_cipherEndIo(struct bio* bio, unsigned int bytes_done, int error);
int kv_cipherEndIoWrite(struct bio* bio, unsigned int bytes_done, int error);
int kv_cipherEndIoRead(struct bio* bio, unsigned int bytes_done, int error);
