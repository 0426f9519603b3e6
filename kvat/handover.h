// Finding the pre-boot loader's hand-over block and the key contexts built from it.
#pragma once

#include <kernel/aes.h>
#include <kernel/types.h>

#include "abi/handover_block.h"
#include "kvat/des.h"

struct kvat_device;

// The tag a base-info record carries once the driver has wiped its keys.
#define KELVATRA_TAG_CONSUMED 0x0000

// Key context of the extended DES: the schedules of key bytes 0-7 and 8-15.
struct extended_des_kontext {
  des_key_schedule key0;
  des_key_schedule key1;
};

// The located block, null until one with a matching signature was found.
extern _KELVATRA_INFO* kv_info;

// Key contexts of hard disks, diskettes and removable media; shared by every record
// that uses them, built once per load and freed at unload.
extern void* hd_crypt_parameter;
extern void* fd_crypt_parameter;
extern void* rd_crypt_parameter;

// Locates and checks the block; the base-info record, or null with status bits set.
_KELVATRA_TLV_BASE_INFO* kv_readInitData(void);
// First record of the located block with this tag whose header and value lie inside
// the block's declared extent (and which is long enough for its layout, for the two
// record types the driver reads); null when there is none.
_TAG_LENGTH_HEADER* kv_getTlvPointer(u16 tag);
// The located block's base-info record (kv_getTlvPointer), or null.
_KELVATRA_TLV_BASE_INFO* kv_getBaseInfo(void);
// Zeroes the three keys in the block and retags the record, so that it is no longer
// found; with null the base-info record is looked up.
void kv_cleanTlvKeyData(_KELVATRA_TLV_BASE_INFO* base_info);

// A new key context for the algorithm from the 32 key bytes, or null (also for a key
// whose bytes the algorithm uses are all zero).
void* kv_prepareCrypt(const u8* key, u8 algorithm_id);
// Wipes and frees a key context of kv_prepareCrypt; null is ignored.
void kv_freeCryptParameter(void* parameter);
// Builds the hard-disk, diskette and removable-media contexts; the number left
// unbuilt, or -1 for a null argument.
int kv_setKeyParameter(void** hd_parameter, void** fd_parameter, void** rd_parameter,
                       _KELVATRA_TLV_BASE_INFO* base_info);
// Binds the algorithm, its context and its sector cipher to the record; 1 when the
// algorithm has no sector cipher (the cipher is then left as it was).
int kv_setCryptParameter(struct kvat_device* cdev, u8 algo, void* parameter);
