// Which sectors of an encrypted boot disk stay plain.  The running system decrypts
// every other sector, so these are exactly the sectors a conversion must leave alone:
// the first track (MBR, product table, their copies and the saved MBR), the extended
// partition tables, and on the disk that carries the loader its code (with the two
// key-block sectors in front of it), logo and user file.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/product_table.h"

namespace sim::loader {

class PlainSectors {
 public:
  // `table` is sector 1 of `disk` and carries a product table.  Reads the partition
  // tables of the disk.
  PlainSectors(BootDisk& disk, const Sector& table);

  bool contains(std::uint64_t sector) const;

  std::uint64_t first_track() const { return first_track_; }
  bool installation_disk() const { return installation_disk_; }
  const std::vector<std::uint32_t>& partition_tables() const { return partition_tables_; }

 private:
  struct Range {
    std::uint64_t start;
    std::uint16_t length;
  };

  void find_partition_tables(BootDisk& disk);

  std::uint64_t first_track_;
  bool installation_disk_;
  std::vector<std::uint32_t> partition_tables_;  // extended boot records, chain order
  std::vector<Range> loader_files_;
};

}  // namespace sim::loader
