// Gendisks: the whole disks the block layer knows, with their partitions.
//
// alloc_disk makes a zeroed gendisk whose kernel object belongs to the block
// subsystem's set; add_disk puts it on the set's list (under the subsystem's
// semaphore, written) and reads its partition table through the disk's own queue;
// del_gendisk takes it off again; put_disk drops the reference of alloc_disk, and the
// set's object type then frees the gendisk.  Only whole disks are on the list.
#pragma once

#include "kernel/kobject.h"
#include "kernel/types.h"

struct request_queue;
struct block_device;
struct device;
struct gendisk;

// A partition: part[i] of a gendisk is partition i + 1.
struct hd_struct {
  sector_t start_sect;  // absolute, in 512-byte sectors
  sector_t nr_sects;
  int partno;
};

// The disk driver's operations.  open and release run on a whole disk's first open
// and last close; ioctl receives kernel pointers (ioctl_by_bdev).
struct block_device_operations {
  int (*open)(struct block_device* bdev, int mode);
  int (*release)(struct gendisk* disk);
  int (*ioctl)(struct block_device* bdev, unsigned int cmd, unsigned long arg);
  int (*media_changed)(struct gendisk* disk);
  int (*revalidate_disk)(struct gendisk* disk);
};

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16

#define DISK_NAME_LEN 32

struct gendisk {
  int major;
  int first_minor;
  int minors;  // 1: no partitions
  char disk_name[DISK_NAME_LEN];  // may hold a '/', as "cciss/c0d0"
  struct hd_struct** part;        // minors - 1 entries; null where there is no partition
  // A module may give the disk other operations while it is in use: read and written
  // atomically.
  struct block_device_operations* fops;
  struct request_queue* queue;
  void* private_data;             // the disk driver's own record
  sector_t capacity;              // 512-byte sectors
  int flags;                      // GENHD_FL_*
  struct device* driverfs_dev;    // the drive's device: IDE drive or SCSI device
  struct kobject kobj;            // links the disk into the block subsystem's set
  int policy;                     // read-only
};

struct gendisk* alloc_disk(int minors);
void add_disk(struct gendisk* disk);
void del_gendisk(struct gendisk* disk);
void put_disk(struct gendisk* disk);

// A removable medium's driver sets the capacity when it revalidates the disk, which an
// open may do while other tasks' I/O on the disk reads it: a word read and written whole.
static inline sector_t get_capacity(struct gendisk* disk) {
  return __atomic_load_n(&disk->capacity, __ATOMIC_RELAXED);
}
static inline void set_capacity(struct gendisk* disk, sector_t size) {
  __atomic_store_n(&disk->capacity, size, __ATOMIC_RELAXED);
}

// 0 for a whole disk, else the partition's start.
sector_t get_start_sect(struct block_device* bdev);

// Device numbers a driver answers for beyond its disks' own minors: probe maps a
// number of the region to a gendisk and a partition number (0: the whole disk).
// add_disk registers each disk's own minors; the floppy driver registers every minor
// of its major, since format minors open as their drive's whole disk.
typedef struct gendisk*(blk_probe_fn)(dev_t dev, int* partno, void* data);
void blk_register_region(dev_t first, unsigned long range, blk_probe_fn* probe, void* data);
void blk_unregister_region(dev_t first, unsigned long range);
