// The simulated kernel reads a disk's DOS partition table, and the chain of extended
// records behind it, whenever a disk appears or is revalidated; any disk, a USB stick
// most of all, can carry any bytes there.  The input is a disk of 512-byte sectors
// (sector n is chunk n modulo their number; none beyond the input's whole sectors can
// be read when the first input byte is odd), read for a disk of 16 and of 64 minors.
// Partitions are numbered once each, in order, within the disk's minors, and the walk
// ends after a bounded number of reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/kernel/msdos_partitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::size_t sectors = size / 512;
  if (sectors == 0) return 0;
  const bool wrap = (data[0] & 1) == 0;
  for (const int max_partno : {15, 63}) {
    std::size_t reads = 0;
    const auto read = [&](std::uint64_t sector, std::span<std::uint8_t, 512> out) {
      ++reads;
      if (!wrap && sector >= sectors) return false;
      std::memcpy(out.data(), data + (sector % sectors) * 512, 512);
      return true;
    };
    const std::vector<sim::blk::FoundPartition> found = sim::blk::read_msdos_partitions(read, max_partno);
    int last = 0;
    for (const sim::blk::FoundPartition& p : found) {
      if (p.partno <= last || p.partno > max_partno || p.size == 0) __builtin_trap();
      last = p.partno;
    }
    if (reads > static_cast<std::size_t>(max_partno) * 101 + 5) __builtin_trap();
  }
  return 0;
}
