// Device records, the two device lists and the major table that finds the record of
// every intercepted request.
#pragma once

#include <kernel/atomic.h>
#include <kernel/blkdev.h>
#include <kernel/fs.h>
#include <kernel/genhd.h>
#include <kernel/hdreg.h>
#include <kernel/ide.h>
#include <kernel/list.h>
#include <kernel/scsi.h>
#include <kernel/spinlock.h>
#include <kernel/types.h>

// The form of the make_request functions the records keep is the binding's.
#include "binding_layout.h"

#include "abi/control.h"
#include "kvat/sector_cipher.h"

// Cipher binding of a record: the algorithm, its shared key context and its sector
// cipher.
struct kvat_crypt_info {
  u8 algorithm_id;
  void* parameter;
  kvat_crypt_function function;
};

#define KVAT_MAX_EXTENDED_PARTITIONS 16

struct extended_partition_info {
  int count;
  u32 sector[KVAT_MAX_EXTENDED_PARTITIONS];  // absolute sectors of the extended tables
};

// The loader's files on the installation disk and the update window, in absolute
// sectors; lengths in sectors.
struct kvat_files_info {
  u64 code_start_sector;  // two sectors in front of the code file, which belong to it
  u64 logo_start_sector;
  u64 user_start_sector;
  u64 update_start_sector;
  u64 bg_encryption_border;  // first sector not yet converted by the background run
  u16 logo_length;
  u16 code_length;
  u16 user_length;
  u16 update_length;
  // The task whose raw access opened the window: its one-sector I/O is submitted by the
  // same task, and only that I/O is served by the window.
  struct task_struct* update_owner;
};

struct kvat_ide_drive_info {
  u8 valid;
  u8 media_type;
  ide_drive_t* drive;
};

struct kvat_scsi_drive_info {
  u8 valid;
  u8 type;
  struct scsi_device* drive;
};

#define KVAT_DISK_MINOR_MASK 0xFFFFFu
#define KVAT_FLOPPY_MINOR_MASK 0x83u

struct kvat_device {
  list_head device_list;
  kv_gendisk* disk;  // may be null for a diskette drive
  char disk_name_in_proc[16];
  struct hd_geometry geometry;
  request_queue_t* queue;
  kvat_device_flags flags;
  int type;  // kvat_dev_type
  kv_request_fn* orig_request_fn;
  kv_request_fn* new_request_fn;
  unsigned int hd_major;
  unsigned int hd_minor;
  unsigned int hd_minors;
  u32 hd_minor_mask;
  int sector_size;
  u8 encryption_status;  // kelvatra_hd_encryption_status
  kvat_crypt_info crypt;
  extended_partition_info exception_extended_partition;
  kvat_files_info exception_kvat_files;
  union {
    kvat_usb_info usb;
    kvat_ide_drive_info ide;
    kvat_scsi_drive_info scsi;
  } private_;
  // A removable-media record whose disk tells of medium changes (set before the record
  // is published), and the notice of a change (atomic), which the removable-media
  // thread takes when it decides the new medium.
  u8 medium_watched;
  u8 medium_changed;
  // The changes noticed so far (atomic), which the notice above loses once the new
  // medium is decided: a write that waited for its cipher was for the medium before.
  u32 medium_changes;
  // Bios inside the request function and crypt requests that refer to the record
  // (atomic).  Removal waits for 0 once no lookup can find the record any more.
  int users;
};

// The flag word is read without a lock on the request path and in the crypt tasklet
// while control requests and the removable-media thread change single bits of it, so
// readers take a snapshot and writers of a published record change it as one word:
//   kv_changeFlags(cdev, [](kvat_device_flags& f) { f.update_mode = 1; });
static inline kvat_device_flags kv_getFlags(const kvat_device* cdev) {
  kvat_device_flags flags;
  __atomic_load(&cdev->flags, &flags, __ATOMIC_ACQUIRE);
  return flags;
}
template <typename Change>
static inline void kv_changeFlags(kvat_device* cdev, Change change) {
  kvat_device_flags expected = kv_getFlags(cdev);
  kvat_device_flags desired;
  do {
    desired = expected;
    change(desired);
  } while (!__atomic_compare_exchange(&cdev->flags, &expected, &desired, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE));
}

// ---------------------------------------------------------------------------------
// Whether the record can encrypt: a diskette or removable-media record of a class whose
// key context could not be built cannot, and refuses what would need it.
static inline bool kv_hasCipher(const kvat_device* cdev) {
  return cdev->crypt.parameter && cdev->crypt.function;
}

// ---------------------------------------------------------------------------------
// Device lists (hard and removable disks; diskettes, USB floppies and unsupported USB
// devices), in the order the devices were taken.

