/*
 * Presents an ext2 volume on a block device to the VFS. mount opens the device, then the
 * Ext2Volume on it, fills the superblock and registers it; every later operation takes lock_ and
 * delegates to volume_. Nodes are built on demand by nodeFor and cached in nodes_ by inode number,
 * with mode, links, size and the immutable bit mirrored from the volume's answers. A name is
 * removed at once, but an inode whose last name goes while it is open is only marked unlinked and
 * is freed later by forget or at unmount.
 */
#include "platform/vfs/ext2_filesystem.h"

#include "kernel/printk.h"
#include "sim/vfs.h"

namespace sim::vfs {

namespace {

void applyAttributes(Node& node, const Ext2Attributes& a) {
  node.k.i_mode = static_cast<umode_t>(a.mode);
  node.k.i_nlink = a.links;
  node.k.i_uid = a.uid;
  node.k.i_gid = a.gid;
  node.k.i_size = static_cast<loff_t>(a.size);
}

// For a power-of-two block size the trailing-zero count is its log2, e.g. 4096 gives 12. A size of
// 0 must not reach this.
unsigned blockSizeBits(std::uint32_t size) { return static_cast<unsigned>(__builtin_ctz(size)); }

}  // namespace

Result<std::unique_ptr<Ext2FileSystem>> Ext2FileSystem::mount(dev_t dev, std::string type,
                                                             std::string source, bool readOnly,
                                                             Clock clock) {
  auto device = OpenBlockDevice::open(dev, !readOnly);
  if (!device) return Error{device.error()};
  // Ownership passes to a unique_ptr here so that each early return below closes the device.
  std::unique_ptr<OpenBlockDevice> owned(*device);
  auto volume = Ext2Volume::open(*owned, !readOnly, std::move(clock));
  if (!volume) return Error{volume.error()};
  if (!readOnly && !(*volume)->wasClean()) {
    // As Linux's ext2 says it: the file system is mounted, and the user should check it.
    const std::string name = source.substr(source.rfind('/') + 1);
    printk(KERN_WARNING "EXT2-fs (%s): warning: mounting unchecked fs, running e2fsck is recommended\n",
           name.c_str());
  }

  std::unique_ptr<Ext2FileSystem> fs(
      new Ext2FileSystem(std::move(type), std::move(source), readOnly, std::move(owned)));
  // If the root cannot be loaded below, fs is destroyed unregistered, and its destructor releases
  // the volume before the device.
  fs->volume_ = std::move(*volume);
  const std::uint32_t blockSize = fs->volume_->blockSize();
  fs->sb_.s_dev = dev;
  fs->sb_.s_bdev = fs->device_->bdev();
  fs->sb_.s_blocksize = blockSize;
  fs->sb_.s_blocksize_bits = static_cast<unsigned char>(blockSizeBits(blockSize));
  fs->sb_.s_magic = EXT2_SUPER_MAGIC;
  {
    std::lock_guard guard(fs->lock_);
    auto root = fs->nodeFor(kExt2RootIno);
    if (!root) return Error{root.error()};
    fs->rootDentry_.d_inode = &(*root)->k;
  }
  // Registration happens only after the root node exists. registered_ tells the destructor and
  // unmount whether to undo it.
  register_super(&fs->sb_);
  fs->registered_ = true;
  return fs;
}

Ext2FileSystem::Ext2FileSystem(std::string type, std::string source, bool readOnly,
                               std::unique_ptr<OpenBlockDevice> device)
    : FileSystem(std::move(type), std::move(source), readOnly), device_(std::move(device)) {}

Ext2FileSystem::~Ext2FileSystem() {
  if (registered_) unregister_super(&sb_);
  volume_.reset();  // before the device it reads from
}

// Caller holds lock_. A cached node is returned as is; otherwise the volume's attributes build a
// new one. An inode with no links counts as absent unless it is the root, and the on-disk
// immutable flag becomes S_IMMUTABLE in i_flags.
Result<Node*> Ext2FileSystem::nodeFor(Ino ino) {
  auto found = nodes_.find(ino);
  if (found != nodes_.end()) return found->second.get();
  auto a = volume_->attributes(ino);
  if (!a) return Error{a.error()};
  if (a->links == 0 && ino != kExt2RootIno) return Error{ENOENT};
  auto node = std::make_unique<Node>();
  initNode(*node, ino, a->mode);
  applyAttributes(*node, *a);
  if ((a->flags & kExt2ImmutableFlag) != 0) node->k.i_flags.fetch_or(S_IMMUTABLE);
  Node* raw = node.get();
  nodes_.emplace(ino, std::move(node));
  return raw;
}

Result<void> Ext2FileSystem::refuseWrites() const {
  if (readOnly()) return Error{EROFS};
  return {};
}

Node& Ext2FileSystem::root() { return *nodeOf(rootDentry_.d_inode); }

Result<Node*> Ext2FileSystem::lookup(Node& dir, std::string_view name) {
  std::lock_guard guard(lock_);
  if (!dir.isDirectory()) return Error{ENOTDIR};
  if (name.empty() || name == ".") return &dir;
  // The volume resolves the name and nodeFor returns the cached node or builds it, so repeated
  // lookups share one Node.
  auto ino = volume_->lookup(static_cast<Ino>(dir.ino()), name);
  if (!ino) return Error{ino.error()};
  return nodeFor(*ino);
}

Result<std::vector<kvat::sys::DirEntry>> Ext2FileSystem::readDir(Node& dir) {
  std::lock_guard guard(lock_);
  if (!dir.isDirectory()) return Error{ENOTDIR};
  auto entries = volume_->list(static_cast<Ino>(dir.ino()));
  if (!entries) return Error{entries.error()};
  std::vector<kvat::sys::DirEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(kvat::sys::DirEntry{std::move(e.name), e.type});
  return out;
}

kvat::sys::StatFs Ext2FileSystem::statfs() {
  std::lock_guard guard(lock_);
  const Ext2Usage u = volume_->usage();
  kvat::sys::StatFs s;
  s.type = kExt2Magic;
  s.bsize = u.blockSize;
  s.blocks = static_cast<std::int64_t>(u.blocks);
  s.bfree = static_cast<std::int64_t>(u.freeBlocks);
  s.bavail = static_cast<std::int64_t>(u.availableBlocks);
  s.files = static_cast<std::int64_t>(u.inodes);
  s.ffree = static_cast<std::int64_t>(u.freeInodes);
  return s;
}

kvat::sys::Stat Ext2FileSystem::stat(Node& node) {
  std::lock_guard guard(lock_);
  kvat::sys::Stat s;
  auto a = volume_->attributes(static_cast<Ino>(node.ino()));
  // If the attributes cannot be read, a default-constructed Stat is returned rather than an error.
  if (!a) return s;
  s.mode = a->mode;
  // An open inode whose last name is gone reports 0 links.
  s.nlink = node.unlinked ? 0 : a->links;
  s.uid = a->uid;
  s.gid = a->gid;
  s.size = static_cast<std::int64_t>(a->size);
  s.blocks = static_cast<std::int64_t>(a->blocks512);
  s.atime = a->atime;
  s.mtime = a->mtime;
  s.ctime = a->ctime;
  return s;
}

Result<Node*> Ext2FileSystem::create(Node& dir, std::string_view name, unsigned permissions,
                                     const Credentials& who) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return Error{ok.error()};
  auto ino = volume_->createFile(static_cast<Ino>(dir.ino()), name, permissions, who.uid, who.gid);
  if (!ino) return Error{ino.error()};
  // The new inode is loaded into the cache at once and returned to the caller.
  return nodeFor(*ino);
}

