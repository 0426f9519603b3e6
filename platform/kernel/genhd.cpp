// Gendisks, the block subsystem's set of disks, device-number regions and partitions.
#include "kernel/genhd.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kernel/fs.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/wait.h"
#include "platform/kernel/block_internal.h"
#include "platform/kernel/core.h"
#include "platform/kernel/msdos_partitions.h"
#include "sim/block.h"

namespace {

// Set on a registered disk that holds a reference on its queue.
constexpr int kQueueHeld = 0x10000;

void disk_release(struct kobject* kobj);

struct kobj_type ktype_block = {disk_release};

// The kernel does not export its block subsystem: code outside finds it through the
// set that alloc_disk puts a new gendisk's kobject in.
// The empty list points at itself.  Spelt with std::addressof because clang reads
// `&member` of an object still under construction as a use of it
// (-Wuninitialized) once the record has a member with a constructor.
struct subsystem block_subsys = {
    {&block_subsys, &ktype_block, {std::addressof(block_subsys.kset.list), std::addressof(block_subsys.kset.list)}},
    {}};

struct PartRecord {
  struct hd_struct part;
  std::atomic<int> refs;
};
static_assert(offsetof(PartRecord, part) == 0);

struct Region {
  dev_t first;
  unsigned long range;
  blk_probe_fn* probe;
  void* data;
};

std::mutex region_mutex;
std::vector<Region> regions;  // guarded by region_mutex

// Guards every added disk's part[] slots and its GENHD_FL_UP bit: a disk can be taken
// away while an open of it reads its partition table again, and both change the slots.
// Taken inside the 2.4 tables' lock, never around it.
std::mutex parts_mutex;

struct gendisk* exact_match(dev_t dev, int* partno, void* data) {
  auto* disk = static_cast<struct gendisk*>(data);
  *partno = static_cast<int>(MINOR(dev)) - disk->first_minor;
  return disk;
}

void drop_partitions(struct gendisk* disk) {
  std::lock_guard lock(parts_mutex);
  for (int i = 0; disk->part && i < disk->minors - 1; i++) {
    struct hd_struct* part = disk->part[i];
    disk->part[i] = nullptr;
    if (part) sim::blk::put_part(part);
  }
}

bool add_partition(struct gendisk* disk, int partno, sector_t start, sector_t size) {
  void* memory = kmalloc(sizeof(PartRecord), GFP_KERNEL);
  if (!memory) return false;
  auto* record = new (memory) PartRecord;
  record->part = {start, size, partno};
  record->refs.store(1);
  std::lock_guard lock(parts_mutex);
  disk->part[partno - 1] = &record->part;
  return true;
}

void disk_release(struct kobject* kobj) {
  struct gendisk* disk = container_of(kobj, struct gendisk, kobj);
  drop_partitions(disk);
  kfree(disk->part);
  if ((disk->flags & kQueueHeld) && disk->queue) sim::blk::put_queue(disk->queue);
  disk->~gendisk();
  kfree(disk);
}

}  // namespace

struct gendisk* alloc_disk(int minors) {
  if (minors < 1) return nullptr;
  // The gendisk is the caller's until add_disk: a module that drops one is reported.
  kcore::OwnerScope owner(kcore::owner_for(__builtin_return_address(0)));
  void* memory = kmalloc(sizeof(struct gendisk), GFP_KERNEL);
  if (!memory) return nullptr;
  auto* disk = new (memory) gendisk{};
  if (minors > 1) {
    std::size_t bytes = sizeof(struct hd_struct*) * static_cast<std::size_t>(minors - 1);
    disk->part = static_cast<struct hd_struct**>(kmalloc(bytes, GFP_KERNEL));
    if (!disk->part) {
      disk->~gendisk();
      kfree(disk);
      return nullptr;
    }
    std::memset(static_cast<void*>(disk->part), 0, bytes);
  }
  disk->minors = minors;
  atomic_set(&disk->kobj.kref.refcount, 1);
  INIT_LIST_HEAD(&disk->kobj.entry);
  disk->kobj.kset = &block_subsys.kset;
  return disk;
}

void add_disk(struct gendisk* disk) {
  disk->flags |= GENHD_FL_UP;
  if (disk->queue) {
    sim::blk::get_queue(disk->queue);
    disk->flags |= kQueueHeld;
  }
  std::size_t length = std::min(std::strlen(disk->disk_name), sizeof disk->kobj.name - 1);
  std::memcpy(disk->kobj.name, disk->disk_name, length);
  disk->kobj.name[length] = '\0';
  blk_register_region(MKDEV(disk->major, disk->first_minor), static_cast<unsigned long>(disk->minors),
                      exact_match, disk);
  down_write(&block_subsys.rwsem);
  list_add_tail(&disk->kobj.entry, &block_subsys.kset.list);
  up_write(&block_subsys.rwsem);

  if (disk->minors > 1) {
    // The first open of the whole disk reads its partition table.
    struct block_device* bdev = bdget(MKDEV(disk->major, disk->first_minor));
    if (!bdev) return;
    sim::blk::invalidate_partitions(bdev);
    if (blkdev_get(bdev, FMODE_READ, 0) == 0) blkdev_put(bdev);
  }
  sim::blk::gendisk24_update(disk);
}

