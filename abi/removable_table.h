// The table in sector 1 of an encrypted partitioned removable medium: bytes 0 to 127;
// bytes 128 to 511 belong to the medium.  Byte-exact, little-endian.  Nothing beyond
// the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVAT_RM_TABLE_SECTOR 1u

struct __attribute__((packed)) kvat_rm_table {
  std::uint8_t algorithm_id;
  std::uint8_t key_signature[8];  // written as zero, not checked
  std::uint8_t reserved[111];
  std::uint32_t table_signature[2];
};
static_assert(sizeof(kvat_rm_table) == 128);
static_assert(offsetof(kvat_rm_table, key_signature) == 1);
static_assert(offsetof(kvat_rm_table, reserved) == 9);
static_assert(offsetof(kvat_rm_table, table_signature) == 120);

inline constexpr std::uint32_t KVAT_RM_TABLE_SIGNATURE_0 = 0xCFF2357Cu;
inline constexpr std::uint32_t KVAT_RM_TABLE_SIGNATURE_1 = 0x24ABD581u;

// Whether a sector 1 read from a medium carries the table: only its two signature words
// decide.  `sector` holds at least the table's 128 bytes.
inline bool kvat_hasRmTableSignature(const std::uint8_t* sector) {
  const auto word = [sector](std::size_t at) {
    return static_cast<std::uint32_t>(sector[at]) | static_cast<std::uint32_t>(sector[at + 1]) << 8 |
           static_cast<std::uint32_t>(sector[at + 2]) << 16 | static_cast<std::uint32_t>(sector[at + 3]) << 24;
  };
  const std::size_t at = offsetof(kvat_rm_table, table_signature);
  return word(at) == KVAT_RM_TABLE_SIGNATURE_0 && word(at + 4) == KVAT_RM_TABLE_SIGNATURE_1;
}
