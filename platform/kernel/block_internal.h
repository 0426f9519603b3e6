// What the block layer's pieces share among themselves and with the simulated disk
// drivers of platform/machine.  Not for the driver.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/pagemap.h"
#include "kernel/vfs.h"

namespace sim::blk {

// A misuse of the block layer that a real kernel would punish, or a claim broken.
void report(const char* kind, const std::string& text);

// Whether a bio allocation is to fail (fault injection), and the ledger's record of
// bios, each owned by the module that allocated it.
bool bio_alloc_should_fail(gfp_t gfp, const void* caller);
// A bio's memory comes from operator new.
void ledger_add_bio(const void* bio, std::size_t size, const void* caller);
void ledger_remove_bio(const void* bio);

// Forgets every block device, disk region and registered disk (at shutdown, when the
// ledger frees what was left).
void forget_all();
void forget_bdevs();
void forget_disks();
void forget_bios();

// Request queues are counted: the driver that made one holds a reference until
// blk_cleanup_queue, each registered gendisk holds one until it is released.
void get_queue(request_queue_t* q);
void put_queue(request_queue_t* q);

// The make_request function the queue's disk driver installed, which drivers that
// hook the queue do not change.  A layer of the disk driver itself that goes in front
// of it (a drive of removable media) replaces it, so that I/O of every kernel series
// passes that layer.
make_request_fn* own_make_request(request_queue_t* q);
void set_own_make_request(request_queue_t* q, make_request_fn* fn);
// The 2.4 entry of every queue: carries a buffer head out as a bio through the
// disk's own function, adding the start of b_rdev's partition.
int make_request_bh(request_queue_t* q, int rw, struct buffer_head* bh);

// The gendisk and partition number a device number opens, with a reference on the
// gendisk's kobject; null when no disk answers for it.
struct gendisk* get_gendisk(dev_t dev, int* partno);

// Partitions are counted too: part[] holds one reference, an open partition another.
// find_part hands out partition `partno` of `disk` with a reference of its own, or null;
// the disk's table may be read again or dropped meanwhile.
struct hd_struct* find_part(const struct gendisk* disk, int partno);
void put_part(struct hd_struct* part);
// The start and length partition `partno` of `disk` has now; false when there is none.
bool part_extent(const struct gendisk* disk, int partno, sector_t* start, sector_t* size);
// Whether the disk is still added (GENHD_FL_UP), read under the lock del_gendisk takes.
bool disk_up(const struct gendisk* disk);

// Has the next open of the whole disk `bdev` read its partition table again; a disk
// just added can be opened by anyone at once.
void invalidate_partitions(struct block_device* bdev);

// Drops the partition table and reads it again through the open whole disk `bdev`.
// -EBUSY while partitions of the disk are open.
int rescan_partitions(struct gendisk* disk, struct block_device* bdev);

// The printable name of a disk's partition: "hda", "hda1", "cciss/c0d0p1".
std::string partition_name(const struct gendisk* disk, int partno);

// A block device's inode and page cache (kernel/pagemap.h), kept in its record.
struct BdevCache {
  struct inode inode;
  struct address_space mapping;
  std::mutex mutex;
  std::map<unsigned long, struct page*> pages;  // by index; one reference each
};
void init_bdev_cache(struct block_device* bdev, BdevCache* cache);
// Drops the cache's pages [first, last] (all by default); a page still being read or
// written lives on until its I/O ends.
void drop_bdev_cache(BdevCache* cache, unsigned long first = 0, unsigned long last = ~0UL);
// At shutdown, when the ledger frees the pages themselves.
void forget_bdev_cache(BdevCache* cache);
BdevCache* bdev_cache(struct block_device* bdev);

// Writes a disk's unit into the 2.4 gendisk tables (kernel/genhd24.h) of a 2.4
// kernel: as it is now, or empty once the disk is no longer up.
void gendisk24_update(struct gendisk* disk);
// What a 2.4 kernel's open asks the disk's major about its medium, through the
// major's operations record (kernel/genhd24.h): 1 changed, 0 not; -1 when the kernel
// is not 2.4 or the major has no such record, and the disk is asked directly.
int media_changed24(struct gendisk* disk);

// The sectors a 2.4 device number covers (its partition's or the whole disk's);
// false when no disk answers for it.
bool kdev_sectors(unsigned short kdev, sector_t* sectors);

}  // namespace sim::blk
