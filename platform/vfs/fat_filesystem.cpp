/*
 * Presents a FatVolume on a block device as a mounted FileSystem: each public call takes lock_,
 * turns Nodes into FatFile records and forwards to the volume. Nodes are made lazily by nodeFor
 * and kept in nodes_ under the place of their entry (parent cluster, slot), so rename has to
 * re-key them. Removing a name clears the entry first; dropNode then either frees the file's
 * clusters or, if it is still open, parks the node in orphans_ until forget or unmount frees it.
 * The allocation table reaches the disk only through fsync, sync or unmount.
 */
#include "platform/vfs/fat_filesystem.h"

#include <cerrno>
#include <ctime>

#include "sim/vfs.h"

namespace sim::vfs {

namespace {

constexpr unsigned kDefaultPermissions = 0755;

// Builds st_mode from the entry alone, because FAT stores no permissions: directories get 0755,
// files 0755, or 0555 when the read-only attribute is set. chmod later overwrites i_mode, so this
// is only the starting mode.
std::uint32_t modeOf(const FatFile& f) {
  if (f.isDirectory()) return S_IFDIR | kDefaultPermissions;
  return S_IFREG | ((f.attr & kFatReadOnly) != 0 ? 0555u : kDefaultPermissions);
}

// Converts a FAT date/time pair, taken as UTC, to seconds since 1970. The date packs
// year-since-1980 (7 bits), month (4) and day (5); the time packs hour (5), minute (6) and
// two-second units (5). Example: year field 40, month 3, day 15 gives tm_year 120 and tm_mon 2,
// which is 2020-03-15.
std::int64_t unixTime(std::uint16_t date, std::uint16_t time) {
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  // A day of 0 never occurs in a valid date, so an all-zero field reports 0 instead of a
  // normalised nonsense time.
  if (tm.tm_mday == 0) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

// Opens the device read-write unless readOnly and hands it to FatVolume::open. It then fills the
// super block with 512-byte blocks, so mapBlock answers are in sectors. Root gets inode 1 and
// nodeFor numbers the rest from 2. The super block is registered last, so an earlier error returns
// with nothing registered.
Result<std::unique_ptr<FatFileSystem>> FatFileSystem::mount(dev_t dev, std::string type, std::string source,
                                                           bool readOnly, Clock clock) {
  auto device = OpenBlockDevice::open(dev, !readOnly);
  if (!device) return Error{device.error()};
  // From here the device is owned, so a failed volume open closes it on return.
  std::unique_ptr<OpenBlockDevice> owned(*device);
  auto volume = FatVolume::open(*owned, !readOnly, std::move(clock));
  if (!volume) return Error{volume.error()};
  std::unique_ptr<FatFileSystem> fs(new FatFileSystem(std::move(type), std::move(source), readOnly, std::move(owned)));
  fs->volume_ = std::move(*volume);
  fs->sb_.s_dev = dev;
  fs->sb_.s_bdev = fs->device_->bdev();
  fs->sb_.s_blocksize = KVAT_SECTOR_SIZE;
  fs->sb_.s_blocksize_bits = 9;
  fs->sb_.s_magic = kMsdosMagic;
  fs->root_.file = FatVolume::rootDirectory();
  fs->initNode(fs->root_, 1, modeOf(fs->root_.file));
  // The root has no entry on disk, so its link count is set here instead of in nodeFor.
  fs->root_.k.i_nlink = 2;
  fs->rootDentry_.d_inode = &fs->root_.k;
  register_super(&fs->sb_);
  fs->registered_ = true;
  return fs;
}

FatFileSystem::FatFileSystem(std::string type, std::string source, bool readOnly,
                             std::unique_ptr<OpenBlockDevice> device)
    : FileSystem(std::move(type), std::move(source), readOnly), device_(std::move(device)) {}

// Only a mount that was never unmounted is still registered. The volume is dropped explicitly
// because it holds a reference to the device's sectors.
FatFileSystem::~FatFileSystem() {
  if (registered_) unregister_super(&sb_);
  volume_.reset();
}

Result<void> FatFileSystem::refuseWrites() const {
  if (readOnly()) return Error{EROFS};
  return {};
}

Node& FatFileSystem::root() { return root_; }

// Gives one Node per directory entry, keyed by parent cluster and short-entry slot. Repeated
// lookups of a name therefore return the same Node, with the same open-file count. A new node
// takes the next inode number, and numbers are not reused.
Node* FatFileSystem::nodeFor(const FatFile& file) {
  auto key = std::make_pair(file.dir, file.slot);
  auto found = nodes_.find(key);
  if (found != nodes_.end()) return found->second.get();
  auto node = std::make_unique<FatNode>();
  node->file = file;
  initNode(*node, nextIno_++, modeOf(file));
  node->k.i_nlink = file.isDirectory() ? 2 : 1;
  node->k.i_size = file.size;
  Node* raw = node.get();
  nodes_.emplace(key, std::move(node));
  return raw;
}

// Used by the mutating calls, which already hold the lock, so it takes none itself.
Result<FatEntry> FatFileSystem::entryOf(Node& dir, std::string_view name) {
  if (!dir.isDirectory()) return Error{ENOTDIR};
  return volume_->lookup(fileOf(dir), name);
}

Result<Node*> FatFileSystem::lookup(Node& dir, std::string_view name) {
  std::lock_guard guard(lock_);
  if (!dir.isDirectory()) return Error{ENOTDIR};
  // An empty name or "." resolves to the directory itself; every other name, ".." included, goes
  // to the volume's name search.
  if (name.empty() || name == ".") return &dir;
  auto entry = entryOf(dir, name);
  if (!entry) return Error{entry.error()};
  return nodeFor(entry->file);
}

Result<std::vector<kvat::sys::DirEntry>> FatFileSystem::readDir(Node& dir) {
  std::lock_guard guard(lock_);
  if (!dir.isDirectory()) return Error{ENOTDIR};
  auto entries = volume_->list(fileOf(dir));
  if (!entries) return Error{entries.error()};
  // The volume's listing skips the dot entries, so they are added here; 4 and 8 are the DT_DIR and
  // DT_REG type codes.
  std::vector<kvat::sys::DirEntry> out{{".", 4}, {"..", 4}};
  for (auto& e : *entries) out.push_back({std::move(e.name), static_cast<std::uint8_t>(e.file.isDirectory() ? 4 : 8)});
  return out;
}

kvat::sys::StatFs FatFileSystem::statfs() {
  std::lock_guard guard(lock_);
  const FatUsage u = volume_->usage();
  kvat::sys::StatFs s;
  s.type = kMsdosMagic;
  s.bsize = u.clusterBytes;
  s.blocks = u.clusters;
  s.bfree = u.freeClusters;
  // FAT keeps no clusters reserved for root, so every free cluster counts as available.
  s.bavail = u.freeClusters;
  return s;
}

kvat::sys::Stat FatFileSystem::stat(Node& node) {
  std::lock_guard guard(lock_);
  const FatFile& f = fileOf(node);
  kvat::sys::Stat s;
  s.mode = node.k.i_mode;
  // A file whose name was removed while it was open reports 0 links.
  s.nlink = node.unlinked ? 0 : node.k.i_nlink;
  s.size = f.size;
  // Counts 512-byte units: allocated clusters times sectors per cluster, e.g. 3 clusters of 4
  // sectors give 12.
  s.blocks = static_cast<std::int64_t>(volume_->allocatedClusters(f)) * volume_->geometry().sectorsPerCluster;
  // Only the write stamp is read, and it serves as all three times.
  s.mtime = s.ctime = s.atime = unixTime(f.date, f.time);
  return s;
}

Result<Node*> FatFileSystem::create(Node& dir, std::string_view name, unsigned permissions, const Credentials&) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return Error{ok.error()};
  auto file = volume_->create(fileOf(dir), name, false);
  if (!file) return Error{file.error()};
  // Asking for no write bit at all sets the read-only attribute, and a failure there is ignored.
  // setAttributes updates *file, so nodeFor then derives mode 0555.
  if ((permissions & 0222) == 0) (void)volume_->setAttributes(*file, file->attr | kFatReadOnly);
  return nodeFor(*file);
}

Result<void> FatFileSystem::mkdir(Node& dir, std::string_view name, unsigned, const Credentials&) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto file = volume_->create(fileOf(dir), name, true);
  if (!file) return Error{file.error()};
  // The new directory's ".." entry counts as a link to the parent. No Node is made until a lookup
  // asks for it.
  dir.k.i_nlink++;
  return {};
}

// A node lost its name: freed now, or at its last close.
void FatFileSystem::dropNode(FatNode* node) {
  // Found by the entry's old place, which callers put back into file.slot after removeName cleared
  // it. A map entry holding a different node is left alone.
  auto found = nodes_.find({node->file.dir, node->file.slot});
  std::unique_ptr<FatNode> owned;
  if (found != nodes_.end() && found->second.get() == node) {
    owned = std::move(found->second);
    nodes_.erase(found);
  }
  node->k.i_nlink = 0;
  // slot -1 marks the node nameless, so storeEntry calls from later writes or truncates skip the
  // directory.
  node->file.slot = -1;
  // While the node is still open it moves to orphans_ and keeps its clusters until forget.
  // Otherwise a file's clusters are freed now and the node is destroyed along with owned.
  // Directory clusters are released by the callers.
  if (node->openFiles > 0) {
    node->unlinked = true;
    if (owned) orphans_.emplace(node, std::move(owned));
    return;
  }
  if (!node->isDirectory()) (void)volume_->release(node->file);
}

// Releases a nameless file's clusters, then destroys the node by erasing it from orphans_; the
// node must not be used afterwards.
void FatFileSystem::forget(Node& node) {
  auto& n = static_cast<FatNode&>(node);
  if (!n.isDirectory()) (void)volume_->release(n.file);
  orphans_.erase(&node);
}

Result<void> FatFileSystem::unlink(Node& dir, std::string_view name) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto entry = entryOf(dir, name);
  if (!entry) return Error{entry.error()};
  if (entry->file.isDirectory()) return Error{EISDIR};
  // Going through nodeFor means an already open file's Node is the one that gets marked unlinked.
  auto* node = static_cast<FatNode*>(nodeFor(entry->file));
  if (auto ok = volume_->removeName(node->file); !ok) return ok;
  node->file.slot = entry->file.slot;  // dropNode finds it by its old place
  dropNode(node);
  return {};
}