extern list_head kvat_hd_device_head;
extern list_head kvat_fd_device_head;
// Guards the lists and the major table; taken with interrupts off, never nested.
extern spinlock_t list_lock;

kvat_device* kv_allocCryptDevice(void);
int kv_freeDevice(kvat_device* cdev);
// Appends the record at the tail of the list under list_lock: 0, or 1 for no record.
int kv_addDevice(kvat_device* cdev, list_head* head);
int kv_addHd(kvat_device* cdev);
int kv_addFd(kvat_device* cdev);
#if KVAT_DRIVER_VERSION_LOW <= 6
// The 0.6 unload's end of a list: frees every record of it under list_lock (each
// unhooked and unused already), then leaves the list empty.
void kv_freeAllDevices(list_head* head);
#endif
int kv_unlinkDevice(kvat_device* cdev);
kvat_device* kv_firstHd(void);
kvat_device* kv_firstFd(void);
kvat_device* kv_nextHd(kvat_device* cdev);
kvat_device* kv_nextFd(kvat_device* cdev);
kvat_device* kv_previousHd(kvat_device* cdev);
kvat_device* kv_previousFd(kvat_device* cdev);
kvat_device* kv_selectHd(int major_nr, int minor_nr);
kvat_device* kv_selectFd(int major_nr, int minor_nr);
kvat_device* kv_selectHdFd(int major_nr, int minor_nr);

// ---------------------------------------------------------------------------------
// Users of a record.  The request path holds the record it looked up until it is done
// with it, and every crypt request that refers to a record holds it, so that a record
// taken out of the lists and the major table is freed only once nothing still uses it.

// kv_selectCdev with a hold taken on the record found (under list_lock, so that a
// record already taken out of the table is never held anew).
kvat_device* kv_selectCdevHold(int major_nr, int minor_nr);
// Another hold, for a caller that holds the record already.
void kv_holdDevice(kvat_device* cdev);
// Drops a hold; any context.
void kv_putDevice(kvat_device* cdev);
// Sleeps until the record has no holder.  Process context.
void kv_waitDeviceUnused(kvat_device* cdev);

// ---------------------------------------------------------------------------------
// Major table: bucket major & 0xFF holds the cdev_major records; each maps its minors,
// in bucket minor % 131, to device records.  It only grows until unload.

#define KVAT_MAJOR_BUCKETS 256
#define KVAT_MINOR_BUCKETS 131

struct cdev_minor {
  list_head list;
  u32 minor;
  kvat_device* cdev;
};

struct cdev_major {
  kv_request_fn* orig_fn;  // the queue's function when the record was made
  atomic_t multiple_fn;      // further diversions sharing an already diverted queue
  u32 major;
  list_head list;
  list_head minors[KVAT_MINOR_BUCKETS];
};

extern list_head cipher_blk[KVAT_MAJOR_BUCKETS];

// Empties both lists and the major table's buckets (nothing is freed).
void kv_initDeviceLists(void);
// Frees every minor entry and every cdev_major, under list_lock (unload).
void kv_freeMajorTable(void);

cdev_major* kv_getCMajor(unsigned int major);
cdev_major* kv_getOrCreateCMajor(unsigned int major, kv_request_fn* orig_fn);
int kv_insertCdevIntoCMajor(cdev_major* cmajor, u32 minor, kvat_device* cdev);
int kv_removeCdevfromCMajor(cdev_major* cmajor, u32 minor);
kvat_device* kv_selectCdev(int major_nr, int minor_nr);

// ---------------------------------------------------------------------------------
// Block devices by number, and printable names.

#define KVAT_DISK_NAME_LENGTH 32

// dev: major in bits 20 and up, minor below; mode 1 reads, 3 reads and writes.
struct block_device* kv_openDev(dev_t dev, u8 mode);
void kv_closeDev(struct block_device* bdev);
// The name of minor `part` of the disk: the disk's name for its first minor, else the
// name with the partition index ("hdb1", "c0d0p1"); '/' becomes '_'.
char* safe_disk_name(kv_gendisk* hd, int part, char* buf);

// The state of a medium changes in the polling thread or a control request while the
// tasklet classifies its sectors: it is read and written whole.
static inline u8 kv_getEncryptionStatus(const struct kvat_device* cdev) {
  return __atomic_load_n(&cdev->encryption_status, __ATOMIC_RELAXED);
}
static inline void kv_setEncryptionStatus(struct kvat_device* cdev, u8 status) {
  __atomic_store_n(&cdev->encryption_status, status, __ATOMIC_RELAXED);
}
