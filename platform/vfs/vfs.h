// The simulated machine's VFS: the mount table, path resolution, permission checks and
// the calls of the system-call boundary that work on paths and open files.
//
// Paths are resolved component by component from the root (or the caller's working
// directory): ".." goes back the way the walk came, a directory that is a mount point
// leads to the mounted file system's root.  Symbolic links are followed as Linux does
// (at most 40 in one path; the last component not for lstat, readlink, unlink, rename,
// link and O_NOFOLLOW).  Path calls
// hold the mount table shared for their duration; mount and umount hold it alone.
// Open files pin their file system: unmounting it fails with EBUSY while any is open.
//
// Root (uid 0) passes every permission check; nobody passes the immutable flag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/system.h"
#include "platform/vfs/filesystem.h"
#include "platform/vfs/open_file.h"

namespace sim::vfs {

struct Mount {
  std::string target;  // normalised absolute path
  std::unique_ptr<FileSystem> fs;
  ::vfsmount k{};
  ::dentry mountpoint{};
};

// The glibc user-space encoding of a device number.
std::uint64_t userDeviceNumber(dev_t dev);

class Vfs {
 public:
  using Clock = std::function<std::int64_t()>;

  explicit Vfs(Clock clock);
  ~Vfs();
  Vfs(const Vfs&) = delete;
  Vfs& operator=(const Vfs&) = delete;

  const Clock& clock() const { return clock_; }

  // --- the mount table
  Result<void> mountRoot(std::unique_ptr<FileSystem> fs);
  // Mounts a file system the platform made (devices, /proc, the host folder).
  Result<void> mountAt(std::unique_ptr<FileSystem> fs, std::string_view target);
  // mount(2): root only; "ext2", "ext3", "vfat" and "msdos" on a block node, or "proc".
  Result<void> mount(const Credentials& who, std::string_view cwd, std::string_view source,
                     std::string_view target, std::string_view type, unsigned long flags);
  Result<void> umount(const Credentials& who, std::string_view cwd, std::string_view target);
  // Unmounts everything, the root last; a file system with open files stays.
  Result<void> unmountAll();
  // One line per mount, as /proc/mounts shows them.
  std::string mountTable();
  Result<void> sync();
  bool mounted(std::string_view target);

  // --- calls on paths (cwd: the caller's absolute working directory)
  // A new open file with one reference (for the caller's descriptor table); the
  // permission bits of a created file are `mode` as given (the caller applied umask).
  Result<::file*> open(const Credentials& who, std::string_view cwd, std::string_view path,
                       unsigned flags, unsigned mode);
  Result<kvat::sys::Stat> stat(const Credentials& who, std::string_view cwd, std::string_view path);
  // stat of a symbolic link itself.
  Result<kvat::sys::Stat> lstat(const Credentials& who, std::string_view cwd, std::string_view path);
  // A symbolic link at `path` holding `target` (not checked).
  Result<void> symlink(const Credentials& who, std::string_view cwd, std::string_view target,
                       std::string_view path);
  Result<std::string> readlink(const Credentials& who, std::string_view cwd, std::string_view path);
  Result<kvat::sys::StatFs> statfs(const Credentials& who, std::string_view cwd, std::string_view path);
  Result<void> chmod(const Credentials& who, std::string_view cwd, std::string_view path, unsigned mode);
  Result<void> mkdir(const Credentials& who, std::string_view cwd, std::string_view path, unsigned mode);
  Result<void> rmdir(const Credentials& who, std::string_view cwd, std::string_view path);
  Result<void> unlink(const Credentials& who, std::string_view cwd, std::string_view path);
  Result<void> rename(const Credentials& who, std::string_view cwd, std::string_view from,
                      std::string_view to);
  Result<void> link(const Credentials& who, std::string_view cwd, std::string_view from,
                    std::string_view to);
  // The normalised absolute path of an existing file.
  Result<std::string> realpath(const Credentials& who, std::string_view cwd, std::string_view path);
  Result<std::vector<kvat::sys::DirEntry>> readDir(const Credentials& who, std::string_view cwd,
                                                   std::string_view path);

  // --- calls on open files
  static kvat::sys::Stat fstat(OpenFile& file);
  static kvat::sys::StatFs fstatfs(OpenFile& file);
  static Result<void> fchmod(const Credentials& who, OpenFile& file, unsigned mode);
  static Result<void> ftruncate(OpenFile& file, std::int64_t length);
  static Result<int> figetbsz(OpenFile& file);
  static Result<int> fibmap(const Credentials& who, OpenFile& file, int logicalBlock);
  static Result<std::uint32_t> getFlags(OpenFile& file);
  static Result<void> setFlags(const Credentials& who, OpenFile& file, std::uint32_t flags);
  static Result<void> flockExclusive(OpenFile& file);

 private:
  struct Location {
    Mount* mount = nullptr;
    Node* node = nullptr;
    std::string path;
  };
  struct Parent {
    Location dir;
    std::string name;  // "" for the root itself
  };

  // Follows symbolic links on the way, and at the end unless followLast is false.
  Result<Location> resolve(const Credentials& who, std::string_view cwd, std::string_view path,
                           bool followLast = true);
  Result<Parent> resolveParent(const Credentials& who, std::string_view cwd, std::string_view path);
  // The parent of a name that does not exist yet and that the caller may create.
  Result<Parent> resolveNewName(const Credentials& who, std::string_view cwd, std::string_view path);
  Mount* mountAtPath(std::string_view path);
  Mount* mountOfDevice(dev_t dev);
  Result<Node*> lookupChild(const Credentials& who, Location& dir, std::string_view name);
  Result<std::unique_ptr<FileSystem>> makeFileSystem(const Credentials& who, std::string_view cwd,
                                                     std::string_view source, std::string_view type,
                                                     bool readOnly);
  Result<::file*> openNode(Mount& mount, Node& node, unsigned flags);
  Result<void> addMount(std::unique_ptr<FileSystem> fs, std::string target);

  Clock clock_;
  std::shared_mutex mountLock_;
  std::vector<std::unique_ptr<Mount>> mounts_;  // in mount order; the root first
};

// Gives up the flock an open file holds (at its last close).
void releaseFlock(OpenFile& file);

}  // namespace sim::vfs
