// The hard-disk scan and the diversion of a taken disk's request queue.
//
// A disk is taken when its product table says it is encrypted (or being converted),
// or when it is the installation disk, which holds the loader's files.  Its record
// carries the sectors the loader needs plain: the loader's files and the extended
// partition tables.
#include "abi/sector.h"
#include "kvat/hd_scan.h"

#include <kernel/device.h>
#include <kernel/ide.h>
#include <kernel/mm.h>
#include <kernel/printk.h>
#include <kernel/slab.h>

#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/removable_media.h"
#include "abi/product_table.h"

int first_hd = 1;
struct subsystem* block_subsys;

const int majors_ide[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91, -1};
const int majors_scsi[] = {8, 65, 66, 67, 68, 69, 70, 71, -1};

int kv_scanAvailableHd(u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd, void* crypt_parameter_rd,
                       u8 algo_fd, void* crypt_parameter_fd) {
  int count = 0;
  for (const int* major = majors_ide; *major != -1; major++) {
    count += kv_scanHdMajor(*major, KVAT_BUS_IDE, algo_hd, crypt_parameter_hd, algo_rd,
                            crypt_parameter_rd, algo_fd, crypt_parameter_fd);
  }
  for (const int* major = majors_scsi; *major != -1; major++) {
    count += kv_scanHdMajor(*major, KVAT_BUS_SCSI, algo_hd, crypt_parameter_hd, algo_rd,
                            crypt_parameter_rd, algo_fd, crypt_parameter_fd);
  }
  if (count == 0) {
    kvat_generic.driver_status |= KVAT_STATUS_NO_HD;
  } else {
    kvat_generic.driver_status &= ~KVAT_STATUS_NO_HD;
  }
  return count;
}

// The end of a disk's examination, the same with either kernel: the key pair that fits
// the record, its list, the removable check, the diversion of its queue and its /proc
// entry.  1 when the record was taken; otherwise it is freed and 0.
int kv_takeDisk(kvat_device* cdev, int major, int minor, u8 algo_hd, void* crypt_parameter_hd,
                u8 algo_rd, void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd) {
  const kvat_device_flags flags = kv_getFlags(cdev);
  u8 algo = algo_hd;
  void* parameter = crypt_parameter_hd;
  if (flags.is_floppy) {
    algo = algo_fd;
    parameter = crypt_parameter_fd;
  } else if (flags.is_removable_device) {
    algo = algo_rd;
    parameter = crypt_parameter_rd;
  }
  // Without a cipher an encrypted disk would be read and written raw.
  if (kv_setCryptParameter(cdev, algo, parameter) != 0 || !parameter) {
    if (!flags.is_plain || flags.is_removable_device) {
      kv_freeDevice(cdev);
      return 0;
    }
  }

  if (flags.is_floppy) {
    kv_addFd(cdev);
  } else {
    if (flags.is_removable_device && kv_checkCryptStateRd(cdev) != 0) {
      kv_freeDevice(cdev);
      return 0;
    }
    kv_addHd(cdev);
  }
  kv_hookDevice(static_cast<unsigned int>(major), static_cast<unsigned int>(minor), kv_requestFunction,
                cdev);
  kv_initProcCdev(cdev);
  return 1;
}

void kv_noteIdeDrive(kvat_device* cdev, ide_drive_t* drive) {
  if (!drive) {
    cdev->private_.ide.valid = 0;
    return;
  }
  cdev->private_.ide.drive = drive;
  cdev->private_.ide.valid = 1;
  cdev->private_.ide.media_type = drive->media;
  const unsigned removable = drive->removable;
  kv_changeFlags(cdev, [removable](kvat_device_flags& f) { f.is_removable_device = removable; });
}

void kv_noteScsiDevice(kvat_device* cdev, struct scsi_device* sdev) {
  cdev->private_.scsi.drive = sdev;
  cdev->private_.scsi.valid = 1;
  cdev->private_.scsi.type = static_cast<u8>(sdev->type);
  const unsigned removable = sdev->removable;
  kv_changeFlags(cdev, [removable](kvat_device_flags& f) { f.is_removable_device = removable; });
}

// What a removable and a hard-disk record share: the disk, its numbers and its
// sector size.
static kvat_device* kv_newDiskRecord(kv_gendisk* gd, int minor) {
  kvat_device* cdev = kv_allocCryptDevice();
  if (!cdev) return nullptr;
  cdev->disk = gd;
  cdev->hd_major = static_cast<unsigned int>(kv_diskMajor(gd));
  cdev->hd_minor = static_cast<unsigned int>(kv_diskFirstMinor(gd, minor));
  cdev->hd_minors = static_cast<unsigned int>(kv_diskMinors(gd));
  cdev->hd_minor_mask = KVAT_DISK_MINOR_MASK;
  cdev->sector_size = kv_diskSectorSize(gd, minor);
  return cdev;
}

