// What the code both builds of the driver share needs of the block-layer binding the
// build links: the bio binding of 2.6 kernels (bind26/) or the buffer-head binding of
// 2.4 kernels (bind24/).  The types they differ in (the crypt request, the form of a
// make_request function) come from the binding's binding_layout.h.
#pragma once

#include <kernel/blkdev.h>
#include <kernel/genhd.h>
#include <kernel/types.h>

#include "kvat/crypt_request.h"

struct kvat_device;
struct page;
struct block_device;

// ---------------------------------------------------------------------------------
// Interception

// Replaces a taken disk's make_request function.
kv_request_fn kv_requestFunction;
// make_request function of the diskette queue and of USB floppies.
kv_request_fn kv_requestFunctionFloppy;

// ---------------------------------------------------------------------------------
// The tasklet's work on a request of a disk or diskette type

// The sector walk over the request's data: mode 0 encrypts a write into its copy,
// 1 decrypts a read in place.
void kv_walkRequest(kvat_crypt_request* req, int mode);
// Completes a decrypted read: the submitter gets its data, the request is released.
void kv_completeRead(kvat_crypt_request* req);

// ---------------------------------------------------------------------------------
// Caches of the load

// The "kvat_request" cache and whatever else the binding keeps its requests in; 0, or
// -1 (what was made is destroyed again by kv_destroyCaches).
int kv_createCaches(void);
void kv_destroyCaches(void);

// ---------------------------------------------------------------------------------
// One-sector I/O, through the driver's own road on a taken disk

// The sector's 512 bytes within a page that *page receives; null when the sector could
// not be read (nothing is handed over then).  The caller gives the page back with
// kv_releaseSectorPage.
void* kv_readSector(struct block_device* bdev, u32 sector, struct page** page);
void kv_releaseSectorPage(struct page* page);
// Writes the first 512 bytes of buffer; 0, or -1 when it could not be done.
int kv_writeSector(struct block_device* bdev, u32 sector, const void* buffer, int size);

// ---------------------------------------------------------------------------------
// The kernel's record of a disk (kv_gendisk)

int kv_diskMajor(const kv_gendisk* gd);
// Minors of one unit of the disk, its whole disk included.
int kv_diskMinors(const kv_gendisk* gd);
// The whole disk's minor of the unit that `minor` belongs to.
int kv_diskFirstMinor(const kv_gendisk* gd, int minor);
// The hardware sector size of the unit of `minor`; 512 when the kernel gives none.
int kv_diskSectorSize(const kv_gendisk* gd, int minor);
// The queue of a record's disk, or null when it is not known this way.
request_queue_t* kv_deviceQueue(const struct kvat_device* cdev);
// Keeps the disk's record (and its queue) from being freed while a device record
// stands for it, and lets it go.
void kv_getDisk(kv_gendisk* gd);
void kv_putDisk(kv_gendisk* gd);

// ---------------------------------------------------------------------------------
// Disks the kernel knows

// Looks up, once at load, how the kernel's disks are found; false when they cannot be.
bool kv_lookUpDiskSet(void);
// Whether the disks can be asked for (kv_findGendisk answers for every disk).
bool kv_diskSetKnown(void);
// The disk (2.6: the whole disk with this first minor; 2.4: the major's), or null.
kv_gendisk* kv_findGendisk(int major, int minor);
// Examines the disks of one major of the hard-disk scan (bus 1 IDE, 2 SCSI) and takes
// over those that the key pairs fit; the number taken.
int kv_scanHdMajor(int major, int type, u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd,
                   void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd);