Result<void> Ext2FileSystem::mkdir(Node& dir, std::string_view name, unsigned permissions,
                                   const Credentials& who) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto ino = volume_->makeDirectory(static_cast<Ino>(dir.ino()), name, permissions, who.uid, who.gid);
  if (!ino) return Error{ino.error()};
  // The new directory's .. entry adds a link to the parent, so the cached count follows.
  dir.k.i_nlink++;
  return {};
}

// A name of `ino` went away: with no name left it is freed now, or at its last close.
void Ext2FileSystem::dropName(Ino ino, std::uint32_t linksLeft) {
  auto found = nodes_.find(ino);
  Node* node = found != nodes_.end() ? found->second.get() : nullptr;
  // The cached link count mirrors the count the volume reports as left.
  if (node != nullptr) node->k.i_nlink = linksLeft;
  if (linksLeft != 0) return;
  if (node != nullptr && node->openFiles > 0) {
    node->unlinked = true;
    return;
  }
  (void)volume_->release(ino);
  if (node != nullptr) nodes_.erase(found);
}

void Ext2FileSystem::forget(Node& node) {
  const auto ino = static_cast<Ino>(node.ino());
  if (!node.isDirectory()) (void)volume_->release(ino);  // directories went at rmdir
  // The cache entry goes whether or not the inode was released.
  nodes_.erase(ino);
}

Result<void> Ext2FileSystem::unlink(Node& dir, std::string_view name) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  // The inode number is looked up first because removeLink returns only the count of links left.
  auto ino = volume_->lookup(static_cast<Ino>(dir.ino()), name);
  if (!ino) return Error{ino.error()};
  auto left = volume_->removeLink(static_cast<Ino>(dir.ino()), name);
  if (!left) return Error{left.error()};
  dropName(*ino, *left);
  return {};
}

