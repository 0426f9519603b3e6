// Classification of sectors into the cases that are not simply encrypted.
//
// The update window is opened and closed by control requests while the tasklet may be
// classifying sectors of other requests on the same record: the window's bounds and
// its task are stored before the flag that opens it and read after it.
//
// The window serves the raw access that opened it and nothing else: another task's
// write of sector 0 that reached the disk while it was open would be written over the
// loader's MBR, its read of sector 0 would get the loader's MBR, and its writes of the
// product table or the loader's files would not be dropped.
#include "kvat/exceptions.h"

#include <kernel/sched.h>

#include "kvat/device.h"
#include "kvat/kelvatra.h"

static bool kv_inRange(sector_t sector, u64 start, u16 length) {
  return sector >= start && sector - start < length;
}

static bool kv_inWindow(sector_t sector, const kvat_device* cdev, kvat_device_flags flags, bool raw_access) {
  if (!raw_access || !flags.update_mode) return false;
  const kvat_files_info& files = cdev->exception_kvat_files;
  const u64 start = __atomic_load_n(&files.update_start_sector, __ATOMIC_RELAXED);
  const u16 length = __atomic_load_n(&files.update_length, __ATOMIC_RELAXED);
  return kv_inRange(sector, start, length);
}

bool kv_ownsUpdateWindow(const kvat_device* cdev) {
  if (!kv_getFlags(cdev).update_mode) return false;
  return __atomic_load_n(&cdev->exception_kvat_files.update_owner, __ATOMIC_RELAXED) == current;
}

bool kv_inUpdateWindow(sector_t sector, const kvat_device* cdev) {
  return kv_inRequestWindow(sector, cdev, kv_ownsUpdateWindow(cdev));
}

bool kv_inRequestWindow(sector_t sector, const kvat_device* cdev, int raw_access) {
  return kv_inWindow(sector, cdev, kv_getFlags(cdev), raw_access != 0);
}

int kv_checkExceptionSector(sector_t sector, kvat_device* cdev, int direct_disc_access) {
  return kv_checkRequestSector(sector, cdev, direct_disc_access, kv_ownsUpdateWindow(cdev));
}

int kv_checkRequestSector(sector_t sector, kvat_device* cdev, int direct_disc_access, int raw_access) {
  const kvat_device_flags flags = kv_getFlags(cdev);
  const kvat_files_info& files = cdev->exception_kvat_files;

  if (kv_inWindow(sector, cdev, flags, raw_access != 0)) return KVAT_SECTOR_UPDATE_AREA;

  if (flags.may_have_partitions && sector < cdev->geometry.sectors) {
    if (flags.is_installation_disk) return KVAT_SECTOR_INSTALL_TRACK;
    return sector == 1 ? KVAT_SECTOR_MBR_TABLE : KVAT_SECTOR_FIRST_TRACK;
  }

  if (direct_disc_access) {
    const extended_partition_info& tables = cdev->exception_extended_partition;
    // Writes of partition tables extend the chain while requests are classified.
    const int count = __atomic_load_n(&tables.count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count && i < KVAT_MAX_EXTENDED_PARTITIONS; i++) {
      if (sector == __atomic_load_n(&tables.sector[i], __ATOMIC_RELAXED))
        return KVAT_SECTOR_EXTENDED_TABLE;
    }
  }

  if (flags.is_installation_disk &&
      (kv_inRange(sector, files.code_start_sector, files.code_length) ||
       kv_inRange(sector, files.logo_start_sector, files.logo_length) ||
       kv_inRange(sector, files.user_start_sector, files.user_length))) {
    return KVAT_SECTOR_LOADER_FILE;
  }

  const u8 status = kv_getEncryptionStatus(cdev);
  if (status == KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS &&
      sector >= files.bg_encryption_border) {
    return KVAT_SECTOR_NOT_YET_ENCRYPTED;
  }
  if (status == KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS &&
      sector < files.bg_encryption_border) {
    return KVAT_SECTOR_ALREADY_DECRYPTED;
  }

  if (flags.is_plain) return KVAT_SECTOR_PLAIN_DEVICE;
  return KVAT_SECTOR_CRYPT;
}

int kv_enableUpdateMode(kvat_device* cdev, u32 sector, u32 length) {
  if (!cdev) return -1;
  const u16 window = static_cast<u16>(length);
  if (window == 0) return 0;
  __atomic_store_n(&cdev->exception_kvat_files.update_start_sector, static_cast<u64>(sector),
                   __ATOMIC_RELAXED);
  __atomic_store_n(&cdev->exception_kvat_files.update_length, window, __ATOMIC_RELAXED);
  __atomic_store_n(&cdev->exception_kvat_files.update_owner, static_cast<task_struct*>(current), __ATOMIC_RELAXED);
  kv_changeFlags(cdev, [](kvat_device_flags& f) { f.update_mode = 1; });
  return 0;
}

int kv_disableUpdateMode(kvat_device* cdev) {
  if (!cdev) return -1;
  kv_changeFlags(cdev, [](kvat_device_flags& f) { f.update_mode = 0; });
  __atomic_store_n(&cdev->exception_kvat_files.update_length, static_cast<u16>(0),
                   __ATOMIC_RELAXED);
  __atomic_store_n(&cdev->exception_kvat_files.update_owner, static_cast<task_struct*>(nullptr), __ATOMIC_RELAXED);
  return 0;
}
