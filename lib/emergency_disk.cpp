#include "lib/emergency_disk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "abi/product_table.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/install.h"
#include "lib/log.h"
#include "lib/questions.h"
#include "lib/status_report.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr std::size_t kBlock = 512;
// The loader starts with two blocks the diskette does not carry: its MBR comes from the
// diskette image instead.
constexpr std::size_t kSkippedBlocks = 2;
// Installation mode, no driver, control device does not open, no control device: the
// driver cannot write for us, so the device node is written directly.
constexpr std::uint32_t kDirectRoute = KVAT_STATUS_INSTALLATION_MODE | KVAT_STATUS_NO_DRIVER |
                                       KVAT_STATUS_OPEN_FAILED | KVAT_STATUS_NO_DEVICE_FILE;

using Block = std::array<std::uint8_t, kBlock>;

int missing(const char* name) {
  std::fprintf(sys::err(), "Missing argument: %s\n", name);
  return -1;
}

// A loader input must be a regular file: a directory opens and has a size, and would fail
// only while the diskette is written, its first sector already gone.
int refusedInput(const char* path) {
  if (kvat_requireReadableFile(path) != 0) return -1;
  auto st = sys::stat(path);
  if (!st || !st->isRegular()) {
    std::fprintf(sys::err(), "File \"%s\" is invalid (not a regular file)!\n", path);
    return -1;
  }
  return 0;
}

int missingEither(const char* name) {
  std::fprintf(sys::err(), "Missing argument: %s or %s\n", "code_file", name);
  return -1;
}

// Reads up to one block; the count read, 0 at the end, -1 on an error (reported).
long readBlock(sys::Fd fd, const char* path, Block& block) {
  std::size_t got = 0;
  while (got < kBlock) {
    auto n = sys::read(fd, std::as_writable_bytes(std::span(block.data() + got, kBlock - got)));
    if (!n) {
      sys::perror(path, n.error());
      return -1;
    }
    if (*n == 0) break;
    got += *n;
  }
  return static_cast<long>(got);
}

int readMbrImage(const char* path, Block& image) {
  auto opened = sys::open(path, sys::kReadOnly);
  if (!opened) {
    sys::perror(path, opened.error());
    return -1;
  }
  sys::UniqueFd fd(*opened);
  const long got = readBlock(fd.get(), path, image);
  if (got < 0) return -1;
  if (got < static_cast<long>(kBlock)) {
    // A short file leaves no error number behind: say what is wrong with it instead.
    std::fprintf(sys::err(), "File \"%s\" is invalid (shorter than %zu bytes)!\n", path, kBlock);
    return -1;
  }
  if (!kvat_hasBootSignature(image.data())) {
    std::fprintf(sys::err(), "File \"%s\" is invalid (missing MBR signature)!\n", path);
    return -1;
  }
  return 0;
}

bool writeAll(sys::Fd fd, const std::uint8_t* data, std::size_t count) {
  auto n = sys::write(fd, std::as_bytes(std::span(data, count)));
  return n && *n == count;
}

// Hands every block of the code file after its first two to `put` with the count read;
// 0 at the end of the file, -1 on a read error or when `put` fails.
template <typename Put>
int forEachCodeBlock(const char* codeFile, Put put) {
  auto code = sys::open(codeFile, sys::kReadOnly);
  if (!code) {
    sys::perror(codeFile, code.error());
    return -1;
  }
  sys::UniqueFd in(*code);
  Block block{};
  for (std::size_t index = 0;; ++index) {
    block.fill(0);
    const long got = readBlock(in.get(), codeFile, block);
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (index >= kSkippedBlocks && !put(block, static_cast<std::size_t>(got))) return -1;
  }
}

