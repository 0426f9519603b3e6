// One FAT12 or FAT16 file system (with VFAT long names) on a SectorIo, as DOS and
// Linux's vfat lay it out and dosfstools' fsck.fat checks it.
//
// A file is addressed by its `FatFile` record: the directory that names it, the slot
// of its short entry there, its first cluster, size and attributes.  The owner keeps
// those records, passes them in and gets them back updated; the volume writes every
// change of a record to its directory entry at once.  The allocation table is held in
// memory and written to every copy by flush(); data and directories go straight to the
// sectors, so a sector map taken right after a write is final.
//
// Not thread-safe: its owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/result.h"
#include "platform/vfs/sector_io.h"

namespace sim::vfs {

using kvat::sys::Error;
using kvat::sys::Result;

inline constexpr std::uint32_t kMsdosMagic = 0x4D44;

inline constexpr std::uint8_t kFatReadOnly = 0x01;
inline constexpr std::uint8_t kFatVolumeLabel = 0x08;
inline constexpr std::uint8_t kFatDirectory = 0x10;
inline constexpr std::uint8_t kFatArchive = 0x20;

// The boot-sector fields the volume works from, checked for consistency.
struct FatGeometry {
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t fatCount = 0;
  std::uint32_t rootEntries = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t sectorsPerFat = 0;
  // Derived.
  std::uint32_t rootStart = 0;    // first sector of the fixed root directory
  std::uint32_t rootSectors = 0;
  std::uint32_t dataStart = 0;    // sector of cluster 2
  std::uint32_t clusterCount = 0;
  int bits = 0;                   // 12 or 16
};

// Reads the boot sector; EINVAL when it describes no FAT12/16 volume of 512-byte
// sectors that fits into `sectorCount` sectors.
Result<FatGeometry> parseFatBootSector(std::span<const std::uint8_t> sector, std::uint64_t sectorCount);

struct FatFile {
  std::uint32_t dir = 0;    // first cluster of the naming directory; 0 the root
  std::int64_t slot = -1;   // index of the short entry there; -1 the root or no name
  std::uint32_t first = 0;  // first cluster; 0 for an empty file (and the root)
  std::uint32_t size = 0;
  std::uint8_t attr = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  bool isRoot() const { return slot < 0 && (attr & kFatDirectory) != 0 && first == 0; }
  bool isDirectory() const { return (attr & kFatDirectory) != 0; }
};

struct FatEntry {
  std::string name;
  FatFile file;
};

struct FatUsage {
  std::uint32_t clusterBytes = 0;
  std::uint32_t clusters = 0;
  std::uint32_t freeClusters = 0;
};

class FatVolume {
 public:
  using Clock = std::function<std::int64_t()>;

  static Result<std::unique_ptr<FatVolume>> open(SectorIo& io, bool writable, Clock clock);
  ~FatVolume();
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  static FatFile rootDirectory();
  const FatGeometry& geometry() const { return g_; }
  FatUsage usage() const;

  Result<std::vector<FatEntry>> list(const FatFile& dir);
  // Names compare without regard to ASCII case, long or short.
  Result<FatEntry> lookup(const FatFile& dir, std::string_view name);
  Result<FatFile> create(const FatFile& dir, std::string_view name, bool directory);
  // Drops the name; the clusters stay until release() (an open file keeps them).
  Result<void> removeName(FatFile& file);
  Result<void> release(FatFile& file);
  // Gives `file` a new name in `toDir` (no name of that kind may exist there).
  Result<void> move(FatFile& file, const FatFile& toDir, std::string_view toName);

  Result<std::size_t> read(const FatFile& file, std::uint64_t offset, std::span<std::byte> buffer);
  Result<std::size_t> write(FatFile& file, std::uint64_t offset, std::span<const std::byte> data);
  Result<void> truncate(FatFile& file, std::uint64_t size);
  Result<void> setAttributes(FatFile& file, std::uint8_t attr);
  // The sector (counted from the volume's start) of a file's 512-byte block; 0 past its end.
  Result<std::uint64_t> mapSector(const FatFile& file, std::uint64_t logicalSector);
  std::uint32_t allocatedClusters(const FatFile& file);

  // Writes the allocation table to every copy.
  Result<void> flush();

 private:
  FatVolume(SectorIo& io, bool writable, Clock clock, FatGeometry g);
  Result<void> loadTable();
  std::uint32_t next(std::uint32_t cluster) const;
  bool isEnd(std::uint32_t value) const;
  Result<std::vector<std::uint32_t>> chain(std::uint32_t first) const;
  Result<std::uint32_t> allocate();
  void freeChain(std::uint32_t first);
  Result<void> zeroCluster(std::uint32_t cluster);
  Result<void> growTo(FatFile& file, std::uint32_t clusters);
  Result<std::vector<std::uint8_t>> readDirectory(const FatFile& dir);
  Result<void> writeSlots(const FatFile& dir, std::size_t firstSlot, std::span<const std::uint8_t> entries);
  Result<void> storeEntry(const FatFile& file);
  Result<std::size_t> findFreeSlots(FatFile& dir, std::size_t count, std::size_t& dirSlots);
  Result<FatFile> addEntry(const FatFile& dir, std::string_view name, std::uint8_t attr,
                           std::uint32_t first, std::uint32_t size);
  Result<void> clearEntry(const FatFile& file);
  Result<std::size_t> transfer(const FatFile& file, std::uint64_t offset, std::span<std::byte> in,
                               std::span<const std::byte> out);
  void stampNow(std::uint16_t& date, std::uint16_t& time) const;

  SectorIo& io_;
  bool writable_;
  Clock clock_;
  FatGeometry g_;
  std::vector<std::uint32_t> table_;
  std::vector<std::uint8_t> reservedTableBytes_;  // entries 0 and 1 as loaded
  bool tableDirty_ = false;
  std::uint32_t nextFree_ = 2;
};

}  // namespace sim::vfs
