// Diskette drives: encrypted whole with the diskette key, no exception sectors, each
// drive plain or encrypted as a whole.  USB floppies share the request function and
// the sector loop.
#pragma once

#include <kernel/bio.h>
#include <kernel/blkdev.h>
#include <kernel/genhd.h>

#include "kvat/device.h"

struct kvat_crypt_request;

// A new diskette record for the drive (gd may be missing), or none without memory.
struct kvat_device* kv_createCryptFd(struct gendisk* gd, int minor);
// Takes over the diskette drives; the number of drives taken.
int kv_scanAvailableFd(u8 algorithm_id, void* crypt_parameter);
// make_request function of the diskette queue and of USB floppies.
int kv_requestFunctionFloppy(struct request_queue* q, struct bio* bio);
// Every 512-byte unit of source into target; mode 0 encrypts, 1 decrypts.
void kv_cryptSectorFloppy(struct bio* target, struct bio* source, struct kvat_device* cdev,
                          struct kvat_crypt_request* request, int mode);
// All drives encrypted / plain: the number of diskette records, -1 when the policy
// forbids changes.
int kv_enableFloppyEncryption(void);
int kv_disableFloppyEncryption(void);
