/*
 * Two BootDisk backings for the loader: FirmwareDisk reads and writes a simulated disk's medium
 * through Disk::read and Disk::write, and MemoryDisk copies to and from a byte vector. Both check
 * the range before any byte moves.
 */
#include "platform/machine/loader/boot_disk.h"

#include <cstring>
#include <stdexcept>

#include "platform/machine/disk.h"

namespace sim::loader {

std::string FirmwareDisk::name() const { return disk_.name(); }
std::uint64_t FirmwareDisk::sectors() const { return disk_.sectors(); }
// Only the low byte of the geometry's sectors per track is kept: 63 stays 63, and 256 would give
// 0.
unsigned FirmwareDisk::sectors_per_track() const { return disk_.geometry().sectors & 0xFF; }

void FirmwareDisk::check_range(std::uint64_t sector, std::size_t bytes) const {
  if (bytes % 512 != 0) throw std::invalid_argument(name() + ": transfer of a part of a sector");
  const std::uint64_t count = bytes / 512;
  // Testing sector first keeps the subtraction from wrapping: on a 2880-sector disk, 1024 bytes at
  // sector 2879 give count 2 > 1 and throw, while 0 bytes at sector 2880 pass.
  if (sector > disk_.sectors() || count > disk_.sectors() - sector) {
    throw std::runtime_error(name() + ": sector " + std::to_string(sector) + " lies beyond the end of the disk");
  }
}

void FirmwareDisk::read(std::uint64_t sector, std::span<std::uint8_t> data) {
  check_range(sector, data.size());
  disk_.read(sector, data);
}

void FirmwareDisk::write(std::uint64_t sector, std::span<const std::uint8_t> data) {
  check_range(sector, data.size());
  disk_.write(sector, data);
}

void MemoryDisk::check_range(std::uint64_t sector, std::size_t bytes) const {
  if (sector > sectors() || bytes > (sectors() - sector) * 512) {
    throw std::runtime_error(name() + ": sector " + std::to_string(sector) + " lies beyond the end of the disk");
  }
}

void MemoryDisk::read(std::uint64_t sector, std::span<std::uint8_t> data) {
  check_range(sector, data.size());
  std::memcpy(data.data(), bytes_.data() + sector * 512, data.size());
}

void MemoryDisk::write(std::uint64_t sector, std::span<const std::uint8_t> data) {
  check_range(sector, data.size());
  std::memcpy(bytes_.data() + sector * 512, data.data(), data.size());
}

}  // namespace sim::loader
