// The bio binding's diskette road.
//
// All drives of a controller share one request queue, so the queue is diverted once
// per drive and every bio of every drive behind it passes here, whatever minor it was
// submitted through: the drive's base minor or one of its format minors.  A bio this
// piece cannot carry out is ended with an error, never handed back to be submitted
// again, and nothing meant for an encrypted drive reaches it unencrypted.
#include <kernel/fd.h>
#include <kernel/printk.h>
#include <kernel/wait.h>

#include "kvat/bind26/bio_road.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/diskettes.h"

static int kv_floppyWrite(struct request_queue* q, struct bio* bio, kvat_device* cdev) {
  kvat_crypt_request* req = kv_createCryptRequest(bio, KVAT_REQ_HD_WRITE);
  if (!req) return kv_failBio(bio, -ENOMEM);
  req->type = KVAT_REQ_FD_WRITE;
  kv_setRequestDevice(req, cdev);
  req->ready = 0;
  kv_addCryptRequest(&crypt_queue, req);

  // The writer sleeps until its data is encrypted; the copy's completion ends its bio.
  wait_event(write_q, __atomic_load_n(&req->ready, __ATOMIC_ACQUIRE));
  return cdev->orig_request_fn(q, req->bio);
}

static int kv_floppyRead(struct request_queue* q, struct bio* bio, kvat_device* cdev) {
  kvat_crypt_request* req = kv_createCryptRequest(bio, KVAT_REQ_HD_READ);
  if (!req) return kv_failBio(bio, -ENOMEM);
  req->type = KVAT_REQ_FD_READ;
  kv_setRequestDevice(req, cdev);
  return cdev->orig_request_fn(q, req->bio);
}

static int kv_floppyRoad(struct request_queue* q, struct bio* bio, kvat_device* cdev) {
  if (kv_getFlags(cdev).is_plain) return cdev->orig_request_fn(q, bio);
  // An encrypted drive without diskette key: nothing passes rather than plaintext.
  if (!kv_hasCipher(cdev)) return kv_failBio(bio, -EIO);

  // Every bio that writes is encrypted, a write-ahead (direction 3) too.
  switch (bio->bi_rw & 3) {
    case WRITE:
    case WRITE | READA:
      return kv_floppyWrite(q, bio, cdev);
    default:
      return kv_floppyRead(q, bio, cdev);
  }
}

int kv_requestFunctionFloppy(struct request_queue* q, struct bio* bio) {
  kvat_device* cdev = nullptr;
  if (!bio->bi_bdev || bio->bi_bdev->bd_dev == 0) {
    printk(KERN_EMERG "kv_requestFunctionFloppy() missing information\n");
  } else {
    cdev = kv_selectFloppy(static_cast<int>(MAJOR(bio->bi_bdev->bd_dev)),
                           MINOR(bio->bi_bdev->bd_dev) & 0xFFFF);
  }
  if (!cdev) {
    // A queue given back while the bio was on its way runs its own function again,
    // which gets the bio when it is submitted once more.
    if (q->make_request_fn.load() != kv_requestFunctionFloppy) return 1;
    // Handed back, the bio would be submitted again for ever; handed on unchanged, it
    // might write plain data to an encrypted diskette.
    printk(KERN_EMERG "kv_requestFunctionFloppy(): SERIOUS ERROR: no crypto device found!\n");
    return kv_failBio(bio, -EIO);
  }
  const int result = kv_floppyRoad(q, bio, cdev);
  kv_putDevice(cdev);
  return result;
}
