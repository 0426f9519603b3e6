// The pre-boot loader's hand-over block and the key contexts built from it.
//
// The loader leaves the block in low memory and points real-mode interrupt vector 0x80
// at it.  The layouts below are the loader's and byte-exact; all fields little-endian.
#pragma once

#include <kernel/aes.h>
#include <kernel/types.h>

#include "kvat/des.h"
#include "kvat/tlv.h"

struct kvat_device;

// Physical address of interrupt vector 0x80: offset (u16) here, segment (u16) 2 later.
#define KVAT_HANDOVER_VECTOR 0x200u

#define KELVATRA_INFO_SIGNATURE_0 0xB16920C3u
#define KELVATRA_INFO_SIGNATURE_1 0x87F32A55u

#define KELVATRA_TAG_INFO 0x00CE
#define KELVATRA_TAG_BASE_INFO 0x70CE
#define KELVATRA_TAG_POLICY_INFORMATION 0x6CCE
// The tag a base-info record carries once the driver has wiped its keys.
#define KELVATRA_TAG_CONSUMED 0x0000

#define KELVATRA_KEY_LENGTH 32

struct __attribute__((packed)) _KELVATRA_TLV_BASE_INFO {
  _TAG_LENGTH_HEADER tl;
  u8 hd_key[KELVATRA_KEY_LENGTH];
  u8 fd_key[KELVATRA_KEY_LENGTH];
  u8 rd_key[KELVATRA_KEY_LENGTH];
  u8 hd_algorithm_id;
  u8 fd_algorithm_id;
  u8 rd_algorithm_id;
  u8 hd_encryption_status[8];  // the loader's; not read by the driver
};
static_assert(sizeof(_KELVATRA_TLV_BASE_INFO) == 111);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, hd_key) == 4);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, fd_key) == 36);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, rd_key) == 68);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, hd_algorithm_id) == 100);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, fd_algorithm_id) == 101);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, rd_algorithm_id) == 102);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, hd_encryption_status) == 103);

struct __attribute__((packed)) _KELVATRA_TLV_POLICY_INFO {
  _TAG_LENGTH_HEADER tl;
  union {
    u8 policy_string[8];
    struct {
      u8 deinstallation_allowed : 1;
      u8 change_diskette_encryption_allowed : 1;
      u8 diskette_is_encrypted_at_boot_time : 1;
      u8 change_removable_media_encryption_allowed : 1;
      u8 removable_media_is_encrypted_at_boot_time : 1;
      u8 trevomi_disabled : 1;
      u8 reserved : 2;
    } a;
  };
};
static_assert(sizeof(_KELVATRA_TLV_POLICY_INFO) == 12);
static_assert(offsetof(_KELVATRA_TLV_POLICY_INFO, policy_string) == 4);

// The block as the loader declares it; the driver finds its records by tag only.
struct __attribute__((packed)) _KELVATRA_INFO {
  u32 signature[2];
  _TAG_LENGTH_HEADER tl_all;  // length: extent of the record area, counted from tl_all
  _KELVATRA_TLV_BASE_INFO base_info;
};
static_assert(sizeof(_KELVATRA_INFO) == 123);
static_assert(offsetof(_KELVATRA_INFO, tl_all) == 8);
static_assert(offsetof(_KELVATRA_INFO, base_info) == 12);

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
