// Device records, device lists and the major table.
//
// Every list and table operation runs under list_lock, lookups included: the make
// request path reads the table in the submitter's context while scans and control
// requests change it.  Nothing is allocated while the lock is held; an allocation is
// made outside and the table is looked at again before the new entry goes in.
#include "kvat/device.h"

#include <kernel/printk.h>
#include <kernel/slab.h>
#include <kernel/wait.h>

// The two record lists are kept apart. kv_selectHdFd searches this one first, so a record here
// that matches a device number wins over a record in the fd list that matches the same number.
LIST_HEAD(kvat_hd_device_head);
LIST_HEAD(kvat_fd_device_head);
// One lock guards both lists and every bucket of the major table. It is always taken with
// interrupts saved and disabled.
DEFINE_SPINLOCK(list_lock);
// Major entries are bucketed by the low 8 bits of the major: majors 3 and 259 share bucket 3 and
// are told apart by an exact compare.
list_head cipher_blk[KVAT_MAJOR_BUCKETS];

// Must run before any other function here, since the walks and lookups follow these heads without
// checking them.
void kv_initDeviceLists(void) {
  INIT_LIST_HEAD(&kvat_hd_device_head);
  INIT_LIST_HEAD(&kvat_fd_device_head);
  for (list_head& bucket : cipher_blk) INIT_LIST_HEAD(&bucket);
}

// ---------------------------------------------------------------------------------
// Records and lists

kvat_device* kv_allocCryptDevice(void) {
  // GFP_KERNEL may sleep, so this runs in process context and never under list_lock.
  kvat_device* cdev = static_cast<kvat_device*>(kmalloc(sizeof(*cdev), GFP_KERNEL));
  if (!cdev) {
    printk("kv_allocCryptDevice(): Error: kmalloc failed!\n");
    return nullptr;
  }
  // Every field starts zeroed, so users is 0 and no flag is set.
  memset(cdev, 0, sizeof(*cdev));
  // A record in no list points at itself. kv_stepDevice then finds no neighbours, and unlinking a
  // record that was never added does no harm.
  INIT_LIST_HEAD(&cdev->device_list);
  return cdev;
}

// Only frees the memory. The caller must already have unlinked the record and waited for its
// users, as kv_freeDetachedDevice does. Returns 1 for null, else 0.
int kv_freeDevice(kvat_device* cdev) {
  if (!cdev) return 1;
  kfree(cdev);
  return 0;
}

// The record must not already be in a list, because list_add_tail would splice it in a second
// time.
static int kv_appendDevice(kvat_device* cdev, list_head* head) {
  if (!cdev) return 1;
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  list_add_tail(&cdev->device_list, head);
  spin_unlock_irqrestore(&list_lock, flags);
  return 0;
}

int kv_addHd(kvat_device* cdev) { return kv_appendDevice(cdev, &kvat_hd_device_head); }
int kv_addFd(kvat_device* cdev) { return kv_appendDevice(cdev, &kvat_fd_device_head); }

// list_del_init points the record back at itself, so a second unlink is harmless. A walk that
// later steps from this record gets null instead of a stale neighbour.
int kv_unlinkDevice(kvat_device* cdev) {
  if (!cdev) return 1;
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  list_del_init(&cdev->device_list);
  spin_unlock_irqrestore(&list_lock, flags);
  return 0;
}

// One step along a list: forward from `cdev` (from the head for null) or backward.  A
// record that is in no list has no neighbours.
static kvat_device* kv_stepDevice(list_head* head, kvat_device* cdev, bool forward) {
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  // A record in no list has from->next == from, which the pos != from test turns into null.
  list_head* from = cdev ? &cdev->device_list : head;
  list_head* pos = forward ? from->next : from->prev;
  kvat_device* found = nullptr;
  // Reaching the head means the end of the list: the next step from the last record, or the
  // previous step from the first, returns null.
  if (pos != head && pos != from) found = list_entry(pos, kvat_device, device_list);
  spin_unlock_irqrestore(&list_lock, flags);
  return found;
}

kvat_device* kv_firstHd(void) { return kv_stepDevice(&kvat_hd_device_head, nullptr, true); }
kvat_device* kv_firstFd(void) { return kv_stepDevice(&kvat_fd_device_head, nullptr, true); }
kvat_device* kv_nextHd(kvat_device* cdev) {
  return kv_stepDevice(&kvat_hd_device_head, cdev, true);
}
kvat_device* kv_nextFd(kvat_device* cdev) {
  return kv_stepDevice(&kvat_fd_device_head, cdev, true);
}
kvat_device* kv_previousHd(kvat_device* cdev) {
  return kv_stepDevice(&kvat_hd_device_head, cdev, false);
}
kvat_device* kv_previousFd(kvat_device* cdev) {
  return kv_stepDevice(&kvat_fd_device_head, cdev, false);
}