Result<void> Ext2FileSystem::rmdir(Node& dir, std::string_view name) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto ino = volume_->lookup(static_cast<Ino>(dir.ino()), name);
  if (!ino) return Error{ino.error()};
  // The root cannot be removed, whatever name reaches it.
  if (*ino == kExt2RootIno) return Error{EBUSY};
  if (auto ok = volume_->removeDirectory(static_cast<Ino>(dir.ino()), name); !ok) return ok;
  // The removed directory's .. no longer links the parent.
  dir.k.i_nlink--;
  auto found = nodes_.find(*ino);
  if (found != nodes_.end()) {
    // An open directory stays cached and is marked unlinked; otherwise its node is dropped.
    found->second->k.i_nlink = 0;
    if (found->second->openFiles > 0) {
      found->second->unlinked = true;
    } else {
      nodes_.erase(found);
    }
  }
  return {};
}

Result<void> Ext2FileSystem::rename(Node& fromDir, std::string_view fromName, Node& toDir,
                                    std::string_view toName) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto moved = volume_->lookup(static_cast<Ino>(fromDir.ino()), fromName);
  if (!moved) return Error{moved.error()};
  // The target's inode is read before the rename replaces it. A failure here only means no target
  // existed, so it is not returned.
  auto replacedDir = volume_->lookup(static_cast<Ino>(toDir.ino()), toName);
  auto replaced = volume_->rename(static_cast<Ino>(fromDir.ino()), fromName,
                                  static_cast<Ino>(toDir.ino()), toName);
  if (!replaced) return Error{replaced.error()};
  // A nonzero ino is a non-directory that lost this name. E.g. renaming a onto a file b with one
  // link reports b's inode with 0 links, and dropName frees it, or marks it unlinked if it is
  // open. Otherwise, a target that was a different inode was an empty directory.
  if (replaced->ino != 0) {
    dropName(replaced->ino, replaced->links);
  } else if (replacedDir && *replacedDir != *moved) {
    nodes_.erase(*replacedDir);  // an empty directory that was replaced
  }
  // Link counts of the directories involved may have changed.
  for (Node* dir : {&fromDir, &toDir}) {
    if (auto a = volume_->attributes(static_cast<Ino>(dir->ino()))) applyAttributes(*dir, *a);
  }
  return {};
}

Result<void> Ext2FileSystem::link(Node& node, Node& dir, std::string_view name) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  // A node that has lost its last name cannot be given a new one.
  if (node.unlinked) return Error{ENOENT};
  if (auto ok = volume_->addLink(static_cast<Ino>(dir.ino()), name, static_cast<Ino>(node.ino())); !ok) {
    return ok;
  }
  node.k.i_nlink++;
  return {};
}

Result<void> Ext2FileSystem::symlink(Node& dir, std::string_view name, std::string_view target,
                                     const Credentials& who) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto ino = volume_->makeSymlink(static_cast<Ino>(dir.ino()), name, target, who.uid, who.gid);
  // The symlink's node is not cached here; a later lookup builds it.
  if (!ino) return Error{ino.error()};
  return {};
}

Result<std::string> Ext2FileSystem::readlink(Node& node) {
  std::lock_guard guard(lock_);
  if (!node.isSymlink()) return Error{EINVAL};
  return volume_->readSymlink(static_cast<Ino>(node.ino()));
}

Result<void> Ext2FileSystem::chmod(Node& node, unsigned permissions) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  if (auto ok = volume_->setPermissions(static_cast<Ino>(node.ino()), permissions); !ok) return ok;
  // The file-type bits of the mode are kept; only the permission bits change.
  node.k.i_mode = static_cast<umode_t>((node.k.i_mode & S_IFMT) | (permissions & 07777));
  return {};
}

Result<std::size_t> Ext2FileSystem::read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) {
  std::lock_guard guard(lock_);
  return volume_->read(static_cast<Ino>(node.ino()), offset, buffer);
}

Result<std::size_t> Ext2FileSystem::write(Node& node, std::uint64_t offset,
                                          std::span<const std::byte> data) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return Error{ok.error()};
  auto written = volume_->write(static_cast<Ino>(node.ino()), offset, data);
  // The cached size only grows. A 100-byte file given 50 bytes at offset 80 becomes 130, while
  // writes inside the file leave the size alone.
  if (written && offset + *written > static_cast<std::uint64_t>(node.k.i_size)) {
    node.k.i_size = static_cast<loff_t>(offset + *written);
  }
  return written;
}

Result<void> Ext2FileSystem::truncate(Node& node, std::uint64_t size) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  if (auto ok = volume_->truncate(static_cast<Ino>(node.ino()), size); !ok) return ok;
  // Truncating to any size, larger or smaller, sets the cached size to exactly that.
  node.k.i_size = static_cast<loff_t>(size);
  return {};
}