// A diskette drive: the diskette major, or a device the driver keeps as a diskette (a
// USB floppy).  The emergency diskette overwrites sector 0 and what follows it: on any
// other device that is a disk's boot sector, partition table and data.
bool isDisketteDrive(const kvat_config* config, const char* device) {
  auto st = sys::stat(device);
  if (!st || !st->isBlockDevice()) return false;
  if (kvat_isFloppyNode(st->rdev)) return true;
  if (!config->driver_info_valid) return false;
  kvat_crypt_device_info info{};
  if (kvat_getCryptDeviceInfo(device, &info) != KVAT_CDI_VALID) return false;
  return std::bit_cast<kvat_device_flags>(info.flags).is_floppy != 0;
}

// The first sectors through an open node.  0 or -1.
int readStart(sys::Fd fd, const char* device, std::array<Block, 3>& start) {
  if (!sys::lseek(fd, 0, sys::Whence::Set)) return -1;
  for (Block& block : start) {
    if (readBlock(fd, device, block) != static_cast<long>(kBlock)) return -1;
  }
  return 0;
}

// The first sectors as a mount sees them: through the node, so decrypted by the driver
// on an encrypted diskette.  0 or -1.
int readNodeStart(const char* device, std::array<Block, 3>& start) {
  auto opened = sys::open(device, sys::kReadOnly);
  if (!opened) return -1;
  sys::UniqueFd fd(*opened);
  return readStart(fd.get(), device, start);
}

// The first sectors of the medium as they are stored, and its size: through the driver's
// raw read while it writes for us, through the node otherwise.  0 or -1.
int readMediumStart(const char* device, bool direct, std::array<Block, 3>& start, std::uint64_t& sectors) {
  auto opened = sys::open(device, sys::kReadOnly);
  if (!opened) return -1;
  sys::UniqueFd fd(*opened);
  auto end = sys::lseek(fd.get(), 0, sys::Whence::End);
  sectors = end ? static_cast<std::uint64_t>(*end) / kBlock : 0;
  if (!direct) {
    for (std::uint32_t i = 0; i < start.size(); ++i) {
      if (kvat_readSector(device, i, start[i].data()) != 0) return -1;
    }
    return 0;
  }
  return readStart(fd.get(), device, start);
}

// Whether the medium's first sectors hold data of some kind: neither one byte throughout (a
// new or wiped diskette) nor an emergency diskette's MBR (`image`, its length aside).  A
// diskette encrypted while its drive is now plain reads as noise, no file system.
bool holdsData(const std::array<Block, 3>& start, const Block& image) {
  const std::uint8_t fill = start[0][0];
  const bool blank = std::all_of(start.begin(), start.end(), [fill](const Block& block) {
    return std::all_of(block.begin(), block.end(), [fill](std::uint8_t byte) { return byte == fill; });
  });
  if (blank) return false;
  Block first = start[0];
  first[2] = image[2];
  first[3] = image[3];
  return first != image;
}

int writeDirect(const kvat_config* config, const Block& image) {
  const char* device = config->floppy_device;
  auto dev = sys::open(device, sys::kReadWrite);
  if (!dev) {
    sys::perror(device, dev.error());
    return -1;
  }
  sys::UniqueFd out(*dev);
  const auto put = [&](const Block& block, std::size_t count) {
    // Only the bytes the file holds: the rest of a last short sector stays as it was.
    if (writeAll(out.get(), block.data(), count)) return true;
    sys::perror(device, EIO);
    return false;
  };
  if (!put(image, kBlock)) return -1;
  return forEachCodeBlock(config->code_file, put);
}

int writeThroughDriver(const kvat_config* config, const Block& image) {
  const char* device = config->floppy_device;
  std::uint32_t sector = 0;
  // The driver writes whole sectors: a last short block goes out padded with zeros.
  const auto put = [&](const Block& block, std::size_t) {
    if (kvat_writeSector(device, sector++, block.data()) == 0) return true;
    std::fprintf(sys::err(), "Unable to write to floppy device: %s!\n", device);
    return false;
  };
  if (!put(image, kBlock)) return -1;
  return forEachCodeBlock(config->code_file, put);
}

}  // namespace

