/*
 * Serves one flat directory of device nodes whose contents are recomputed on every lookup and
 * listing from three sources: the fixed list, the present_ callback and the registered misc
 * devices. Node objects are cached by name in nodes_ under lock_. fixed_ has its own fixedLock_ so
 * nodesNow can copy it without holding lock_. A cached node is reused while its name maps to the
 * same type and device number, so a chmod lasts only that long.
 */
#include "platform/vfs/dev_filesystem.h"

#include <algorithm>

#include "kernel/miscdevice.h"
#include "sim/vfs.h"

namespace sim::vfs {

namespace {
// Directory-entry type codes that readDir reports for the directory itself, for character nodes
// and for block nodes.
constexpr std::uint8_t kDirectoryEntry = 4;
constexpr std::uint8_t kCharEntry = 2;
constexpr std::uint8_t kBlockEntry = 6;
}  // namespace

DevFileSystem::DevFileSystem(std::vector<DeviceNodeSpec> fixed, Source present, Clock clock)
    : FileSystem("devfs", "devfs", false),
      fixed_(std::move(fixed)),
      present_(std::move(present)),
      clock_(std::move(clock)),
      mountTime_(clock_ ? clock_() : 0) {
  sb_.s_magic = TMPFS_MAGIC;
  sb_.s_blocksize = 4096;
  sb_.s_blocksize_bits = 12;
  // The root is inode 1. nodeFor numbers device nodes from 2 upward and never reuses a number.
  initNode(root_, 1, S_IFDIR | 0755);
  root_.k.i_nlink = 2;
  rootDentry_.d_inode = &root_.k;
}

// Fixed nodes first; a disk or misc device whose name a fixed node has keeps that node.
std::vector<DeviceNodeSpec> DevFileSystem::nodesNow() const {
  std::vector<DeviceNodeSpec> nodes;
  {
    std::lock_guard guard(fixedLock_);
    // Working on a copy lets present_ and misc_devices run without fixedLock_ held.
    nodes = fixed_;
  }
  auto known = [&nodes](const std::string& name) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.name == name; });
  };
  if (present_) {
    for (auto& spec : present_()) {
      // known also sees specs added earlier in this loop, so the first of two same-named specs
      // wins.
      if (!known(spec.name)) nodes.push_back(std::move(spec));
    }
  }
  for (const auto& misc : misc_devices()) {
    if (misc.name.empty() || known(misc.name)) continue;
    // Misc devices get a character node under MISC_MAJOR with mode 0600, owned by uid and gid 0.
    nodes.push_back(DeviceNodeSpec{misc.name, S_IFCHR,
                                   MKDEV(MISC_MAJOR, static_cast<unsigned>(misc.minor)), 0600, 0, 0});
  }
  return nodes;
}

Node& DevFileSystem::nodeFor(const DeviceNodeSpec& spec) {
  auto& slot = nodes_[spec.name];
  if (slot != nullptr && slot->type == spec.type && slot->k.i_rdev == spec.dev) return *slot;
  // A new node, or a name that now stands for another device.
  if (slot != nullptr && slot->openFiles > 0) retired_.push_back(std::move(slot));
  slot = std::make_unique<Node>();
  // Only permission bits come from spec.mode; the file type always comes from spec.type.
  initNode(*slot, nextIno_++, spec.type | (spec.mode & 07777));
  slot->k.i_rdev = spec.dev;
  slot->k.i_uid = spec.uid;
  slot->k.i_gid = spec.gid;
  slot->k.i_nlink = 1;
  return *slot;
}

Node& DevFileSystem::root() { return root_; }

Result<void> DevFileSystem::unlink(Node& dir, std::string_view name) {
  if (&dir != &root_) return Error{ENOTDIR};
  std::lock_guard guard(fixedLock_);
  const auto spec = std::find_if(fixed_.begin(), fixed_.end(), [&](const auto& n) { return n.name == name; });
  // Present disks and misc devices cannot be removed. Once a fixed node goes, a present device
  // with the same name shows through again.
  if (spec == fixed_.end()) return Error{EPERM};
  fixed_.erase(spec);
  return {};
}

Result<Node*> DevFileSystem::lookup(Node& dir, std::string_view name) {
  if (&dir != &root_) return Error{ENOTDIR};
  // An empty name or "." resolves to the root itself.
  if (name.empty() || name == ".") return &root_;
  // nodesNow runs before lock_ is taken, so only the cache update is serialized.
  const auto nodes = nodesNow();
  const auto spec = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.name == name; });
  if (spec == nodes.end()) return Error{ENOENT};
  std::lock_guard guard(lock_);
  return &nodeFor(*spec);
}

Result<std::vector<kvat::sys::DirEntry>> DevFileSystem::readDir(Node& dir) {
  if (&dir != &root_) return Error{ENOTDIR};
  std::vector<kvat::sys::DirEntry> entries{{".", kDirectoryEntry}, {"..", kDirectoryEntry}};
  for (const auto& spec : nodesNow()) {
    // Listing creates no nodes, and any type other than S_IFBLK is reported as a character node.
    entries.push_back({spec.name, spec.type == S_IFBLK ? kBlockEntry : kCharEntry});
  }
  return entries;
}

kvat::sys::StatFs DevFileSystem::statfs() {
  kvat::sys::StatFs s;
  s.type = TMPFS_MAGIC;
  s.bsize = 4096;
  return s;
}

kvat::sys::Stat DevFileSystem::stat(Node& node) {
  std::lock_guard guard(lock_);
  kvat::sys::Stat s;
  s.mode = node.k.i_mode;
  s.nlink = node.k.i_nlink;
  s.uid = node.k.i_uid;
  s.gid = node.k.i_gid;
  // No per-node times are kept: every stamp is the mount time, or 0 when no clock was given.
  s.atime = s.mtime = s.ctime = mountTime_;
  return s;
}

Result<void> DevFileSystem::chmod(Node& node, unsigned permissions) {
  std::lock_guard guard(lock_);
  // The type is taken from node.type, so only the permission bits change.
  node.k.i_mode = static_cast<umode_t>(node.type | (permissions & 07777));
  return {};
}

}  // namespace sim::vfs
