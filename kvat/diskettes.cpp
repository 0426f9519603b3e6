// Diskette drives: taken over at start-up, each plain or encrypted as a whole with the
// diskette key, and switched between the two for all drives at once.  Their requests
// take the binding's diskette road.
#include "abi/sector.h"
#include "kvat/diskettes.h"

#include <kernel/fd.h>
#include <kernel/printk.h>
#include <kernel/wait.h>

#include "kvat/binding.h"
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

struct kvat_device* kv_createCryptFd(kv_gendisk* gd, int minor) {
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
  cdev->sector_size = gd ? kv_diskSectorSize(gd, minor) : KVAT_SECTOR_SIZE;
  return cdev;
}

// Without a key context (an algorithm the driver does not support) the drives are
// taken all the same: a plain drive works, an encrypted one refuses its I/O.
int kv_scanAvailableFd(u8 algorithm_id, void* crypt_parameter) {
  int count = 0;
  for (const int* minor = minors; *minor != -1; minor++) {
    kv_gendisk* gd = nullptr;
    if (kv_diskSetKnown()) {
      gd = kv_findGendisk(FLOPPY_MAJOR, *minor);
      if (!gd) continue;
    }
    kvat_device* cdev = kv_createCryptFd(gd, *minor);
    if (!cdev) break;
    // The algorithm is the drive's even without its context, so that the drive shows
    // what it is refused for.
    kv_setCryptParameter(cdev, algorithm_id, crypt_parameter);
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

// The record of the drive a request is for.  The major table maps a diskette drive's base
// minor only; a format minor finds its drive's record through the drive bits, and only
// a diskette record, whose mask covers the format minors, answers to them.  The record
// comes held (a USB floppy's may be removed meanwhile); kv_putDevice lets it go.
kvat_device* kv_selectFloppy(int major, unsigned int minor) {
  kvat_device* cdev = kv_selectCdevHold(major, static_cast<int>(minor));
  if (cdev) return cdev;
  cdev = kv_selectCdevHold(major, static_cast<int>(minor & KVAT_FLOPPY_MINOR_MASK));
  if (cdev && (minor & cdev->hd_minor_mask) == cdev->hd_minor) return cdev;
  if (cdev) kv_putDevice(cdev);
  return nullptr;
}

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
    if (kv_isMounted(cdev) != 0) continue;
    kv_changeFlags(cdev, [plain](kvat_device_flags& f) { f.is_plain = plain ? 1 : 0; });
    // A USB floppy's status, which the views and the status requests show, follows: left
    // behind, it would call a drive encrypted whose writes go out plain.
    kv_setEncryptionStatus(cdev, plain ? KELVATRA_HD_PLAIN : KELVATRA_HD_CRYPTED);
  }
  kv_unlockDeviceRemoval();
  if (count != 0) kv_setDisketteMode(plain);
  return count;
}

int kv_enableFloppyEncryption(void) { return kv_switchFloppyEncryption(false); }

int kv_disableFloppyEncryption(void) { return kv_switchFloppyEncryption(true); }
