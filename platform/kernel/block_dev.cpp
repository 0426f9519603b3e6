// Block devices: finding, opening and closing them, and their ioctls.
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "platform/kernel/block_internal.h"
#include "sim/block.h"

namespace {

// The block device handed out is the first member, so the record is found from it.
struct BdevRecord {
  struct block_device bdev;
  std::mutex open_mutex;  // serialises opens and closes of this device
  int refs;               // guarded by table_mutex
};
static_assert(offsetof(BdevRecord, bdev) == 0);

BdevRecord* record_of(struct block_device* bdev) { return reinterpret_cast<BdevRecord*>(bdev); }

std::mutex table_mutex;
std::map<dev_t, BdevRecord*> table;  // guarded by table_mutex

struct block_device* whole_disk_of(struct gendisk* disk) {
  return bdget(MKDEV(disk->major, disk->first_minor));
}

// Opens with the device's open_mutex held.  On success the disk reference passes to
// the open device (or is dropped when it already held one).
int open_locked(struct block_device* bdev, struct gendisk* disk, int partno, unsigned mode, unsigned flags) {
  if (partno == 0) {
    if (bdev->bd_openers == 0) {
      bdev->bd_disk = disk;
      bdev->bd_contains = bdev;
    } else {
      put_disk(disk);
    }
    if (disk->fops && disk->fops->open) {
      int ret = disk->fops->open(bdev, static_cast<int>(mode));
      if (ret) {
        if (bdev->bd_openers == 0) {
          bdev->bd_disk = nullptr;
          bdev->bd_contains = nullptr;
          put_disk(disk);
        }
        return ret;
      }
    }
    if (bdev->bd_invalidated) sim::blk::rescan_partitions(disk, bdev);
    return 0;
  }

  if (bdev->bd_openers > 0) {
    put_disk(disk);
    struct block_device* whole = bdev->bd_contains;
    std::lock_guard lock(record_of(whole)->open_mutex);
    whole->bd_part_count++;
    return 0;
  }
  struct block_device* whole = whole_disk_of(disk);
  int ret = whole ? blkdev_get(whole, mode, flags) : -ENOMEM;
  if (ret) {
    put_disk(disk);
    return ret;
  }
  struct hd_struct* part = partno < disk->minors ? disk->part[partno - 1] : nullptr;
  if (!part || !part->nr_sects) {
    blkdev_put(whole);
    put_disk(disk);
    return -ENXIO;
  }
  bdev->bd_disk = disk;
  bdev->bd_contains = whole;
  bdev->bd_part = sim::blk::get_part(part);
  std::lock_guard lock(record_of(whole)->open_mutex);
  whole->bd_part_count++;
  return 0;
}

}  // namespace

struct block_device* bdget(dev_t dev) {
  std::lock_guard lock(table_mutex);
  auto it = table.find(dev);
  if (it != table.end()) {
    it->second->refs++;
    return &it->second->bdev;
  }
  void* memory = kmalloc(sizeof(BdevRecord), GFP_KERNEL);
  if (!memory) return nullptr;
  auto* record = new (memory) BdevRecord;
  record->bdev = {};
  record->bdev.bd_dev = dev;
  record->bdev.bd_block_size = 512;
  record->refs = 1;
  table.emplace(dev, record);
  return &record->bdev;
}

void bdput(struct block_device* bdev) {
  if (!bdev) return;
  BdevRecord* record = record_of(bdev);
  std::lock_guard lock(table_mutex);
  if (record->refs <= 0) {
    sim::blk::report("bdev", "bdput of a block device without references");
    return;
  }
  if (--record->refs > 0) return;
  table.erase(bdev->bd_dev);
  record->~BdevRecord();
  kfree(record);
}

int blkdev_get(struct block_device* bdev, unsigned int mode, unsigned int flags) {
  might_sleep();
  int partno = 0;
  struct gendisk* disk = sim::blk::get_gendisk(bdev->bd_dev, &partno);
  if (!disk) {
    bdput(bdev);
    return -ENXIO;
  }
  int ret;
  {
    std::lock_guard lock(record_of(bdev)->open_mutex);
    ret = open_locked(bdev, disk, partno, mode, flags);
    if (ret == 0) bdev->bd_openers++;
  }
  if (ret) bdput(bdev);
  return ret;
}

int blkdev_put(struct block_device* bdev) {
  might_sleep();
  struct block_device* whole_to_close = nullptr;
  int ret = 0;
  {
    std::lock_guard lock(record_of(bdev)->open_mutex);
    if (bdev->bd_openers <= 0) {
      sim::blk::report("bdev", "blkdev_put of a block device that is not open");
      return -ENXIO;
    }
    struct gendisk* disk = bdev->bd_disk;
    bdev->bd_openers--;
    if (bdev->bd_contains == bdev) {
      if (disk->fops && disk->fops->release) ret = disk->fops->release(disk);
    } else {
      std::lock_guard whole_lock(record_of(bdev->bd_contains)->open_mutex);
      bdev->bd_contains->bd_part_count--;
    }
    if (bdev->bd_openers == 0) {
      if (bdev->bd_contains != bdev) {
        sim::blk::put_part(bdev->bd_part);
        bdev->bd_part = nullptr;
        whole_to_close = bdev->bd_contains;
      }
      bdev->bd_disk = nullptr;
      bdev->bd_contains = nullptr;
      put_disk(disk);
    }
  }
  if (whole_to_close) blkdev_put(whole_to_close);
  bdput(bdev);
  return ret;
}

sector_t get_start_sect(struct block_device* bdev) {
  return bdev->bd_contains != bdev && bdev->bd_part ? bdev->bd_part->start_sect : 0;
}

int ioctl_by_bdev(struct block_device* bdev, unsigned int cmd, unsigned long arg) {
  if (!bdev || !bdev->bd_disk) {
    sim::blk::report("bdev", "ioctl on a block device that is not open");
    return -ENXIO;
  }
  struct gendisk* disk = bdev->bd_disk;
  if (!disk->fops || !disk->fops->ioctl) return -ENOTTY;
  return disk->fops->ioctl(bdev, cmd, arg);
}

void sim::blk::forget_bdevs() {
  std::lock_guard lock(table_mutex);
  table.clear();
}

std::vector<std::string> sim::held_block_devices() {
  std::vector<std::string> held;
  std::lock_guard lock(table_mutex);
  for (const auto& [dev, record] : table) {
    char line[64];
    std::snprintf(line, sizeof line, "%u:%u openers=%d refs=%d", MAJOR(dev), MINOR(dev), record->bdev.bd_openers,
                  record->refs);
    held.emplace_back(line);
  }
  return held;
}
