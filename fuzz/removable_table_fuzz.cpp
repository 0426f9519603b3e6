// Sectors 0 and 1 of a removable medium decide whether the driver takes it as plain,
// encrypted or undecided; whoever wrote the medium chose their bytes.  The first input
// byte is the removable-media algorithm, the next 512 bytes the sector (zero-filled).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvat/removable_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  u8 sector[512] = {};
  std::memcpy(sector, data + 1, std::min<std::size_t>(size - 1, sizeof(sector)));
  const int partitions = kv_sectorHasPartitions(sector);
  const int state = kv_parseRmTable(sector, data[0]);
  if (partitions < 0 || partitions > 1 || state < -1 || state > 1) __builtin_trap();
  return 0;
}