struct kvat_device* kv_createCryptRd(kv_gendisk* gd, int minor) {
  if (!gd) return nullptr;
  kvat_device* cdev = kv_newDiskRecord(gd, minor);
  if (!cdev) return nullptr;
  cdev->encryption_status = 0;
  cdev->flags.is_removable_device = 1;
  return cdev;
}

static u64 kv_startSector(u32 low, u32 high) { return static_cast<u64>(high) << 32 | low; }

struct kvat_device* kv_createCryptHd(kv_gendisk* gd, int minor) {
  if (!gd) return nullptr;
  struct block_device* bdev = kv_openDev(MKDEV(kv_diskMajor(gd), minor), FMODE_READ);
  if (!bdev) return nullptr;

  struct page* page = nullptr;
  const u8* sector = static_cast<const u8*>(kv_readSector(bdev, KVAT_BOOT_SECTOR_TABLE, &page));
  if (!sector) {
    kv_closeDev(bdev);
    return nullptr;
  }
  auto give_up = [&](kvat_device* cdev) -> kvat_device* {
    if (page) kv_releaseSectorPage(page);
    kv_freeDevice(cdev);
    kv_closeDev(bdev);
    return nullptr;
  };
  if (!kvat_hasMbrTableSignature(sector)) return give_up(nullptr);

  KELVATRA_MBR_TABLE table;
  memcpy(&table, sector, sizeof(table));
  const bool disc_plain = table.hd_encryption_status == KELVATRA_HD_PLAIN ||
                          table.hd_encryption_status == KELVATRA_HD_ENCRYPTION_REQUESTED ||
                          table.hd_encryption_status == KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED;
  bool installation_disk = false;
  if (kvat_tableNamesLoaderFiles(table) && first_hd == 1) {
    installation_disk = true;
    first_hd = 0;
  }
  if (disc_plain && !installation_disk) return give_up(nullptr);

  kvat_device* cdev = kv_newDiskRecord(gd, minor);
  if (!cdev) return give_up(nullptr);
  kvat_files_info& files = cdev->exception_kvat_files;
  // The range also covers the two key-block sectors in front of the listed code.
  files.code_start_sector =
      kv_startSector(table.code_start_sector, table.code_start_sector_high) - KVAT_CODE_KEY_BLOCK_SECTORS;
  files.code_length = static_cast<u16>(table.code_length_sectors + KVAT_CODE_KEY_BLOCK_SECTORS);
  files.logo_start_sector = kv_startSector(table.logo_start_sector, table.logo_start_sector_high);
  files.logo_length = table.logo_length_sectors;
  files.user_start_sector = kv_startSector(table.user_start_sector, table.user_start_sector_high);
  files.user_length = table.user_length_sectors;
  files.bg_encryption_border = table.next_sector_to_crypt;
  files.update_start_sector = 0;
  files.update_length = 0;
  cdev->encryption_status = table.hd_encryption_status;
  cdev->flags.is_plain = disc_plain;
  cdev->flags.is_installation_disk = installation_disk;
  cdev->flags.may_have_partitions = 1;

  if (installation_disk) {
    memcpy(kvat_generic.user_signature, table.user_signature, sizeof(kvat_generic.user_signature));
    memcpy(kvat_generic.supervisor_signature, table.supervisor_signature,
           sizeof(kvat_generic.supervisor_signature));
    memcpy(kvat_generic.installation_id, table.installation_id, sizeof(kvat_generic.installation_id));
    kvat_generic.product_release = table.product_release;
    kvat_generic.product_type = table.product_type;
    kvat_generic.installation_type = table.installation_type;
    kvat_generic.force_password_change = table.force_password_change;
    kvat_generic.encrypted_virtual_disks = table.encrypted_virtual_disks;
    kvat_generic.installed_disk_drivers = table.installed_disk_drivers;
  }

  kv_releaseSectorPage(page);
  page = nullptr;
  if (!kv_getGeometry(&cdev->geometry, bdev)) return give_up(cdev);
  kv_extendedPartition(&cdev->exception_extended_partition, gd, bdev,
                       minor - kv_diskFirstMinor(gd, minor), installation_disk);
  kv_closeDev(bdev);
  return cdev;
}

int kv_getGeometry(struct hd_geometry* bgeo, struct block_device* bdev) {
  if (!bgeo || !bdev) return 0;
  if (ioctl_by_bdev(bdev, HDIO_GETGEO, reinterpret_cast<unsigned long>(bgeo)) == 0) return 1;
  struct hd_geometry* geo = static_cast<struct hd_geometry*>(kmalloc(32, GFP_KERNEL));
  if (!geo) return 0;
  const bool read = ioctl_by_bdev(bdev, HDIO_GETGEO, reinterpret_cast<unsigned long>(geo)) == 0;
  if (read) {
    bgeo->heads = geo->heads;
    bgeo->sectors = geo->sectors;
    bgeo->cylinders = geo->cylinders;
    bgeo->start = geo->start;
  }
  kfree(geo);
  return read ? 1 : 0;
}

