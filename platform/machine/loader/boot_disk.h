// The boot disk as the firmware offers it to the stand-in loader: whole sectors by
// absolute number, and the geometry the BIOS reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {
class Disk;
}

namespace sim::loader {

class BootDisk {
 public:
  virtual ~BootDisk() = default;
  virtual std::string name() const = 0;
  virtual std::uint64_t sectors() const = 0;
  // Sectors per track, one byte wide, as the BIOS and the kernel's geometry request
  // report them.
  virtual unsigned sectors_per_track() const = 0;
  // Whole 512-byte sectors.  Throw std::runtime_error when the transfer fails or runs
  // past the end of the disk.
  virtual void read(std::uint64_t sector, std::span<std::uint8_t> data) = 0;
  virtual void write(std::uint64_t sector, std::span<const std::uint8_t> data) = 0;
};

// A simulated disk's medium, read and written directly as the firmware does before
// any operating system runs.
class FirmwareDisk final : public BootDisk {
 public:
  explicit FirmwareDisk(sim::Disk& disk) : disk_(disk) {}

  std::string name() const override;
  std::uint64_t sectors() const override;
  unsigned sectors_per_track() const override;
  void read(std::uint64_t sector, std::span<std::uint8_t> data) override;
  void write(std::uint64_t sector, std::span<const std::uint8_t> data) override;

 private:
  void check_range(std::uint64_t sector, std::size_t bytes) const;

  sim::Disk& disk_;
};

// A disk held in memory, for the tests and fuzz targets of the loader's own roads.
class MemoryDisk final : public BootDisk {
 public:
  explicit MemoryDisk(std::uint64_t sectors, std::string name = "hda", unsigned sectorsPerTrack = 63)
      : MemoryDisk(std::vector<std::uint8_t>(sectors * 512), std::move(name), sectorsPerTrack) {}
  explicit MemoryDisk(std::vector<std::uint8_t> bytes, std::string name = "hda", unsigned sectorsPerTrack = 63)
      : bytes_(std::move(bytes)), name_(std::move(name)), sectors_per_track_(sectorsPerTrack) {}

  std::string name() const override { return name_; }
  std::uint64_t sectors() const override { return bytes_.size() / 512; }
  unsigned sectors_per_track() const override { return sectors_per_track_; }
  void read(std::uint64_t sector, std::span<std::uint8_t> data) override;
  void write(std::uint64_t sector, std::span<const std::uint8_t> data) override;

 private:
  void check_range(std::uint64_t sector, std::size_t bytes) const;

  std::vector<std::uint8_t> bytes_;
  std::string name_;
  unsigned sectors_per_track_;
};

}  // namespace sim::loader
