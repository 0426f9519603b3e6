// The 2.4 gendisk tables, kept from the disks the block layer registers.
#include "kernel/genhd24.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "kernel/genhd.h"
#include "platform/kernel/block_internal.h"
#include "platform/kernel/core.h"
#include "sim/kernel.h"

namespace {

// Each major's tables cover 256 minors. SCSI splits them into 16 units of 16 minors (shift 4). IDE
// gives each drive 64 minors (shift 6).
constexpr int kMinorsPerMajor = 256;
// A major's position in this list is its interface number ("ide1" for 22) and places its drive
// letters in disk_name.
constexpr int kIdeMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
constexpr int kScsiMajors[] = {8, 65, 66, 67, 68, 69, 70, 71};
constexpr int kScsiUnits = 16;

bool is_one_of(int major, std::span<const int> majors) {
  return std::find(majors.begin(), majors.end(), major) != majors.end();
}

// The SCSI disk driver's answer: its disk's own, as every kernel series asks it.
int sd_check_media_change(kdev_t dev) {
  int partno = 0;
  struct gendisk* disk = sim::blk::get_gendisk(kdev_t_to_dev(dev), &partno);
  if (!disk) return 0;
  const struct block_device_operations* ops = __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
  const int changed = ops && ops->media_changed ? ops->media_changed(disk) : 0;
  put_disk(disk);
  return changed;
}

// One table shared by every SCSI major.
struct block_device_operations24 sd_fops{sd_check_media_change};

// A major's gendisk with everything it points at.
struct Major {
  // gd points into the arrays below. The record is held by unique_ptr, so those pointers stay
  // valid while the map grows.
  struct gendisk24 gd {};
  std::array<struct hd_struct24, kMinorsPerMajor> part{};
  std::array<std::atomic<int>, kMinorsPerMajor> sizes{};
  ide_hwif_t hwif{};
  std::array<Scsi_Disk, kScsiUnits> disks{};
};

// Returns the list's length when the major is absent.
int index_in(int major, std::span<const int> majors) {
  return static_cast<int>(std::find(majors.begin(), majors.end(), major) - majors.begin());
}

std::mutex tables_mutex;
std::map<int, std::unique_ptr<Major>> majors;  // guarded by tables_mutex
// The gendisks are linked through gd.next, newest first. A record is pushed here once, when it is
// created, and the list is only emptied at shutdown.
std::atomic<struct gendisk24*> head{nullptr};  // the newest major's gendisk

// Caller holds tables_mutex. Returns the existing record, or builds one on first use. Null for a
// major that is neither IDE nor SCSI. Major 22 becomes "hd" with shift 6, 64 partitions per unit
// and hwif "ide1".
Major* major_of(int major) {
  auto it = majors.find(major);
  if (it != majors.end()) return it->second.get();
  const bool ide = is_one_of(major, kIdeMajors);
  if (!ide && !is_one_of(major, kScsiMajors)) return nullptr;
  auto record = std::make_unique<Major>();
  Major& m = *record;
  m.gd.major = major;
  m.gd.major_name = ide ? "hd" : "sd";
  m.gd.minor_shift = ide ? 6 : 4;
  m.gd.max_p = 1 << m.gd.minor_shift;
  m.gd.part = m.part.data();
  m.gd.sizes = m.sizes.data();
  m.gd.nr_real = ide ? MAX_DRIVES : kScsiUnits;
  if (ide) {
    m.hwif.major = major;
    std::snprintf(m.hwif.name, sizeof m.hwif.name, "ide%d", index_in(major, kIdeMajors));
    m.gd.real_devices = &m.hwif;
  } else {
    m.gd.real_devices = m.disks.data();
    m.gd.fops = &sd_fops;
  }
  m.gd.next = head.load();
  head.store(&m.gd);
  return majors.emplace(major, std::move(record)).first->second.get();
}

// Writes the unit of `disk` into its major's table: its disk's sizes and partitions
// and its drive, or nothing at all when the disk is gone.
void update(struct gendisk* disk, bool present) {
  if (sim::kernel_version() != sim::KernelVersion::Linux24) return;
  std::lock_guard lock(tables_mutex);
  Major* m = major_of(disk->major);
  if (!m) return;
  // SCSI first_minor 32 gives unit 2, which owns minors 32..47.
  const int unit = disk->first_minor >> m->gd.minor_shift;
  // Units past the table's real devices are ignored.
  if (unit >= m->gd.nr_real) return;
  const int base = unit << m->gd.minor_shift;
  for (int p = 0; p < m->gd.max_p; p++) {
    sector_t start = 0;
    // Entry 0 is the whole disk, and the others come from the disk's partitions. An absent disk
    // zeroes every entry of its unit.
    sector_t size = present && p == 0 ? get_capacity(disk) : 0;
    if (present && p > 0) sim::blk::part_extent(disk, p, &start, &size);
    m->part[base + p].start_sect.store(static_cast<unsigned long>(start));
    m->part[base + p].nr_sects.store(static_cast<unsigned long>(size));
    // sizes count KiB, so 2048 sectors of 512 bytes give 1024.
    m->sizes[base + p].store(static_cast<int>(size / 2));
  }
  // The kind of major is told by which array real_devices points at.
  if (m->gd.real_devices == &m->hwif) {
    const auto* drive = disk->driverfs_dev ? static_cast<ide_drive_t*>(dev_get_drvdata(disk->driverfs_dev)) : nullptr;
    if (present && drive) {
      m->hwif.drives[unit] = *drive;
    } else {
      // On removal only the present flag is cleared. The rest of the old drive record stays.
      m->hwif.drives[unit].present = 0;
    }
  } else {
    m->disks[unit].capacity.store(present ? get_capacity(disk) : 0);
    m->disks[unit].device.store(present && disk->driverfs_dev ? to_scsi_device(disk->driverfs_dev) : nullptr);
  }
}

// Clears the tables at shutdown, so the next boot starts without majors.
const bool registered = [] {
  kcore::on_shutdown([] {
    std::lock_guard lock(tables_mutex);
    head.store(nullptr);
    majors.clear();
  });
  return true;
}();

}  // namespace

