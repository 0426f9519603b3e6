// Before the emergency diskette is written, the first sectors of whatever medium is in
// the drive are read to tell a disk with a partition table or the product table from a
// diskette that may be overwritten; before a hard disk gets the loader or a product
// table, its sector 0 is read for a first partition and for partitions among the
// sectors the tables take.  Any medium can carry any bytes there.  The input is sector 0,
// then sector 1, then (in its first 8 bytes, if there) the medium's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "abi/product_table.h"
#include "lib/disks.h"
#include "lib/emergency_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::uint8_t> sectors(data, data + std::min<std::size_t>(size, 1024));
  sectors.resize(1024, 0);
  std::uint64_t mediumSectors = 0;
  if (size >= 1024 + sizeof mediumSectors) std::memcpy(&mediumSectors, data + 1024, sizeof mediumSectors);
  const bool table = kvat_hasPartitionTable(sectors.data(), mediumSectors);
  // A table that fits an unknown size also fits any larger one.
  if (table && !kvat_hasPartitionTable(sectors.data(), 0)) __builtin_trap();
  (void)kvat_hasMbrTableSignature(sectors.data() + 512);
  (void)kvat_hasFirstPartition(sectors.data());
  // A partition that begins before sector 4 also begins before sector 8.
  const int early = kvat_partitionBefore(sectors.data(), 4);
  if (early < 0 || early > 4 || (early != 0 && kvat_partitionBefore(sectors.data(), 8) == 0)) __builtin_trap();
  return 0;
}
