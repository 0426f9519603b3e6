#include "lib/driver_access.h"

#include <cstdio>

#include "kvat/control_records.h"

namespace sys = kvat::sys;

namespace {

constexpr const char* kControlDevice = "/dev/kvat";

void printError(const char* what, int error) {
  std::fputs(what, sys::err());
  sys::perror(kControlDevice, error);
}

int sectorIo(const char* device, std::uint32_t sector, unsigned char* buffer, bool write) {
  if (device == nullptr || buffer == nullptr) return -1;
  auto fd = sys::open(device, sys::kReadOnly);
  if (!fd) return -1;
  sys::KvatIoctlBuffer request;
  request.size = 512;
  request.arg1 = static_cast<std::uint32_t>(*fd);
  request.arg2 = sector;
  request.data = buffer;
  const int result = kvat_driverIoctl(request, write ? KVAT_IOC_WRITE_SECTOR : KVAT_IOC_READ_SECTOR);
  (void)sys::close(*fd);
  return result;
}

}  // namespace

int kvat_driverIoctl(sys::KvatIoctlBuffer& buffer, std::uint32_t request) {
  auto ctl = sys::open(kControlDevice, sys::kReadOnly);
  if (!ctl) {
    printError("open: ", ctl.error());
    return -1;
  }
  auto answer = sys::kvatIoctlBuffer(*ctl, request, buffer);
  (void)sys::close(*ctl);
  if (!answer) {
    printError("ioctl: ", answer.error());
    return -1;
  }
  return 0;
}

int kvat_readSector(const char* device, std::uint32_t sector, std::uint8_t* buffer) {
  return sectorIo(device, sector, buffer, false);
}

int kvat_writeSector(const char* device, std::uint32_t sector, const std::uint8_t* buffer) {
  // The driver only reads the buffer of a write.
  return sectorIo(device, sector, const_cast<std::uint8_t*>(buffer), true);
}
