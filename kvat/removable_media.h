// Removable media: the records of USB mass-storage devices, the decision whether a
// medium is plain or encrypted, and the small table in sector 1 that marks an
// encrypted partitioned medium.
#pragma once

#include <cstddef>

#include <kernel/blkdev.h>
#include <kernel/fs.h>
#include <kernel/genhd.h>

#include "abi/removable_table.h"
#include "kvat/device.h"

// --- The table writer and the invalidation (with the control requests) -------------

// Writes the table for the new state: 0, or -1.
int kv_modifyRdSector(struct kvat_device* cdev, int plain);
// Makes the kernel forget what it read from the record's medium (the binding's): on
// 2.6 opens, invalidates and closes the whole-disk block device, 0 or -1; on 2.4 it
// does nothing and gives 0.
int kv_invalidateDevice(struct kvat_device* cdev);
// 2.6 only: marks the partition information stale and revalidates the disk (where the
// disk tells of medium changes, through the kernel's check for one, which passes a
// change not told of yet to the record first): 0, or -1 when there is no block device,
// no disk or no revalidate operation.
int kv_invalidateBdev(struct block_device* bdev);

// --- The records and the state decision (with the polling thread) ------------------

// What a medium's sectors say, from 512 bytes read off it: a partition table with one
// of its first three entries in use (1, else 0) in sector 0, and the table in sector
// 1: 1 encrypted with `algorithm_id`, 0 no table, -1 a table of another algorithm.
int kv_sectorHasPartitions(const u8* sector);
int kv_parseRmTable(const u8* sector, u8 algorithm_id);

// Whether the unit's medium is partitioned (the binding's): 1 yes, 0 no, -1 when it
// cannot be told.  On 2.6 sector 0 is read: a partition table with one of its first
// three entries in use; on 2.4 the kernel's partition records of the unit's partitions
// 1 to 3 are looked at (none is non-zero, or the major has at most 3 minors per unit: 0).
int kv_checkForPartitions(kv_gendisk* gd, int first_minor);
// 1 encrypted (and, where the kernel allows it, the device invalidated), 0 plain, -1
// another algorithm or unreadable.
int kv_detectEncryptedRd(struct block_device* bdev, struct kvat_crypt_info* crypt);
// kv_checkCryptStateRd is declared in hd_scan.h.
struct kvat_device* kv_initRdUsb(kv_gendisk* gd, int first_minor,
                                 u32 scsi_host_template_address, const u8* interface_descriptor,
                                 u8 rd_algorithm, void* rd_crypt_parameter, u8 fd_algorithm,
                                 void* fd_crypt_parameter);
// 0, or -1 (record kept) when the unlink fails.
int kv_removeCryptRd(struct kvat_device* cdev);

// --- Media that change under a record (a card reader's slot) ------------------------

// A card reader keeps its disk while cards go and come, so a record's decision would
// pass to the next card.  The binding has the kernel's notice of a medium change reach
// the record's disk (kv_watchMediumChanges: 0, or -1 when it cannot; a disk whose
// driver reports no changes needs nothing) until kv_unwatchMediumChanges.
int kv_watchMediumChanges(struct kvat_device* cdev);
void kv_unwatchMediumChanges(struct kvat_device* cdev);
// The binding's notice that the medium of the disk with these numbers changed: its
// record writes nothing more until the removable-media thread decides it again.
void kv_noteMediumChange(int major, int first_minor);
// Decides the record's medium plain or encrypted, unless a change of medium has been
// noticed since `medium` (the record's `medium_changes`) was taken before the medium
// was read: true when decided; otherwise the record stays undecided for the next pass.
bool kv_decideMedium(struct kvat_device* cdev, bool plain, u32 medium);
// Called by the removable-media thread for a decided record: decides the record again
// when its medium changed since.  0, or -1 when the new decision failed.
int kv_redecideChangedMedium(struct kvat_device* cdev);