Result<void> FatFileSystem::rmdir(Node& dir, std::string_view name) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto entry = entryOf(dir, name);
  if (!entry) return Error{entry.error()};
  if (!entry->file.isDirectory()) return Error{ENOTDIR};
  // list skips the dot entries, so a directory holding only "." and ".." counts as empty.
  auto children = volume_->list(entry->file);
  if (!children) return Error{children.error()};
  if (!children->empty()) return Error{ENOTEMPTY};
  auto* node = static_cast<FatNode*>(nodeFor(entry->file));
  if (auto ok = volume_->removeName(node->file); !ok) return ok;
  node->file.slot = entry->file.slot;
  (void)volume_->release(node->file);
  // The clusters were freed just above, because dropNode never releases a directory's. The parent
  // then loses the link its "..", held.
  dropNode(node);
  dir.k.i_nlink--;
  return {};
}

// When a target name exists, it must be of the same kind, and a directory must be empty. The
// target is removed first: its entry is cleared, a directory's clusters are freed at once, and the
// node is dropped as in unlink. The volume then writes the new entry and clears the old one.
Result<void> FatFileSystem::rename(Node& fromDir, std::string_view fromName, Node& toDir, std::string_view toName) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto moving = entryOf(fromDir, fromName);
  if (!moving) return Error{moving.error()};
  auto* node = static_cast<FatNode*>(nodeFor(moving->file));
  if (auto target = entryOf(toDir, toName)) {
    // Both names resolve to the same entry, so there is nothing to do.
    if (target->file.dir == moving->file.dir && target->file.slot == moving->file.slot) return {};
    if (target->file.isDirectory() != moving->file.isDirectory()) {
      return Error{moving->file.isDirectory() ? ENOTDIR : EISDIR};
    }
    if (target->file.isDirectory()) {
      auto children = volume_->list(target->file);
      if (!children) return Error{children.error()};
      if (!children->empty()) return Error{ENOTEMPTY};
    }
    auto* replaced = static_cast<FatNode*>(nodeFor(target->file));
    if (auto ok = volume_->removeName(replaced->file); !ok) return ok;
    replaced->file.slot = target->file.slot;
    if (replaced->isDirectory()) (void)volume_->release(replaced->file);
    dropNode(replaced);
  }
  // Taken before move, which overwrites file.dir and file.slot with the new entry's place.
  auto oldKey = std::make_pair(node->file.dir, node->file.slot);
  if (auto ok = volume_->move(node->file, fileOf(toDir), toName); !ok) return ok;
  // nodeFor left the node in nodes_ under oldKey, so ownership moves to the new key here.
  auto owned = std::move(nodes_[oldKey]);
  nodes_.erase(oldKey);
  nodes_[{node->file.dir, node->file.slot}] = std::move(owned);
  // A moved directory's ".." now names the new parent, so one link moves from the old parent to
  // the new one.
  if (node->isDirectory() && &fromDir != &toDir) {
    fromDir.k.i_nlink--;
    toDir.k.i_nlink++;
  }
  return {};
}

