/*
 * Wraps each request to the Kelvatra control device and the messages that explain its failures.
 * Most requests go through request, which opens the control node, runs one ioctl through a
 * callback and reports a failure on standard error; kvat_getDriverStatus and kvat_checkDevice
 * issue their ioctl themselves and log or stay silent instead. Requests about a disk first open
 * that disk's node and give the driver its descriptor number, so that node must stay open until
 * the request returns. The sector helpers and kvat_readMbrTable build on kvat_sectorIo, and
 * kvat_checkInstallSignature adds a direct write test before a driver read of sector 1.
 */
#include "lib/driver_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "lib/config.h"
#include "lib/installation_lock.h"
#include "lib/log.h"
#include "lib/mbr_table.h"

namespace sys = kvat::sys;

namespace {

// Leaves the open failure in errno and gives an invalid holder, so a caller can test valid() and
// still find out why.
sys::UniqueFd openControl() {
  auto fd = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (!fd) {
    errno = fd.error();
    return sys::UniqueFd();
  }
  return sys::UniqueFd(*fd);
}

void reportControlFailure(const char* call, int error) {
  std::fputs(call, sys::err());
  sys::perror(KVAT_DEVICE_FILE, error);
}

// 0, or -1 with the failure said; -2, with nothing said, when the request fails with
// `unsaid`, whose meaning the caller knows better than its system text.
int request(const std::function<sys::Result<int>(sys::Fd)>& issue, int unsaid = 0) {
  // The control node is opened afresh for each request and released when ctl leaves scope,
  // whichever return is taken below.
  auto fd = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (!fd) {
    reportControlFailure("open: ", fd.error());
    return -1;
  }
  sys::UniqueFd ctl(*fd);
  auto answer = issue(ctl.get());
  if (!answer) {
    // Only an error equal to a nonzero unsaid stays quiet: with the default 0, every failure is
    // reported.
    if (unsaid != 0 && answer.error() == unsaid) return -2;
    reportControlFailure("ioctl: ", answer.error());
    return -1;
  }
  return 0;
}

// Silent on failure: each caller maps an invalid holder to its own return code.
sys::UniqueFd openDevice(const char* path) {
  auto fd = sys::open(path, sys::kReadOnly);
  return fd ? sys::UniqueFd(*fd) : sys::UniqueFd();
}

}  // namespace

int kvat_driverIoctl(kvat_ioctl_buffer& buffer, std::uint32_t code) {
  return request([&](sys::Fd ctl) { return sys::kvatIoctlBuffer(ctl, code, buffer); });
}

int kvat_driverIoctl(std::uint32_t& word, std::uint32_t code) {
  return request([&](sys::Fd ctl) { return sys::kvatIoctlWord(ctl, code, word); });
}

void kvat_sayWhenModuleMissing(int openError) {
  // These three errors are what opening the node gives when no driver stands behind it; any other
  // error, such as EACCES, gets no note.
  if (openError == ENOENT || openError == ENODEV || openError == ENXIO) {
    std::fputs(" The Kelvatra module (\"kvat\") must be loaded.\n", sys::err());
  }
}

void kvat_sayWhyControlDeviceFails(const char* failed) {
  auto ctl = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (ctl) {
    (void)sys::close(*ctl);
  } else {
    std::fputs("open: ", sys::err());
    sys::perror(KVAT_DEVICE_FILE, ctl.error());
  }
  if (failed != nullptr) std::fputs(failed, sys::err());
  if (!ctl) kvat_sayWhenModuleMissing(ctl.error());
}

std::uint32_t kvat_getDriverStatus() {
  auto fd = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (!fd) {
    // Each open error maps to a single library code, so the answer carries exactly one of them and
    // never a combination.
    if (fd.error() == ENOENT) {
      kvat_logMessage("kvat_getDriverStatus(): no device file (%s) found!\n", KVAT_DEVICE_FILE);
      return KVAT_STATUS_NO_DEVICE_FILE;
    }
    if (fd.error() == ENODEV) {
      kvat_logMessage("kvat_getDriverStatus(): Kelvatra driver not found!\n");
      return KVAT_STATUS_NO_DRIVER;
    }
    kvat_logMessage("kvat_getDriverStatus(): unable to open (%s)!\n", KVAT_DEVICE_FILE);
    return KVAT_STATUS_OPEN_FAILED;
  }
  sys::UniqueFd ctl(*fd);
  std::uint32_t word = 0;
  if (!sys::kvatIoctlWord(ctl.get(), KVAT_IOC_GET_DRIVER_STATUS, word)) {
    kvat_logMessage("kvat_getDriverStatus(): ioctl to device file (%s) failed!\n", KVAT_DEVICE_FILE);
    return KVAT_STATUS_IOCTL_FAILED;
  }
  // On success the driver's word is returned unchanged, with none of the KVAT_STATUS_UNREACHABLE
  // bits added.
  return word;
}

