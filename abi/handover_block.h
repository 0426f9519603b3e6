// The hand-over block the pre-boot loader leaves in low memory for the running system
// and the tag/length records in it.  Real-mode interrupt vector 0x80 points at the
// block.  The layouts are the loader's and byte-exact; all fields little-endian.
// Nothing beyond the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/tlv.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the hand-over block is read in place as little-endian words");

// Physical address of interrupt vector 0x80: offset word here, segment word 2 later.
#define KVAT_HANDOVER_VECTOR 0x200u
#define KVAT_HANDOVER_VECTOR_SEGMENT (KVAT_HANDOVER_VECTOR + 2u)

#define KELVATRA_INFO_SIGNATURE_0 0xB16920C3u
#define KELVATRA_INFO_SIGNATURE_1 0x87F32A55u

#define KELVATRA_TAG_INFO 0x00CE
#define KELVATRA_TAG_BASE_INFO 0x70CE
#define KELVATRA_TAG_POLICY_INFORMATION 0x6CCE

#define KELVATRA_KEY_LENGTH 32

struct __attribute__((packed)) _KELVATRA_TLV_BASE_INFO {
  _TAG_LENGTH_HEADER tl;
  std::uint8_t hd_key[KELVATRA_KEY_LENGTH];
  std::uint8_t fd_key[KELVATRA_KEY_LENGTH];
  std::uint8_t rd_key[KELVATRA_KEY_LENGTH];
  std::uint8_t hd_algorithm_id;
  std::uint8_t fd_algorithm_id;
  std::uint8_t rd_algorithm_id;
  std::uint8_t hd_encryption_status[8];  // per BIOS hard disk 0x80.., the boot disk first
};
static_assert(sizeof(_KELVATRA_TLV_BASE_INFO) == 111);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, hd_key) == 4);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, fd_key) == 36);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, rd_key) == 68);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, hd_algorithm_id) == 100);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, fd_algorithm_id) == 101);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, rd_algorithm_id) == 102);
static_assert(offsetof(_KELVATRA_TLV_BASE_INFO, hd_encryption_status) == 103);

// Bits of the first policy byte; the other bits and bytes are zero.
#define KELVATRA_POLICY_DEINSTALLATION_ALLOWED 0x01u
#define KELVATRA_POLICY_CHANGE_DISKETTE_ENCRYPTION_ALLOWED 0x02u
#define KELVATRA_POLICY_DISKETTE_ENCRYPTED_AT_BOOT 0x04u
#define KELVATRA_POLICY_CHANGE_REMOVABLE_MEDIA_ENCRYPTION_ALLOWED 0x08u
#define KELVATRA_POLICY_REMOVABLE_MEDIA_ENCRYPTED_AT_BOOT 0x10u
#define KELVATRA_POLICY_TREVOMI_DISABLED 0x20u
#define KELVATRA_POLICY_BITS 0x3Fu

struct __attribute__((packed)) _KELVATRA_TLV_POLICY_INFO {
  _TAG_LENGTH_HEADER tl;
  union {
    std::uint8_t policy_string[8];
    struct {  // the KELVATRA_POLICY_* bits, lowest first
      std::uint8_t deinstallation_allowed : 1;
      std::uint8_t change_diskette_encryption_allowed : 1;
      std::uint8_t diskette_is_encrypted_at_boot_time : 1;
      std::uint8_t change_removable_media_encryption_allowed : 1;
      std::uint8_t removable_media_is_encrypted_at_boot_time : 1;
      std::uint8_t trevomi_disabled : 1;
      std::uint8_t reserved : 2;
    } a;
  };
};
static_assert(sizeof(_KELVATRA_TLV_POLICY_INFO) == 12);
static_assert(offsetof(_KELVATRA_TLV_POLICY_INFO, policy_string) == 4);

// The block as the loader declares it; readers find its records by tag only.
struct __attribute__((packed)) _KELVATRA_INFO {
  std::uint32_t signature[2];
  _TAG_LENGTH_HEADER tl_all;  // length: extent of the record area, counted from tl_all
  _KELVATRA_TLV_BASE_INFO base_info;
};
static_assert(sizeof(_KELVATRA_INFO) == 123);
static_assert(offsetof(_KELVATRA_INFO, tl_all) == 8);
static_assert(offsetof(_KELVATRA_INFO, base_info) == 12);

// The block's fixed head: the two signature words and tl_all.
#define KELVATRA_INFO_HEADER_SIZE offsetof(_KELVATRA_INFO, base_info)
