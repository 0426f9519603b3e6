// Diskette drives: encrypted whole with the diskette key, no exception sectors, each
// drive plain or encrypted as a whole.  USB floppies share the request function and
// the sector loop.
#pragma once

#include <kernel/blkdev.h>
#include <kernel/genhd.h>

#include "kvat/device.h"

// A new diskette record for the drive (gd may be missing), or none without memory.
struct kvat_device* kv_createCryptFd(kv_gendisk* gd, int minor);
// Takes over the diskette drives; the number of drives taken.
int kv_scanAvailableFd(u8 algorithm_id, void* crypt_parameter);
// The record, held, of the drive behind a device number of the diskette queue (a
// drive's base minor or one of its format minors), or none.  kv_putDevice lets it go.
struct kvat_device* kv_selectFloppy(int major, unsigned int minor);
// All drives encrypted / plain: the number of diskette records, -1 when the policy
// forbids changes.
int kv_enableFloppyEncryption(void);
int kv_disableFloppyEncryption(void);