static kvat_device* kv_selectDevice(list_head* head, int major_nr, int minor_nr) {
  // Only the low 16 bits of each number count, so a negative or wider number is folded into that
  // range first.
  const u32 major = static_cast<u32>(major_nr) & 0xFFFF;
  const u32 minor = static_cast<u32>(minor_nr) & 0xFFFF;
  kvat_device* found = nullptr;
  kvat_device* cdev;
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  list_for_each_entry(cdev, head, device_list) {
    // A record covers a range of minors. With hd_minor 16 and hd_minor_mask 0xFFF0, minors 16 to
    // 31 match. The first match in list order is returned.
    if (cdev->hd_major == major && (minor & cdev->hd_minor_mask) == cdev->hd_minor) {
      found = cdev;
      break;
    }
  }
  spin_unlock_irqrestore(&list_lock, flags);
  return found;
}

kvat_device* kv_selectHd(int major_nr, int minor_nr) {
  return kv_selectDevice(&kvat_hd_device_head, major_nr, minor_nr);
}
kvat_device* kv_selectFd(int major_nr, int minor_nr) {
  return kv_selectDevice(&kvat_fd_device_head, major_nr, minor_nr);
}
kvat_device* kv_selectHdFd(int major_nr, int minor_nr) {
  kvat_device* cdev = kv_selectHd(major_nr, minor_nr);
  return cdev ? cdev : kv_selectFd(major_nr, minor_nr);
}

// ---------------------------------------------------------------------------------
// Major table

static cdev_major* kv_findCMajorLocked(unsigned int major) {
  cdev_major* cmajor;
  // Bucket by the low 8 bits, then an exact compare of the full major.
  list_for_each_entry(cmajor, &cipher_blk[major & 0xFF], list) {
    if (cmajor->major == major) return cmajor;
  }
  return nullptr;
}

static cdev_minor* kv_findCMinorLocked(cdev_major* cmajor, u32 minor) {
  cdev_minor* entry;
  list_for_each_entry(entry, &cmajor->minors[minor % KVAT_MINOR_BUCKETS], list) {
    if (entry->minor == minor) return entry;
  }
  return nullptr;
}

cdev_major* kv_getCMajor(unsigned int major) {
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  cdev_major* cmajor = kv_findCMajorLocked(major);
  spin_unlock_irqrestore(&list_lock, flags);
  return cmajor;
}

// The allocation is made outside the lock, and the table is looked at again before inserting. If
// another caller added the major meanwhile, the fresh entry is freed and the existing one is
// returned, and that entry keeps its own orig_fn rather than the one passed here.
cdev_major* kv_getOrCreateCMajor(unsigned int major, kv_request_fn* orig_fn) {
  cdev_major* cmajor = kv_getCMajor(major);
  if (cmajor) return cmajor;

  cdev_major* fresh = static_cast<cdev_major*>(kmalloc(sizeof(*fresh), GFP_KERNEL));
  if (!fresh) {
    printk("kv_newCMajor(): unable to get memory\n");
    return nullptr;
  }
  fresh->orig_fn = orig_fn;
  atomic_set(&fresh->multiple_fn, 0);
  fresh->major = major;
  // Minor entries are bucketed by minor modulo KVAT_MINOR_BUCKETS.
  for (list_head& bucket : fresh->minors) INIT_LIST_HEAD(&bucket);

  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  cmajor = kv_findCMajorLocked(major);
  if (!cmajor) {
    list_add_tail(&fresh->list, &cipher_blk[major & 0xFF]);
    cmajor = fresh;
    fresh = nullptr;
  }
  spin_unlock_irqrestore(&list_lock, flags);
  kfree(fresh);
  return cmajor;
}

int kv_insertCdevIntoCMajor(cdev_major* cmajor, u32 minor, kvat_device* cdev) {
  if (!cmajor || !cdev) return -1;
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  cdev_minor* entry = kv_findCMinorLocked(cmajor, minor);
  // An existing entry for the minor is repointed at the new record, replacing whatever record it
  // mapped before. No allocation is needed then.
  if (entry) entry->cdev = cdev;
  spin_unlock_irqrestore(&list_lock, flags);
  if (entry) return 0;

  cdev_minor* fresh = static_cast<cdev_minor*>(kmalloc(sizeof(*fresh), GFP_KERNEL));
  if (!fresh) {
    printk("kv_insertCdevIntoCMajor(): unable to get memory\n");
    return -1;
  }
  fresh->minor = minor;
  fresh->cdev = cdev;

  spin_lock_irqsave(&list_lock, flags);
  // Another caller may have added the minor while the lock was dropped for kmalloc. Its entry is
  // then repointed, and the unused allocation is freed below.
  entry = kv_findCMinorLocked(cmajor, minor);
  if (entry) {
    entry->cdev = cdev;
  } else {
    list_add_tail(&fresh->list, &cmajor->minors[minor % KVAT_MINOR_BUCKETS]);
    fresh = nullptr;
  }
  spin_unlock_irqrestore(&list_lock, flags);
  kfree(fresh);
  return 0;
}

