// The crypt queue, the tasklet that works all of it off in each run, and the life of a
// crypt request from its allocation to its release.
#include <kernel/printk.h>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/sector_cipher.h"

kvat_request_queue crypt_queue = {nullptr, nullptr, SPIN_LOCK_UNLOCKED(crypt_queue.lock)};
atomic_t active_requests = ATOMIC_INIT(0);
DECLARE_TASKLET(kvat_tasklet, kv_cryptTasklet, 0);
DECLARE_WAIT_QUEUE_HEAD(write_q);

kmem_cache_t* hwreq_cachep;
DEFINE_SPINLOCK(emergency_lock);
int nr_emergency_reqs;
int nr_emergency_pages;
atomic_t emergency_pages_used = ATOMIC_INIT(0);
atomic_t emergency_pages_failed = ATOMIC_INIT(0);
atomic_t emergency_reqs_used = ATOMIC_INIT(0);

void kv_initCryptQueue(kvat_request_queue* queue) {
  queue->head = nullptr;
  queue->tail = nullptr;
  spin_lock_init(&queue->lock);
}

// Requests are queued from process context (writes) and from completions in interrupt
// context (reads), hence the interrupt-safe lock.
void kv_addCryptRequest(kvat_request_queue* queue, kvat_crypt_request* req) {
  unsigned long flags;
  spin_lock_irqsave(&queue->lock, flags);
  req->next = nullptr;
  if (queue->tail) {
    queue->tail->next = req;
  } else {
    queue->head = req;
  }
  queue->tail = req;
  spin_unlock_irqrestore(&queue->lock, flags);
  tasklet_schedule(&kvat_tasklet);
}

kvat_crypt_request* kv_getCryptRequest(kvat_request_queue* queue) {
  unsigned long flags;
  spin_lock_irqsave(&queue->lock, flags);
  kvat_crypt_request* req = queue->head;
  if (req) {
    queue->head = req->next;
    if (req == queue->tail) queue->tail = nullptr;
    req->next = nullptr;
  }
  spin_unlock_irqrestore(&queue->lock, flags);
  return req;
}

// Every queued request at once, in queue order, under one taking of the lock.
static kvat_crypt_request* kv_takeCryptRequests(kvat_request_queue* queue) {
  unsigned long flags;
  spin_lock_irqsave(&queue->lock, flags);
  kvat_crypt_request* first = queue->head;
  queue->head = nullptr;
  queue->tail = nullptr;
  spin_unlock_irqrestore(&queue->lock, flags);
  return first;
}

// A write is done with once `ready` is set: the writer may send the copy and release
// the request at once, so nothing here touches it afterwards.  Writers that sleep are
// woken by the caller, once for all writes it finished.
static void kv_finishWrite(kvat_crypt_request* req) { __atomic_store_n(&req->ready, 1, __ATOMIC_RELEASE); }

// Works off what is queued, in queue order, until the queue is empty.  Each round takes
// the whole queue under one taking of the lock and wakes the writers once after its
// last write, since every writer waits on the one queue `write_q` and a wake-up per
// request would wake them all once per request.  A request queued while the run is
// on is taken by its next round; one queued after the run has looked for the last time
// schedules the tasklet again.
void kv_cryptTasklet(unsigned long /*data*/) {
  for (kvat_crypt_request* req; (req = kv_takeCryptRequests(&crypt_queue)) != nullptr;) {
    bool wrote = false;
    while (req) {
      // Read before the request is finished: a finished request may be released.
      kvat_crypt_request* const next = req->next;
      req->next = nullptr;
      switch (req->type) {
        case KVAT_REQ_HD_READ:
        case KVAT_REQ_HD_READA:
        case KVAT_REQ_FD_READ:
          kv_walkRequest(req, KVAT_CRYPT_DECRYPT);
          kv_completeRead(req);
          break;
        case KVAT_REQ_HD_WRITE:
        case KVAT_REQ_FD_WRITE:
          kv_walkRequest(req, KVAT_CRYPT_ENCRYPT);
          kv_finishWrite(req);
          wrote = true;
          break;
        default:
          break;
      }
      req = next;
    }
    if (wrote) wake_up(&write_q);
  }
}

void kv_setRequestDevice(kvat_crypt_request* req, struct kvat_device* cdev) {
  kv_holdDevice(cdev);
  req->cdev = cdev;
  req->held = cdev;
}
