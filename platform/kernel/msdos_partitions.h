// Reading a DOS partition table: the MBR's four primary entries and, behind each
// extended entry, the chain of extended boot records with the logical partitions.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace sim::blk {

struct FoundPartition {
  int partno;            // 1-4 primary, 5 on logical
  std::uint64_t start;   // absolute sector
  std::uint64_t size;    // sectors
  std::uint8_t type;
};

// Reads one 512-byte sector; false when it cannot be read.
using SectorReader = std::function<bool(std::uint64_t sector, std::span<std::uint8_t, 512> data)>;

bool is_extended_type(std::uint8_t type);

// The partitions numbered up to max_partno.  A sector 0 without the 0x55 0xAA mark
// gives none.  An extended primary entry is listed with at most 2 sectors, so that
// nothing writes over the chain through it.  Each record of a chain lists its data
// partitions relative to itself and links the next record relative to the start of
// the outermost extended partition; the walk ends at an unreadable or unmarked
// record, at a record seen before, and after 100 records without a data partition.
std::vector<FoundPartition> read_msdos_partitions(const SectorReader& read, int max_partno);

}  // namespace sim::blk
