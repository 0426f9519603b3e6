// The byte format of user files (the user table the pre-boot loader reads) and of the
// central administration's update files, which the library writes and reads and the
// loader reads.  All numbers are little-endian.  Nothing beyond the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/tlv.h"

// Record tags.  Stored low byte first; the high byte of every user-file tag is 0xB1.
inline constexpr std::uint16_t KVAT_TAG_ACCESS_CONTROL_HEADER = 0xB120;
inline constexpr std::uint16_t KVAT_TAG_TOKEN_USER = 0xB121;
inline constexpr std::uint16_t KVAT_TAG_CREATION_DATE = 0xB123;
inline constexpr std::uint16_t KVAT_TAG_TBS = 0xB125;  // the container; u32 length
inline constexpr std::uint16_t KVAT_TAG_COMPUTER_ID = 0xB12A;
inline constexpr std::uint16_t KVAT_TAG_USER = 0xB12B;
inline constexpr std::uint16_t KVAT_TAG_MACHINE = 0xB12C;
inline constexpr std::uint16_t KVAT_TAG_PASSWORD_RESET = 0xB12D;
inline constexpr std::uint16_t KVAT_TAG_TREVOMI_KEY = 0xB12E;

inline constexpr std::uint8_t kvat_tagLow(std::uint16_t tag) { return tag & 0xFF; }
inline constexpr std::uint8_t kvat_tagHigh(std::uint16_t tag) { return tag >> 8; }

// Header of the TBS record, the container of all others: its length is 32 bits wide.
// Every other record has a _TAG_LENGTH_HEADER.
struct __attribute__((packed)) kvat_tbs_header {
  std::uint16_t tag;
  std::uint32_t length;
};

static_assert(sizeof(kvat_tbs_header) == 6);
static_assert(offsetof(kvat_tbs_header, length) == 2);

// The marker that tells that a file is a user table.
inline constexpr std::uint8_t KVAT_TABLE_ID[8] = {0xC4, 0x66, 0xD7, 0x39, 0xBA, 0x82, 0xC0, 0x4F};

struct __attribute__((packed)) kvat_access_control_header {
  std::uint8_t table_id[8];
  std::uint16_t version;  // of the file structure; only reported
};
static_assert(sizeof(kvat_access_control_header) == 10);

inline constexpr std::size_t KVAT_OWF_LENGTH = 16;
inline constexpr std::size_t KVAT_USER_PART_LENGTH = 384;
// Value of user, password-reset and computer records: the OWF, then the enciphered part.
inline constexpr std::size_t KVAT_USER_RECORD_VALUE = KVAT_OWF_LENGTH + KVAT_USER_PART_LENGTH;
inline constexpr std::uint16_t KVAT_USER_PART_INNER_LENGTH = 380;

// The 384-byte part of a user record as it is before encipherment.
struct __attribute__((packed)) kvat_prf_user_data {
  std::uint16_t inner_tag;
  std::uint16_t inner_length;
  std::uint8_t random_bytes[8];
  std::uint8_t user_owf[16];
  std::uint8_t rights[3];
  std::uint8_t hd_key[32];
  std::uint8_t fd_key[32];
  std::uint8_t rd_key[32];
  std::uint16_t password_usage_count;
  std::uint16_t constant_one;
  std::uint8_t constant_bytes[8];  // 02 00 00 02 00 01 00 01
  std::uint16_t password_lifetime;
  std::uint8_t password_flags;
  std::uint8_t constant_six;
  std::uint8_t constant_sixteen;
  std::uint8_t policy_string[8];
  std::uint8_t filler[96];  // 0x09 each
  std::uint32_t words_a[4];
  std::uint8_t zero[120];
};

static_assert(sizeof(kvat_prf_user_data) == KVAT_USER_PART_LENGTH);
static_assert(offsetof(kvat_prf_user_data, random_bytes) == 4);
static_assert(offsetof(kvat_prf_user_data, user_owf) == 12);
static_assert(offsetof(kvat_prf_user_data, rights) == 28);
static_assert(offsetof(kvat_prf_user_data, hd_key) == 31);
static_assert(offsetof(kvat_prf_user_data, fd_key) == 63);
static_assert(offsetof(kvat_prf_user_data, rd_key) == 95);
static_assert(offsetof(kvat_prf_user_data, password_usage_count) == 127);
static_assert(offsetof(kvat_prf_user_data, constant_one) == 129);
static_assert(offsetof(kvat_prf_user_data, constant_bytes) == 131);
static_assert(offsetof(kvat_prf_user_data, password_lifetime) == 139);
static_assert(offsetof(kvat_prf_user_data, password_flags) == 141);
static_assert(offsetof(kvat_prf_user_data, constant_six) == 142);
static_assert(offsetof(kvat_prf_user_data, constant_sixteen) == 143);
static_assert(offsetof(kvat_prf_user_data, policy_string) == 144);
static_assert(offsetof(kvat_prf_user_data, filler) == 152);
static_assert(offsetof(kvat_prf_user_data, words_a) == 248);
static_assert(offsetof(kvat_prf_user_data, zero) == 264);

// A complete user, password-reset or computer record.
struct __attribute__((packed)) kvat_prf_user_record {
  _TAG_LENGTH_HEADER header;  // length KVAT_USER_RECORD_VALUE
  std::uint8_t owf[16];
  std::uint8_t part[KVAT_USER_PART_LENGTH];  // enciphered kvat_prf_user_data
};
static_assert(sizeof(kvat_prf_user_record) == 404);
static_assert(offsetof(kvat_prf_user_record, part) == 20);

// Update files: the magic, the u16 length of the command block, then the commands.
inline constexpr std::uint8_t KVAT_UPDATE_MAGIC[2] = {0x99, 0xBB};

struct __attribute__((packed)) kvat_update_file_header {
  std::uint8_t magic[2];
  std::uint16_t length;
};
static_assert(sizeof(kvat_update_file_header) == 4);

// Header of one command: n counts the bytes after it, the version included.
struct __attribute__((packed)) kvat_update_command_header {
  std::uint16_t tag;
  std::uint16_t length;
  std::uint16_t version;
};
static_assert(sizeof(kvat_update_command_header) == 6);

inline constexpr std::uint16_t KVAT_UPDATE_ADD = 0xBB01;
inline constexpr std::uint16_t KVAT_UPDATE_DEL = 0xBB02;
inline constexpr std::uint16_t KVAT_UPDATE_DEL_ALL_EXCEPT = 0xBB03;
inline constexpr std::uint16_t KVAT_UPDATE_ADD_TV_KEY = 0xBB98;
