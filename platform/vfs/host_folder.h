// Read-only access to a folder of the host, for the simulated machine's /host.  Only
// regular files and directories are visible; symbolic links and special files are not,
// and every step of a path is opened without following links, so nothing outside the
// folder can be reached.  No kernel headers here: this file talks to the host's libc.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::vfs {

struct HostAttributes {
  bool directory = false;
  std::uint32_t permissions = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::uint64_t blocks512 = 0;
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
};

struct HostEntry {
  std::string name;
  bool directory = false;
};

class HostFolder {
 public:
  // The folder must exist; throws std::runtime_error otherwise.
  explicit HostFolder(const std::string& path);
  ~HostFolder();
  HostFolder(const HostFolder&) = delete;
  HostFolder& operator=(const HostFolder&) = delete;

  // `path` is relative to the folder, names separated by '/'; "" is the folder.
  // Results are 0 or an errno.
  int attributes(std::string_view path, HostAttributes& out) const;
  int list(std::string_view path, std::vector<HostEntry>& out) const;
  // Bytes read, or a negative errno.
  long read(std::string_view path, std::uint64_t offset, std::span<std::byte> buffer) const;

 private:
  // An open descriptor of the object at `path` (directories: O_DIRECTORY), or -errno.
  int openPath(std::string_view path, bool directory) const;
  int root_;
};

// Whole host files, for copying in and out of the machine: 0 or an errno.
int readHostFile(const std::string& path, std::string& content);
int writeHostFile(const std::string& path, std::string_view content);

}  // namespace sim::vfs
