// Disks as the block layer knows them: its set of whole disks, which the kernel does
// not export and the driver finds through a gendisk of its own, and the examination
// of one disk that the hard-disk scan found.
#include <kernel/device.h>
#include <kernel/ide.h>
#include <kernel/scsi.h>
#include <kernel/wait.h>

#include "abi/sector.h"
#include "kvat/bind26/bio_road.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"

// The probe disk serves only to learn which kset disks join. It is dropped at once, through the
// kset type's release when there is one and by put_disk otherwise, and the kset's subsystem is
// returned.
struct subsystem* kv_getBlockSubsysList(void) {
  struct gendisk* probe = alloc_disk(1);
  if (!probe) return nullptr;
  struct kset* set = probe->kobj.kset;
  if (!set) {
    put_disk(probe);
    return nullptr;
  }
  if (set->ktype && set->ktype->release) {
    set->ktype->release(&probe->kobj);
  } else {
    put_disk(probe);
  }
  return set->subsys;
}

// Disks come and go while the removable-media thread runs, so the walk holds the
// set's semaphore.
struct gendisk* kv_getGendiskFromSubsys(struct subsystem* subsys, int major, int first_minor) {
  if (!subsys) return nullptr;
  struct gendisk* found = nullptr;
  down_read(&subsys->rwsem);
  struct list_head* pos;
  list_for_each(pos, &subsys->kset.list) {
    // Each entry of the set is the kobject embedded in a gendisk. Matching on the first minor
    // finds whole disks, not a partition's minor.
    struct gendisk* disk = container_of(list_entry(pos, struct kobject, entry), struct gendisk, kobj);
    if (disk->major == major && disk->first_minor == first_minor) {
      found = disk;
      break;
    }
  }
  up_read(&subsys->rwsem);
  return found;
}

// Returns -1 for a null argument or an unknown bus, and 0 otherwise. It returns 0 even when the
// IDE drive is not found (its record is then marked invalid) or a SCSI disk has no device (its
// record is left as it was). cdev->type is set in both bus cases.
int kv_readPrivateDeviceData(struct gendisk* gd, int type, kvat_device* cdev) {
  if (!gd || !cdev) return -1;
  switch (type) {
    case KVAT_BUS_IDE: {
      ide_drive_t* drive =
          gd->driverfs_dev ? static_cast<ide_drive_t*>(dev_get_drvdata(gd->driverfs_dev)) : nullptr;
      if (drive) {
        cdev->private_.ide.drive = drive;
        cdev->private_.ide.valid = 1;
        cdev->private_.ide.media_type = drive->media;
        const unsigned removable = drive->removable;
        kv_changeFlags(cdev, [removable](kvat_device_flags& f) { f.is_removable_device = removable; });
      } else {
        cdev->private_.ide.valid = 0;
      }
      break;
    }
    case KVAT_BUS_SCSI:
      if (gd->driverfs_dev) {
        struct scsi_device* sdev = to_scsi_device(gd->driverfs_dev);
        cdev->private_.scsi.drive = sdev;
        cdev->private_.scsi.valid = 1;
        cdev->private_.scsi.type = static_cast<u8>(sdev->type);
        const unsigned removable = sdev->removable;
        kv_changeFlags(cdev, [removable](kvat_device_flags& f) { f.is_removable_device = removable; });
      }
      break;
    default:
      return -1;
  }
  cdev->type = type;
  return 0;
}

int kv_scanHd(struct gendisk* gd, int type, u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd,
              void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd) {
  if (!gd) return 0;
  const int first_minor = gd->first_minor;

  // usb-storage disks belong to the removable-media thread.
  struct scsi_host_template* hostt = nullptr;
  if (type == KVAT_BUS_SCSI && kv_checkForScsiRd(gd, &hostt) == 0) return 0;

  if (type == KVAT_BUS_IDE || type == KVAT_BUS_SCSI) {
    // IDE and SCSI disks are taken only when they can have partitions and the first partition
    // entry exists with sectors in it.
    if (gd->minors < 2 || !gd->part || !gd->part[0] || gd->part[0]->nr_sects == 0) return 0;
  }

  // A removable disk gets a removable-disk record. The key pair is then chosen floppy first, then
  // removable, else the hard-disk one.
  kvat_device* cdev = kv_detectRd(gd, 0, type) > 0 ? kv_createCryptRd(gd, first_minor)
                                                   : kv_createCryptHd(gd, first_minor);
  if (!cdev) return 0;
  kv_readPrivateDeviceData(gd, type, cdev);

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
    // When no cipher can be set, only a plain, fixed disk is still taken; any other record is
    // freed.
    if (!flags.is_plain || flags.is_removable_device) {
      kv_freeDevice(cdev);
      return 0;
    }
  }

  if (flags.is_floppy) {
    kv_addFd(cdev);
  } else {
    // A removable hard disk whose crypt state check fails is freed, not taken.
    if (flags.is_removable_device && kv_checkCryptStateRd(cdev) != 0) {
      kv_freeDevice(cdev);
      return 0;
    }
    kv_addHd(cdev);
  }
  // The queue is diverted last, once the record is added and has its cipher.
  kv_hookDevice(gd->major, first_minor, kv_requestFunction, cdev);
  kv_initProcCdev(cdev);
  return 1;
}

