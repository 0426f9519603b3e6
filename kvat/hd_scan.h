// The hard-disk scan: which disks are taken over, their records with the sectors that
// stay plain, and the diversion of a disk's request queue to the driver and back.
#pragma once

#include <kernel/blkdev.h>
#include <kernel/fs.h>
#include <kernel/genhd.h>
#include <kernel/hdreg.h>
#include <kernel/ide.h>
#include <kernel/kobject.h>
#include <kernel/scsi.h>
#include <kernel/types.h>

#include "kvat/crypt_request.h"

struct kvat_device;
struct extended_partition_info;

// 1 until the first disk whose product table lists a loader file has become the
// installation disk; never set again.
extern int first_hd;
// The kernel's set of whole disks, looked up once at load; null when not found.
extern struct subsystem* block_subsys;

extern const int majors_ide[];
extern const int majors_scsi[];

#define KVAT_BUS_IDE 1
#define KVAT_BUS_SCSI 2

int kv_scanAvailableHd(u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd, void* crypt_parameter_rd,
                       u8 algo_fd, void* crypt_parameter_fd);
// 1 when the unit is a removable disk, 0 when not, -1 for no disk or another bus (the
// binding's: the kernel keeps its drive records differently).
int kv_detectRd(kv_gendisk* gd, int unit_number, int type);
struct kvat_device* kv_createCryptRd(kv_gendisk* gd, int minor);
struct kvat_device* kv_createCryptHd(kv_gendisk* gd, int minor);
// Takes a new record of a disk's unit over with the key pair that fits it: 1, or 0
// when it is not taken (the record is freed then).
int kv_takeDisk(struct kvat_device* cdev, int major, int minor, u8 algo_hd, void* crypt_parameter_hd,
                u8 algo_rd, void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd);
int kv_getGeometry(struct hd_geometry* bgeo, struct block_device* bdev);
void kv_extendedPartition(struct extended_partition_info* pi, kv_gendisk* gd,
                          struct block_device* bdev, int minor, int is_installation_disk);
// The walk of extended partition tables behind kv_extendedPartition, over any reader of
// table sectors (null: cannot be read).  The chain is collected in order, and the walk
// ends at the first sector without a further link, at a link back into the chain, or
// when the chain is full.  The number of tables found.
int kv_walkExtendedChain(struct extended_partition_info* pi,
                         const u8* (*read_table)(void* context, u32 sector), void* context);
// Follows a partition table written while the disk is taken: `data` is the plaintext
// written to `sector` (0 for the disk's own table).  A write to the disk's table or to
// a table of the chain sets the link behind it to what the new content says, so that a
// table created later (fdisk writes each table before the one behind it) stays plain
// where the next boot's partition scan reads it.
void kv_noteTableWrite(struct extended_partition_info* pi, u32 sector, const u8* data);
// Whether a table written to sector 0 of the record (`data`, the plaintext) must not
// reach the disk: on a disk the driver encrypts, the first track stays plain, so a
// partition that begins inside it would have its first sectors written in the clear.
// Says which partition and why when it refuses.
bool kv_refusedTableWrite(const struct kvat_device* cdev, const u8* data);
// The drive data of a record, from the drive's IDE record (none: not valid) or its SCSI
// device.
void kv_noteIdeDrive(struct kvat_device* cdev, ide_drive_t* drive);
void kv_noteScsiDevice(struct kvat_device* cdev, struct scsi_device* sdev);
int kv_hookDevice(unsigned int major_nr, unsigned int minor_nr, kv_request_fn* fn,
                  struct kvat_device* cdev);
int kv_releaseCryptDevice(struct kvat_device* cdev);

// ---------------------------------------------------------------------------------
// What the scan asks of removable-media support and of the /proc view (usb-storage
// disks are left to the polling thread).

// 0 (and the host template) for a usb-storage whole disk, 1 for another disk, -1 when
// a link is missing.
int kv_checkForScsiRd(struct gendisk* gd, struct scsi_host_template** hostt);
// The 2.4 form: the disk unit whose whole disk has this major and minor, found through
// the kernel's SCSI disk table.
int kv_checkForScsiRd(int major, int minor, struct scsi_host_template** hostt);
// Decides plain or encrypted for a new removable disk: 0, or non-zero to leave it.
int kv_checkCryptStateRd(struct kvat_device* cdev);
void kv_initProcCdev(struct kvat_device* cdev);
