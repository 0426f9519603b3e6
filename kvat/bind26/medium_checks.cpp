// What the removable-media code asks of a 2.6 kernel about a medium: whether it is
// partitioned, read off the medium itself, and the invalidation that makes the kernel
// forget what it read from a medium before it changed state.
#include <kernel/genhd.h>
#include <kernel/mm.h>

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
  if (!disk || !disk->fops || !disk->fops->revalidate_disk) return -1;
  disk->fops->revalidate_disk(disk);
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
