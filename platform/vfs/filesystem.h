// What every mounted file system of the simulated machine offers the VFS: in-memory
// inodes (Node) with their kernel face, and the operations on them.
//
// Each file system has one lock, taken by each of its operations for the whole call;
// the VFS above checks permissions and the immutable flag, the file system carries the
// operation out.  Nodes live as long as their file system is mounted, except that a
// node whose last name went away is forgotten at its last close.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/vfs.h"
#include "platform/sys/result.h"
#include "platform/sys/system.h"

namespace sim::vfs {

using kvat::sys::Error;
using kvat::sys::Result;

// Who asks: uid 0 is the administrator.
struct Credentials {
  unsigned uid = 0;
  unsigned gid = 0;
};

class FileSystem;

// One in-memory inode.  `k` is what kernel code sees (k.i_private points back here).
// Its fields change only under the file system's lock; readers outside it take a
// snapshot().  The type bits never change, so `type` may be read freely.
struct Node {
  ::inode k{};
  FileSystem* fs = nullptr;
  std::uint32_t type = 0;  // S_IFMT bits
  int openFiles = 0;       // guarded by the file system's lock
  bool unlinked = false;   // no name left: freed at the last close
  const void* flockOwner = nullptr;  // the open file holding the exclusive flock

  unsigned long ino() const { return k.i_ino; }
  bool isDirectory() const { return type == S_IFDIR; }
  bool isRegular() const { return type == S_IFREG; }
  bool isDevice() const { return type == S_IFBLK || type == S_IFCHR; }
  bool isSymlink() const { return type == S_IFLNK; }
  bool immutable() const { return (k.i_flags.load() & S_IMMUTABLE) != 0; }
};

// What permission checks need of a node, taken under its file system's lock.
struct NodeInfo {
  std::uint32_t mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

inline Node* nodeOf(const ::inode* inode) { return static_cast<Node*>(inode->i_private); }

class FileSystem {
 public:
  FileSystem(std::string type, std::string source, bool readOnly);
  virtual ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  const std::string& type() const { return type_; }      // as given to mount
  const std::string& source() const { return source_; }  // device or name
  bool readOnly() const { return readOnly_; }
  ::super_block* superBlock() { return &sb_; }

  virtual Node& root() = 0;
  virtual Result<Node*> lookup(Node& dir, std::string_view name) = 0;
  virtual Result<std::vector<kvat::sys::DirEntry>> readDir(Node& dir) = 0;
  virtual kvat::sys::StatFs statfs() = 0;
  // Size, links, times and blocks; the VFS adds the rest.
  virtual kvat::sys::Stat stat(Node& node) = 0;

  // Changes: EROFS on a read-only mount, EPERM where a file system has no such thing.
  virtual Result<Node*> create(Node& dir, std::string_view name, unsigned permissions,
                               const Credentials& who);
  virtual Result<void> mkdir(Node& dir, std::string_view name, unsigned permissions,
                             const Credentials& who);
  virtual Result<void> unlink(Node& dir, std::string_view name);
  virtual Result<void> rmdir(Node& dir, std::string_view name);
  virtual Result<void> rename(Node& fromDir, std::string_view fromName, Node& toDir,
                              std::string_view toName);
  virtual Result<void> link(Node& node, Node& dir, std::string_view name);
  virtual Result<void> symlink(Node& dir, std::string_view name, std::string_view target,
                               const Credentials& who);
  // The target of a symbolic link (EINVAL for any other node).
  virtual Result<std::string> readlink(Node& node);
  virtual Result<void> chmod(Node& node, unsigned permissions);

  virtual Result<std::size_t> read(Node& node, std::uint64_t offset, std::span<std::byte> buffer);
  virtual Result<std::size_t> write(Node& node, std::uint64_t offset, std::span<const std::byte> data);
  virtual Result<void> truncate(Node& node, std::uint64_t size);
  virtual Result<std::uint64_t> size(Node& node);

  // ext2 attribute flags (ENOTTY elsewhere) and the block map (EINVAL elsewhere).
  virtual Result<std::uint32_t> getFlags(Node& node);
  virtual Result<void> setFlags(Node& node, std::uint32_t flags);
  virtual Result<std::uint64_t> mapBlock(Node& node, std::uint64_t logicalBlock);

  virtual Result<void> fsync(Node& node);
  virtual Result<void> sync();
  // Writes everything back and lets the storage go; the file system is unusable after.
  virtual Result<void> unmount();

  NodeInfo snapshot(Node& node);

  // Open files: the VFS counts them, the file system frees unlinked nodes at the end.
  void opened(Node& node);
  void closed(Node& node);
  bool hasOpenFiles();

 protected:
  // Called under the lock when an unlinked node's last file closes.
  virtual void forget(Node& node);
  void initNode(Node& node, unsigned long ino, std::uint32_t mode);

  std::mutex lock_;
  ::super_block sb_{};
  ::dentry rootDentry_{};

 private:
  std::string type_;
  std::string source_;
  bool readOnly_;
  int openFiles_ = 0;  // guarded by lock_
};

}  // namespace sim::vfs
