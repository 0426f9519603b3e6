// The console's mkfs: a new file system on a block device of the machine, written
// through the device as a program of the machine would write it, so that the driver
// encrypts it where it encrypts the device.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "console.h"
#include "platform/sys/system.h"

extern char** environ;

namespace kvatpc {

namespace {

namespace fs = std::filesystem;

// A host program as the shell finds it; the system folders too, which an ordinary
// user's PATH may leave out.
std::string hostProgram(const std::string& name) {
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin";
  std::istringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a host program with the console's signals back at their defaults; its exit
// status, with what it printed in `output`, or -1 when it could not be started.
int runHost(const std::vector<std::string>& args, std::string& output) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe[1]);
  if (started != 0) {
    ::close(pipe[0]);
    return -1;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

// Where a device or one of its partitions is mounted: "/dev/sda1 on /mnt", or empty.
std::string mountedPart(const std::string& table, const std::string& device) {
  std::istringstream lines(table);
  std::string source, target, rest;
  while (lines >> source >> target && std::getline(lines, rest)) {
    if (!source.starts_with(device)) continue;
    const std::string tail = source.substr(device.size());
    const std::size_t digits = tail.starts_with('p') ? 1 : 0;
    if (tail.find_first_not_of("0123456789", digits) == std::string::npos) return source + " on " + target;
  }
  return {};
}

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
    error("mkfs: mkfs.fat " + (status < 0 ? std::string("could not be started") : "failed (status " + std::to_string(status) + ")") +
          (said.empty() ? "" : ": " + said.substr(0, said.find_last_not_of('\n') + 1)));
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
