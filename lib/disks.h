// The disks the library looks at, the mount table and the partition that receives the
// loader's files.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "abi/product_table.h"

struct kvat_config;

// The candidate disks, in the order every walk over all disks takes; ended by "".
extern const char* const kvat_disk_list[];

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

// The four primary entries of `sector` (a disk's sector 0); false when it has no boot
// signature.
bool kvat_readPartitionTable(const std::uint8_t* sector,
                             std::array<KVAT_PARTITION_ENTRY, KVAT_PARTITION_ENTRIES>& entries);

// A partition of `disk` that begins inside its first track, which the loader and the
// driver keep for themselves: `number` 0 when there is none.
struct kvat_track_partition {
  int number;                 // 1 to 4
  std::uint32_t first_sector;
  std::uint32_t track;        // sectors of the first track
};

// The first such partition of the table in `sector` (the disk's sector 0).  The track
// comes from the disk's geometry; `minimum` sectors, when the geometry cannot be read or
// gives fewer, are taken in any case.
kvat_track_partition kvat_partitionInFirstTrack(const char* disk, const std::uint8_t* sector,
                                                std::uint32_t minimum);

// The first entry in use of the partition table in `sector` (a disk's sector 0) that
// begins before sector `limit`: its number (1 to 4), or 0 when none does or the sector
// holds no table.
int kvat_partitionBefore(const std::uint8_t* sector, std::uint32_t limit);

// The first listed disk that opens read-write and whose sector 0 ends in 0x55 0xAA, read
// through its own node; null when there is none.
const char* kvat_findFirstMbrDisk();

// The disk whose device number the driver reports as its installation disk: `path` when
// given and it matches, else the first listed disk that matches; null when none does or
// the driver knows none (the reasons go to the log).
const char* kvat_findInstallHd(const char* path);

// The mount table ("/etc/mtab", else "/proc/mounts") as a list from its last line to its
// first; null when it cannot be read or a line does not parse.  The list may be empty
// (null too): callers treat both alike.  `failed` tells them apart when given.
kvat_mount_entry* kvat_scanMountPoints(bool* failed = nullptr);

// The list of a mount table's text, as kvat_scanMountPoints makes it from the file.
kvat_mount_entry* kvat_parseMountTable(std::string_view text, bool* failed = nullptr);

// Fills a zeroed entry from one line: device, mount point and type, each followed by a
// blank or tab, then the options, also followed by one.  0, or -1 for a malformed line
// (nothing stays allocated).
int kvat_parseMountLine(const char* line, kvat_mount_entry* entry);

void kvat_freeMountList(kvat_mount_entry* list);

// Whether the list mounts the block device numbered `rdev`, whatever node each entry
// names it by.  When it does and `flags` is given, that gets the KVAT_MOUNT_ bits of its
// mounts together: writable when one of them is.
bool kvat_mountsDevice(const kvat_mount_entry* list, std::uint64_t rdev, std::uint8_t* flags = nullptr);

// Whether a file system of the block device `device` is mounted, by device number (a
// mount may name the device by another node).  An unreadable mount table counts as
// mounted: whoever asks is about to write under a file system.
bool kvat_isMounted(const char* device);

// 1 for a file system the loader's files may live on, else 0.
int kvat_isSupportedFs(const char* type);

// Marks the writable entries of a supported type on partitions of `disk` as candidates
// and clears the mark elsewhere.  The number of candidates, or -1 without a disk.
int kvat_markCandidatePartitions(kvat_mount_entry* list, const char* disk);

// The candidate for the loader's files: the configured install_partition when it is a
// candidate, else the first candidate not mounted on "/", else one mounted on "/".
kvat_mount_entry* kvat_selectPartition(const kvat_config* config, kvat_mount_entry* list);
