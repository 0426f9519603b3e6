// What the removable-media code asks of a 2.4 kernel about a medium: whether it is
// partitioned, from the partition table the kernel read off it, no invalidation, which
// the kernel does not offer a module, and the notice of a medium change.
#include <kernel/genhd24.h>
#include <kernel/spinlock.h>

#include "kvat/binding.h"
#include "kvat/removable_media.h"

int kv_checkForPartitions(kv_gendisk* gd, int first_minor) {
  if (!gd) return -1;
  if (gd->max_p <= 3) return 0;
  // Partition 4 alone does not count: only the first three entries are looked at.
  for (int p = 1; p <= 3; p++) {
    const struct hd_struct24& part = gd->part[first_minor + p];
    if (part.start_sect.load() != 0 || part.nr_sects.load() != 0) return 1;
  }
  return 0;
}

int kv_invalidateDevice(kvat_device* /*cdev*/) { return 0; }

// ---------------------------------------------------------------------------------
// Medium changes
//
// The kernel learns that a card went or came only by asking the major's
// check_media_change, which it does when a device of the major is opened and before
// any of the new card's sectors are read.  That function lives in the disk driver's
// operations record, one for every major the driver serves: while a record watches a
// disk of the driver, the record holds the driver's function here instead, which
// passes each answer on to the record of the disk asked about.

#define KV_WATCHED_OPS 4

struct kv_watchedOps {
  struct block_device_operations24* ops;  // null: a free entry
  int (*own)(kdev_t dev);                 // the disk driver's function
  int watchers;                           // records watching a disk of the record
};

static kv_watchedOps kv_watched[KV_WATCHED_OPS];
static DEFINE_SPINLOCK(kv_watchLock);

static kv_watchedOps* kv_findWatchedLocked(const struct block_device_operations24* ops) {
  for (kv_watchedOps& w : kv_watched) {
    if (w.ops == ops) return &w;
  }
  return nullptr;
}

static int kv_checkMediaChange(kdev_t dev) {
  kv_gendisk* gd = get_gendisk(dev);
  if (!gd || !gd->fops) return 0;
  unsigned long flags;
  spin_lock_irqsave(&kv_watchLock, flags);
  const kv_watchedOps* w = kv_findWatchedLocked(gd->fops);
  // A caller that loaded this function just before it was given back finds the
  // driver's own in the record again.
  int (*own)(kdev_t) = w ? w->own : gd->fops->check_media_change.load();
  spin_unlock_irqrestore(&kv_watchLock, flags);
  if (!own || own == kv_checkMediaChange) return 0;
  const int changed = own(dev);
  const int first_minor = static_cast<int>(kdev_minor(dev)) & ~(gd->max_p - 1);
  if (changed) kv_noteMediumChange(static_cast<int>(kdev_major(dev)), first_minor);
  return changed;
}

int kv_watchMediumChanges(kvat_device* cdev) {
  if (!cdev) return -1;
  kv_gendisk* gd = get_gendisk(mk_kdev(cdev->hd_major, cdev->hd_minor));
  // A driver that reports no changes has none to tell.
  if (!gd || !gd->fops || !gd->fops->check_media_change.load()) return 0;
  int result = 0;
  unsigned long flags;
  spin_lock_irqsave(&kv_watchLock, flags);
  kv_watchedOps* w = kv_findWatchedLocked(gd->fops);
  if (!w && (w = kv_findWatchedLocked(nullptr)) != nullptr) {
    w->ops = gd->fops;
    w->own = gd->fops->check_media_change.exchange(kv_checkMediaChange);
    w->watchers = 0;
  }
  if (w) {
    w->watchers++;
    cdev->medium_watched = 1;
  } else {
    result = -1;
  }
  spin_unlock_irqrestore(&kv_watchLock, flags);
  return result;
}

void kv_unwatchMediumChanges(kvat_device* cdev) {
  if (!cdev || !cdev->medium_watched) return;
  kv_gendisk* gd = get_gendisk(mk_kdev(cdev->hd_major, cdev->hd_minor));
  if (!gd || !gd->fops) return;
  unsigned long flags;
  spin_lock_irqsave(&kv_watchLock, flags);
  kv_watchedOps* w = kv_findWatchedLocked(gd->fops);
  if (w && --w->watchers == 0) {
    int (*watching)(kdev_t) = kv_checkMediaChange;
    w->ops->check_media_change.compare_exchange_strong(watching, w->own);
    w->ops = nullptr;
  }
  cdev->medium_watched = 0;
  spin_unlock_irqrestore(&kv_watchLock, flags);
}