int kvat_getDriverInfo(kvat_driver_info* info) {
  if (info == nullptr) return -1;
  // Silent on a machine without the driver, so that start-up prints nothing there.
  if (!openControl().valid()) return -1;
  kvat_ioctl_buffer buffer{};
  // The driver learns the record's extent from size and fills it through data, so info must
  // outlive the request.
  buffer.size = sizeof *info;
  buffer.data = info;
  return kvat_driverIoctl(buffer, KVAT_IOC_GET_DRIVER_INFO);
}

void kvat_loadDriverInfo(kvat_config* config) {
  if (config == nullptr) return;
  kvat_driver_info info{};
  if (kvat_getDriverInfo(&info) != 0) {
    // Without driver information the software-version flag is set, just as it is in installation
    // mode.
    config->flags_a |= KVAT_CFG_SOFTWARE_VERSION;
    return;
  }
  config->driver_info = info;
  config->driver_info_valid = 1;
  if (info.state & KVAT_STATUS_INSTALLATION_MODE) {
    // A driver in installation mode has no table to report the edition from.
    config->flags_a |= KVAT_CFG_SOFTWARE_VERSION;
    config->driver_info.product_type = 1;
  } else if (config->driver_info.product_type != 0) {
    config->flags_a |= KVAT_CFG_SOFTWARE_VERSION;
  } else {
    // Only a running driver that reports product_type 0 clears the flag.
    config->flags_a &= static_cast<std::uint8_t>(~KVAT_CFG_SOFTWARE_VERSION);
  }
}

int kvat_getCryptDeviceInfo(const char* path, kvat_crypt_device_info* info) {
  if (path == nullptr || info == nullptr) return -1;
  {
    // The control node is tried on its own first, so that its failure gives -2 rather than the -4
    // of a failed request; the descriptor is released at the closing brace.
    auto ctl = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
    if (!ctl) {
      reportControlFailure("open: ", ctl.error());
      return -2;
    }
    sys::UniqueFd closeIt(*ctl);
  }
  sys::UniqueFd device = openDevice(path);
  if (!device.valid()) return -3;
  kvat_ioctl_buffer buffer{};
  buffer.size = sizeof *info;
  // The driver takes the disk by its descriptor number, so device stays open until
  // kvat_driverIoctl returns; the driver's answer comes back in arg1, which is the result.
  buffer.arg1 = static_cast<std::uint32_t>(device.get());
  buffer.data = info;
  if (kvat_driverIoctl(buffer, KVAT_IOC_GET_CRYPT_DEVICE_INFO) != 0) return -4;
  return static_cast<int>(buffer.arg1);
}

int kvat_checkDevice(const char* path) {
  if (path == nullptr) return -1;
  auto fd = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (!fd) {
    reportControlFailure("open: ", fd.error());
    return -1;
  }
  sys::UniqueFd ctl(*fd);
  sys::UniqueFd device = openDevice(path);
  if (!device.valid()) return -1;
  // The word goes in as the descriptor number and comes back holding the driver's class for that
  // device.
  std::uint32_t word = static_cast<std::uint32_t>(device.get());
  if (!sys::kvatIoctlWord(ctl.get(), KVAT_IOC_CHECK_DEVICE, word)) {
    kvat_logMessage("kvat_checkDevice(): ioctl to device file (%s) failed!\n", KVAT_DEVICE_FILE);
    return -1;
  }
  return static_cast<int>(word);
}

bool kvat_sayWhyNoDisk(const char* path) {
  if (path == nullptr) return false;
  auto st = sys::stat(path);
  if (!st) {
    sys::perror(path, st.error());
    return true;
  }
  if (st->isBlockDevice()) return false;
  std::fprintf(sys::err(), "\"%s\" is not a disk!\n", path);
  return true;
}

bool kvat_sayWhyDiskUnusable(const char* path, const char* purpose, bool mediumNeeded) {
  // False only when path is a block device and either no medium is needed or the node opens; in
  // every other case the reason has already been said and the closing line follows.
  if (!kvat_sayWhyNoDisk(path) && !(mediumNeeded && kvat_sayWhyNodeDoesNotOpen(path, sys::kReadOnly))) return false;
  std::fprintf(sys::err(), "Unable to use device \"%s\" for %s!\n", path, purpose);
  return true;
}

bool kvat_sayWhyNodeDoesNotOpen(const char* path, unsigned flags) {
  auto fd = sys::open(path, flags);
  if (!fd) {
    sys::perror(path, fd.error());
    return true;
  }
  (void)sys::close(*fd);
  return false;
}

void kvat_sayWhySectorUnreadable(const char* disk, const std::string& said) {
  // A node that does not open explains itself, so said is printed only when the disk opens and the
  // failure lies with the driver.
  if (kvat_sayWhyNodeDoesNotOpen(disk, sys::kReadOnly)) return;
  std::fputs(said.c_str(), sys::err());
  auto ctl = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (!ctl) {
    kvat_sayWhenModuleMissing(ctl.error());
  } else {
    (void)sys::close(*ctl);
  }
}

