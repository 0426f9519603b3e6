// Medium changes as the block layer sees them.
#include "kernel/block_media.h"

#include "kernel/genhd.h"
#include "kernel/sched.h"
#include "platform/kernel/block_internal.h"

int check_disk_change(struct block_device* bdev) {
  might_sleep();
  struct gendisk* disk = bdev ? bdev->bd_disk : nullptr;
  if (!disk || !disk->fops || !disk->fops->media_changed) return 0;
  if (!disk->fops->media_changed(disk)) return 0;
  invalidate_bdev(bdev, 0);
  if (disk->fops->revalidate_disk) disk->fops->revalidate_disk(disk);
  if (disk->minors > 1) bdev->bd_invalidated = 1;
  return 1;
}

void invalidate_bdev(struct block_device* bdev, int) { sim::blk::drop_bdev_cache(sim::blk::bdev_cache(bdev)); }
