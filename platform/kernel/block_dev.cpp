// Block devices: finding, opening and closing them, and their ioctls.
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "platform/kernel/block_internal.h"
#include "platform/kernel/core.h"
#include "sim/block.h"

#define CALLER __builtin_return_address(0)

namespace {

// The block device handed out is the first member, so the record is found from it.
struct BdevRecord {
  struct block_device bdev;
  std::mutex open_mutex;  // serialises opens and closes of this device
  int refs;               // guarded by table_mutex
  sim::blk::BdevCache* cache;  // the kernel's own; not a module's allocation
};
static_assert(offsetof(BdevRecord, bdev) == 0);

BdevRecord* record_of(struct block_device* bdev) { return reinterpret_cast<BdevRecord*>(bdev); }

std::mutex table_mutex;
std::map<dev_t, BdevRecord*> table;  // guarded by table_mutex
// References per device and module (null: the kernel's own), so that a module that
// leaves a device held when it goes is reported.  Guarded by table_mutex.
std::map<dev_t, std::map<const sim_module*, int>> holders;

struct block_device* get_bdev(dev_t dev, const sim_module* owner) {
  std::lock_guard lock(table_mutex);
  auto it = table.find(dev);
  BdevRecord* record;
  if (it != table.end()) {
    record = it->second;
    record->refs++;
  } else {
    void* memory = kmalloc(sizeof(BdevRecord), GFP_KERNEL);
    if (!memory) return nullptr;
    record = new (memory) BdevRecord;
    record->bdev = {};
    record->bdev.bd_dev = dev;
    record->bdev.bd_block_size = 512;
    record->refs = 1;
    record->cache = new sim::blk::BdevCache;
    sim::blk::init_bdev_cache(&record->bdev, record->cache);
    table.emplace(dev, record);
  }
  holders[dev][owner]++;
  return &record->bdev;
}

void put_bdev(struct block_device* bdev, const sim_module* owner) {
  BdevRecord* record = record_of(bdev);
  std::lock_guard lock(table_mutex);
  if (record->refs <= 0) {
    sim::blk::report("bdev", "bdput of a block device without references");
    return;
  }
  // A reference one piece took and another gives back counts against the first.
  auto& held = holders[bdev->bd_dev];
  auto holder = held.find(owner);
  if (holder == held.end()) holder = held.begin();
  if (holder != held.end() && --holder->second == 0) held.erase(holder);
  if (held.empty()) holders.erase(bdev->bd_dev);
  if (--record->refs > 0) return;
  table.erase(bdev->bd_dev);
  sim::blk::drop_bdev_cache(record->cache);
  delete record->cache;
  record->~BdevRecord();
  kfree(record);
}

int get_open(struct block_device* bdev, unsigned mode, unsigned flags, const sim_module* owner);
int put_open(struct block_device* bdev, const sim_module* owner);

struct block_device* whole_disk_of(struct gendisk* disk) {
  return get_bdev(MKDEV(disk->major, disk->first_minor), nullptr);
}

// Opens with the device's open_mutex held.  On success the disk reference passes to
// the open device (or is dropped when it already held one).
int open_locked(struct block_device* bdev, struct gendisk* disk, int partno, unsigned mode, unsigned flags) {
  if (partno == 0) {
    if (bdev->bd_openers == 0) {
      bdev->bd_disk = disk;
      bdev->bd_contains = bdev;
    } else {
      // Already open: this open goes to the disk the device holds.  The number may name
      // another disk by now (a stick pulled and plugged again), and the reference just
      // taken on it may have been its last.
      put_disk(disk);
      disk = bdev->bd_disk;
    }
    const struct block_device_operations* ops = __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
    if (ops && ops->open) {
      int ret = ops->open(bdev, static_cast<int>(mode));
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
  int ret = whole ? get_open(whole, mode, flags, nullptr) : -ENOMEM;
  if (ret) {
    put_disk(disk);
    return ret;
  }
  struct hd_struct* part = sim::blk::find_part(disk, partno);
  if (!part || !part->nr_sects) {
    if (part) sim::blk::put_part(part);
    put_open(whole, nullptr);
    put_disk(disk);
    return -ENXIO;
  }
  bdev->bd_disk = disk;
  bdev->bd_contains = whole;
  bdev->bd_part = part;
  std::lock_guard lock(record_of(whole)->open_mutex);
  whole->bd_part_count++;
  return 0;
}

int get_open(struct block_device* bdev, unsigned mode, unsigned flags, const sim_module* owner) {
  might_sleep();
  int partno = 0;
  struct gendisk* disk = sim::blk::get_gendisk(bdev->bd_dev, &partno);
  if (!disk) {
    put_bdev(bdev, owner);
    return -ENXIO;
  }
  int ret;
  {
    std::lock_guard lock(record_of(bdev)->open_mutex);
    ret = open_locked(bdev, disk, partno, mode, flags);
    if (ret == 0) bdev->bd_openers++;
  }
  if (ret) put_bdev(bdev, owner);
  return ret;
}

int put_open(struct block_device* bdev, const sim_module* owner) {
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
      const struct block_device_operations* ops = __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
      if (ops && ops->release) ret = ops->release(disk);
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
      // As a 2.4 kernel does at the last close: what was cached of the device goes.
      sim::blk::drop_bdev_cache(record_of(bdev)->cache);
    }
  }
  if (whole_to_close) put_open(whole_to_close, nullptr);
  put_bdev(bdev, owner);
  return ret;
}

void report_held_by(const sim_module* gone) {
  std::lock_guard lock(table_mutex);
  for (const auto& [dev, held] : holders) {
    auto holder = held.find(gone);
    if (holder == held.end()) continue;
    char text[128];
    std::snprintf(text, sizeof text, "block device %u:%u still held (%d references) by %s", MAJOR(dev), MINOR(dev),
                  holder->second, kcore::module_name(gone).c_str());
    sim::blk::report("leak", text);
  }
}

const bool hooked = [] {
  kcore::on_module_gone(report_held_by);
  return true;
}();

}  // namespace

