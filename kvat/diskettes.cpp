// Diskette drives: taken over at start-up, each plain or encrypted as a whole with the
// diskette key, and switched between the two for all drives at once.
//
// All drives of a controller share one request queue, so the queue is diverted once
// per drive and every bio of every drive behind it passes here, whatever minor it was
// submitted through: the drive's base minor or one of its format minors.  A bio this
// piece cannot carry out is ended with an error, never handed back to be submitted
// again, and nothing meant for an encrypted drive reaches it unencrypted.
#include "abi/sector.h"
#include "kvat/diskettes.h"

#include <kernel/fd.h>
#include <kernel/printk.h>
#include <kernel/wait.h>

#include "kvat/bio_road.h"
#include "kvat/control_device.h"
#include "kvat/crypt_request.h"
#include "kvat/device_removal.h"
#include "kvat/device_requests.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/proc_view.h"

// Base minors of the eight drives: 0-3 on the first controller, 128-131 on the second.
static const int minors[] = {0, 1, 2, 3, 128, 129, 130, 131, -1};

struct kvat_device* kv_createCryptFd(struct gendisk* gd, int minor) {
  kvat_device* cdev = kv_allocCryptDevice();
  if (!cdev) return nullptr;
  cdev->disk = gd;
  cdev->type = KVAT_DEV_TYPE_FLOPPY;
  cdev->flags.is_floppy = 1;
  cdev->flags.is_plain = !kvat_generic.flags.diskette_is_encrypted_at_boot_time;
  cdev->hd_major = FLOPPY_MAJOR;
  cdev->hd_minor = static_cast<unsigned int>(minor);
  cdev->hd_minors = 1;
  cdev->hd_minor_mask = KVAT_FLOPPY_MINOR_MASK;
  const int size = gd && gd->queue ? queue_hardsect_size(gd->queue) : 0;
  cdev->sector_size = size ? size : KVAT_SECTOR_SIZE;
  return cdev;
}

// Without a key context (an algorithm the driver does not support) the drives are
// taken all the same: a plain drive works, an encrypted one refuses its I/O.
int kv_scanAvailableFd(u8 algorithm_id, void* crypt_parameter) {
  int count = 0;
  for (const int* minor = minors; *minor != -1; minor++) {
    struct gendisk* gd = nullptr;
    if (block_subsys) {
      gd = kv_getGendiskFromSubsys(block_subsys, FLOPPY_MAJOR, *minor);
      if (!gd) continue;
    }
    kvat_device* cdev = kv_createCryptFd(gd, *minor);
    if (!cdev) break;
    if (crypt_parameter) kv_setCryptParameter(cdev, algorithm_id, crypt_parameter);
    if (kv_addFd(cdev) != 0) {
      kv_freeDevice(cdev);
      break;
    }
    if (kv_hookDevice(FLOPPY_MAJOR, static_cast<unsigned int>(*minor), kv_requestFunctionFloppy,
                      cdev) != 0) {
      kv_unlinkDevice(cdev);
      kv_freeDevice(cdev);
      break;
    }
    kv_initProcCdev(cdev);
    count++;
  }
  return count;
}

// ---------------------------------------------------------------------------------
// Requests

// The record of the drive a bio is for.  The major table maps a diskette drive's base
// minor only; a format minor finds its drive's record through the drive bits, and only
// a diskette record, whose mask covers the format minors, answers to them.  The record
// comes held (a USB floppy's may be removed meanwhile); kv_putDevice lets it go.
static kvat_device* kv_selectFloppy(dev_t dev) {
  const int major = static_cast<int>(MAJOR(dev));
  const unsigned int minor = MINOR(dev) & 0xFFFF;
  kvat_device* cdev = kv_selectCdevHold(major, static_cast<int>(minor));
  if (cdev) return cdev;
  cdev = kv_selectCdevHold(major, static_cast<int>(minor & KVAT_FLOPPY_MINOR_MASK));
  if (cdev && (minor & cdev->hd_minor_mask) == cdev->hd_minor) return cdev;
  if (cdev) kv_putDevice(cdev);
  return nullptr;
}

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
    cdev = kv_selectFloppy(bio->bi_bdev->bd_dev);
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

// kv_cryptSectorFloppy, the sector loop, lives with the other sector walks
// (sector_walk.cpp).

// ---------------------------------------------------------------------------------
// Switches

// Bits 8 and 9 of the driver's flags change as one word: several processes may switch
// at once, and the removable-media thread reads them for USB floppies that appear.
static void kv_setDisketteMode(bool plain) {
  kvat_generic_flags expected;
  __atomic_load(&kvat_generic.flags, &expected, __ATOMIC_ACQUIRE);
  kvat_generic_flags desired;
  do {
    desired = expected;
    desired.crypt_mode_diskette_changed = 1;
    desired.crypt_mode_diskette_plain = plain ? 1 : 0;
  } while (!__atomic_compare_exchange(&kvat_generic.flags, &expected, &desired, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
}

// A mounted drive, or one whose mount state cannot be told, keeps its state: its file
// system would read back in the one state what it wrote in the other.  It is counted
// all the same.
//
// The list holds USB floppies, which the removable-media thread removes when they are
// unplugged, and the mount test sleeps: the walk runs with removals held off, so that
// no record it stands on is freed under it.
static int kv_switchFloppyEncryption(bool plain) {
  kvat_generic_flags policy;
  __atomic_load(&kvat_generic.flags, &policy, __ATOMIC_ACQUIRE);
  if (!policy.change_diskette_encryption_allowed) return -1;
  int count = 0;
  kv_lockDeviceRemoval();
  for (kvat_device* cdev = kv_firstFd(); cdev; cdev = kv_nextFd(cdev)) {
    if (!kv_getFlags(cdev).is_floppy) continue;
    count++;
    if (kv_isMounted(cdev) == 0)
      kv_changeFlags(cdev, [plain](kvat_device_flags& f) { f.is_plain = plain ? 1 : 0; });
  }
  kv_unlockDeviceRemoval();
  if (count != 0) kv_setDisketteMode(plain);
  return count;
}

int kv_enableFloppyEncryption(void) { return kv_switchFloppyEncryption(false); }

int kv_disableFloppyEncryption(void) { return kv_switchFloppyEncryption(true); }
