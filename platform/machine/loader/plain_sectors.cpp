#include "platform/machine/loader/plain_sectors.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace sim::loader {

namespace {

constexpr std::size_t kMaxPartitionTables = 16;

bool read_sector(BootDisk& disk, std::uint64_t sector, Sector& out) {
  if (sector >= disk.sectors()) return false;
  try {
    disk.read(sector, out);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool is_extended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

}  // namespace

PlainSectors::PlainSectors(BootDisk& disk, const Sector& table_sector) {
  const KELVATRA_MBR_TABLE table = table_of(table_sector);
  first_track_ = disk.sectors_per_track();
  // The running system takes the first disk whose table lists a loader file as the
  // one that carries the loader.
  installation_disk_ = kvat_tableNamesLoaderFiles(table);
  if (installation_disk_) {
    auto start = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
    // The code range reaches back over the two key-block sectors; its length is kept
    // in 16 bits, as the running system keeps it.
    loader_files_.push_back({start(table.code_start_sector, table.code_start_sector_high) - KVAT_CODE_KEY_BLOCK_SECTORS,
                             static_cast<std::uint16_t>(table.code_length_sectors + KVAT_CODE_KEY_BLOCK_SECTORS)});
    loader_files_.push_back({start(table.logo_start_sector, table.logo_start_sector_high), table.logo_length_sectors});
    loader_files_.push_back({start(table.user_start_sector, table.user_start_sector_high), table.user_length_sectors});
  }
  find_partition_tables(disk);
}

// The chain of extended boot records.  The first link is absolute, every later one
// relative to the outermost extended partition; on the loader's disk the partition
// table is taken from the saved original MBR in sector 6 when that is one.
void PlainSectors::find_partition_tables(BootDisk& disk) {
  Sector s;
  std::uint32_t current = 0;
  while (partition_tables_.size() < kMaxPartitionTables) {
    std::uint64_t at = current;
    if (installation_disk_ && current == 0 && read_sector(disk, KVAT_BOOT_SECTOR_ORIGINAL_MBR, s) &&
        kvat_hasBootSignature(s.data())) {
      at = KVAT_BOOT_SECTOR_ORIGINAL_MBR;
    }
    if (!read_sector(disk, at, s) || !kvat_hasBootSignature(s.data())) return;
    std::optional<KVAT_PARTITION_ENTRY> link;
    for (std::size_t i = 0; i < KVAT_PARTITION_ENTRIES && !link; ++i) {
      const KVAT_PARTITION_ENTRY entry = kvat_partitionEntry(s.data(), i);
      if (entry.sector_count != 0 && is_extended(entry.type)) link = entry;
    }
    if (!link) return;
    const std::uint32_t base = partition_tables_.empty() ? 0 : partition_tables_.front();
    current = base + link->first_sector;
    partition_tables_.push_back(current);
  }
}

bool PlainSectors::contains(std::uint64_t sector) const {
  if (sector < first_track_) return true;
  if (std::find(partition_tables_.begin(), partition_tables_.end(), sector) != partition_tables_.end()) return true;
  for (const Range& r : loader_files_) {
    if (sector >= r.start && sector - r.start < r.length) return true;
  }
  return false;
}

}  // namespace sim::loader
