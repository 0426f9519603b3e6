// The control requests that act on disks, files and device records: raw sectors, the
// loader files' locations, the immutable flag, the check of a file's sectors, the start
// of a file's partition, and the switch of a diskette or removable medium.
//
// Each takes plain values (the caller's descriptors, sector numbers, kernel copies of
// the caller's data) and runs in the calling process; the control device copies in and
// out and maps the results to error numbers.
#pragma once

#include <kernel/blkdev.h>
#include <kernel/fs.h>
#include <kernel/types.h>

struct kvat_device;

// One 512-byte sector of the block-device node behind fd, read without decryption or
// exception rules into destination.  0, or -1.
int kv_getSectorData(int fd, u32 sector, void* destination);
// The first 512 bytes of source written the same way.  0, or -1 (nothing reported as
// written that did not reach the disk).
int kv_putSectorData(int fd, u32 sector, const void* source);

// Sets the location of one loader file (kind 1 code, 2 logo, 4 user) in the record of
// the disk node behind fd; only the low 16 bits of length count.  0, or -1 without
// inode or record, or for another kind.
int kv_updateKelvatraTable(int fd, int kind, u32 start_sector_low, u32 start_sector_high,
                           u32 length);
// Sets (set non-zero) or clears the immutable flag of the file's inode.  0, or -1
// without inode.
int kv_fileImmutable(int fd, int set);
// The start sector of the partition holding the file's file system; 0 for a file
// system on a whole disk or when a step is missing.
u64 kv_getSectorOffset(int fd);
// Compares the file system's sectors of blocks [block, block + blocks) with the
// expected bytes: 0 all equal, n > 0 when sector n - 1 of the range (counted from the
// range's first sector) is the first that differs or cannot be read, -1 without inode,
// super block or block device, or for a block size of 0.
int kv_checkFileData(int fd, u32 block, u32 blocks, const void* expected, u32 size);
// One sector of bdev, read through the driver, against the first length bytes of
// buffer: 0 equal, 1 different, -1 unreadable.
int kv_compareSector(struct block_device* bdev, u32 sector, const void* buffer, u32 length);
// Switches the diskette or removable medium behind fd to state 0 (plain) or 3
// (encrypted).  0, or -1 when refused or failed (nothing changed then).
int kv_modifyCryptDeviceState(int fd, u32 state);

// ---------------------------------------------------------------------------------
// Raw accesses to a record go one at a time: each has the record's update window, or
// the diskette's temporary plain mark, to itself, and a state switch does not change a
// record under one.  The lock is found by the record's address and does not live in
// the record, so that it can be taken for a record that may be going away:
// kv_getLockedRecord looks the record up again once it holds the lock, and code that
// frees a record takes and drops the lock after unlinking it, before freeing.  Sleeps;
// process context only; never hold two at once.

void kv_lockRawAccess(struct kvat_device* cdev);
void kv_unlockRawAccess(struct kvat_device* cdev);
// The record of (major, minor), locked; null when there is none.
struct kvat_device* kv_getLockedRecord(unsigned int major, unsigned int minor);

// kv_modifyRdSector for a caller that holds the record's raw-access lock.
int kv_modifyRdSectorLocked(struct kvat_device* cdev, int plain);
