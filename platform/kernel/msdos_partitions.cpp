/*
 * Parses a DOS partition table through a caller-supplied sector reader. read_msdos_partitions
 * checks sector 0 for the boot mark, lists the primary entries as partitions 1 to 4, then hands
 * each extended entry to walk_chain. walk_chain follows the linked records and numbers logical
 * partitions from 5. Their number counter is passed by reference, so two extended entries never
 * reuse a number.
 */
#include "platform/kernel/msdos_partitions.h"

#include <array>
#include <set>

namespace sim::blk {
namespace {

constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kEntrySize = 16;
constexpr int kMaxBarrenLinks = 100;

struct Entry {
  std::uint8_t type;
  std::uint32_t start;  // relative, as the record holding it defines
  std::uint32_t size;
};

// Little-endian: bytes 01 02 00 00 give 0x0201, which is 513.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool marked(const std::array<std::uint8_t, 512>& sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

std::array<Entry, 4> entries_of(const std::array<std::uint8_t, 512>& sector) {
  std::array<Entry, 4> entries{};
  for (std::size_t i = 0; i < 4; i++) {
    const std::uint8_t* e = sector.data() + kTableOffset + i * kEntrySize;
    // Within a 16-byte entry, byte 4 is the type, bytes 8 to 11 the start and 12 to 15 the size.
    entries[i] = {e[4], le32(e + 8), le32(e + 12)};
  }
  return entries;
}

bool read_table(const SectorReader& read, std::uint64_t sector, std::array<std::uint8_t, 512>& data) {
  return read(sector, std::span<std::uint8_t, 512>(data)) && marked(data);
}

void walk_chain(const SectorReader& read, std::uint64_t base, std::uint64_t extent, int max_partno,
                int& next_partno, std::vector<FoundPartition>& found) {
  std::set<std::uint64_t> seen;
  std::uint64_t record = base;
  int barren = 0;
  std::array<std::uint8_t, 512> data{};
  // barren counts consecutive records that yielded no data partition; it resets to zero once one
  // does.
  while (next_partno <= max_partno && barren < kMaxBarrenLinks) {
    // The seen set stops a loop of records that link back to each other.
    if (!seen.insert(record).second || !read_table(read, record, data)) return;
    auto entries = entries_of(data);
    bool any = false;
    for (std::size_t i = 0; i < 4 && next_partno <= max_partno; i++) {
      const Entry& e = entries[i];
      if (e.size == 0 || is_extended_type(e.type)) continue;
      // A data entry is relative to its own record, so a record at 2048 with start 63 gives sector
      // 2111.
      std::uint64_t start = record + e.start;
      // The third and fourth entries of a record often hold garbage: only take them
      // when they lie inside the extended partition.
      if (i >= 2 && (start < base || start + e.size > base + extent)) continue;
      found.push_back({next_partno++, start, e.size, e.type});
      any = true;
    }
    barren = any ? 0 : barren + 1;
    const Entry* link = nullptr;
    for (const Entry& e : entries) {
      if (e.size != 0 && is_extended_type(e.type)) {
        link = &e;
        break;
      }
    }
    if (!link) return;
    record = base + link->start;
  }
}

}  // namespace

bool is_extended_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::vector<FoundPartition> read_msdos_partitions(const SectorReader& read, int max_partno) {
  std::vector<FoundPartition> found;
  std::array<std::uint8_t, 512> mbr{};
  if (!read_table(read, 0, mbr)) return found;
  auto entries = entries_of(mbr);
  // Slots past max_partno are skipped, so a max_partno of 2 lists only the first two primaries.
  for (int slot = 1; slot <= 4 && slot <= max_partno; slot++) {
    const Entry& e = entries[slot - 1];
    if (e.size == 0) continue;
    if (!is_extended_type(e.type)) {
      found.push_back({slot, e.start, e.size, e.type});
      continue;
    }
    found.push_back({slot, e.start, e.size == 1 ? 1u : 2u, e.type});
  }
  int next_partno = 5;
  for (const Entry& e : entries) {
    if (e.size != 0 && is_extended_type(e.type)) walk_chain(read, e.start, e.size, max_partno, next_partno, found);
  }
  return found;
}

}  // namespace sim::blk
