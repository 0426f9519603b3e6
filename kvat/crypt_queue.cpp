// The crypt queue, the tasklet that works it off one request per run, and the life
// of a crypt request from its allocation to its release.
#include <kernel/printk.h>

#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/sector_cipher.h"

kvat_request_queue crypt_queue = {nullptr, nullptr, SPIN_LOCK_UNLOCKED(crypt_queue.lock)};
atomic_t active_requests = ATOMIC_INIT(0);
DECLARE_TASKLET(kvat_tasklet, kv_cryptTasklet, 0);
DECLARE_WAIT_QUEUE_HEAD(write_q);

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

static bool kv_cryptQueueEmpty(kvat_request_queue* queue) {
  unsigned long flags;
  spin_lock_irqsave(&queue->lock, flags);
  const bool empty = queue->head == nullptr;
  spin_unlock_irqrestore(&queue->lock, flags);
  return empty;
}

// A write is done with once `ready` is set: the writer may send the copy and release
// the request at once, so nothing here touches it afterwards.
static void kv_finishWrite(kvat_crypt_request* req) {
  __atomic_store_n(&req->ready, 1, __ATOMIC_RELEASE);
  wake_up(&write_q);
}

// One request per run, so that other deferred work of the kernel runs between
// requests; a non-empty queue schedules the next run.
void kv_cryptTasklet(unsigned long /*data*/) {
  kvat_crypt_request* req = kv_getCryptRequest(&crypt_queue);
  if (!req) return;

  switch (req->type) {
    case KVAT_REQ_HD_READ:
    case KVAT_REQ_HD_READA:
      kv_cryptSector(req->org_bio, req->org_bio, req->cdev, req, KVAT_CRYPT_DECRYPT);
      kv_cipherEndIo(req->bio, req->bytes, req->error);
      break;
    case KVAT_REQ_HD_WRITE:
      kv_cryptSector(req->bio, req->org_bio, req->cdev, req, KVAT_CRYPT_ENCRYPT);
      kv_finishWrite(req);
      break;
    case KVAT_REQ_FD_READ:
      kv_cryptSectorFloppy(req->org_bio, req->org_bio, req->cdev, req, KVAT_CRYPT_DECRYPT);
      kv_cipherEndIo(req->bio, req->bytes, req->error);
      break;
    case KVAT_REQ_FD_WRITE:
      kv_cryptSectorFloppy(req->bio, req->org_bio, req->cdev, req, KVAT_CRYPT_ENCRYPT);
      kv_finishWrite(req);
      break;
    default:
      break;
  }

  if (!kv_cryptQueueEmpty(&crypt_queue)) tasklet_schedule(&kvat_tasklet);
}

// A request counts as active from its allocation to its release, whether or not it
// is ever queued: a read that fails on the disk is released without passing the
// queue, and unload must also wait for requests still on their way to it.
kvat_crypt_request* kv_allocCryptRequest(void) {
  kvat_crypt_request* req =
      static_cast<kvat_crypt_request*>(kmem_cache_alloc(hwreq_cachep, GFP_KERNEL));
  if (!req && emergency_reqs) {
    req = static_cast<kvat_crypt_request*>(mempool_alloc(emergency_reqs, GFP_NOIO));
    if (req) {
      unsigned long flags;
      spin_lock_irqsave(&emergency_lock, flags);
      nr_emergency_reqs--;
      spin_unlock_irqrestore(&emergency_lock, flags);
      atomic_inc(&emergency_reqs_used);
    }
  }
  if (!req) return nullptr;
  INIT_LIST_HEAD(&req->extra);
  req->held = nullptr;
  atomic_inc(&active_requests);
  return req;
}

void kv_freeCryptRequest(kvat_crypt_request* req) {
  struct kvat_device* held = req->held;
  kvat_extra_entry *entry, *next;
  list_for_each_entry_safe(entry, next, &req->extra, list) {
    list_del(&entry->list);
    kv_freeExtraEntry(entry);
  }

  bool to_reserve = false;
  unsigned long flags;
  spin_lock_irqsave(&emergency_lock, flags);
  if (emergency_reqs && nr_emergency_reqs < KVAT_EMERGENCY_REQS) {
    nr_emergency_reqs++;
    to_reserve = true;
  }
  spin_unlock_irqrestore(&emergency_lock, flags);

  // The pool has a lock of its own, which is not taken under emergency_lock.
  if (to_reserve) {
    mempool_free(req, emergency_reqs);
  } else {
    kmem_cache_free(hwreq_cachep, req);
  }
  if (held) kv_putDevice(held);
  atomic_dec(&active_requests);
}

void kv_setRequestDevice(kvat_crypt_request* req, struct kvat_device* cdev) {
  kv_holdDevice(cdev);
  req->cdev = cdev;
  req->held = cdev;
}