void del_gendisk(struct gendisk* disk) {
  down_write(&block_subsys.rwsem);
  list_del_init(&disk->kobj.entry);
  up_write(&block_subsys.rwsem);
  blk_unregister_region(MKDEV(disk->major, disk->first_minor), static_cast<unsigned long>(disk->minors));
  {
    std::lock_guard lock(parts_mutex);
    disk->flags &= ~GENHD_FL_UP;
  }
  drop_partitions(disk);
  sim::blk::gendisk24_update(disk);
}

void put_disk(struct gendisk* disk) {
  if (disk) kobject_put(&disk->kobj);
}

void blk_register_region(dev_t first, unsigned long range, blk_probe_fn* probe, void* data) {
  std::lock_guard lock(region_mutex);
  regions.push_back({first, range, probe, data});
}

void blk_unregister_region(dev_t first, unsigned long range) {
  std::lock_guard lock(region_mutex);
  for (auto it = regions.begin(); it != regions.end(); ++it) {
    if (it->first == first && it->range == range) {
      regions.erase(it);
      return;
    }
  }
}

struct gendisk* sim::blk::get_gendisk(dev_t dev, int* partno) {
  std::lock_guard lock(region_mutex);
  // The narrowest region that covers the number answers for it.
  const Region* best = nullptr;
  for (const Region& r : regions) {
    if (dev >= r.first && dev - r.first < r.range && (!best || r.range < best->range)) best = &r;
  }
  if (!best) return nullptr;
  struct gendisk* disk = best->probe(dev, partno, best->data);
  if (disk) kobject_get(&disk->kobj);
  return disk;
}

struct hd_struct* sim::blk::find_part(const struct gendisk* disk, int partno) {
  if (partno < 1 || partno >= disk->minors || !disk->part) return nullptr;
  std::lock_guard lock(parts_mutex);
  struct hd_struct* part = disk->part[partno - 1];
  if (part) reinterpret_cast<PartRecord*>(part)->refs.fetch_add(1);
  return part;
}

bool sim::blk::part_extent(const struct gendisk* disk, int partno, sector_t* start, sector_t* size) {
  if (partno < 1 || partno >= disk->minors || !disk->part) return false;
  // A partition in its slot holds the slot's reference, so it lives while the lock is held.
  std::lock_guard lock(parts_mutex);
  const struct hd_struct* part = disk->part[partno - 1];
  if (!part) return false;
  *start = part->start_sect;
  *size = part->nr_sects;
  return true;
}

bool sim::blk::disk_up(const struct gendisk* disk) {
  std::lock_guard lock(parts_mutex);
  return (disk->flags & GENHD_FL_UP) != 0;
}

void sim::blk::put_part(struct hd_struct* part) {
  auto* record = reinterpret_cast<PartRecord*>(part);
  if (record->refs.fetch_sub(1) != 1) return;
  record->~PartRecord();
  kfree(record);
}

std::string sim::blk::partition_name(const struct gendisk* disk, int partno) {
  std::string name = disk ? disk->disk_name : "?";
  if (partno == 0) return name;
  bool ends_in_digit = !name.empty() && name.back() >= '0' && name.back() <= '9';
  return name + (ends_in_digit ? "p" : "") + std::to_string(partno);
}

int sim::blk::rescan_partitions(struct gendisk* disk, struct block_device* bdev) {
  if (bdev->bd_part_count) return -EBUSY;
  drop_partitions(disk);
  bdev->bd_invalidated = 0;
  const struct block_device_operations* ops = __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
  if (ops && ops->revalidate_disk) ops->revalidate_disk(disk);
  if (!get_capacity(disk) || disk->minors < 2) {
    sim::blk::gendisk24_update(disk);
    return 0;
  }

  SectorReader read = [bdev](std::uint64_t sector, std::span<std::uint8_t, 512> data) {
    return sim::block_read(bdev, sector, data) == 0;
  };
  // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in
  // operator+(const char*, std::string) once it is inlined at -O2 and above.
  std::string line(" ");
  line.append(partition_name(disk, 0)).append(":");
  for (const FoundPartition& p : read_msdos_partitions(read, disk->minors - 1)) {
    if (!add_partition(disk, p.partno, p.start, p.size)) break;
    line.append(" ").append(partition_name(disk, p.partno));
  }
  printk(KERN_INFO "%s\n", line.c_str());
  sim::blk::gendisk24_update(disk);
  return 0;
}

void sim::blk::forget_disks() {
  {
    std::lock_guard lock(region_mutex);
    regions.clear();
  }
  INIT_LIST_HEAD(&block_subsys.kset.list);
}

std::vector<std::string> sim::registered_disks() {
  std::vector<std::string> names;
  down_read(&block_subsys.rwsem);
  struct list_head* pos;
  list_for_each(pos, &block_subsys.kset.list) {
    names.emplace_back(container_of(pos, struct gendisk, kobj.entry)->disk_name);
  }
  up_read(&block_subsys.rwsem);
  return names;
}
