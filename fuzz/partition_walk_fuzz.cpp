// The chain of extended partition tables is read from a disk's sectors at take-over and
// followed again whenever a table is written; both meet whatever the disk holds.  The
// input is a disk of 512-byte sectors (sector n is chunk n modulo their number); the
// walk collects the chain, then every chunk is written over sector 0 and over each
// sector of the chain in turn.  The chain must stay within its bounds and never name a
// sector twice.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvat/device.h"
#include "kvat/hd_scan.h"

namespace {

struct Disk {
  std::vector<std::uint8_t> bytes;
  std::size_t sectors;
};

const u8* readSector(void* context, u32 sector) {
  const Disk* disk = static_cast<const Disk*>(context);
  if (disk->sectors == 0) return nullptr;
  return disk->bytes.data() + (sector % disk->sectors) * 512;
}

void check(const extended_partition_info& chain) {
  if (chain.count < 0 || chain.count > KVAT_MAX_EXTENDED_PARTITIONS) __builtin_trap();
  for (int i = 0; i < chain.count; i++) {
    for (int j = i + 1; j < chain.count; j++) {
      if (chain.sector[i] == chain.sector[j]) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Disk disk{std::vector<std::uint8_t>(data, data + size), size / 512};
  disk.bytes.resize(disk.sectors * 512);
  extended_partition_info chain;
  std::memset(&chain, 0xA5, sizeof(chain));
  kv_walkExtendedChain(&chain, readSector, &disk);
  check(chain);
  for (std::size_t n = 0; n < disk.sectors; n++) {
    const u8* written = disk.bytes.data() + n * 512;
    const u32 target = n % 2 == 0 || chain.count == 0
                           ? 0
                           : chain.sector[(n / 2) % static_cast<std::size_t>(chain.count)];
    kv_noteTableWrite(&chain, target, written);
    check(chain);
  }
  return 0;
}
