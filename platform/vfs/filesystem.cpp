/*
 * Supplies the default behaviour that concrete file systems inherit. The constructor links the
 * superblock and root dentry to each other and to this object. Change requests are refused with
 * EROFS on a read-only mount and EPERM otherwise, and unsupported queries get EINVAL or ENOTTY.
 * Open-file counts are kept per node and in total under `lock_`, and an unlinked node is passed to
 * forget() once its last open file closes.
 */
#include "platform/vfs/filesystem.h"

namespace sim::vfs {

// The superblock and root dentry point at members of this object, so those pointers are valid only
// while it stays at this address.
FileSystem::FileSystem(std::string type, std::string source, bool readOnly)
    : type_(std::move(type)), source_(std::move(source)), readOnly_(readOnly) {
  sb_.s_flags = readOnly ? MS_RDONLY : 0;
  sb_.s_root = &rootDentry_;
  sb_.s_fs_info = this;
  rootDentry_.d_sb = &sb_;
}

FileSystem::~FileSystem() = default;

void FileSystem::initNode(Node& node, unsigned long ino, std::uint32_t mode) {
  node.fs = this;
  node.k.i_ino = ino;
  // Only the S_IFMT bits are kept as the type, so permission bits never affect type checks.
  node.type = mode & S_IFMT;
  node.k.i_mode = static_cast<umode_t>(mode);
  node.k.i_sb = &sb_;
  node.k.i_private = &node;
}

namespace {
Result<void> changeRefused(const FileSystem& fs) { return Error{fs.readOnly() ? EROFS : EPERM}; }
}  // namespace

Result<Node*> FileSystem::create(Node&, std::string_view, unsigned, const Credentials&) {
  // The refusal's error is re-wrapped because create returns Result<Node*>, not Result<void>.
  return Error{changeRefused(*this).error()};
}
Result<void> FileSystem::mkdir(Node&, std::string_view, unsigned, const Credentials&) {
  return changeRefused(*this);
}
Result<void> FileSystem::unlink(Node&, std::string_view) { return changeRefused(*this); }
Result<void> FileSystem::rmdir(Node&, std::string_view) { return changeRefused(*this); }
Result<void> FileSystem::rename(Node&, std::string_view, Node&, std::string_view) {
  return changeRefused(*this);
}
Result<void> FileSystem::link(Node&, Node&, std::string_view) { return changeRefused(*this); }
Result<void> FileSystem::chmod(Node&, unsigned) { return changeRefused(*this); }
Result<void> FileSystem::symlink(Node&, std::string_view, std::string_view, const Credentials&) {
  return changeRefused(*this);
}
Result<std::string> FileSystem::readlink(Node&) { return Error{EINVAL}; }

Result<std::size_t> FileSystem::read(Node&, std::uint64_t, std::span<std::byte>) {
  return Error{EINVAL};
}
Result<std::size_t> FileSystem::write(Node&, std::uint64_t, std::span<const std::byte>) {
  return Error{changeRefused(*this).error()};
}
Result<void> FileSystem::truncate(Node&, std::uint64_t) { return changeRefused(*this); }
// Derived from stat(), so a subclass that overrides stat() gets this for free.
Result<std::uint64_t> FileSystem::size(Node& node) {
  return static_cast<std::uint64_t>(stat(node).size);
}

Result<std::uint32_t> FileSystem::getFlags(Node&) { return Error{ENOTTY}; }
Result<void> FileSystem::setFlags(Node&, std::uint32_t) { return Error{ENOTTY}; }
Result<std::uint64_t> FileSystem::mapBlock(Node&, std::uint64_t) { return Error{EINVAL}; }

Result<void> FileSystem::fsync(Node&) { return {}; }
Result<void> FileSystem::sync() { return {}; }
Result<void> FileSystem::unmount() { return {}; }

NodeInfo FileSystem::snapshot(Node& node) {
  // Copying under the lock keeps mode, uid and gid consistent with each other.
  std::lock_guard guard(lock_);
  return NodeInfo{node.k.i_mode, node.k.i_uid, node.k.i_gid};
}

void FileSystem::opened(Node& node) {
  std::lock_guard guard(lock_);
  ++node.openFiles;
  ++openFiles_;
}

void FileSystem::closed(Node& node) {
  std::lock_guard guard(lock_);
  --openFiles_;
  // Each closed() must pair with an earlier opened(), or the counts underflow.
  if (--node.openFiles == 0 && node.unlinked) forget(node);
}

bool FileSystem::hasOpenFiles() {
  std::lock_guard guard(lock_);
  return openFiles_ > 0;
}

void FileSystem::forget(Node&) {}

}  // namespace sim::vfs
