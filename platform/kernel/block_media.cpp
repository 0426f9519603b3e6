// Medium changes as the block layer sees them.
#include "kernel/block_media.h"

#include "kernel/genhd.h"
#include "kernel/sched.h"
#include "platform/kernel/block_internal.h"

int check_disk_change(struct block_device* bdev) {
  might_sleep();
  struct gendisk* disk = bdev ? bdev->bd_disk : nullptr;
  const struct block_device_operations* ops = disk ? __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE) : nullptr;
  if (!ops || !ops->media_changed) return 0;
  // A 2.4 kernel asks through the major's operations record, where a module may listen.
  const int changed24 = sim::blk::media_changed24(disk);
  if (changed24 == 0 || (changed24 < 0 && !ops->media_changed(disk))) return 0;
  invalidate_bdev(bdev, 0);
  if (ops->revalidate_disk) ops->revalidate_disk(disk);
  if (disk->minors > 1) bdev->bd_invalidated = 1;
  return 1;
}

void invalidate_bdev(struct block_device* bdev, int) { sim::blk::drop_bdev_cache(sim::blk::bdev_cache(bdev)); }
