// Before the emergency diskette is written, the first three sectors of the diskette in
// the drive are looked at for a file system that the diskette would overwrite; any
// diskette can carry any bytes there.  The input is those sectors, padded with zeros.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/emergency_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvat_medium_start start{};
  for (std::size_t i = 0; i < start.size() && i * KVAT_SECTOR_SIZE < size; ++i) {
    std::memcpy(start[i].data(), data + i * KVAT_SECTOR_SIZE,
                std::min<std::size_t>(KVAT_SECTOR_SIZE, size - i * KVAT_SECTOR_SIZE));
  }
  const char* found = kvat_fileSystemOn(start);
  if (found != nullptr && std::strcmp(found, "FAT") != 0 && std::strcmp(found, "ext2") != 0) __builtin_trap();
  return 0;
}