// kv_findGendisk and kv_scanHdMajor search this cached set. Until this call has succeeded they
// find nothing.
bool kv_lookUpDiskSet(void) {
  block_subsys = kv_getBlockSubsysList();
  return block_subsys != nullptr;
}

bool kv_diskSetKnown(void) { return block_subsys != nullptr; }

kv_gendisk* kv_findGendisk(int major, int minor) {
  return kv_getGendiskFromSubsys(block_subsys, major, minor);
}

// Whole disks sit at minors 0 and 64 of an IDE major, every 16 minors of a SCSI one.
static constexpr int kv_ideMinors[] = {0, 64};
static constexpr int kv_scsiDisksPerMajor = 16;
static constexpr int kv_scsiMinorsPerDisk = 16;

int kv_scanHdMajor(int major, int type, u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd,
                   void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd) {
  int count = 0;
  auto scan = [&](int minor) {
    struct gendisk* gd = kv_getGendiskFromSubsys(block_subsys, major, minor);
    if (gd) {
      count += kv_scanHd(gd, type, algo_hd, crypt_parameter_hd, algo_rd, crypt_parameter_rd,
                         algo_fd, crypt_parameter_fd);
    }
  };
  if (type == KVAT_BUS_IDE) {
    for (int minor : kv_ideMinors) scan(minor);
  } else {
    // Example: a SCSI major is probed at minors 0, 16, ... 240, sixteen disks. The result counts
    // the disks taken.
    for (int disk = 0; disk < kv_scsiDisksPerMajor; disk++) scan(disk * kv_scsiMinorsPerDisk);
  }
  return count;
}

int kv_diskMajor(const kv_gendisk* gd) { return gd->major; }

int kv_diskMinors(const kv_gendisk* gd) { return gd->minors; }

// The whole disk's first minor is returned, whatever minor is asked about.
int kv_diskFirstMinor(const kv_gendisk* gd, int /*minor*/) { return gd->first_minor; }

int kv_diskSectorSize(const kv_gendisk* gd, int /*minor*/) {
  // A queue that reports size 0, or no queue at all, gives KVAT_SECTOR_SIZE.
  const int size = gd->queue ? queue_hardsect_size(gd->queue) : 0;
  return size ? size : KVAT_SECTOR_SIZE;
}

request_queue_t* kv_deviceQueue(const kvat_device* cdev) {
  return cdev->disk ? cdev->disk->queue : nullptr;
}

// Pairs with kv_putDisk: this one takes a reference on the disk's kobject, and kv_putDisk drops
// it.
void kv_getDisk(kv_gendisk* gd) { kobject_get(&gd->kobj); }

void kv_putDisk(kv_gendisk* gd) { put_disk(gd); }

// Returns 1 for a removable disk, 0 for a fixed one or one without a device, and -1 for a null
// disk or an unknown bus. kv_scanHd treats only a positive result as removable.
int kv_detectRd(struct gendisk* gd, int /*unit_number*/, int type) {
  if (!gd) return -1;
  switch (type) {
    case KVAT_BUS_IDE: {
      if (!gd->driverfs_dev) return 0;
      const ide_drive_t* drive = static_cast<ide_drive_t*>(dev_get_drvdata(gd->driverfs_dev));
      return drive && drive->removable ? 1 : 0;
    }
    case KVAT_BUS_SCSI:
      if (!gd->driverfs_dev) return 0;
      return to_scsi_device(gd->driverfs_dev)->removable ? 1 : 0;
    default:
      return -1;
  }
}

// Appends text to buf (of KVAT_DISK_NAME_LENGTH bytes) as far as it fits.
static size_t kv_appendName(char* buf, size_t used, const char* text) {
  while (*text && used < KVAT_DISK_NAME_LENGTH - 1) buf[used++] = *text++;
  // used never exceeds KVAT_DISK_NAME_LENGTH - 1, so the terminator stays inside the buffer and
  // longer names are cut.
  buf[used] = '\0';
  return used;
}

char* safe_disk_name(kv_gendisk* hd, int part, char* buf) {
  const int index = part - hd->first_minor;
  size_t used = kv_appendName(buf, 0, hd->disk_name);
  if (index != 0) {
    // Example: disk name "sda" at first minor 0 with part 3 gives "sda3". A name ending in a
    // digit, such as "disk0" with index 2, gives "disk0p2".
    if (used > 0 && buf[used - 1] >= '0' && buf[used - 1] <= '9') used = kv_appendName(buf, used, "p");
    char digits[12];
    int n = sizeof(digits) - 1;
    digits[n] = '\0';
    // Negating in unsigned arithmetic keeps the most negative int from overflowing. The 12 bytes
    // hold its 10 digits, the sign and the terminator.
    unsigned int value = index < 0 ? 0u - static_cast<unsigned int>(index) : index;
    do {
      digits[--n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    if (index < 0) digits[--n] = '-';
    kv_appendName(buf, used, digits + n);
  }
  for (char* p = buf; *p; p++) {
    if (*p == '/') *p = '_';
  }
  return buf;
}
