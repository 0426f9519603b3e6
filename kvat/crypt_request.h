// Crypt requests, their record of exception runs, the crypt queue and the tasklet
// that encrypts and decrypts every request, one per run.
#pragma once

#include <kernel/atomic.h>
#include <kernel/bio.h>
#include <kernel/interrupt.h>
#include <kernel/list.h>
#include <kernel/mempool.h>
#include <kernel/slab.h>
#include <kernel/spinlock.h>
#include <kernel/types.h>
#include <kernel/wait.h>

struct kvat_device;

enum kvat_request_type {
  KVAT_REQ_HD_READ = 0,   // decrypt in place with the disk sector walk, then complete
  KVAT_REQ_HD_WRITE = 1,  // encrypt into the copy, then wake the writer
  KVAT_REQ_HD_READA = 2,  // read-ahead: as a read
  KVAT_REQ_FD_READ = 5,   // as a read, with the diskette sector loop
  KVAT_REQ_FD_WRITE = 6,  // as a write, with the diskette sector loop
};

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
};

struct kvat_request_queue {
  kvat_crypt_request* head;
  kvat_crypt_request* tail;
  spinlock_t lock;
};

#define KVAT_EMERGENCY_REQS 48
#define KVAT_EMERGENCY_PAGES 16

extern kvat_request_queue crypt_queue;
// Requests that exist and have not been released; unload waits for 0.
extern atomic_t active_requests;
extern struct tasklet_struct kvat_tasklet;
// Writers sleep here until their request is encrypted.
extern wait_queue_head_t write_q;

// Slab caches "kvat_request" and "kvat_extra", created at load.
extern kmem_cache_t* hwreq_cachep;
extern kmem_cache_t* extra_cachep;

// Reserve pools and their bookkeeping, guarded by emergency_lock.
extern spinlock_t emergency_lock;
extern mempool_t* emergency_reqs;
extern mempool_t* emergency_pages;
extern int nr_emergency_reqs;
extern int nr_emergency_pages;
extern atomic_t emergency_pages_used;
extern atomic_t emergency_pages_failed;
extern atomic_t emergency_reqs_used;

// ---------------------------------------------------------------------------------
// Queue and tasklet

void kv_initCryptQueue(kvat_request_queue* queue);
// Appends the request and schedules the tasklet.
void kv_addCryptRequest(kvat_request_queue* queue, kvat_crypt_request* req);
// The request at the head, removed; null for an empty queue.
kvat_crypt_request* kv_getCryptRequest(kvat_request_queue* queue);
void kv_cryptTasklet(unsigned long data);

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
// Requests, pages and the reserve pools

void kv_initEmergencyPool(void);
void kv_cleanupEmergencyPool(void);
// A request from the cache, else from the reserve (waiting for a returned one); its
// `extra` is empty and it counts as active until kv_freeCryptRequest.
kvat_crypt_request* kv_allocCryptRequest(void);
// Releases the request and its runs into the reserve or the cache, and its hold on
// its record.
void kv_freeCryptRequest(kvat_crypt_request* req);
// Binds the request to the record, with a hold on it that lasts until the request is
// released.  The caller holds the record itself.
void kv_setRequestDevice(kvat_crypt_request* req, struct kvat_device* cdev);
struct page* kv_allocPage(void);
void kv_freePage(struct page* page);
void* mempool_alloc_page(gfp_t gfp_mask, void* pool_data);
void mempool_free_page(void* element, void* pool_data);

// ---------------------------------------------------------------------------------
// Completion of a cipher bio (the copy of a write, the clone of a read).

int kv_cipherEndIo(struct bio* bio, unsigned int bytes_done, int error);
int kv_cipherEndIoWrite(struct bio* bio, unsigned int bytes_done, int error);
int kv_cipherEndIoRead(struct bio* bio, unsigned int bytes_done, int error);
