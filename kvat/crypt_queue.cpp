// The crypt queue, the tasklet that works it off one request per run, and the life
// of a crypt request from its allocation to its release.
#include <kernel/printk.h>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/exceptions.h"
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
    case KVAT_REQ_FD_READ:
      kv_walkRequest(req, KVAT_CRYPT_DECRYPT);
      kv_completeRead(req);
      break;
    case KVAT_REQ_HD_WRITE:
    case KVAT_REQ_FD_WRITE:
      kv_walkRequest(req, KVAT_CRYPT_ENCRYPT);
      kv_finishWrite(req);
      break;
    default:
      break;
  }

  if (!kv_cryptQueueEmpty(&crypt_queue)) tasklet_schedule(&kvat_tasklet);
}

void kv_setRequestDevice(kvat_crypt_request* req, struct kvat_device* cdev) {
  kv_holdDevice(cdev);
  req->cdev = cdev;
  req->held = cdev;
  req->raw_access = kv_ownsUpdateWindow(cdev);
}
