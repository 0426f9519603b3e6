// `fsck`: the host's file-system checkers (e2fsck, fsck.fat) on a file system of the
// machine, as a Linux system checks its file systems before it mounts them.  While the
// machine is off they check the disk image.  An encrypted disk's image holds nothing
// they can read, so on the running machine they check a copy read through the block
// device, as a process reads /dev/hda1 (through the driver, which decrypts it), and
// the sectors they changed go back the same way; the boot checks so, before it mounts
// it, each file system of an encrypted disk that was not cleanly unmounted.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "abi/ids.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "console.h"
#include "host_program.h"
#include "platform/sys/system.h"
#include "platform/vfs/block_io.h"
#include "platform/vfs/fat_volume.h"

namespace kvatpc {

namespace {

using Sector = std::array<std::uint8_t, KVAT_SECTOR_SIZE>;

// A disk image opened for the check.
class Image {
 public:
  explicit Image(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) sectors_ = static_cast<std::uint64_t>(st.st_size) / KVAT_SECTOR_SIZE;
  }
  ~Image() {
    if (fd_ >= 0) ::close(fd_);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  bool open() const { return fd_ >= 0; }
  std::uint64_t sectors() const { return sectors_; }
  bool read(std::uint64_t sector, std::span<std::uint8_t> data) const {
    return ::pread(fd_, data.data(), data.size(), static_cast<off_t>(sector * KVAT_SECTOR_SIZE)) ==
           static_cast<ssize_t>(data.size());
  }
  bool write(std::uint64_t sector, std::span<const std::uint8_t> data) const {
    return ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(sector * KVAT_SECTOR_SIZE)) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
  std::uint64_t sectors_ = 0;
};

struct Extent {
  std::uint64_t start = 0;
  std::uint64_t sectors = 0;
};

bool isExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Partition `number` (1-4 primary, 5 on logical) as the kernel numbers them.
std::optional<Extent> partition(const Image& image, unsigned number) {
  Sector mbr;
  if (!image.read(0, mbr) || !kvat_hasBootSignature(mbr.data())) return std::nullopt;
  if (number >= 1 && number <= 4) {
    const KVAT_PARTITION_ENTRY e = kvat_partitionEntry(mbr.data(), number - 1);
    if (e.type == 0 || isExtended(e.type) || e.sector_count == 0) return std::nullopt;
    return Extent{e.first_sector, e.sector_count};
  }
  std::uint64_t outer = 0;
  for (std::size_t i = 0; i < KVAT_PARTITION_ENTRIES && outer == 0; ++i) {
    const KVAT_PARTITION_ENTRY e = kvat_partitionEntry(mbr.data(), i);
    if (isExtended(e.type) && e.sector_count != 0) outer = e.first_sector;
  }
  if (outer == 0) return std::nullopt;
  std::uint64_t ebr = outer;
  for (unsigned logical = 5; logical <= number && logical < 64; ++logical) {
    Sector s;
    if (ebr >= image.sectors() || !image.read(ebr, s) || !kvat_hasBootSignature(s.data())) return std::nullopt;
    const KVAT_PARTITION_ENTRY own = kvat_partitionEntry(s.data(), 0), next = kvat_partitionEntry(s.data(), 1);
    if (logical == number) {
      if (own.type == 0 || own.sector_count == 0) return std::nullopt;
      return Extent{ebr + own.first_sector, own.sector_count};
    }
    if (!isExtended(next.type) || next.first_sector == 0) return std::nullopt;
    ebr = outer + next.first_sector;
  }
  return std::nullopt;
}

// Whether the product table says that the disk's data is encrypted, wholly or in part.
bool encrypted(const Image& image) {
  Sector s;
  if (!image.read(KVAT_BOOT_SECTOR_TABLE, s) || !kvat_hasMbrTableSignature(s.data())) return false;
  switch (s[offsetof(KELVATRA_MBR_TABLE, hd_encryption_status)]) {
    case KELVATRA_HD_PLAIN:
    case KELVATRA_HD_ENCRYPTION_REQUESTED:
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED:
      return false;
    default:
      return true;
  }
}

// The sectors a checker's file system lies on, from 0: a partition of an image, or a
// block device of the running machine.
class Part {
 public:
  virtual ~Part() = default;
  virtual std::uint64_t sectors() const = 0;
  virtual bool read(std::uint64_t sector, std::span<std::uint8_t> data) = 0;
  virtual bool write(std::uint64_t sector, std::span<const std::uint8_t> data) = 0;
};

class ImagePart final : public Part {
 public:
  ImagePart(const Image& image, const Extent& extent) : image_(image), extent_(extent) {}
  std::uint64_t sectors() const override { return extent_.sectors; }
  bool read(std::uint64_t sector, std::span<std::uint8_t> data) override {
    return image_.read(extent_.start + sector, data);
  }
  bool write(std::uint64_t sector, std::span<const std::uint8_t> data) override {
    return image_.write(extent_.start + sector, data);
  }

