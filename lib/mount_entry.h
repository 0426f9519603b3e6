// One line of the mount table as the library keeps it.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t KVAT_MOUNT_WRITABLE = 0x01;
inline constexpr std::uint8_t KVAT_MOUNT_CANDIDATE = 0x02;
inline constexpr std::uint8_t KVAT_MOUNT_FAT = 0x04;

struct kvat_mount_entry {
  kvat_mount_entry* next;
  char* device;
  char* mount_point;
  char* fs_type;
  std::uint8_t flags;
};
