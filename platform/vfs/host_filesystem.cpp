/*
 * Presents a HostFolder as a read-only FileSystem. Lookups cache one HostNode per folder-relative
 * path in nodes_. Listings, stat and reads go to the host on every call. Only nodeFor touches
 * shared state, so only it runs under lock_; the host calls stay outside the lock.
 */
#include "platform/vfs/host_filesystem.h"

namespace sim::vfs {

namespace {
constexpr std::uint8_t kDirectoryEntry = 4;
constexpr std::uint8_t kRegularEntry = 8;
constexpr std::int64_t kHostFolderMagic = 0x486f7374;  // "Host"

std::uint32_t modeOf(const HostAttributes& a) {
  return (a.directory ? S_IFDIR : S_IFREG) | a.permissions;
}
}  // namespace

// The mount is always read-only. If the folder's own attributes cannot be read, the root is still
// built as a directory from default attributes, so root() always has a node.
HostFileSystem::HostFileSystem(const std::string& folder)
    : FileSystem("hostfs", "host", true), folder_(folder) {
  sb_.s_magic = kHostFolderMagic;
  sb_.s_blocksize = 4096;
  sb_.s_blocksize_bits = 12;
  HostAttributes a;
  if (folder_.attributes("", a) != 0) a.directory = true;
  std::lock_guard guard(lock_);
  rootDentry_.d_inode = &nodeFor("", a).k;
}

HostFileSystem::HostNode& HostFileSystem::nodeFor(const std::string& path, const HostAttributes& a) {
  auto& slot = nodes_[path];
  const std::uint32_t mode = modeOf(a);
  // A cached node is replaced when the host object at its path changed type or inode number, for
  // example a file deleted and created again. A replaced node with open files moves to retired_ so
  // their Node pointers stay valid; otherwise the reset frees it.
  if (slot == nullptr || slot->type != (mode & S_IFMT) || slot->ino() != a.ino) {
    if (slot != nullptr && slot->openFiles > 0) retired_.push_back(std::move(slot));
    slot = std::make_unique<HostNode>();
    initNode(*slot, static_cast<unsigned long>(a.ino), mode);
    slot->path = path;
  }
  slot->k.i_mode = static_cast<umode_t>(mode);
  slot->k.i_nlink = static_cast<unsigned>(a.links);
  slot->k.i_size = static_cast<loff_t>(a.size);
  return *slot;
}

Node& HostFileSystem::root() { return *nodeOf(rootDentry_.d_inode); }

Result<Node*> HostFileSystem::lookup(Node& dir, std::string_view name) {
  auto& d = static_cast<HostNode&>(dir);
  if (!d.isDirectory()) return Error{ENOTDIR};
  if (name.empty() || name == ".") return &dir;
  // The root's path is empty, so a name under it stands alone: "x" under the root is "x", and "y"
  // under "x" is "x/y". A ".." name reaches the host walk, which answers ENOENT.
  const std::string path = d.path.empty() ? std::string(name) : d.path + "/" + std::string(name);
  HostAttributes a;
  if (int rc = folder_.attributes(path, a); rc != 0) return Error{rc};
  std::lock_guard guard(lock_);
  return &nodeFor(path, a);
}

Result<std::vector<kvat::sys::DirEntry>> HostFileSystem::readDir(Node& dir) {
  auto& d = static_cast<HostNode&>(dir);
  std::vector<HostEntry> entries;
  if (int rc = folder_.list(d.path, entries); rc != 0) return Error{rc};
  // The host listing leaves out "." and "..", so both are added first as directories.
  std::vector<kvat::sys::DirEntry> out{{".", kDirectoryEntry}, {"..", kDirectoryEntry}};
  for (auto& e : entries) out.push_back({std::move(e.name), e.directory ? kDirectoryEntry : kRegularEntry});
  return out;
}

kvat::sys::StatFs HostFileSystem::statfs() {
  kvat::sys::StatFs s;
  s.type = kHostFolderMagic;
  s.bsize = 4096;
  return s;
}

kvat::sys::Stat HostFileSystem::stat(Node& node) {
  auto& h = static_cast<HostNode&>(node);
  kvat::sys::Stat s;
  HostAttributes a;
  // Reads the host afresh instead of the cached inode; if the object is gone, the
  // default-constructed Stat is returned.
  if (folder_.attributes(h.path, a) != 0) return s;
  s.mode = modeOf(a);
  s.nlink = static_cast<std::uint32_t>(a.links);
  s.size = static_cast<std::int64_t>(a.size);
  s.blocks = static_cast<std::int64_t>(a.blocks512);
  s.atime = a.atime;
  s.mtime = a.mtime;
  s.ctime = a.ctime;
  return s;
}

Result<std::size_t> HostFileSystem::read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) {
  const long n = folder_.read(static_cast<HostNode&>(node).path, offset, buffer);
  if (n < 0) return Error{static_cast<int>(-n)};
  return static_cast<std::size_t>(n);
}

}  // namespace sim::vfs
