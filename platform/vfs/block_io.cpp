/*
 * Wraps a block_device opened through the block layer in two ways: as sector I/O for file systems,
 * and as byte-granular I/O for device nodes. open takes a reference with bdget and opens the
 * device with blkdev_get. The destructor's blkdev_put is the matching close, so the object owns
 * the open. readBytes and writeBytes both go through moveBytes, which splits a byte range into
 * whole-sector runs and bounce-buffered partial sectors.
 */
#include "platform/vfs/block_io.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "sim/block.h"

namespace sim::vfs {

using kvat::sys::Error;
using kvat::sys::Result;

Result<OpenBlockDevice*> OpenBlockDevice::open(dev_t dev, bool writable) {
  ::block_device* bdev = bdget(dev);
  if (bdev == nullptr) return Error{ENOMEM};
  const int rc = blkdev_get(bdev, writable ? FMODE_READ | FMODE_WRITE : FMODE_READ, 0);
  if (rc != 0) return Error{-rc};  // blkdev_get dropped the reference
  return new OpenBlockDevice(bdev);
}

OpenBlockDevice::~OpenBlockDevice() { blkdev_put(bdev_); }

std::uint64_t OpenBlockDevice::sectorCount() const {
  // A partition reports its own sector count and a whole disk reports its capacity. A device with
  // neither reports 0, which makes byteSize 0 and every byte transfer empty.
  if (bdev_->bd_part != nullptr) return bdev_->bd_part->nr_sects;
  return bdev_->bd_disk != nullptr ? get_capacity(bdev_->bd_disk) : 0;
}

int OpenBlockDevice::readSectors(std::uint64_t sector, std::span<std::uint8_t> data) {
  return sim::block_read(bdev_, sector, data);
}

int OpenBlockDevice::writeSectors(std::uint64_t sector, std::span<const std::uint8_t> data) {
  return sim::block_write(bdev_, sector, data);
}

namespace {

// Moves [offset, offset + size) of the device, sector-aligned runs straight through
// the block layer and the partly covered first and last sectors through a bounce
// sector.  `write` decides the direction.
template <class Bytes>
Result<std::size_t> moveBytes(OpenBlockDevice& device, std::uint64_t offset, Bytes bytes, bool write) {
  const std::uint64_t end = device.byteSize();
  // Starting at or past the end moves nothing. The size is then clamped so that the last pass
  // stops exactly at the device end.
  if (offset >= end) return std::size_t{0};
  std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - offset));
  auto* data = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(bytes.data()));
  const std::size_t total = size;
  std::vector<std::uint8_t> bounce(KVAT_SECTOR_SIZE);
  while (size > 0) {
    const std::uint64_t sector = offset / KVAT_SECTOR_SIZE;
    const std::size_t within = offset % KVAT_SECTOR_SIZE;
    std::size_t done;
    int rc;
    if (within == 0 && size >= KVAT_SECTOR_SIZE) {
      // Example with 512-byte sectors, offset 1000 and 2000 bytes: 24 bytes go through the bounce
      // sector, then 1536 aligned bytes in one call, then the last 440 through the bounce sector.
      // Aligned runs are also capped at 1 MiB per call.
      done = std::min<std::size_t>(size - size % KVAT_SECTOR_SIZE, 1u << 20);
      rc = write ? device.writeSectors(sector, {data, done}) : device.readSectors(sector, {data, done});
    } else {
      done = std::min<std::size_t>(size, KVAT_SECTOR_SIZE - within);
      rc = device.readSectors(sector, bounce);
      if (rc == 0) {
        if (write) {
          std::memcpy(bounce.data() + within, data, done);
          rc = device.writeSectors(sector, bounce);
        } else {
          std::memcpy(data, bounce.data() + within, done);
        }
      }
    }
    if (rc != 0) {
      if (size != total) return total - size;  // what was moved before the failure
      // A positive return from the sector calls carries no errno, so it becomes EIO.
      return Error{rc < 0 ? -rc : EIO};
    }
    offset += done;
    data += done;
    size -= done;
  }
  return total;
}

}  // namespace

Result<std::size_t> OpenBlockDevice::readBytes(std::uint64_t offset, std::span<std::byte> buffer) {
  return moveBytes(*this, offset, buffer, false);
}

Result<std::size_t> OpenBlockDevice::writeBytes(std::uint64_t offset, std::span<const std::byte> data) {
  // Writes cannot grow the device. A non-empty write starting at the end fails, while one that
  // starts inside is cut short at the end by moveBytes.
  if (offset >= byteSize() && !data.empty()) return Error{ENOSPC};
  return moveBytes(*this, offset, data, true);
}

}  // namespace sim::vfs
