// The disks the library looks at, the mount table and the partition that receives the
// loader's files.
#pragma once

#include <cstdint>

// Bits of kvat_mount_entry.flags
inline constexpr std::uint8_t KVAT_MOUNT_WRITABLE = 0x01;
inline constexpr std::uint8_t KVAT_MOUNT_CANDIDATE = 0x02;
inline constexpr std::uint8_t KVAT_MOUNT_FAT = 0x04;

// One line of the mount table.  The strings belong to the entry.
struct kvat_mount_entry {
  kvat_mount_entry* next;
  char* device;
  char* mount_point;
  char* fs_type;
  std::uint8_t flags;
};
