/*
 * Presents /proc as a file system with two sources of entries. A top-level "mounts" file takes its
 * text from the Vfs mount table. Every other entry is looked up, listed and read through
 * proc_lookup, proc_list and proc_read. lookup creates nodes on demand and caches them by path in
 * nodes_ under lock_, so repeated lookups of one path give one inode until its kind changes. read
 * takes no lock and produces the content again on every call, starting at the requested offset.
 */
#include "platform/vfs/proc_filesystem.h"

#include <algorithm>
#include <cstring>

#include "platform/vfs/vfs.h"
#include "sim/vfs.h"

namespace sim::vfs {

namespace {

constexpr std::string_view kMounts = "mounts";
constexpr std::uint8_t kDirectoryEntry = 4;
constexpr std::uint8_t kRegularEntry = 8;

// Permission bits come from the registered mode, masked to 07777. The file type comes only from
// the directory flag, so a registered mode cannot set the type.
std::uint32_t modeOf(const ProcEntryInfo& entry) {
  return (entry.directory ? S_IFDIR : S_IFREG) | (entry.mode & 07777);
}

}  // namespace

ProcFileSystem::ProcFileSystem(Vfs& vfs) : FileSystem("proc", "proc", false), vfs_(vfs) {
  sb_.s_magic = PROC_SUPER_MAGIC;
  sb_.s_blocksize = 1024;
  sb_.s_blocksize_bits = 10;
  std::lock_guard guard(lock_);
  // The root has the empty path, and creating it through nodeFor stores it in nodes_ like every
  // other entry.
  rootDentry_.d_inode = &nodeFor("", S_IFDIR | 0555).k;
}

ProcFileSystem::ProcNode& ProcFileSystem::nodeFor(const std::string& path, std::uint32_t mode) {
  auto& slot = nodes_[path];
  // A path whose kind changed gets a fresh inode number. If the old node is still open it moves to
  // retired_, so open files keep a live node. Otherwise the assignment below destroys it.
  if (slot == nullptr || slot->type != (mode & S_IFMT)) {
    // A new entry, or one that came back as another kind: a new inode.
    if (slot != nullptr && slot->openFiles > 0) retired_.push_back(std::move(slot));
    slot = std::make_unique<ProcNode>();
    initNode(*slot, nextIno_++, mode);
    slot->path = path;
    slot->k.i_nlink = S_ISDIR(mode) ? 2 : 1;
  }
  // The mode is refreshed on every lookup, so a changed permission shows up without a new inode.
  slot->k.i_mode = static_cast<umode_t>(mode);
  return *slot;
}

Node& ProcFileSystem::root() { return *nodeOf(rootDentry_.d_inode); }

Result<Node*> ProcFileSystem::lookup(Node& dir, std::string_view name) {
  auto& d = static_cast<ProcNode&>(dir);
  if (!d.isDirectory()) return Error{ENOTDIR};
  if (name.empty() || name == ".") return &dir;
  const std::string path = d.path.empty() ? std::string(name) : d.path + "/" + std::string(name);
  std::optional<std::uint32_t> mode;
  // At the top level "mounts" is answered before proc_lookup, so it shadows any registered entry
  // of that name.
  if (d.path.empty() && name == kMounts) {
    mode = S_IFREG | 0444;
  } else if (auto entry = proc_lookup(path)) {
    mode = modeOf(*entry);
  }
  if (!mode) return Error{ENOENT};
  std::lock_guard guard(lock_);
  return &nodeFor(path, *mode);
}

Result<std::vector<kvat::sys::DirEntry>> ProcFileSystem::readDir(Node& dir) {
  auto& d = static_cast<ProcNode&>(dir);
  auto entries = proc_list(d.path);
  if (!entries) return Error{ENOENT};
  std::vector<kvat::sys::DirEntry> out{{".", kDirectoryEntry}, {"..", kDirectoryEntry}};
  if (d.path.empty()) out.push_back({std::string(kMounts), kRegularEntry});
  for (const auto& e : *entries) {
    out.push_back({e.name, e.directory ? kDirectoryEntry : kRegularEntry});
  }
  return out;
}

kvat::sys::StatFs ProcFileSystem::statfs() {
  kvat::sys::StatFs s;
  s.type = PROC_SUPER_MAGIC;
  s.bsize = 1024;
  return s;
}

kvat::sys::Stat ProcFileSystem::stat(Node& node) {
  std::lock_guard guard(lock_);
  kvat::sys::Stat s;
  s.mode = node.k.i_mode;
  s.nlink = node.k.i_nlink;
  s.atime = s.mtime = s.ctime = vfs_.clock()();
  return s;
}

Result<std::size_t> ProcFileSystem::read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) {
  auto& p = static_cast<ProcNode&>(node);
  // Only the top-level file matches, because nested paths contain a slash. Example: with a 30-byte
  // table and offset 20, a 64-byte buffer gets 10 bytes. Offset 30 returns 0.
  if (p.path == kMounts) {
    const std::string text = vfs_.mountTable();
    if (offset >= text.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buffer.size(), text.size() - offset);
    std::memcpy(buffer.data(), text.data() + offset, n);
    return n;
  }
  loff_t position = static_cast<loff_t>(offset);
  const long n = proc_read(p.path, &position,
                           {reinterpret_cast<char*>(buffer.data()), buffer.size()});
  // ENOENT from proc_read, such as an entry gone since lookup, becomes EIO. Other negative returns
  // become their positive errno.
  if (n < 0) return Error{static_cast<int>(n == -ENOENT ? EIO : -n)};
  return static_cast<std::size_t>(n);
}

}  // namespace sim::vfs