Result<void> FatFileSystem::chmod(Node& node, unsigned permissions) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  FatFile& f = fileOf(node);
  // Only a named regular file has an attribute byte to change: the root has no entry, directories
  // keep theirs, and slot -1 means the name is gone. Any write bit clears read-only, and no write
  // bit sets it.
  if (!f.isRoot() && !f.isDirectory() && f.slot >= 0) {
    const std::uint8_t attr = (permissions & 0222) != 0 ? f.attr & ~kFatReadOnly : f.attr | kFatReadOnly;
    if (attr != f.attr) {
      if (auto ok = volume_->setAttributes(f, attr); !ok) return ok;
    }
  }
  // The full permission bits are kept in memory for every node, file type bits preserved, so stat
  // shows them while the node lives.
  node.k.i_mode = static_cast<umode_t>((node.k.i_mode & S_IFMT) | (permissions & 07777));
  return {};
}

Result<std::size_t> FatFileSystem::read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) {
  std::lock_guard guard(lock_);
  return volume_->read(fileOf(node), offset, buffer);
}

Result<std::size_t> FatFileSystem::write(Node& node, std::uint64_t offset, std::span<const std::byte> data) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return Error{ok.error()};
  auto written = volume_->write(fileOf(node), offset, data);
  // i_size is refreshed from the volume after every write, whether it succeeded or not.
  node.k.i_size = fileOf(node).size;
  return written;
}

