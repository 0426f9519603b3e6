// Disks as a 2.4 kernel knows them: one gendisk per major, asked for by device
// number, whose units the scan walks.
#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/hd_scan.h"

// The kernel's per-major disk tables are not offered to this build yet: no disk is
// found, and the scan takes none.
bool kv_lookUpDiskSet(void) { return true; }

bool kv_diskSetKnown(void) { return false; }

kv_gendisk* kv_findGendisk(int /*major*/, int /*minor*/) { return nullptr; }

int kv_scanHdMajor(int /*major*/, int /*type*/, u8 /*algo_hd*/, void* /*crypt_parameter_hd*/,
                   u8 /*algo_rd*/, void* /*crypt_parameter_rd*/, u8 /*algo_fd*/,
                   void* /*crypt_parameter_fd*/) {
  return 0;
}

int kv_diskMajor(const kv_gendisk* /*gd*/) { return 0; }
int kv_diskMinors(const kv_gendisk* /*gd*/) { return 1; }
int kv_diskFirstMinor(const kv_gendisk* /*gd*/, int minor) { return minor; }
int kv_diskSectorSize(const kv_gendisk* /*gd*/, int /*minor*/) { return 512; }
request_queue_t* kv_deviceQueue(const kvat_device* /*cdev*/) { return nullptr; }
void kv_getDisk(kv_gendisk* /*gd*/) {}
void kv_putDisk(kv_gendisk* /*gd*/) {}
char* safe_disk_name(kv_gendisk* /*hd*/, int /*part*/, char* buf) {
  buf[0] = '\0';
  return buf;
}
int kv_detectRd(kv_gendisk* /*gd*/, int /*unit_number*/, int /*type*/) { return -1; }
u32 kv_partitionStart(const kvat_device* /*cdev*/, unsigned int /*minor*/) { return 0; }
