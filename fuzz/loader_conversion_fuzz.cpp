// At boot the stand-in loader reads a disk's product table, its partition tables and,
// after a power cut, the run a conversion was writing (the journal in the table) and
// the sectors of that run; any disk can carry any bytes there.  The target builds a
// small disk from the input (sector 1 from its first bytes, with the table's marker,
// the rest repeating the input) and lets the loader convert it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "abi/ids.h"
#include "abi/product_table.h"
#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kSectors = 600;
  std::vector<std::uint8_t> bytes(kSectors * 512);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = data[i % size];
  std::memcpy(bytes.data() + 512, data, std::min<std::size_t>(size, KELVATRA_MBR_TABLE_SIZE));
  const std::uint64_t marker = KELVATRA_MBR_TABLE_SIGNATURE;
  std::memcpy(bytes.data() + 512 + KELVATRA_MBR_TABLE_SIGNATURE_OFFSET, &marker, sizeof marker);
  sim::loader::MemoryDisk disk(std::move(bytes), "hdf", 16);
  sim::loader::HandoverKey key;
  key.algorithm_id = KELVATRA_ALGO_ID_AES_128;
  key.key.fill(0x5A);
  try {
    (void)sim::loader::convert_disk(disk, key);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
