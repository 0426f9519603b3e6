// The console's mkfs: a new file system on a block device of the machine, written
// through the device as a program of the machine would write it, so that the driver
// encrypts it where it encrypts the device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "console.h"
#include "host_program.h"
#include "platform/sys/system.h"

namespace kvatpc {

namespace {

namespace fs = std::filesystem;

// A folder of the host's for the image, gone with this object.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "kvat-pc-mkfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

void Console::cmdMkfs(const Args& args) {
  std::string type = "ext2", word;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-t" && i + 1 < args.size()) {
      type = args[++i];
    } else if (word.empty() && !args[i].starts_with('-')) {
      word = args[i];
    } else {
      return usage(*current_);
    }
  }
  if (word.empty()) return usage(*current_);
  if (type == "fat" || type == "msdos") type = "vfat";
  if (type != "ext2" && type != "vfat") {
    error("mkfs: " + type + ": unknown file system type (ext2 or vfat)");
    return;
  }
  const std::string device = word.find('/') == std::string::npos ? "/dev/" + word : path(word);
  auto st = pc_->vfs().stat({}, "/", device);
  if (!st) return failure("mkfs", word, st.error());
  if ((st->mode & kvat::sys::kTypeMask) != kvat::sys::kTypeBlockDevice) {
    error("mkfs: " + word + ": not a block device");
    return;
  }
  if (const std::string mounted = mountedPart(pc_->vfs().mountTable(), device); !mounted.empty()) {
    error("mkfs: " + word + ": " + mounted + " is mounted; unmount it first");
    return;
  }
  auto size = pc_->byteSize(device);
  if (!size) return failure("mkfs", word, size.error());
  if (*size == 0) return failure("mkfs", word, ENOMEDIUM);

  if (type == "ext2") {
    // Small media get small blocks, as mke2fs gives them.
    sim::vfs::Ext2FormatOptions options;
    options.blockSize = *size < (512u << 20) ? 1024 : 4096;
    options.bytesPerInode = *size < (512u << 20) ? 8192 : 16384;
    if (auto made = pc_->format(device, options); !made) failure("mkfs", word, made.error());
    return;
  }

  // FAT through the host's mkfs.fat on an image of the device's size, then copied
  // over the device whole: what the tool leaves zero must be zero on the device too.
  constexpr std::uint64_t kFat16Limit = std::uint64_t{2} << 30;
  if (*size > kFat16Limit) {
    error("mkfs: " + word + ": too big for FAT16 (2 GiB), and the machine reads FAT12 and FAT16 only");
    return;
  }
  const std::string tool = hostProgram("mkfs.fat");
  if (tool.empty()) {
    error("mkfs: the host has no mkfs.fat (scripts/install-deps.sh installs dosfstools)");
    return;
  }
  TempFolder temp;
  if (temp.path.empty()) return failure("mkfs", "a temporary folder", errno);
  const fs::path image = temp.path / "image";
  {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failure("mkfs", image.string(), errno);
    const int rc = ::ftruncate(fd, static_cast<off_t>(*size));
    const int why = errno;
    ::close(fd);
    if (rc != 0) return failure("mkfs", image.string(), why);
  }
  std::vector<std::string> command = {tool};
  // mkfs.fat would take FAT32 from 512 MiB on, which the machine cannot read.
  if (*size >= (512u << 20)) command.insert(command.end(), {"-F", "16"});
  command.push_back(image.string());
  std::string said;
  if (const int status = runHost(command, said); status != 0) {
    const std::string outcome =
        status < 0 ? std::string("could not be started") : "failed (status " + std::to_string(status) + ")";
    error("mkfs: mkfs.fat " + outcome + (said.empty() ? "" : ": " + said.substr(0, said.find_last_not_of('\n') + 1)));
    return;
  }
  Moved moved;
  auto written = pc_->copyIn(image, device, 0644, transfer("mkfs", moved));
  if (!written) return failure("mkfs", word, written.error());
  if (moved.done < *size) {
    error("mkfs: stopped after " + movedText(moved) + "; " + word + " holds no whole file system");
  }
}

}  // namespace kvatpc
