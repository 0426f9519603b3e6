// `fsck`: the host's file-system checkers (e2fsck, fsck.fat) on a partition of a disk
// image while the machine is off, as a Linux system checks its file systems before it
// mounts them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "abi/ids.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "console.h"
#include "platform/sys/system.h"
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

// The checker a host has for the file system at `extent`, or empty.
std::string checkerFor(const Image& image, const Extent& extent) {
  Sector s;
  if (extent.sectors >= 4 && image.read(extent.start + 2, s) && s[56] == 0x53 && s[57] == 0xEF) return "e2fsck";
  if (extent.sectors >= 1 && image.read(extent.start, s) && sim::vfs::parseFatBootSector(s, extent.sectors)) {
    return "fsck.fat";
  }
  return {};
}

// The checker's path: the search path, then where Debian keeps it for root.
std::optional<std::string> findProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p(path);
    for (std::size_t at = 0; at <= p.size();) {
      const std::size_t colon = std::min(p.find(':', at), p.size());
      if (colon > at) dirs.push_back(p.substr(at, colon - at));
      at = colon + 1;
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin"});
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

struct Run {
  int status = -1;  // the exit status; -1 when it did not run or was killed
  std::string output;
};

// Runs the program without a shell, its standard input empty, its output collected.
Run runHostProgram(const std::string& program, const std::vector<std::string>& args) {
  Run run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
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

// What the console says under an unclean file system's warning: how to check it.
std::string Console::fsckHint(const std::string& device) {
  const std::string name = deviceName(device);
  std::string disk = name;
  while (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') disk.pop_back();
  const std::string path = diskImage(disk);
  if (path.empty() || path == "-") return {};
  Image image(path);
  if (image.open() && encrypted(image)) {
    return "kvat-pc: " + name + " was not cleanly unmounted; its disk is encrypted, so fsck cannot check it " +
           "from the image\n";
  }
  return "kvat-pc: " + name + " was not cleanly unmounted; to check it: poweroff, then fsck " + name + "\n";
}

void Console::cmdFsck(const Args& args) {
  // fsck [-n | -y] PART
  std::string mode;
  std::size_t at = 1;
  if (args.size() > 1 && (args[1] == "-n" || args[1] == "-y")) mode = args[at++];
  if (args.size() != at + 1) return usage(*current_);
  const std::string& word = args[at];
  if (pc_->poweredOn()) {
    error("fsck: " + word + ": " + pc_->config().hostname + " is running: power it off first (poweroff); " +
          "a mounted file system cannot be checked");
    return;
  }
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
          "the image holds no file system the host's checkers can read");
    return;
  }
  const std::string checker = checkerFor(image, extent);
  if (checker.empty()) {
    error("fsck: " + word + ": no ext2 or FAT file system there");
    return;
  }
  const auto program = findProgram(checker);
  if (!program) {
    error("fsck: " + word + ": " + checker + " is not installed on the host (" +
          (checker == "e2fsck" ? "e2fsprogs" : "dosfstools") + ")");
    return;
  }

  Run run;
  if (checker == "e2fsck") {
    // -p repairs what is safe to repair unattended, as at boot; -y everything.
    const std::string how = mode.empty() ? "-p" : mode;
    run = runHostProgram(*program, {"e2fsck", "-f", how,
                                path + "?offset=" + std::to_string(extent.start * KVAT_SECTOR_SIZE)});
  } else {
    // fsck.fat takes no offset: it works on a copy of the partition, which goes back
    // when the checker changed it.
    std::vector<std::uint8_t> bytes(extent.sectors * KVAT_SECTOR_SIZE);
    if (!image.read(extent.start, bytes)) return failure("fsck", path, EIO);
    std::string copy = (std::filesystem::temp_directory_path() / "kvat-pc-fsck-XXXXXX").string();
    const int fd = ::mkstemp(copy.data());
    if (fd < 0) return failure("fsck", "a copy of " + word, errno);
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (written) run = runHostProgram(*program, {"fsck.fat", mode == "-n" ? "-n" : "-a", copy});
    for (std::size_t pos = 0; (pos = run.output.find(copy, pos)) != std::string::npos; pos += name.size()) {
      run.output.replace(pos, copy.size(), name);  // the copy's name means nothing to the user
    }
    std::vector<std::uint8_t> checked(bytes.size());
    bool back = true;
    if (written && mode != "-n" && run.status >= 0) {
      const int in = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
      const bool read = in >= 0 && ::read(in, checked.data(), checked.size()) == static_cast<ssize_t>(checked.size());
      if (in >= 0) ::close(in);
      if (read && checked != bytes) back = image.write(extent.start, checked);
    }
    ::unlink(copy.c_str());
    if (!written || !back) return failure("fsck", word, EIO);
  }
  print(run.output);
  if (!run.output.empty() && run.output.back() != '\n') print("\n");
  // e2fsck: 0 clean, 1 and 2 repaired, 4 errors left, 8 and up could not check.
  // fsck.fat: 0 clean, 1 errors found (repaired unless -n).
  const bool e2 = checker == "e2fsck";
  if (run.status == 0) {
    print("fsck: " + name + " is clean.\n");
  } else if (e2 && (run.status == 1 || run.status == 2)) {
    print("fsck: " + name + ": errors were found and repaired.\n");
  } else if (!e2 && run.status == 1 && mode != "-n") {
    print("fsck: " + name + ": errors were found and repaired.\n");
  } else if (run.status < 0 || run.status >= 8 || (!e2 && run.status > 1)) {
    error("fsck: " + name + ": " + checker + " could not check it" +
          (run.status >= 0 ? " (exit status " + std::to_string(run.status) + ")" : ""));
  } else {
    error("fsck: " + name + ": errors were left uncorrected" +
          std::string(mode == "-n" ? " (-n changes nothing): run fsck " : ": run fsck -y ") + name);
  }
}

}  // namespace kvatpc
