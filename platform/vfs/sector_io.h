// The storage under a file system: 512-byte sectors of one block device (a partition or
// a whole disk), read and written synchronously.
#pragma once

#include <cstdint>
#include <span>

#include "abi/sector.h"

namespace sim::vfs {

class SectorIo {
 public:
  virtual ~SectorIo() = default;
  virtual std::uint64_t sectorCount() const = 0;
  // Whole sectors only; 0 or a negative errno.
  virtual int readSectors(std::uint64_t sector, std::span<std::uint8_t> data) = 0;
  virtual int writeSectors(std::uint64_t sector, std::span<const std::uint8_t> data) = 0;
};

}  // namespace sim::vfs
