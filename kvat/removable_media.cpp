// Records of USB mass-storage devices and the decision whether a removable medium is
// plain or encrypted.
//
// A USB disk is recorded and hooked as soon as the polling thread sees it, but its
// state is decided only a few passes later: until then it is read as stored and
// nothing is written to it; a USB floppy is hooked at once like a
// diskette drive; a device of another kind stays plain and is never hooked.  Each USB
// record holds a reference on its gendisk for as long as it lives (see
// device_removal.cpp).
#include "abi/sector.h"
#include "kvat/removable_media.h"

#include <kernel/kobject.h>
#include <kernel/mm.h>
#include <kernel/printk.h>
#include <kernel/spinlock.h>
#include <kernel/usb_storage.h>

#include "kvat/binding.h"
#include "kvat/control_device.h"
#include "kvat/device_removal.h"
#include "kvat/device_requests.h"
#include "kvat/diskettes.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "abi/product_table.h"
#include "kvat/module_params.h"
#include "kvat/proc_view.h"

// The same partitions as a 2.4 kernel's records show, 1 to 3: a stick switched on one
// kernel series must be taken by its table on the other, or its ciphertext is read as
// plain and written over in plain there.
int kv_sectorHasPartitions(const u8* sector) {
  if (!kvat_hasBootSignature(sector)) return 0;
  for (std::size_t i = 0; i < 3; i++) {
    const KVAT_PARTITION_ENTRY entry = kvat_partitionEntry(sector, i);
    if (entry.first_sector != 0 || entry.sector_count != 0) return 1;
  }
  return 0;
}

int kv_parseRmTable(const u8* sector, u8 algorithm_id) {
  kvat_rm_table table;
  memcpy(&table, sector, sizeof(table));
  if (table.table_signature[0] != KVAT_RM_TABLE_SIGNATURE_0 ||
      table.table_signature[1] != KVAT_RM_TABLE_SIGNATURE_1)
    return 0;
  return table.algorithm_id == algorithm_id ? 1 : -1;
}

int kv_detectEncryptedRd(struct block_device* bdev, struct kvat_crypt_info* crypt) {
  if (!bdev) return -1;
  struct page* page = nullptr;
  const u8* sector = static_cast<const u8*>(kv_readSector(bdev, KVAT_BOOT_SECTOR_TABLE, &page));
  if (!sector) return -1;
  kvat_rm_table table;
  memcpy(&table, sector, sizeof(table));
  kv_releaseSectorPage(page);

  const int state = kv_parseRmTable(reinterpret_cast<const u8*>(&table),
                                    crypt ? crypt->algorithm_id : table.algorithm_id);
#if KVAT_KERNEL_INVALIDATES
  // Pages cached while the medium was read raw must not be served as plaintext.
  if (state == 1) kv_invalidateBdev(bdev);
#endif
  return state;
}

// A decision and the notice of a medium change exclude each other: a notice that came
// after the medium was read leaves it undecided, not the state of the medium that went.
static DEFINE_SPINLOCK(kv_mediumLock);

bool kv_decideMedium(struct kvat_device* cdev, bool plain, u32 medium) {
  unsigned long irq;
  spin_lock_irqsave(&kv_mediumLock, irq);
  const bool same = __atomic_load_n(&cdev->medium_changes, __ATOMIC_RELAXED) == medium;
  if (same) {
    // The plain mark and the end of the undecided state change as one, and the status,
    // which readers take for the decision, follows them.
    kv_changeFlags(cdev, [plain](kvat_device_flags& f) {
      f.is_plain = plain;
      f.undecided = 0;
    });
    kv_setEncryptionStatus(cdev, plain ? KELVATRA_HD_PLAIN : KELVATRA_HD_CRYPTED);
  }
  spin_unlock_irqrestore(&kv_mediumLock, irq);
  return same;
}

