// The writer of the table in sector 1 that marks a partitioned removable medium as
// encrypted, and the invalidation that makes the kernel forget what it read from a
// medium before it changed state.
#include <kernel/genhd.h>
#include <kernel/mm.h>

#include "abi/sector.h"
#include "kvat/binding.h"
#include "kvat/device_requests.h"
#include "kvat/exceptions.h"
#include "kvat/removable_media.h"

int kv_modifyRdSectorLocked(kvat_device* cdev, int plain) {
  if (!cdev || !kv_getFlags(cdev).is_removable_device) return -1;
  // An unpartitioned medium keeps its state in memory only.
  if (!kv_getFlags(cdev).may_have_partitions) return 0;

  struct block_device* bdev = kv_openDev(MKDEV(cdev->hd_major, cdev->hd_minor),
                                         FMODE_READ | FMODE_WRITE);
  if (!bdev) return -1;
  // Sector 1 is kept out of the encryption of a partitioned medium, and ordinary
  // writes to it are dropped.
  kv_enableUpdateMode(cdev, 1, 1);
  int result = -1;
  struct page* page = nullptr;
  u8* sector = static_cast<u8*>(kv_readSector(bdev, 1, &page));
  if (sector) {
    kvat_rm_table table;
    memset(&table, 0, sizeof(table));
    if (!plain) {
      table.algorithm_id = cdev->crypt.algorithm_id;
      table.table_signature[0] = KVAT_RM_TABLE_SIGNATURE_0;
      table.table_signature[1] = KVAT_RM_TABLE_SIGNATURE_1;
    }
    // Bytes 128 to 511 belong to the medium and go back as they were read.
    memcpy(sector, &table, sizeof(table));
    result = kv_writeSector(bdev, KVAT_RM_TABLE_SECTOR, sector, KVAT_SECTOR_SIZE);
    kv_releaseSectorPage(page);
  }
  kv_disableUpdateMode(cdev);
  kv_closeDev(bdev);
  return result;
}

int kv_modifyRdSector(kvat_device* cdev, int plain) {
  if (!cdev) return -1;
  kv_lockRawAccess(cdev);
  const int result = kv_modifyRdSectorLocked(cdev, plain);
  kv_unlockRawAccess(cdev);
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