void sim::blk::gendisk24_update(struct gendisk* disk) { update(disk, sim::blk::disk_up(disk)); }

// Returns -1 off 2.4, or when the major has no check hook. Otherwise returns 1 or 0. The hook is
// read under the lock but called after releasing it.
int sim::blk::media_changed24(struct gendisk* disk) {
  if (sim::kernel_version() != sim::KernelVersion::Linux24) return -1;
  struct block_device_operations24* ops = nullptr;
  {
    std::lock_guard lock(tables_mutex);
    auto it = majors.find(disk->major);
    if (it != majors.end()) ops = it->second->gd.fops;
  }
  int (*check)(kdev_t) = ops ? ops->check_media_change.load() : nullptr;
  if (!check) return -1;
  return check(mk_kdev(static_cast<unsigned>(disk->major), static_cast<unsigned>(disk->first_minor))) ? 1 : 0;
}

// Only finds majors that update already created. The pointer stays valid until shutdown clears the
// map.
struct gendisk24* get_gendisk(kdev_t dev) {
  std::lock_guard lock(tables_mutex);
  auto it = majors.find(static_cast<int>(kdev_major(dev)));
  return it != majors.end() ? &it->second->gd : nullptr;
}

// Major 8, minor 17: unit 1, partition 1 gives "sdb1". Major 3, minor 66 gives "hdb2". Major 65,
// unit 10 is index 26, which gives "sdaa".
char* disk_name(struct gendisk24* hd, int minor, char* buf) {
  const int unit = minor >> hd->minor_shift;
  const int partno = minor & (hd->max_p - 1);
  // Named by place, as the drivers name them: hda, hdb, hdc ...; sda ... sdz, sdaa ...
  char letters[3] = {};
  if (is_one_of(hd->major, kIdeMajors)) {
    letters[0] = static_cast<char>('a' + index_in(hd->major, kIdeMajors) * MAX_DRIVES + unit);
  } else {
    const int index = index_in(hd->major, kScsiMajors) * kScsiUnits + unit;
    if (index < 26) {
      letters[0] = static_cast<char>('a' + index);
    } else {
      // Index 27 gives "ab": the first letter is 27/26-1 = 0, the second is 27%26 = 1.
      letters[0] = static_cast<char>('a' + index / 26 - 1);
      letters[1] = static_cast<char>('a' + index % 26);
    }
  }
  if (partno == 0) {
    std::snprintf(buf, DISK_NAME_LEN, "%s%s", hd->major_name, letters);
  } else {
    std::snprintf(buf, DISK_NAME_LEN, "%s%s%d", hd->major_name, letters, partno);
  }
  return buf;
}