 private:
  const Image& image_;
  Extent extent_;
};

class DevicePart final : public Part {
 public:
  explicit DevicePart(sim::vfs::OpenBlockDevice& device) : device_(device) {}
  std::uint64_t sectors() const override { return device_.sectorCount(); }
  bool read(std::uint64_t sector, std::span<std::uint8_t> data) override {
    return device_.readSectors(sector, data) == 0;
  }
  bool write(std::uint64_t sector, std::span<const std::uint8_t> data) override {
    return device_.writeSectors(sector, data) == 0;
  }

 private:
  sim::vfs::OpenBlockDevice& device_;
};

// The checker a host has for the file system on `part`, or empty.
std::string checkerFor(Part& part) {
  Sector s;
  if (part.sectors() >= 4 && part.read(2, s) && s[56] == 0x53 && s[57] == 0xEF) return "e2fsck";
  if (part.sectors() >= 1 && part.read(0, s) && sim::vfs::parseFatBootSector(s, part.sectors())) return "fsck.fat";
  return {};
}

// The host checker for the file system on `part` and where the host has it; empty, or
// why there is none.
std::string findChecker(Part& part, std::string& checker, std::string& program) {
  checker = checkerFor(part);
  if (checker.empty()) return "no ext2 or FAT file system there";
  program = hostProgram(checker);
  if (program.empty()) {
    return checker + " is not installed on the host (" + (checker == "e2fsck" ? "e2fsprogs" : "dosfstools") + ")";
  }
  return {};
}

// Whether the ext2 super block on `part` says it was cleanly unmounted and has no
// errors recorded, as the kernel's mount judges it; nullopt when there is none.
std::optional<bool> ext2Clean(Part& part) {
  Sector s;
  if (part.sectors() < 4 || !part.read(2, s) || s[56] != 0x53 || s[57] != 0xEF) return std::nullopt;
  const unsigned state = s[58] | (s[59] << 8);
  return (state & 1) != 0 && (state & 2) == 0;
}

// A host copy of a file system for a checker that cannot reach it where it lies.  It
// lives in memory only: on an encrypted disk it holds what the disk keeps encrypted, and
// a file on the host's disk would keep that when the console is killed before it could
// wipe it.  The checker opens it through the console's descriptor.
class PrivateCopy {
 public:
  PrivateCopy() : fd_(static_cast<int>(::memfd_create("kvat-pc-fsck", MFD_CLOEXEC))) {
    if (fd_ >= 0) path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }
  ~PrivateCopy() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  bool made() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

struct Run {
  int status = -1;  // the exit status; -1 when it did not run
  std::string output;
};

// The checker `args` (the copy's path where "%" stands) on a copy of `part`, its
// output naming the copy `shownAs`.  With `writeBack` the sectors it changed go back to
// the part, and only those: the rest of the part is not rewritten.  `stop` may end the
// copying before the checker starts.  An errno when the copy could not be made (or
// was stopped: EINTR), or the changes not written back.
int checkCopy(Part& part, std::vector<std::string> args, const std::string& shownAs, bool writeBack,
              const std::function<bool()>& stop, Run& run) {
  PrivateCopy copy;
  if (!copy.made()) return errno != 0 ? errno : EIO;
  constexpr std::uint64_t kChunk = 2048;  // sectors: 1 MiB
  std::vector<std::uint8_t> bytes(kChunk * KVAT_SECTOR_SIZE), checked(bytes.size());
  for (std::uint64_t at = 0; at < part.sectors(); at += kChunk) {
    if (stop && stop()) return EINTR;
    const std::size_t size = std::min(kChunk, part.sectors() - at) * KVAT_SECTOR_SIZE;
    if (!part.read(at, std::span(bytes).first(size))) return EIO;
    if (::pwrite(copy.fd(), bytes.data(), size, static_cast<off_t>(at * KVAT_SECTOR_SIZE)) !=
        static_cast<ssize_t>(size)) {
      return errno != 0 ? errno : EIO;
    }
  }
  for (std::string& a : args) {
    if (a == "%") a = copy.path();
  }
  run.status = runHost(args, run.output);
  if (run.status < 0) return 0;
  for (std::size_t pos = 0; (pos = run.output.find(copy.path(), pos)) != std::string::npos; pos += shownAs.size()) {
    run.output.replace(pos, copy.path().size(), shownAs);  // the copy's name means nothing to the user
  }
  if (!writeBack) return 0;
  for (std::uint64_t at = 0; at < part.sectors(); at += kChunk) {
    const std::uint64_t count = std::min(kChunk, part.sectors() - at);
    const std::size_t size = count * KVAT_SECTOR_SIZE;
    if (::pread(copy.fd(), checked.data(), size, static_cast<off_t>(at * KVAT_SECTOR_SIZE)) !=
            static_cast<ssize_t>(size) ||
        !part.read(at, std::span(bytes).first(size))) {
      return EIO;
    }
    // Runs of changed sectors, each written as one request.
    for (std::uint64_t s = 0; s < count;) {
      const auto differs = [&](std::uint64_t i) {
        return std::memcmp(&bytes[i * KVAT_SECTOR_SIZE], &checked[i * KVAT_SECTOR_SIZE], KVAT_SECTOR_SIZE) != 0;
      };
      if (!differs(s)) {
        ++s;
        continue;
      }
      std::uint64_t end = s + 1;
      while (end < count && differs(end)) ++end;
      if (!part.write(at + s, std::span(checked).subspan(s * KVAT_SECTOR_SIZE, (end - s) * KVAT_SECTOR_SIZE))) {
        return EIO;
      }
      s = end;
    }
  }
  return 0;
}

}  // namespace

// The image of a disk or USB stick of the description, by its name: empty when there
// is none; "-" when the disk lives in memory.
std::string Console::diskImage(const std::string& name) {
  const sim::PcConfig& config = pc_->config();
  const auto resolve = [](const std::string& image) { return image.empty() ? std::string("-") : image; };
  for (const sim::DiskSpec& d : config.hardware.disks) {
    if (d.name == name) return resolve(d.image);
  }
  for (const sim::UsbDeviceSpec& d : config.peripherals.usb_devices) {
    if (d.name == name && d.kind == sim::UsbDeviceKind::Storage && !d.card_reader && d.units.size() == 1) {
      return resolve(d.units.front().image);
    }
  }
  return {};
}

// Whether the product table of a disk of the description says that its data is
// encrypted: false for a disk kept in memory.
bool Console::diskEncrypted(const std::string& disk) {
  const std::string path = diskImage(disk);
  if (path.empty() || path == "-") return false;
  Image image(path);
  return image.open() && encrypted(image);
}

// What the console says under an unclean file system's warning: how to check it.
std::string Console::fsckHint(const std::string& device) {
  const std::string name = deviceName(device);
  std::string disk = name;
  while (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') disk.pop_back();
  const std::string path = diskImage(disk);
  if (path.empty() || path == "-") return {};
  const std::string said = "kvat-pc: " + name + " was not cleanly unmounted; ";
  if (diskEncrypted(disk)) {
    if ("/dev/" + name == pc_->config().root) {
      return said + "its disk is encrypted, and the boot's check through the driver did not make it clean (above)\n";
    }
    return said + "its disk is encrypted; to check it through the driver: umount it, then fsck " + name + "\n";
  }
  return said + "to check it: poweroff, then fsck " + name + "\n";
}

// The checker's result as the console tells it.
void Console::fsckResult(const std::string& name, const std::string& checker, const std::string& mode, int status,
                         const std::string& output, bool atBoot) {
  print(output);
  if (!output.empty() && output.back() != '\n') print("\n");
  // e2fsck: 0 clean, 1 and 2 repaired, 4 errors left, 8 and up could not check.
  // fsck.fat: 0 clean, 1 errors found (repaired unless -n).
  const bool e2 = checker == "e2fsck";
  if (status == 0) {
    print("fsck: " + name + " is clean.\n");
  } else if (e2 && (status == 1 || status == 2)) {
    print("fsck: " + name + ": errors were found and repaired.\n");
  } else if (!e2 && status == 1 && mode != "-n") {
    print("fsck: " + name + ": errors were found and repaired.\n");
  } else if (status < 0 || status >= 8 || (!e2 && status > 1)) {
    error("fsck: " + name + ": " + checker + " could not check it" +
          (status >= 0 ? " (exit status " + std::to_string(status) + ")" : ""));
  } else if (atBoot) {
    error("fsck: " + name + ": errors were left uncorrected (the boot's check, as fsck -p, repairs only what is "
          "safe unattended); it is mounted as it is");
  } else {
    error("fsck: " + name + ": errors were left uncorrected" +
          std::string(mode == "-n" ? " (-n changes nothing): run fsck " : ": run fsck -y ") + name);
  }
}

// The check of a running machine's file system: on a copy read through its block
// device, the changed sectors written back there.  `atBoot`: the boot's check before
// the mounts, as fsck -p, which checks only what was not cleanly unmounted.
void Console::fsckThroughDevice(const std::string& word, const std::string& mode, bool atBoot) {
  const std::string name = deviceName(word);
  const std::string device = "/dev/" + name;
  std::string disk = name;
  while (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') disk.pop_back();
  if (name.empty() || name.find('/') != std::string::npos) return failure("fsck", word, ENXIO);
  // What the mounted file system writes would cross the checker's writes.
  const std::string table = pc_->vfs().mountTable();
  std::string mounted, on;
  {
    std::istringstream lines(table);
    for (std::string source, target, rest; lines >> source >> target && std::getline(lines, rest);) {
      if (source == device) mounted = source + " on " + (on = target);
    }
  }
  std::string what = "a mounted file system cannot be checked";
  if (mounted.empty() && name == disk) {
    mounted = mountedPart(table, device);
    what = "the file systems of a disk cannot be checked while one is mounted";
  }
  if (!mounted.empty()) {
    std::string way = "unmount it first";
    if (on == "/") {
      way = diskEncrypted(disk) ? "it is the root file system, which the boot checks through the driver before it "
                                  "mounts it when it was not cleanly unmounted"
                                : "it is the root file system: poweroff, then fsck " + name;
    } else if (!on.empty()) {
      way = "umount " + on + " first";
    }
    error("fsck: " + word + ": " + mounted + ": " + what + "; " + way);
    return;
  }
  auto opened = pc_->openBlockDevice(device, mode != "-n");
  if (!opened && opened.error() == ENXIO && name != disk && !diskImage(disk).empty()) {
    error("fsck: " + word + ": " + disk + " has no partition " + name.substr(disk.size()));
    return;
  }
  if (!opened) return failure("fsck", word, opened.error());
  DevicePart part(**opened);
  std::string checker, program;
  if (const std::string why = findChecker(part, checker, program); !why.empty()) {
    error("fsck: " + word + ": " + why);
    return;
  }
  std::vector<std::string> args;
  if (checker == "e2fsck") {
    // -p repairs what is safe to repair unattended, as at boot; -y everything.
    args = {program, "-p", "%"};
    if (!atBoot) args = {program, "-f", mode.empty() ? "-p" : mode, "%"};
  } else {
    args = {program, mode == "-n" ? "-n" : "-a", "%"};
  }
  Run run;
  const int failed = checkCopy(part, args, device, mode != "-n", [this] { return interrupted(); }, run);
  if (failed == EINTR) {
    error("fsck: " + word + ": stopped before the check; nothing was changed");
    return;
  }
  if (failed != 0 && run.status < 0) return failure("fsck", "a copy of " + word, failed);
  if (failed != 0) {
    print(run.output);
    return failure("fsck", word + ": writing back what " + checker + " repaired", failed);
  }
  fsckResult(name, checker, mode, run.status, run.output, atBoot);
}

// A boot's fsck -p before the mounts, for the file systems of encrypted disks that
// were not cleanly unmounted: their images hold nothing the host's checkers can read,
// so this is the check they get.  A plain disk's file system is mounted as it is, and
// its warning says how to check it from the image.
void Console::checkBeforeMounting() {
  const sim::PcConfig& config = pc_->config();
  std::vector<std::string> sources;
  if (!config.root.empty()) sources.push_back(config.root);
  for (const sim::MountSpec& m : config.mounts) {
    if (m.type == "ext2" && !m.readOnly) sources.push_back(m.source);
  }
  for (const std::string& source : sources) {
    const std::string name = deviceName(source);
    std::string disk = name;
    while (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') disk.pop_back();
    if (!diskEncrypted(disk)) continue;
    std::optional<bool> clean;
    if (auto opened = pc_->openBlockDevice(source, false)) {
      DevicePart part(**opened);
      clean = ext2Clean(part);
    }
    // Without the driver's keys there is no file system to check: the mount says why.
    if (!clean || *clean) continue;
    print("kvat-pc: " + name + " was not cleanly unmounted; its disk is encrypted, so the boot checks it through " +
          "the driver before it mounts it (fsck -p " + name + ")\n");
    fsckThroughDevice(name, "", true);
  }
}

void Console::cmdFsck(const Args& args) {
  // fsck [-n | -y] PART
  std::string mode;
  std::size_t at = 1;
  if (args.size() > 1 && (args[1] == "-n" || args[1] == "-y")) mode = args[at++];
  if (args.size() != at + 1) return usage(*current_);
  const std::string& word = args[at];
  if (pc_->poweredOn()) return fsckThroughDevice(word, mode, false);
  const std::string name = deviceName(word);
  std::string disk = name;
  std::string path = diskImage(disk);
  unsigned number = 0;
  if (path.empty()) {
    std::string digits;
    while (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') {
      digits.insert(digits.begin(), disk.back());
      disk.pop_back();
    }
    path = diskImage(disk);
    if (path.empty() || digits.empty() || digits.size() > 2) return failure("fsck", word, ENXIO);
    number = static_cast<unsigned>(std::stoul(digits));
  }
  if (path == "-") {
    error("fsck: " + word + ": the disk " + disk + " is kept in memory: there is no image to check");
    return;
  }
  Image image(path);
  if (!image.open()) return failure("fsck", path, errno);
  Extent extent{0, image.sectors()};
  if (number != 0) {
    auto found = partition(image, number);
    if (!found || found->start + found->sectors > image.sectors()) {
      error("fsck: " + word + ": " + disk + " has no partition " + std::to_string(number));
      return;
    }
    extent = *found;
  }
  if (encrypted(image)) {
    error("fsck: " + word + ": the disk " + disk + " is encrypted (its product table says so): " +
          "the image holds no file system the host's checkers can read; boot the machine with the disk's keys: " +
          "the boot checks an unclean file system it mounts, and fsck an unmounted one, through the driver");
    return;
  }
  ImagePart part(image, extent);
  std::string checker, program;
  if (const std::string why = findChecker(part, checker, program); !why.empty()) {
    error("fsck: " + word + ": " + why);
    return;
  }

  Run run;
  if (checker == "e2fsck") {
    // -p repairs what is safe to repair unattended, as at boot; -y everything.
    const std::string how = mode.empty() ? "-p" : mode;
    run.status = runHost({program, "-f", how, path + "?offset=" + std::to_string(extent.start * KVAT_SECTOR_SIZE)},
                         run.output);
  } else if (const int failed = checkCopy(part, {program, mode == "-n" ? "-n" : "-a", "%"}, name, mode != "-n", {},
                                          run);
             failed != 0) {
    // fsck.fat takes no offset: it works on a copy of the partition.
    return failure("fsck", word, failed);
  }
  fsckResult(name, checker, mode, run.status, run.output, false);
}

}  // namespace kvatpc