// A medium whose table cannot be read, or names an algorithm other than the record's,
// may well be encrypted: taken as plain, its next write would put plaintext among its
// ciphertext.  It stays undecided, read as stored and never written, until the state
// switch decides it.
int kv_checkCryptStateRd(struct kvat_device* cdev) {
  if (!cdev) return -1;
  if (kv_getFlags(cdev).is_floppy) return 0;
  const kvat_generic_flags policy = kv_getGenericFlags();

  kv_changeFlags(cdev, [](kvat_device_flags& f) {
    f.may_have_partitions = 0;
    f.undecided = 1;
  });
  // The removable-media policy: plain unless the medium is encrypted at boot time.
  bool plain = !policy.removable_media_is_encrypted_at_boot_time;
  bool decided = true;
  u32 medium = __atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE);

  kv_gendisk* gd = cdev->disk;
  if (gd) {
    struct block_device* bdev = kv_openDev(MKDEV(cdev->hd_major, cdev->hd_minor), FMODE_READ);
    // The open asked the disk about its medium: a change it told of is counted now, and
    // what is read from here on is the medium the decision is for.
    medium = __atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE);
    if (bdev && kv_checkForPartitions(gd, static_cast<int>(cdev->hd_minor)) == 1) {
      kv_changeFlags(cdev, [](kvat_device_flags& f) { f.may_have_partitions = 1; });
      if (!kv_getGeometry(&cdev->geometry, bdev)) {
        kv_closeDev(bdev);
        return -1;
      }
      kv_extendedPartition(&cdev->exception_extended_partition, gd, bdev, 0, 0);
      const int table = kv_detectEncryptedRd(bdev, &cdev->crypt);
      decided = table >= 0;
      plain = table != 1;
    }
    kv_closeDev(bdev);
  }

  // Without the right to change it, the boot-time state holds whatever the medium says.
  if (!policy.change_removable_media_encryption_allowed) {
    plain = !policy.removable_media_is_encrypted_at_boot_time;
    decided = true;
  }
  if (decided) {
    // A card changed since it was read is decided by a later pass.
    kv_decideMedium(cdev, plain, medium);
  } else {
    // Shown plain, as before any decision; nothing is written to it either way.
    kv_setEncryptionStatus(cdev, KELVATRA_HD_PLAIN);
    kv_changeFlags(cdev, [](kvat_device_flags& f) { f.is_plain = 1; });
  }
  return 0;
}

struct kvat_device* kv_initRdUsb(kv_gendisk* gd, int first_minor,
                                 u32 scsi_host_template_address, const u8* interface_descriptor,
                                 u8 rd_algorithm, void* rd_parameter, u8 fd_algorithm,
                                 void* fd_parameter) {
  if (!gd || !interface_descriptor) return nullptr;
  kvat_device* cdev = kv_allocCryptDevice();
  if (!cdev) return nullptr;

  kv_getDisk(gd);
  cdev->disk = gd;
  cdev->type = KVAT_DEV_TYPE_USB_STORAGE;
  cdev->flags.is_removable_device = 1;
  kvat_usb_info& usb = cdev->private_.usb;
  usb.interface_class = interface_descriptor[5];
  usb.interface_subclass = interface_descriptor[6];
  usb.scsi_host_template_address = scsi_host_template_address;
  usb.detection_ready = 1;
  cdev->hd_major = static_cast<unsigned int>(kv_diskMajor(gd));
  cdev->hd_minor = static_cast<unsigned int>(first_minor);
  cdev->hd_minors = static_cast<unsigned int>(kv_diskMinors(gd));
  cdev->hd_minor_mask = KVAT_DISK_MINOR_MASK;
  cdev->sector_size = kv_diskSectorSize(gd, first_minor);
  kv_setEncryptionStatus(cdev, KELVATRA_HD_PLAIN);

  const kvat_generic_flags policy = kv_getGenericFlags();
  int linked;
  switch (usb.interface_subclass) {
    case US_SC_UFI: {
      // A USB floppy follows the diskette drives: the switch made for them, if allowed,
      // else their boot-time state.
      cdev->flags.is_floppy = 1;
      const bool plain = policy.change_diskette_encryption_allowed && policy.crypt_mode_diskette_changed
                             ? policy.crypt_mode_diskette_plain
                             : !policy.diskette_is_encrypted_at_boot_time;
      cdev->flags.is_plain = plain;
      kv_setEncryptionStatus(cdev, plain ? KELVATRA_HD_PLAIN : KELVATRA_HD_CRYPTED);
      kv_setCryptParameter(cdev, fd_algorithm, fd_parameter);
      if (kv_hookDevice(cdev->hd_major, cdev->hd_minor, kv_requestFunctionFloppy, cdev) != 0) {
        kv_freeDetachedDevice(cdev);
        return nullptr;
      }
      linked = kv_addFd(cdev);
      if (linked != 0) kv_releaseCryptDevice(cdev);
      break;
    }
    case US_SC_RBC:
    case US_SC_8070:
    case US_SC_SCSI:
    case US_SC_ISD200:
      kv_setCryptParameter(cdev, rd_algorithm, rd_parameter);
      usb.detection_ready = 0;
      usb.detection_countdown = static_cast<u8>(usb_detection_delay);
      // Hooked now, so that nothing is written to it in either state meanwhile.
      cdev->flags.undecided = 1;
      if (kv_hookDevice(cdev->hd_major, cdev->hd_minor, kv_requestFunction, cdev) != 0) {
        kv_freeDetachedDevice(cdev);
        return nullptr;
      }
      // A decision the next card would inherit must not be made at all.
      if (kv_watchMediumChanges(cdev) != 0) {
        printk(KERN_ERR "kv_initRdUsb(): medium changes of the disk cannot be followed\n");
        kv_releaseCryptDevice(cdev);
        kv_freeDetachedDevice(cdev);
        return nullptr;
      }
      linked = kv_addHd(cdev);
      if (linked != 0) kv_releaseCryptDevice(cdev);
      break;
    default:
      cdev->flags.unsupported_device = 1;
      cdev->flags.is_plain = 1;
      linked = kv_addFd(cdev);
      break;
  }
  if (linked != 0) {
    kv_freeDetachedDevice(cdev);
    return nullptr;
  }
  kv_initProcCdev(cdev);
  return cdev;
}

