// Block devices: the kernel's handle on a whole disk or one partition of it.
//
// bdget(dev) finds or makes the block device of a device number and takes a reference
// (it fails only for lack of memory); bdput drops it.  blkdev_get opens the device
// and keeps that reference until blkdev_put, which drops it; a failed blkdev_get drops
// it at once.  bd_disk, bd_contains and bd_part are set only while the device is open.
//
// Opening a partition opens its whole disk first; the first open of a whole disk runs
// the driver's open and, when bd_invalidated is set, re-reads the partition table.
// blkdev_get fails with -ENXIO for a device number no disk covers or a partition that
// does not exist, and with the driver's error (-ENOMEDIUM, -EROFS, ...) otherwise.
#pragma once

#include "kernel/bio.h"
#include "kernel/types.h"

struct inode;
struct gendisk;
struct hd_struct;

// Open modes, as blkdev_get takes them: 1 for reading, 3 for reading and writing.
#define FMODE_READ 1
#define FMODE_WRITE 2

struct block_device {
  dev_t bd_dev;
  struct inode* bd_inode;
  int bd_openers;
  struct block_device* bd_contains;  // the whole disk (itself for a whole disk)
  struct hd_struct* bd_part;         // the partition, for a partition
  unsigned int bd_part_count;        // open partitions of a whole disk
  int bd_invalidated;                // re-read the partition table at the next open
  struct gendisk* bd_disk;
  unsigned int bd_block_size;
};

struct block_device* bdget(dev_t dev);
void bdput(struct block_device* bdev);
int blkdev_get(struct block_device* bdev, unsigned int mode, unsigned int flags);
int blkdev_put(struct block_device* bdev);

// A block-device ioctl with kernel pointers on an open device; 0 or -errno.
// HDIO_GETGEO (kernel/hdreg.h) fills a struct hd_geometry at arg.
int ioctl_by_bdev(struct block_device* bdev, unsigned int cmd, unsigned long arg);