// A FAT boot sector names its type; an ext2 super block (at byte 1024) carries its magic
// number.
const char* kvat_fileSystemOn(const kvat_medium_start& start) {
  const Block& boot = start[0];
  if (kvat_hasBootSignature(boot.data()) &&
      (std::memcmp(&boot[54], "FAT", 3) == 0 || std::memcmp(&boot[82], "FAT", 3) == 0)) {
    return "FAT";
  }
  if (start[2][56] == 0x53 && start[2][57] == 0xEF) return "ext2";
  return nullptr;
}

bool kvat_hasPartitionTable(const std::uint8_t* sector, std::uint64_t mediumSectors) {
  std::array<KVAT_PARTITION_ENTRY, KVAT_PARTITION_ENTRIES> entries{};
  if (!kvat_readPartitionTable(sector, entries)) return false;
  // A boot sector without a table (a diskette's file system, the loader's own diskette
  // MBR) has zeros or code there, which fails the boot flags or leaves no entry in use.
  bool used = false;
  for (const KVAT_PARTITION_ENTRY& e : entries) {
    if (e.boot_flag != 0x00 && e.boot_flag != 0x80) return false;
    if (e.type == 0) continue;
    if (e.first_sector == 0 || e.sector_count == 0) return false;
    if (mediumSectors != 0 && std::uint64_t{e.first_sector} + e.sector_count > mediumSectors) return false;
    used = true;
  }
  return used;
}

int kvat_checkInstallSettingsKelvatraFile(kvat_config* config) {
  if (!config->driver_info_valid) {
    std::fputs("Error: Kelvatra driver not found!\n", sys::err());
    if (config->verbose >= 1) std::fputs(" The Kelvatra module (\"kvat\") must be loaded.\n", sys::err());
    return -1;
  }
  if (config->code_file != nullptr || config->driver_info.product_type != 0) return 0;
  const std::uint32_t flags = config->driver_info.generic_flags;
  const bool uhci = (flags & KVAT_GENERIC_USB_CONTROLLER_UHCI) != 0;
  const bool ohci = (flags & KVAT_GENERIC_USB_CONTROLLER_OHCI) != 0;
  const char* chosen = nullptr;
  if (uhci && ohci) {
    chosen = config->code_file_uhci != nullptr ? config->code_file_uhci : config->code_file_ohci;
    if (chosen == nullptr) return missing("code_file");
  } else if (uhci) {
    chosen = config->code_file_uhci;
    if (chosen == nullptr) return missingEither("code_file_uhci");
  } else if (ohci) {
    chosen = config->code_file_ohci;
    if (chosen == nullptr) return missingEither("code_file_ohci");
  } else {
    std::fputs("Error: No USB controller found!\n", sys::err());
    return -1;
  }
  if (kvat_setString(&config->code_file, chosen) != 0) return -1;
  kvat_logMessage("kvat_checkInstallSettingsKelvatraFile(): use file \"%s\" as Kelvatra code file.\n",
                  config->code_file);
  return 0;
}