struct block_device* bdget(dev_t dev) { return get_bdev(dev, kcore::owner_for(CALLER)); }

void bdput(struct block_device* bdev) {
  if (bdev) put_bdev(bdev, kcore::owner_for(CALLER));
}

int blkdev_get(struct block_device* bdev, unsigned int mode, unsigned int flags) {
  return get_open(bdev, mode, flags, kcore::owner_for(CALLER));
}

int blkdev_put(struct block_device* bdev) { return put_open(bdev, kcore::owner_for(CALLER)); }

sector_t get_start_sect(struct block_device* bdev) {
  return bdev->bd_contains != bdev && bdev->bd_part ? bdev->bd_part->start_sect : 0;
}

int ioctl_by_bdev(struct block_device* bdev, unsigned int cmd, unsigned long arg) {
  if (!bdev || !bdev->bd_disk) {
    sim::blk::report("bdev", "ioctl on a block device that is not open");
    return -ENXIO;
  }
  struct gendisk* disk = bdev->bd_disk;
  const struct block_device_operations* ops = __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
  if (!ops || !ops->ioctl) return -ENOTTY;
  return ops->ioctl(bdev, cmd, arg);
}

void sim::blk::invalidate_partitions(struct block_device* bdev) {
  std::lock_guard lock(record_of(bdev)->open_mutex);
  bdev->bd_invalidated = 1;
}

sim::blk::BdevCache* sim::blk::bdev_cache(struct block_device* bdev) { return record_of(bdev)->cache; }

void sim::blk::forget_bdevs() {
  std::lock_guard lock(table_mutex);
  for (auto& [dev, record] : table) {
    sim::blk::forget_bdev_cache(record->cache);
    delete record->cache;
  }
  table.clear();
  holders.clear();
}

bool sim::block_numbers_open(dev_t first, unsigned count) {
  std::vector<dev_t> known;
  {
    std::lock_guard lock(table_mutex);
    for (auto it = table.lower_bound(first); it != table.end() && it->first < first + count; ++it)
      known.push_back(it->first);
  }
  // Each count is read under its device's own lock, which is not taken under the table's:
  // an open takes the table's lock under its own.
  bool open = false;
  for (dev_t dev : known) {
    struct block_device* bdev = get_bdev(dev, nullptr);
    if (!bdev) continue;
    {
      std::lock_guard lock(record_of(bdev)->open_mutex);
      open = open || bdev->bd_openers > 0;
    }
    put_bdev(bdev, nullptr);
  }
  return open;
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