int kvat_changeDeviceEncryptionStatusIoctl(const char* path, std::uint8_t state) {
  if (path == nullptr) return -1;
  sys::UniqueFd device = openDevice(path);
  if (!device.valid()) return -1;
  kvat_ioctl_buffer buffer{};
  buffer.arg1 = static_cast<std::uint32_t>(device.get());
  buffer.arg2 = state;
  // The driver answers every refusal of the switch with EFAULT: "Bad address" would
  // name the wrong cause, which the caller finds out instead.
  const int asked = request(
      [&](sys::Fd ctl) { return sys::kvatIoctlBuffer(ctl, KVAT_IOC_SET_CRYPT_DEVICE_STATE, buffer); }, EFAULT);
  // -2 is the EFAULT refusal, left unsaid; -1 is an open or other ioctl failure, already reported.
  if (asked != 0) return asked;
  // The sync follows only a successful switch.
  sys::sync();
  return 0;
}

int kvat_sectorIo(const char* path, std::uint32_t sector, std::uint8_t* buffer, int write) {
  if (path == nullptr || buffer == nullptr) return -1;
  sys::UniqueFd device = openDevice(path);
  if (!device.valid()) return -1;
  kvat_ioctl_buffer record{};
  record.size = KVAT_SECTOR_SIZE;
  record.arg1 = static_cast<std::uint32_t>(device.get());
  // Example: kvat_readMbrTable asks for sector KVAT_BOOT_SECTOR_TABLE with size KVAT_SECTOR_SIZE,
  // so the driver copies that one sector into the caller's 512-byte buffer.
  record.arg2 = sector;
  record.data = buffer;
  return kvat_driverIoctl(record, write ? KVAT_IOC_WRITE_SECTOR : KVAT_IOC_READ_SECTOR);
}

int kvat_readSector(const char* path, std::uint32_t sector, std::uint8_t* buffer) {
  return kvat_sectorIo(path, sector, buffer, 0);
}

int kvat_writeSector(const char* path, std::uint32_t sector, const std::uint8_t* buffer) {
  // The driver only reads the buffer for a write.
  return kvat_sectorIo(path, sector, const_cast<std::uint8_t*>(buffer), 1);
}

int kvat_readMbrTable(const char* path, KELVATRA_MBR_TABLE* table) {
  std::uint8_t sector[KVAT_SECTOR_SIZE];
  // A failed read gives -1 before any parsing; otherwise the parser's 0 or 1 is returned as it
  // stands.
  if (kvat_readSector(path, KVAT_BOOT_SECTOR_TABLE, sector) != 0) return -1;
  return kvat_mbrTableFromSector(sector, table);
}

int kvat_checkInstallSignature(const char* path) {
  if (path == nullptr) return -1;
  kvat_installation_lock lock;
  // The disk must still take a write: the byte read is written back unchanged.  Another
  // program's write of sector 0 between the two (an installation's loader MBR) would
  // lose its first byte, so the test is made only under the installation's lock.  When
  // another program holds it, that program is writing the disk, and the test is left out
  // rather than waited for: a check that gave up would answer as if the disk had no table.
  if (auto fd = lock.takeIfFree(path) ? sys::open(path, sys::kReadWrite) : sys::Error{EWOULDBLOCK}) {
    sys::UniqueFd disk(*fd);
    std::byte first{};
    // A failed seek becomes EIO, so the single test below rejects a failed seek, a failed read and
    // a short read alike.
    auto read = sys::lseek(disk.get(), 0, sys::Whence::Set).ok()
                    ? sys::read(disk.get(), std::span(&first, 1))
                    : sys::Result<std::size_t>(sys::Error{EIO});
    if (!read || *read != 1) return -1;
    // The read left the position at byte 1; without seeking back, the byte would be written over
    // byte 1.
    if (!sys::lseek(disk.get(), 0, sys::Whence::Set)) return -1;
    auto written = sys::write(disk.get(), std::span<const std::byte>(&first, 1));
    if (!written || *written != 1) return -1;
  }
  std::uint8_t sector[KVAT_SECTOR_SIZE];
  // The signature test runs whether or not the write test did, so a held lock or a node that does
  // not open read-write still leads to 0 or 1.
  if (kvat_readSector(path, 1, sector) != 0) return -1;
  std::uint32_t low = 0, high = 0;
  // memcpy reads the two 32-bit halves whatever the offset's alignment, and they are compared in
  // host byte order.
  std::memcpy(&low, sector + KELVATRA_MBR_TABLE_SIGNATURE_OFFSET, 4);
  std::memcpy(&high, sector + KELVATRA_MBR_TABLE_SIGNATURE_OFFSET + 4, 4);
  return low == KELVATRA_MBR_TABLE_SIGNATURE_LOW && high == KELVATRA_MBR_TABLE_SIGNATURE_HIGH ? 0 : 1;
}