int kvat_createEmergencyDisk(kvat_config* config) {
  const char* device = config->floppy_device != nullptr ? config->floppy_device : "";
  {
    auto probe = sys::open(device, sys::kReadOnly);
    if (!probe) {
      std::fprintf(sys::err(), "Error: unable to access floppy device \"%s\"\n", device);
      sys::perror(device, probe.error());
      return -1;
    }
    sys::UniqueFd closeAgain(*probe);
  }
  if (!isDisketteDrive(config, device)) {
    std::fprintf(sys::err(), "Error: \"%s\" is not a diskette drive: nothing written!\n", device);
    return -1;
  }
  // A mounted diskette's file system would write its own blocks over the loader (at the
  // latest when it is unmounted), and its files would be gone.
  if (kvat_isMounted(device)) {
    std::fprintf(sys::err(), "Error: the medium in \"%s\" is mounted: nothing written!\n", device);
    return -1;
  }
  if (kvat_checkInstallSettingsKelvatraFile(config) != 0) return -1;
  if (config->code_file == nullptr) return missing("code_file");
  if (refusedInput(config->code_file) != 0) return -1;
  if (kvat_getLoaderVersion(config) == KVAT_NOT_A_CODE_FILE) {
    std::fprintf(sys::err(), "File \"%s\" is invalid (signature wrong)!\n", config->code_file);
    kvat_logMessage("kvat_createEmergencyDisk(): invalid code file \"%s\" (signature wrong)!\n", config->code_file);
    return -1;
  }
  if (kvat_requireLoaderCode(config->code_file) != 0) return -1;
  auto st = sys::stat(config->code_file);
  if (!st) {
    kvat_logMessage("kvat_createEmergencyDisk(): file %s not found!\n", config->code_file);
    return -1;
  }
  const std::uint64_t blocks = (static_cast<std::uint64_t>(st->size) + kBlock - 1) / kBlock;
  const std::uint64_t length = blocks > kSkippedBlocks ? blocks - kSkippedBlocks : 0;
  if (config->floppy_mbr_file == nullptr) return missing("floppy_mbr_file");
  if (refusedInput(config->floppy_mbr_file) != 0) return -1;
  Block image{};
  if (readMbrImage(config->floppy_mbr_file, image) != 0) return -1;
  image[2] = static_cast<std::uint8_t>(length & 0xFF);
  image[3] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  const std::uint32_t status = kvat_getDriverStatus();
  const bool direct = (status & kDirectRoute) != 0;
  {
    // A medium with a partition table or the product table is somebody's disk, not a
    // diskette to give up.
    std::array<Block, 3> start{};
    const Block& first = start[0];
    const Block& second = start[1];
    std::uint64_t sectors = 0;
    const int started = readMediumStart(device, direct, start, sectors);
    // Found out only at the sector past its end, a diskette too small for the loader
    // would lose its first sectors to a diskette that does not start.
    if (sectors != 0 && sectors < 1 + length) {
      std::fprintf(sys::err(),
                   "Error: the medium in \"%s\" holds %llu sectors, the emergency diskette needs %llu: nothing "
                   "written!\n",
                   device, static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(1 + length));
      return -1;
    }
    if (started != 0) {
      std::fprintf(sys::err(), "Error: unable to access floppy device \"%s\"\n", device);
      return -1;
    }
    if (kvat_hasPartitionTable(first.data(), sectors)) {
      std::fprintf(sys::err(), "Error: the medium in \"%s\" carries a partition table: nothing written!\n", device);
      return -1;
    }
    if (kvat_hasMbrTableSignature(second.data())) {
      std::fprintf(sys::err(), "Error: the medium in \"%s\" carries a Kelvatra table: nothing written!\n", device);
      return -1;
    }
    // The key backup's diskette is the same drive's by default: its files would be gone
    // with the backup on it, unless the administrator says so.
    std::array<Block, 3> mounted{};
    const char* found = kvat_fileSystemOn(start);
    if (found == nullptr && !direct && readNodeStart(device, mounted) == 0) found = kvat_fileSystemOn(mounted);
    if ((found != nullptr || holdsData(start, image)) && config->force == 0) {
      char question[512];
      if (found != nullptr)
        std::snprintf(question, sizeof question,
                      "The medium in \"%s\" holds a file system (%s), whose files the emergency diskette replaces.\n"
                      "Overwrite it? (y/N) ",
                      device, found);
      else
        std::snprintf(question, sizeof question,
                      "The medium in \"%s\" holds data that is no file system this system reads (an encrypted "
                      "diskette, say), which the emergency diskette replaces.\nOverwrite it? (y/N) ",
                      device);
      const char answer = kvat_askUser(question);
      if (answer != 'y' && answer != 'Y') {
        std::fprintf(sys::err(), "Emergency diskette not confirmed: nothing written to \"%s\"!\n", device);
        return -1;
      }
    }
  }
  {
    // A write-protected diskette is said as such: through the driver it would show only
    // as a refused request.
    auto writable = sys::open(device, sys::kReadWrite);
    if (!writable) {
      sys::perror(device, writable.error());
      return -1;
    }
    sys::UniqueFd closeAgain(*writable);
  }
  if (direct) return writeDirect(config, image);
  return writeThroughDriver(config, image);
}
