// Removal of device records while the system runs.
//
// A record is reached three ways: through the device lists (walks, control requests),
// through the major table (every bio of a taken disk) and through the crypt requests
// made for it.  A removal closes the first two, then waits for the users the request
// path counts on the record (kv_selectCdevHold, kv_setRequestDevice) to let go; only
// then is the record freed.  The key context is shared by all records of its kind and
// stays.
#include "kvat/device_removal.h"

#include <kernel/fs.h>
#include <kernel/genhd.h>
#include <kernel/wait.h>

#include "kvat/control_device.h"
#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/device_requests.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/proc_view.h"

static struct semaphore kv_removalSem{1};

void kv_lockDeviceRemoval(void) { down(&kv_removalSem); }
void kv_unlockDeviceRemoval(void) { up(&kv_removalSem); }

int kv_detachDevice(struct kvat_device* cdev) {
  if (!cdev || kv_unlinkDevice(cdev) != 0) return -1;
  kv_releaseProcCdev(cdev);
  kv_releaseCryptDevice(cdev);
  return 0;
}

void kv_quiesceDetachedDevice(struct kvat_device* cdev) {
  kv_waitDeviceUnused(cdev);
  // A control request that found the record before it was taken out works on it under
  // its raw-access lock: the record goes once that request is done.
  kv_lockRawAccess(cdev);
  kv_unlockRawAccess(cdev);
  // A USB record keeps its gendisk (and with it the disk's queue) from being freed, so
  // that the queue it was hooked to can still be given back its function, and so that
  // a new disk on the same numbers is told apart from the one it stands for.
  if (cdev->type == KVAT_DEV_TYPE_USB_STORAGE && cdev->disk) kv_putDisk(cdev->disk);
}

void kv_freeDetachedDevice(struct kvat_device* cdev) {
  kv_quiesceDetachedDevice(cdev);
  kv_freeDevice(cdev);
}

int kv_forgetDevice(struct kvat_device* cdev) {
  if (kv_detachDevice(cdev) != 0) return -1;
  kv_freeDetachedDevice(cdev);
  return 0;
}

// A hard disk none of whose sectors the driver encrypts: taken plain, with at most an
// encryption asked for at the next boot.  Its mounted file systems lose nothing when
// their writes go through the disk's own function again.  A diskette or removable
// medium may change under a mounted file system; a disk being converted holds
// ciphertext behind or ahead of its border.
static bool kv_holdsOnlyPlainSectors(const kvat_device* cdev) {
  const kvat_device_flags flags = kv_getFlags(cdev);
  if (flags.is_floppy || flags.is_removable_device || flags.undecided) return false;
  if (cdev->type == KVAT_DEV_TYPE_USB_STORAGE || !flags.is_plain) return false;
  const u8 status = kv_getEncryptionStatus(cdev);
  return status == KELVATRA_HD_PLAIN || status == KELVATRA_HD_ENCRYPTION_REQUESTED;
}

int kv_disableProtection(int fd) {
  struct file* file = nullptr;
  struct inode* inode = kv_getInodeByFd(fd, &file);
  if (!inode) {
    if (file) fput(file);
    return -1;
  }
  const dev_t dev = inode->i_rdev;
  if (file) fput(file);

  int result = 0;
  kv_lockDeviceRemoval();
  kvat_device* cdev = kv_selectHdFd(static_cast<int>(MAJOR(dev)), static_cast<int>(MINOR(dev)));
  // A mounted file system would go on writing through the disk's own function: plain
  // data onto an encrypted disk.
  if (cdev && !kv_holdsOnlyPlainSectors(cdev) && kv_isMounted(cdev) != 0) {
    result = -EBUSY;
  } else if (cdev) {
    kv_forgetDevice(cdev);
  }
  kv_unlockDeviceRemoval();
  return result;
}