// The sector of the next extended table that a partition table sector links to: the
// first entry of an extended type with sectors.  `base` is 0 for the disk's own table,
// where the link is absolute, and the outermost extended partition's start for the
// tables inside it.  0 when the sector carries no table or no link.
static u32 kv_extendedLink(const u8* table, u32 base) {
  if (!kvat_hasBootSignature(table)) return 0;
  for (unsigned i = 0; i < KVAT_PARTITION_ENTRIES; i++) {
    const KVAT_PARTITION_ENTRY entry = kvat_partitionEntry(table, i);
    if (entry.sector_count != 0 && (entry.type == 0x05 || entry.type == 0x0F || entry.type == 0x85))
      return base + entry.first_sector;
  }
  return 0;
}

// The chain is read by the crypt tasklet while a writer changes it: each entry is
// stored before the count that publishes it, and read after it.
static int kv_chainCount(const extended_partition_info* pi) {
  return __atomic_load_n(&pi->count, __ATOMIC_ACQUIRE);
}
static u32 kv_chainSector(const extended_partition_info* pi, int i) {
  return __atomic_load_n(&pi->sector[i], __ATOMIC_RELAXED);
}

// Sets the chain after entry `index` (-1: after the disk's own table) to `link`; a
// link back into the chain before it ends the chain there.
static void kv_setChainLink(extended_partition_info* pi, int index, u32 link) {
  const int next = index + 1;
  const int count = kv_chainCount(pi);
  for (int i = 0; i <= index && link != 0; i++) {
    if (kv_chainSector(pi, i) == link) link = 0;
  }
  // A table already known in its place keeps the rest of the chain behind it.
  if (link != 0 && next < count && kv_chainSector(pi, next) == link) return;
  if (next >= KVAT_MAX_EXTENDED_PARTITIONS || link == 0) {
    __atomic_store_n(&pi->count, next < count ? next : count, __ATOMIC_RELEASE);
    return;
  }
  if (next < count) __atomic_store_n(&pi->count, next, __ATOMIC_RELEASE);
  __atomic_store_n(&pi->sector[next], link, __ATOMIC_RELAXED);
  __atomic_store_n(&pi->count, next + 1, __ATOMIC_RELEASE);
}

int kv_walkExtendedChain(struct extended_partition_info* pi,
                         const u8* (*read_table)(void* context, u32 sector), void* context) {
  __atomic_store_n(&pi->count, 0, __ATOMIC_RELEASE);
  pi->sector[0] = 0;
  u32 current_sector = 0;
  while (kv_chainCount(pi) < KVAT_MAX_EXTENDED_PARTITIONS) {
    const u8* table = read_table(context, current_sector);
    if (!table) break;
    const int count = kv_chainCount(pi);
    kv_setChainLink(pi, count - 1, kv_extendedLink(table, count ? kv_chainSector(pi, 0) : 0));
    if (kv_chainCount(pi) == count) break;
    current_sector = kv_chainSector(pi, count);
  }
  return kv_chainCount(pi);
}

void kv_noteTableWrite(struct extended_partition_info* pi, u32 sector, const u8* data) {
  int index = -2;
  if (sector == 0) {
    index = -1;
  } else {
    const int count = kv_chainCount(pi);
    for (int i = 0; i < count; i++) {
      if (kv_chainSector(pi, i) == sector) index = i;
    }
  }
  if (index == -2) return;
  const u32 base = index < 0 ? 0 : kv_chainSector(pi, 0);
  kv_setChainLink(pi, index, kv_extendedLink(data, base));
}

bool kv_refusedTableWrite(const struct kvat_device* cdev, const u8* data) {
  const kvat_device_flags flags = kv_getFlags(cdev);
  if (flags.is_plain || !flags.may_have_partitions || !kvat_hasBootSignature(data)) return false;
  const u32 track = cdev->geometry.sectors;
  for (unsigned i = 0; i < KVAT_PARTITION_ENTRIES; i++) {
    const KVAT_PARTITION_ENTRY entry = kvat_partitionEntry(data, i);
    if (entry.type == 0 || entry.sector_count == 0 || entry.first_sector == 0 || entry.first_sector >= track)
      continue;
    char name[KVAT_DISK_NAME_LENGTH];
    printk(KERN_ERR "Kelvatra: partition %u of %s would begin at sector %u, inside the first track of %u "
                    "sectors, which stays plain: partition table not written!\n",
           i + 1, cdev->disk ? safe_disk_name(cdev->disk, cdev->hd_minor, name) : "a disk",
           static_cast<unsigned>(entry.first_sector), static_cast<unsigned>(track));
    return true;
  }
  return false;
}

