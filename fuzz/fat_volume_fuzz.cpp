// A FAT volume is read from whatever a diskette or partition holds: the boot sector's
// geometry, the allocation table's chains and the directories' long and short entries.
// The target mounts the input as a read-only volume of sectors and walks every
// directory, reading each file and mapping its sectors.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/vfs/fat_volume.h"

namespace {

class MemorySectors final : public sim::vfs::SectorIo {
 public:
  explicit MemorySectors(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t sectorCount() const override { return bytes_.size() / 512; }
  int readSectors(std::uint64_t sector, std::span<std::uint8_t> data) override {
    if ((sector + data.size() / 512) * 512 > bytes_.size()) return -5;
    std::memcpy(data.data(), bytes_.data() + sector * 512, data.size());
    return 0;
  }
  int writeSectors(std::uint64_t, std::span<const std::uint8_t>) override { return -30; }

 private:
  std::vector<std::uint8_t> bytes_;
};

void walk(sim::vfs::FatVolume& volume, const sim::vfs::FatFile& dir, int depth) {
  auto entries = volume.list(dir);
  if (!entries || depth > 4) return;
  std::vector<std::byte> buffer(4096);
  for (const auto& entry : *entries) {
    (void)volume.lookup(dir, entry.name);
    if (entry.file.isDirectory()) {
      if (entry.file.first != 0) walk(volume, entry.file, depth + 1);
      continue;
    }
    (void)volume.read(entry.file, 0, buffer);
    (void)volume.mapSector(entry.file, 0);
    (void)volume.mapSector(entry.file, entry.file.size / 512);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whole sectors; a volume larger than the input reads as a failing device.
  std::vector<std::uint8_t> bytes(data, data + size);
  bytes.resize((size + 511) / 512 * 512);
  MemorySectors sectors(std::move(bytes));
  auto volume = sim::vfs::FatVolume::open(sectors, false, nullptr);
  if (!volume) return 0;
  walk(**volume, sim::vfs::FatVolume::rootDirectory(), 0);
  return 0;
}