Result<std::uint64_t> Ext2FileSystem::size(Node& node) {
  std::lock_guard guard(lock_);
  auto a = volume_->attributes(static_cast<Ino>(node.ino()));
  if (!a) return Error{a.error()};
  return a->size;
}

Result<std::uint32_t> Ext2FileSystem::getFlags(Node& node) {
  std::lock_guard guard(lock_);
  auto a = volume_->attributes(static_cast<Ino>(node.ino()));
  if (!a) return Error{a.error()};
  // The in-memory immutable bit is what holds, whoever set it.
  std::uint32_t flags = a->flags & ~kExt2ImmutableFlag;
  if (node.immutable()) flags |= kExt2ImmutableFlag;
  return flags & kExt2UserVisibleFlags;
}

Result<void> Ext2FileSystem::setFlags(Node& node, std::uint32_t flags) {
  std::lock_guard guard(lock_);
  if (auto ok = refuseWrites(); !ok) return ok;
  auto a = volume_->attributes(static_cast<Ino>(node.ino()));
  if (!a) return Error{a.error()};
  const std::uint32_t merged =
      (flags & kExt2UserModifiableFlags) | (a->flags & ~kExt2UserModifiableFlags);
  if (auto ok = volume_->setFlags(static_cast<Ino>(node.ino()), merged); !ok) return ok;
  // The in-memory immutable bit follows what was written, so kernel checks see the change at once.
  if ((merged & kExt2ImmutableFlag) != 0) {
    node.k.i_flags.fetch_or(S_IMMUTABLE);
  } else {
    node.k.i_flags.fetch_and(~static_cast<unsigned>(S_IMMUTABLE));
  }
  return {};
}

Result<std::uint64_t> Ext2FileSystem::mapBlock(Node& node, std::uint64_t logicalBlock) {
  std::lock_guard guard(lock_);
  return volume_->mapBlock(static_cast<Ino>(node.ino()), logicalBlock);
}

// An inode kernel code dirtied (the immutable bit) goes to disk with its flags.
Result<void> Ext2FileSystem::writeBack(Node& node) {
  // Callers hold lock_. exchange(0) clears the dirty mark even when the inode is then skipped for
  // being unlinked or the mount read-only.
  if (node.k.i_state.exchange(0) == 0 || node.unlinked || readOnly()) return {};
  auto a = volume_->attributes(static_cast<Ino>(node.ino()));
  if (!a) return Error{a.error()};
  std::uint32_t flags = a->flags & ~kExt2ImmutableFlag;
  if (node.immutable()) flags |= kExt2ImmutableFlag;
  // Nothing is written when the immutable bit already matches the disk.
  if (flags == a->flags) return {};
  return volume_->setFlags(static_cast<Ino>(node.ino()), flags);
}

Result<void> Ext2FileSystem::writeBackAll() {
  Result<void> result;
  for (auto& [ino, node] : nodes_) {
    // Every node is written back even after a failure, and the first error is the one returned.
    if (auto ok = writeBack(*node); !ok && result) result = ok;
  }
  return result;
}

Result<void> Ext2FileSystem::fsync(Node& node) {
  std::lock_guard guard(lock_);
  if (auto ok = writeBack(node); !ok) return ok;
  return volume_->flush();
}

Result<void> Ext2FileSystem::sync() {
  std::lock_guard guard(lock_);
  if (auto ok = writeBackAll(); !ok) return ok;
  return volume_->flush();
}

Result<void> Ext2FileSystem::unmount() {
  // Unregistering comes before the lock and the teardown and is done only once; clearing
  // registered_ stops the destructor from doing it again.
  if (registered_) {
    unregister_super(&sb_);
    registered_ = false;
  }
  std::lock_guard guard(lock_);
  auto written = writeBackAll();
  for (auto& [ino, node] : nodes_) {
    // Inodes that lost their last name while open are released here, before the cache is cleared.
    // Directories are skipped, since rmdir already removed them.
    if (node->unlinked && !node->isDirectory()) (void)volume_->release(ino);
  }
  nodes_.clear();
  auto closed = volume_->unmount();
  volume_.reset();
  device_.reset();
  // Both steps always run, and a write-back error takes precedence over an unmount error.
  if (!written) return written;
  return closed;
}

Result<void> formatExt2(dev_t dev, const Ext2FormatOptions& options) {
  auto device = OpenBlockDevice::open(dev, true);
  if (!device) return Error{device.error()};
  // The device closes when owned goes out of scope, after format returns.
  std::unique_ptr<OpenBlockDevice> owned(*device);
  return Ext2Volume::format(*owned, options);
}

}  // namespace sim::vfs
