// The bio binding: the make_request function that every bio of a taken disk passes,
// the write and read roads, writes cut around dropped and redirected runs, one-sector
// synchronous I/O and the discovery of disks through the block subsystem.
#pragma once

#include <kernel/bio.h>
#include <kernel/blkdev.h>
#include <kernel/genhd.h>
#include <kernel/kobject.h>
#include <kernel/types.h>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"

struct kvat_device;

// ---------------------------------------------------------------------------------
// Interception and the two roads

// kv_requestFunction (binding.h): the disk's own function's result, or 0 once the bio
// has been taken care of (also when it was failed).

// Ends all of a bio that the driver will not carry out with the error; 0, what a
// make_request function returns for a bio it has taken care of.
int kv_failBio(struct bio* bio, int error);

// The cipher bio and its request for a submitter's bio: type 1 a copy over fresh
// pages, types 0 and 2 a clone sharing the submitter's pages.  Null for another type
// or when memory cannot be had; nothing is left allocated then.
kvat_crypt_request* kv_createCryptRequest(struct bio* bio, u8 type);

// ---------------------------------------------------------------------------------
// Cut writes and the redirected read of sector 0

// Shared by the pieces of one cut cipher bio.
struct kvat_private_extra_data {
  struct bio* bio;           // the cipher bio
  kvat_crypt_request* req;
  atomic_t refcount;         // 1 for the submitter while it submits, 1 per piece in flight
  // Changed by pieces completing on several processors at once: atomic operations only.
  u32 bytes;                 // done: pieces' bytes plus every dropped run
  int error;                 // the first error a piece reported, 0 while none failed
};

int kv_requestExtraHandling(request_queue_t* q, struct bio* bio, kvat_crypt_request* req);
// A bio over `count` units of `sector_size` bytes from unit `first` of bio, sharing its
// pages; null for a count of 0, a run outside the bio or no memory.
struct bio* kv_bioSplit(struct bio* bio, u32 first, u32 count, u32 sector_size,
                        kvat_private_extra_data* shared);
kvat_private_extra_data* kv_getPrivateExtraData(struct bio* bio, kvat_crypt_request* req);
int kv_extraEndIo(struct bio* piece, unsigned int bytes_done, int error);
int kv_lastExtraEndIo(struct bio* piece, kvat_private_extra_data* shared);
int kv_handleReadRedirect(request_queue_t* q, struct bio* bio, kvat_crypt_request* req, u64 from,
                          u64 to, u32 number);

// ---------------------------------------------------------------------------------
// One-sector synchronous I/O (process context only; sleeps on write_q)

// What the one-sector bio's completion reports to its waiter.
struct kvat_sector_io {
  int done;   // set once the bio has completed entirely
  int error;  // the first error reported, 0 for none
};

// kv_readSector (binding.h) hands the sector at the start of a page; its release,
// kv_freePage, also refills the reserve the page may have come from.  kv_writeSector
// reports a failed write as failed.
struct bio* kv_createNewBio(struct block_device* bdev, int direction, u64 sector,
                            kvat_sector_io* io);
int kv_sectorAccessEndIo(struct bio* bio, unsigned int bytes_done, int error);

// ---------------------------------------------------------------------------------
// Disk discovery

// The kernel's set of whole disks, found through a throw-away gendisk; null when not
// found.
struct subsystem* kv_getBlockSubsysList(void);
// The whole disk with this major and first minor, or null.
struct gendisk* kv_getGendiskFromSubsys(struct subsystem* subsys, int major, int first_minor);
// Examines one disk of the hard-disk scan (bus 1 IDE, 2 SCSI) and takes it over with
// the key pair that fits it: 1 when a record was taken, 0 otherwise.
int kv_scanHd(struct gendisk* gd, int type, u8 algo_hd, void* crypt_parameter_hd, u8 algo_rd,
              void* crypt_parameter_rd, u8 algo_fd, void* crypt_parameter_fd);
int kv_readPrivateDeviceData(struct gendisk* gd, int type, struct kvat_device* cdev);