// Returns -1 for a null major or an absent minor. The major entry stays even when its last minor
// goes.
int kv_removeCdevfromCMajor(cdev_major* cmajor, u32 minor) {
  if (!cmajor) return -1;
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  cdev_minor* entry = kv_findCMinorLocked(cmajor, minor);
  if (entry) list_del(&entry->list);
  spin_unlock_irqrestore(&list_lock, flags);
  if (!entry) return -1;
  kfree(entry);
  return 0;
}

// The record the major table maps (major, minor) to; list_lock held.
static kvat_device* kv_lookupCdevLocked(int major_nr, int minor_nr) {
  cdev_major* cmajor = kv_findCMajorLocked(static_cast<u32>(major_nr) & 0xFFFF);
  if (!cmajor) return nullptr;
  cdev_minor* entry = kv_findCMinorLocked(cmajor, static_cast<u32>(minor_nr) & 0xFFFF);
  return entry ? entry->cdev : nullptr;
}

// Takes no hold on the record, unlike kv_selectCdevHold.
kvat_device* kv_selectCdev(int major_nr, int minor_nr) {
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  kvat_device* cdev = kv_lookupCdevLocked(major_nr, minor_nr);
  spin_unlock_irqrestore(&list_lock, flags);
  return cdev;
}

// Removers wait here for the last holder of a record to let go.
static DECLARE_WAIT_QUEUE_HEAD(kv_deviceUnusedQ);

kvat_device* kv_selectCdevHold(int major_nr, int minor_nr) {
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  kvat_device* cdev = kv_lookupCdevLocked(major_nr, minor_nr);
  // The count rises under list_lock, the same lock under which a remover takes the entry out of
  // the table. A remover that has done so and then waits on users therefore sees every holder
  // counted before the removal, and no later lookup finds the record.
  if (cdev) __atomic_add_fetch(&cdev->users, 1, __ATOMIC_RELAXED);
  spin_unlock_irqrestore(&list_lock, flags);
  return cdev;
}

// The caller must already have a valid reference, such as one from kv_selectCdevHold.
void kv_holdDevice(kvat_device* cdev) { __atomic_add_fetch(&cdev->users, 1, __ATOMIC_RELAXED); }

void kv_putDevice(kvat_device* cdev) {
  // Once the count is 0 the remover may free the record: it is not touched again.
  if (__atomic_sub_fetch(&cdev->users, 1, __ATOMIC_ACQ_REL) == 0) wake_up(&kv_deviceUnusedQ);
}

// The queue is shared by all records. Each put to 0 wakes every waiter, and each waiter rechecks
// only its own record's count.
void kv_waitDeviceUnused(kvat_device* cdev) {
  wait_event(kv_deviceUnusedQ, __atomic_load_n(&cdev->users, __ATOMIC_ACQUIRE) == 0);
}

// Frees every minor and major entry and leaves the buckets empty. The records they point to are
// not freed.
void kv_freeMajorTable(void) {
  unsigned long flags;
  spin_lock_irqsave(&list_lock, flags);
  for (list_head& bucket : cipher_blk) {
    cdev_major *cmajor, *next_major;
    list_for_each_entry_safe(cmajor, next_major, &bucket, list) {
      for (list_head& minors : cmajor->minors) {
        cdev_minor *entry, *next_entry;
        list_for_each_entry_safe(entry, next_entry, &minors, list) {
          list_del(&entry->list);
          kfree(entry);
        }
      }
      list_del(&cmajor->list);
      kfree(cmajor);
    }
  }
  spin_unlock_irqrestore(&list_lock, flags);
}

// ---------------------------------------------------------------------------------
// Block devices and names

struct block_device* kv_openDev(dev_t dev, u8 mode) {
  // Returns null when bdget fails, and on a failed open as well.
  struct block_device* bdev = bdget(dev);
  if (!bdev) return nullptr;
  // A failed open drops the reference bdget took.
  if (blkdev_get(bdev, mode, 0) != 0) return nullptr;
  return bdev;
}

void kv_closeDev(struct block_device* bdev) {
  // A null bdev is ignored.
  if (bdev) blkdev_put(bdev);
}
