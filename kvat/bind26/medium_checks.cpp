// What the removable-media code asks of a 2.6 kernel about a medium: whether it is
// partitioned, read off the medium itself, the invalidation that makes the kernel
// forget what it read from a medium before it changed state, and the notice of a
// medium change.
#include <kernel/block_media.h>
#include <kernel/genhd.h>
#include <kernel/mm.h>
#include <kernel/spinlock.h>

#include "abi/product_table.h"
#include "kvat/binding.h"
#include "kvat/removable_media.h"

int kv_checkForPartitions(kv_gendisk* gd, int first_minor) {
  if (!gd) return -1;
  struct block_device* bdev = kv_openDev(MKDEV(kv_diskMajor(gd), first_minor), FMODE_READ);
  if (!bdev) return -1;
  struct page* page = nullptr;
  const u8* sector = static_cast<const u8*>(kv_readSector(bdev, KVAT_BOOT_SECTOR_MBR, &page));
  int result = -1;
  if (sector) {
    result = kv_sectorHasPartitions(sector);
    kv_releaseSectorPage(page);
  }
  kv_closeDev(bdev);
  return result;
}

int kv_invalidateBdev(struct block_device* bdev) {
  if (!bdev) return -1;
  // The partition table is read again at the next open.
  bdev->bd_invalidated = 1;
  struct gendisk* disk = bdev->bd_disk;
  const struct block_device_operations* ops = disk ? __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE) : nullptr;
  if (!ops || !ops->revalidate_disk) return -1;
  // Revalidating forgets a change of medium that the disk has not told of yet: a card
  // put in just now would keep the state decided for the one taken out.  A disk that
  // tells of changes is asked through the kernel's check, which revalidates it when
  // its medium changed; one that does not is revalidated unasked.
  if (ops->media_changed) {
    check_disk_change(bdev);
  } else {
    ops->revalidate_disk(disk);
  }
  return 0;
}

int kv_invalidateDevice(kvat_device* cdev) {
  if (!cdev) return -1;
  struct block_device* bdev = kv_openDev(MKDEV(cdev->hd_major, cdev->hd_minor),
                                         FMODE_READ | FMODE_WRITE);
  if (!bdev) return -1;
  kv_invalidateBdev(bdev);
  kv_closeDev(bdev);
  return 0;
}

// ---------------------------------------------------------------------------------
// Medium changes
//
// The kernel learns that a card went or came only by asking the disk's media_changed
// operation, which it does when the disk is opened and before any of the new card's
// sectors are read.  The driver gives each watched disk a copy of its operations whose
// media_changed passes the answer on to the record.  The copies live here for the
// module's lifetime: an opener that took a disk's operations just before they were
// given back may still call through its copy, and finds the disk's own operation then.

#define KV_WATCHED_DISKS 32

struct kv_watchedDisk {
  struct gendisk* disk;                     // null: a free entry
  struct block_device_operations* own;      // the disk driver's operations
  struct block_device_operations watching;  // the copy the disk runs while watched
};

static kv_watchedDisk kv_watched[KV_WATCHED_DISKS];
static DEFINE_SPINLOCK(kv_watchLock);

static kv_watchedDisk* kv_findWatchedLocked(const struct gendisk* disk) {
  for (kv_watchedDisk& w : kv_watched) {
    if (w.disk == disk) return &w;
  }
  return nullptr;
}

static int kv_mediaChanged(struct gendisk* disk) {
  unsigned long flags;
  spin_lock_irqsave(&kv_watchLock, flags);
  const kv_watchedDisk* w = kv_findWatchedLocked(disk);
  const struct block_device_operations* ops = w ? w->own : __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
  int (*own)(struct gendisk*) = ops ? ops->media_changed : nullptr;
  spin_unlock_irqrestore(&kv_watchLock, flags);
  if (!own || own == kv_mediaChanged) return 0;
  const int changed = own(disk);
  if (changed) kv_noteMediumChange(disk->major, disk->first_minor);
  return changed;
}

int kv_watchMediumChanges(kvat_device* cdev) {
  struct gendisk* disk = cdev ? cdev->disk : nullptr;
  if (!disk) return -1;
  int result = 0;
  unsigned long flags;
  spin_lock_irqsave(&kv_watchLock, flags);
  struct block_device_operations* own = __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
  if (own && own->media_changed && !kv_findWatchedLocked(disk)) {
    kv_watchedDisk* w = kv_findWatchedLocked(nullptr);
    if (w) {
      w->disk = disk;
      w->own = own;
      w->watching = *own;
      w->watching.media_changed = kv_mediaChanged;
      __atomic_store_n(&disk->fops, &w->watching, __ATOMIC_RELEASE);
      cdev->medium_watched = 1;
    } else {
      result = -1;
    }
  }
  spin_unlock_irqrestore(&kv_watchLock, flags);
  return result;
}

void kv_unwatchMediumChanges(kvat_device* cdev) {
  struct gendisk* disk = cdev ? cdev->disk : nullptr;
  if (!disk) return;
  unsigned long flags;
  spin_lock_irqsave(&kv_watchLock, flags);
  kv_watchedDisk* w = kv_findWatchedLocked(disk);
  if (w) {
    struct block_device_operations* watching = &w->watching;
    __atomic_compare_exchange_n(&disk->fops, &watching, w->own, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    w->disk = nullptr;
  }
  spin_unlock_irqrestore(&kv_watchLock, flags);
}
