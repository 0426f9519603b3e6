// Disks as a 2.4 kernel knows them: one gendisk per major, asked for by device number,
// whose units the scan walks; drive data from the interface's drive table (IDE) or the
// SCSI disk table.
#include <kernel/genhd24.h>
#include <kernel/ide.h>
#include <kernel/scsi.h>
#include <kernel/scsi_host.h>

#include <cstring>

#include "abi/sector.h"
#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/hd_scan.h"

bool kv_lookUpDiskSet(void) { return true; }

// get_gendisk knows the hard-disk majors only: diskette drives are taken without one.
bool kv_diskSetKnown(void) { return false; }

kv_gendisk* kv_findGendisk(int major, int minor) {
  return get_gendisk(mk_kdev(static_cast<unsigned int>(major), static_cast<unsigned int>(minor)));
}

int kv_diskMajor(const kv_gendisk* gd) { return gd->major; }

int kv_diskMinors(const kv_gendisk* gd) { return 1 << gd->minor_shift; }

int kv_diskFirstMinor(const kv_gendisk* gd, int minor) { return minor & ~((1 << gd->minor_shift) - 1); }

int kv_diskSectorSize(const kv_gendisk* gd, int minor) {
  request_queue_t* q = blk_get_queue(mk_kdev(static_cast<unsigned int>(gd->major), static_cast<unsigned int>(minor)));
  const int size = q ? queue_hardsect_size(q) : 0;
  return size ? size : KVAT_SECTOR_SIZE;
}

// The kernel's queue of the device number, looked up each time: a 2.4 record keeps
// none of its own.
request_queue_t* kv_deviceQueue(const kvat_device* cdev) {
  return blk_get_queue(mk_kdev(cdev->hd_major, cdev->hd_minor));
}

// A major's gendisk stays as long as the kernel runs.
void kv_getDisk(kv_gendisk* /*gd*/) {}
void kv_putDisk(kv_gendisk* /*gd*/) {}

char* safe_disk_name(kv_gendisk* hd, int part, char* buf) {
  char name[32];
  disk_name(hd, part, name);
  size_t used = 0;
  for (const char* p = name; *p && used < KVAT_DISK_NAME_LENGTH - 1; p++) buf[used++] = *p == '/' ? '_' : *p;
  buf[used] = '\0';
  return buf;
}

u32 kv_partitionStart(const kvat_device* cdev, unsigned int minor) {
  const kv_gendisk* gd = cdev->disk;
  if (!gd || minor >= 256) return 0;
  return static_cast<u32>(gd->part[minor].start_sect.load());
}

// ---------------------------------------------------------------------------------
// Units and their drives

static const ide_drive_t* kv_ideDrive(const kv_gendisk* gd, int unit) {
  const auto* hwif = static_cast<const ide_hwif_t*>(gd->real_devices);
  if (!hwif || unit < 0 || unit >= MAX_DRIVES) return nullptr;
  return &hwif->drives[unit];
}

static Scsi_Device* kv_scsiDevice(const kv_gendisk* gd, int unit) {
  const auto* table = static_cast<const Scsi_Disk*>(gd->real_devices);
  if (!table || unit < 0 || unit >= gd->nr_real) return nullptr;
  return table[unit].device.load();
}

int kv_detectRd(kv_gendisk* gd, int unit_number, int type) {
  if (!gd) return -1;
  switch (type) {
    case KVAT_BUS_IDE: {
      const ide_drive_t* drive = kv_ideDrive(gd, unit_number);
      return drive && drive->removable ? 1 : 0;
    }
    case KVAT_BUS_SCSI: {
      const Scsi_Device* sdev = kv_scsiDevice(gd, unit_number);
      return sdev && sdev->removable ? 1 : 0;
    }
    default:
      return -1;
  }
}

// 0 for a disk that usb-storage serves (the polling thread's), 1 for another, -1 when
// a link from the SCSI disk table to the host's template is missing.
static int kv_checkForScsiRd24(const kv_gendisk* gd, int unit) {
  const Scsi_Device* sdev = kv_scsiDevice(gd, unit);
  const struct Scsi_Host* host = sdev ? sdev->host : nullptr;
  const struct scsi_host_template* hostt = host ? host->hostt : nullptr;
  if (!hostt || !hostt->name) return -1;
  return strcmp(hostt->name, "usb-storage") == 0 ? 0 : 1;
}

int kv_readPrivateDeviceData(kv_gendisk* gd, int unit, int type, kvat_device* cdev) {
  if (!gd || !cdev) return -1;
  switch (type) {
    case KVAT_BUS_IDE:
      kv_noteIdeDrive(cdev, const_cast<ide_drive_t*>(kv_ideDrive(gd, unit)));
      break;
    case KVAT_BUS_SCSI: {
      Scsi_Device* sdev = kv_scsiDevice(gd, unit);
      if (sdev) kv_noteScsiDevice(cdev, sdev);
      break;
    }
    default:
      return -1;
  }
  cdev->type = type;
  return 0;
}

int kv_scanHd(kv_gendisk* gd, int type, u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd,
              void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd) {
  if (!gd) return 0;
  int count = 0;
  for (int unit = 0; unit < gd->nr_real; unit++) {
    const int minor = unit << gd->minor_shift;
    if (minor >= 256 || gd->part[minor].nr_sects.load() == 0) continue;
    // usb-storage disks belong to the removable-media thread.
    if (type == KVAT_BUS_SCSI && kv_checkForScsiRd24(gd, unit) == 0) continue;
    kvat_device* cdev = kv_detectRd(gd, unit, type) > 0 ? kv_createCryptRd(gd, minor) : kv_createCryptHd(gd, minor);
    if (!cdev) continue;
    kv_readPrivateDeviceData(gd, unit, type, cdev);
    count += kv_takeDisk(cdev, gd->major, minor, algo_hd, crypt_parameter_hd, algo_rd, crypt_parameter_rd,
                         algo_fd, crypt_parameter_fd);
  }
  return count;
}

int kv_scanHdMajor(int major, int type, u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd,
                   void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd) {
  return kv_scanHd(kv_findGendisk(major, 0), type, algo_hd, crypt_parameter_hd, algo_rd, crypt_parameter_rd,
                   algo_fd, crypt_parameter_fd);
}