int kv_removeCryptRd(struct kvat_device* cdev) { return kv_forgetDevice(cdev); }

void kv_noteMediumChange(int major, int first_minor) {
  kvat_device* cdev = kv_selectCdevHold(major, first_minor);
  if (!cdev) return;
  const kvat_device_flags flags = kv_getFlags(cdev);
  if (cdev->type == KVAT_DEV_TYPE_USB_STORAGE && flags.is_removable_device && !flags.is_floppy &&
      !flags.unsupported_device) {
    // The state was decided for the medium that went: until the new one is decided, it
    // is read as stored and nothing is written to it, as to a stick just plugged in.
    // It is shown plain meanwhile, as a medium is before any decision.
    unsigned long irq;
    spin_lock_irqsave(&kv_mediumLock, irq);
    kv_changeFlags(cdev, [](kvat_device_flags& f) {
      f.undecided = 1;
      f.is_plain = 1;
    });
    kv_setEncryptionStatus(cdev, KELVATRA_HD_PLAIN);
    __atomic_add_fetch(&cdev->medium_changes, 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&cdev->medium_changed, u8{1}, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&kv_mediumLock, irq);
  }
  kv_putDevice(cdev);
}

int kv_redecideChangedMedium(struct kvat_device* cdev) {
  if (!cdev || !cdev->medium_watched) return 0;
  // The kernel asks the disk about its medium when the disk is opened.  A card put in
  // while nobody uses the disk is found this way too, and decided before its first use.
  struct block_device* bdev = kv_openDev(MKDEV(cdev->hd_major, cdev->hd_minor), FMODE_READ);
  if (bdev) kv_closeDev(bdev);
  // A file system still mounted from the medium that went writes its blocks (its super
  // block at the unmount at the latest) in whatever state the new one is given: the new
  // medium stays undecided, so written by nobody, until that file system is gone.
  if (__atomic_load_n(&cdev->medium_changed, __ATOMIC_ACQUIRE) && kv_isMounted(cdev) != 0) return 0;
  // Not beside a state switch of the same medium, which decides it too.
  kv_lockRawAccess(cdev);
  int result = 0;
  if (__atomic_exchange_n(&cdev->medium_changed, u8{0}, __ATOMIC_ACQ_REL)) result = kv_checkCryptStateRd(cdev);
  kv_unlockRawAccess(cdev);
  return result;
}
