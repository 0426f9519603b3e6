// Crypt requests, the crypt queue and the tasklet that encrypts and decrypts every
// request, one per run.  What a request holds and how the tasklet walks its data are
// the block-layer binding's (binding_layout.h in the binding's folder).
#pragma once

#include <kernel/atomic.h>
#include <kernel/interrupt.h>
#include <kernel/list.h>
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

#define KVAT_EMERGENCY_REQS 48
#define KVAT_EMERGENCY_PAGES 16

// The build puts the folder of its block-layer binding on the include path.
#include "binding_layout.h"

struct kvat_request_queue {
  kvat_crypt_request* head;
  kvat_crypt_request* tail;
  spinlock_t lock;
};

extern kvat_request_queue crypt_queue;
// Requests that exist and have not been released; unload waits for 0.
extern atomic_t active_requests;
extern struct tasklet_struct kvat_tasklet;
// Writers sleep here until their request is encrypted.
extern wait_queue_head_t write_q;

// Slab cache "kvat_request", created at load.
extern kmem_cache_t* hwreq_cachep;

// Reserve bookkeeping, guarded by emergency_lock; the reserves themselves are the
// binding's.
extern spinlock_t emergency_lock;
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
// Requests and the reserves (the binding's)

void kv_initEmergencyPool(void);
void kv_cleanupEmergencyPool(void);
// A request that counts as active until kv_freeCryptRequest.
kvat_crypt_request* kv_allocCryptRequest(void);
// Releases the request into the reserve or the cache, and its hold on its record.
void kv_freeCryptRequest(kvat_crypt_request* req);
// Binds the request to the record, with a hold on it that lasts until the request is
// released, and notes whether the calling task, its submitter, holds the record's
// update window.  The caller holds the record itself.
void kv_setRequestDevice(kvat_crypt_request* req, struct kvat_device* cdev);