Result<void> FatFileSystem::truncate(Node& node, std::uint64_t size) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto done = volume_->truncate(fileOf(node), size);
  node.k.i_size = fileOf(node).size;
  return done;
}

Result<std::uint64_t> FatFileSystem::size(Node& node) {
  std::lock_guard guard(lock_);
  return std::uint64_t{fileOf(node).size};
}

Result<std::uint64_t> FatFileSystem::mapBlock(Node& node, std::uint64_t logicalBlock) {
  std::lock_guard guard(lock_);
  // Answers in 512-byte sectors counted from the volume's start, matching s_blocksize.
  return volume_->mapSector(fileOf(node), logicalBlock);
}

// Writes the whole allocation table; data and directory entries were already written by each call.
Result<void> FatFileSystem::fsync(Node&) {
  std::lock_guard guard(lock_);
  return volume_->flush();
}

Result<void> FatFileSystem::sync() {
  std::lock_guard guard(lock_);
  return volume_->flush();
}

// Unregisters before taking the lock. It then frees the clusters of files still open without a
// name, drops every node, writes the table and closes volume and device. The result returned is
// the table write's.
Result<void> FatFileSystem::unmount() {
  if (registered_) {
    unregister_super(&sb_);
    registered_ = false;
  }
  std::lock_guard guard(lock_);
  for (auto& [node, owned] : orphans_) {
    if (!owned->isDirectory()) (void)volume_->release(owned->file);
  }
  orphans_.clear();
  nodes_.clear();
  auto flushed = volume_->flush();
  volume_.reset();
  device_.reset();
  return flushed;
}

}  // namespace sim::vfs
