// Placement of a file in one run of consecutive blocks of a mounted file system, so that
// the pre-boot loader can read it by absolute sector number; its protection against
// change, and the removal of the scratch directories the placement works in.
#pragma once

#include <cstddef>
#include <cstdint>

struct kvat_mount_entry;

// Where a placed file's data lies; filled only when a placement succeeds.  The absolute
// first sector is the partition's start + first_block * (block_size / 512).
struct kvat_file_location {
  kvat_mount_entry* mount_entry;  // set by the caller
  std::int32_t block_size;
  std::int32_t first_block;  // within the partition
  std::int32_t block_count;  // the file and its reserve
  std::uint32_t partition_start_low;
  std::uint32_t partition_start_high;
  std::int32_t file_size;
};

// The runs of consecutive physical blocks of a file.  `count` holds the capacity on entry
// and the number of runs recorded on return; the arrays are the list's own.
struct kvat_fragment_list {
  std::int32_t count;
  std::int32_t* logical_start;
  std::int32_t* physical_start;
  std::int32_t* length;
  std::int32_t longest_length;
  std::int32_t longest_physical;
  std::int32_t longest_logical;
};

// 1 while the loader's code file is placed: its first two sectors then carry the wrapped
// key block.  Per process.
extern thread_local constinit std::uint8_t kvat_key_block_flag;

// 1 while a caller places a file that it then writes raw through the driver (an update
// on a disk that may be encrypted): a placed copy that differs from the source on the
// disk is then no failure of the placement.  Per process.
extern thread_local constinit std::uint8_t kvat_raw_rewrite_flag;

inline constexpr int KVAT_PLACEMENT_MAX_RESERVE = 50000;  // percent
inline constexpr int KVAT_PLACEMENT_MAX_TRIES = 40;
inline constexpr std::size_t KVAT_PATH_BUFFER = 4096;
inline constexpr std::uint32_t KVAT_EXT2_MAGIC = 0xEF53;
inline constexpr std::uint32_t KVAT_REISERFS_MAGIC = 0x52654973;

// Places a copy of `source` at `destination` (none: over the source) with `reserve`
// percent of free room behind it, and checks through the driver that the run's sectors
// hold it.  0 placed; -1 failure (also a placed copy that differs); -2 no contiguous
// run found.
int kvat_writeKelvatraFile(const char* source, const char* destination, int reserve,
                           kvat_file_location* location);

// Start sector of the partition that holds the open file, from the driver; 0 for a
// negative descriptor or a failed request.
std::uint64_t kvat_getSectorOffset(int fd);
// Block size of the file's file system; -1 with a message on failure.
long kvat_getBlocksize(int fd);
// Number of runs of the file (recorded into the list when one is given); -1 when a
// block-map request fails.
int kvat_mapFragments(int fd, kvat_fragment_list* list);
// Counts the runs of the file, then maps them into a list of exactly that size: the
// number of runs and the longest one (length, physical and logical start).  0; -1 with
// a message when the file cannot be mapped.
int kvat_longestRun(int fd, int* runs, std::int32_t* length, std::int32_t* physical, std::int32_t* logical);
// -1 no list; 0 for count <= 0 (untouched) or with the arrays allocated; -2 when an
// allocation fails.
int kvat_initFragmentList(kvat_fragment_list* list, int count);
void kvat_freeFragmentList(kvat_fragment_list* list);

// With the key-block flag set, the wrapped key block over the data's first bytes.  0; -1
// when the block cannot be made.
int kvat_applyKeyBlock(unsigned char* data, unsigned size);

// Compares `size` bytes with the file's sectors from `first_block` on, through the
// driver.  0 equal; n > 0 the first difference lies in sector n - 1 of the file; -1
// failure.
int kvat_checkFileSectors(const char* path, long first_block, const unsigned char* data, long size);

// Protection: mode 0, the ext2 immutable and no-dump attributes and the driver's
// immutable flag (on), or all of that undone with mode 0700 (off).  0 or -1.
int kvat_protectFile(const char* path, int on);
int kvat_protect(const char* path);
int kvat_unprotect(const char* path);

// Removes the directory in `path` (a writable buffer of `size` bytes) with the files in
// it, each unprotected first.  0 removed (also for no path); -1 failure.
int kvat_removeTempDir(char* path, std::size_t size);
