// Open block devices as the VFS uses them: a file system's sectors, and the
// byte-granular reads and writes of block-device nodes.
#pragma once

#include <cstdint>
#include <span>

#include "kernel/fs.h"
#include "platform/sys/result.h"
#include "platform/vfs/sector_io.h"

namespace sim::vfs {

// An open block device, closed (blkdev_put) when the object goes.
class OpenBlockDevice final : public SectorIo {
 public:
  // -ENXIO when no disk answers for the number, or the open's own error.
  static kvat::sys::Result<OpenBlockDevice*> open(dev_t dev, bool writable);
  ~OpenBlockDevice() override;
  OpenBlockDevice(const OpenBlockDevice&) = delete;
  OpenBlockDevice& operator=(const OpenBlockDevice&) = delete;

  ::block_device* bdev() const { return bdev_; }
  dev_t dev() const { return bdev_->bd_dev; }

  std::uint64_t sectorCount() const override;
  int readSectors(std::uint64_t sector, std::span<std::uint8_t> data) override;
  int writeSectors(std::uint64_t sector, std::span<const std::uint8_t> data) override;

  // Any byte range inside the device, with a read-modify-write of partly covered
  // sectors; the count moved (short at the end of the device) or an errno.
  kvat::sys::Result<std::size_t> readBytes(std::uint64_t offset, std::span<std::byte> buffer);
  kvat::sys::Result<std::size_t> writeBytes(std::uint64_t offset, std::span<const std::byte> data);
  std::uint64_t byteSize() const { return sectorCount() * KVAT_SECTOR_SIZE; }

 private:
  explicit OpenBlockDevice(::block_device* bdev) : bdev_(bdev) {}
  ::block_device* bdev_;
};

}  // namespace sim::vfs
