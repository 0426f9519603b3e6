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
// Opens, invalidates and closes the record's whole-disk block device: 0 or -1.
int kv_invalidateDevice(struct kvat_device* cdev);
// Marks the partition information stale and revalidates the disk: 0, or -1 when there
// is no block device, no disk or no revalidate operation.
int kv_invalidateBdev(struct block_device* bdev);

// --- The records and the state decision (with the polling thread) ------------------

// What a medium's sectors say, from 512 bytes read off it: a partition table with a
// first entry (1, else 0) in sector 0, and the table in sector 1: 1 encrypted with
// `algorithm_id`, 0 no table, -1 a table of another algorithm.
int kv_sectorHasPartitions(const u8* sector);
int kv_parseRmTable(const u8* sector, u8 algorithm_id);

// 1 when sector 0 carries a partition table with a first entry, 0 when not, -1 when
// the disk cannot be read.
int kv_checkForPartitions(kv_gendisk* gd, int first_minor);
// 1 encrypted (and the device invalidated), 0 plain, -1 another algorithm or unreadable.
int kv_detectEncryptedRd(struct block_device* bdev, struct kvat_crypt_info* crypt);
// kv_checkCryptStateRd is declared in hd_scan.h.
struct kvat_device* kv_initRdUsb(kv_gendisk* gd, int first_minor,
                                 u32 scsi_host_template_address, const u8* interface_descriptor,
                                 u8 rd_algorithm, void* rd_crypt_parameter, u8 fd_algorithm,
                                 void* fd_crypt_parameter);
// 0, or -1 (record kept) when the unlink fails.
int kv_removeCryptRd(struct kvat_device* cdev);