namespace {
struct kv_tableReader {
  struct block_device* bdev;
  int is_installation_disk;
  struct page* page;
};
}  // namespace

// Reads a partition table sector for the walk; the page of the previous one is let go.
static const u8* kv_readTable(void* context, u32 sector) {
  kv_tableReader* reader = static_cast<kv_tableReader*>(context);
  if (reader->page) kv_releaseSectorPage(reader->page);
  reader->page = nullptr;
  // The installation disk's own MBR is kept at sector 6; sector 0 holds the loader's.
  if (reader->is_installation_disk && sector == 0) {
    const u8* data = static_cast<const u8*>(
        kv_readSector(reader->bdev, KVAT_BOOT_SECTOR_ORIGINAL_MBR, &reader->page));
    if (data && kvat_hasBootSignature(data)) return data;
    if (reader->page) kv_releaseSectorPage(reader->page);
    reader->page = nullptr;
  }
  return static_cast<const u8*>(kv_readSector(reader->bdev, sector, &reader->page));
}

void kv_extendedPartition(struct extended_partition_info* pi, kv_gendisk* /*gd*/,
                          struct block_device* bdev, int /*minor*/, int is_installation_disk) {
  kv_tableReader reader{bdev, is_installation_disk, nullptr};
  kv_walkExtendedChain(pi, kv_readTable, &reader);
  if (reader.page) kv_releaseSectorPage(reader.page);
}

int kv_hookDevice(unsigned int major_nr, unsigned int minor_nr, kv_request_fn* fn,
                  struct kvat_device* cdev) {
  if (!cdev) return -1;
  request_queue_t* q = kv_deviceQueue(cdev);
  if (!q) {
    struct block_device* bdev = bdget(MKDEV(major_nr, minor_nr));
    if (bdev) {
      if (bdev->bd_disk) q = bdev->bd_disk->queue;
      bdput(bdev);
    }
  }
  if (!q) return -1;
  kv_request_fn* current_fn = kv_queueRequestFn(q);
  if (!current_fn) return -1;
  cdev->queue = q;

  cdev_major* cmajor = kv_getOrCreateCMajor(major_nr, current_fn);
  if (!cmajor) {
    printk("kv_hookDevice(): unable to get memory\n");
    return -1;
  }
  for (unsigned int minor = cdev->hd_minor; minor < cdev->hd_minor + cdev->hd_minors; minor++) {
    if (kv_insertCdevIntoCMajor(cmajor, minor, cdev) != 0) {
      printk("kv_hookDevice(): unable to link device into list\n");
    }
  }
  // The record knows both functions before the queue runs the new one: the first bio
  // that arrives there already finds them.
  if (current_fn == fn) {
    cdev->orig_request_fn = cmajor->orig_fn;
    cdev->new_request_fn = fn;
    atomic_inc(&cmajor->multiple_fn);
  } else {
    cdev->orig_request_fn = current_fn;
    cdev->new_request_fn = fn;
    kv_setQueueRequestFn(q, fn);
  }
  return 0;
}

int kv_releaseCryptDevice(struct kvat_device* cdev) {
  if (!cdev) return -1;
  if (cdev->type == KVAT_DEV_TYPE_USB_STORAGE) kv_unwatchMediumChanges(cdev);
#if KVAT_RECORD_KEEPS_QUEUE
  request_queue_t* q = cdev->queue;
#else
  // The kernel's queue of the record's numbers as it is now: none once the disk went,
  // whose queue may be freed by then (a 2.4 USB record outlives its disk).
  request_queue_t* q = kv_deviceQueue(cdev);
#endif
  if (!q || !kv_queueRequestFn(q)) return 1;
  cdev_major* cmajor = kv_getCMajor(cdev->hd_major);
  if (!cmajor) return 3;

  if (kv_queueRequestFn(q) == cdev->new_request_fn) {
    if (atomic_read(&cmajor->multiple_fn) != 0) {
      atomic_dec(&cmajor->multiple_fn);
    } else {
      // The record keeps its functions: a bio already inside the driver's function
      // still hands its copy on through them before the record may go.
      kv_setQueueRequestFn(q, cdev->orig_request_fn);
    }
  }
  for (unsigned int minor = cdev->hd_minor; minor < cdev->hd_minor + cdev->hd_minors; minor++) {
    if (kv_removeCdevfromCMajor(cmajor, minor) != 0) {
      printk("kv_releaseCryptDevice(): unable to remove from cmajor\n");
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------
// Stand-in for the /proc view, replaced at link time when it is built into the module.

__attribute__((weak)) void kv_initProcCdev(struct kvat_device* /*cdev*/) {}
