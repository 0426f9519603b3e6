/*
 * Keeps the list of mounted file systems and carries out path-based and descriptor-based calls
 * over it. mounts_ is in mount order with the root first. resolve walks every path from that root
 * one component at a time, follows symbolic links, and steps into a mount whenever the path built
 * so far equals its target. Path calls hold mountLock_ shared, resolve, check mode bits and
 * immutability, then pass the node to its FileSystem. mount and umount hold the lock exclusively.
 * No path resolves until mountRoot has placed the root.
 */
#include "platform/vfs/vfs.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "kernel/printk.h"
#include "platform/vfs/ext2_filesystem.h"
#include "platform/vfs/fat_filesystem.h"
#include "platform/vfs/proc_filesystem.h"

namespace sim::vfs {

using kvat::sys::DirEntry;
using kvat::sys::Stat;
using kvat::sys::StatFs;
namespace flags = kvat::sys;

namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kNameMax = 255;
constexpr int kMaxLinks = 40;  // symbolic links followed in one resolution
// These match the rwx bits of one mode triad, so permitted can compare them after shifting the
// mode into place.
constexpr unsigned kMayRead = 4;
constexpr unsigned kMayWrite = 2;
constexpr unsigned kMayExec = 1;
// Reported as the file system type by fstatfs for open files that have no node.
constexpr std::int64_t kPipeMagic = 0x50495045;

// Root passes every check. Only one triad applies: owner bits if the uid matches, else group bits
// if the gid matches, else other bits. An owner refused by the owner bits is not helped by the
// group or other bits. Example: mode 0640 asking read as a group member: 0640>>3 is 064, and 064&4
// is 4, so access is granted.
bool permitted(const Credentials& who, const NodeInfo& info, unsigned want) {
  if (who.uid == 0) return true;
  unsigned bits = info.mode;
  if (who.uid == info.uid) {
    bits >>= 6;
  } else if (who.gid == info.gid) {
    bits >>= 3;
  }
  return (bits & want) == want;
}

bool permitted(const Credentials& who, Node& node, unsigned want) {
  return permitted(who, node.fs->snapshot(node), want);
}

bool ownerOrRoot(const Credentials& who, Node& node) {
  return who.uid == 0 || who.uid == node.fs->snapshot(node).uid;
}

// Splits on '/' and drops empty parts, so "//a///b/" gives {"a","b"}. The views point into path,
// which must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Adds a separator only when dir does not already end in '/'. So join("/", "x") is "/x" and
// join("/a", "x") is "/a/x".
std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// /proc/mounts writes blanks and backslashes of its fields as octal escapes.
std::string escapeMountField(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buffer[5];
      // Each escaped character becomes a backslash and three octal digits, for example a space
      // becomes "\040". Five bytes hold those four characters and the terminator.
      std::snprintf(buffer, sizeof buffer, "\\%03o", static_cast<unsigned char>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

bool isDot(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

// Packs major and minor into the 64-bit user dev_t layout: minor bits 0-7 at 0-7, major bits 0-11
// at 8-19, the rest of minor from bit 20, the rest of major from bit 44. Example: major 8, minor 1
// gives 0x801.
std::uint64_t userDeviceNumber(dev_t dev) {
  const std::uint64_t major = MAJOR(dev);
  const std::uint64_t minor = MINOR(dev);
  return ((major & 0xfffff000ULL) << 32) | ((major & 0xfffULL) << 8) |
         ((minor & 0xffffff00ULL) << 12) | (minor & 0xffULL);
}

// ---------------------------------------------------------------------------------
// Mounts

Vfs::Vfs(Clock clock) : clock_(std::move(clock)) {}

// unmountAll erases every mount that had no open files, even when its unmount failed. So the loop
// below sees only busy mounts.
Vfs::~Vfs() {
  (void)unmountAll();
  // A file system that still has open files cannot go without leaving them dangling;
  // it is abandoned instead (a test or program that leaked descriptors).
  for (auto& mount : mounts_) {
    printk(KERN_ERR "vfs: %s still busy at power-off\n", mount->target.c_str());
    (void)mount.release();
  }
}

// The match is on the exact string, so callers must pass paths in the form resolve and join build,
// such as "/mnt/usb", not "/mnt//usb/".
Mount* Vfs::mountAtPath(std::string_view path) {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    if ((*it)->target == path) return it->get();
  }
  return nullptr;
}

// A superblock with no s_bdev never matches, so only block-backed file systems mark a device as
// busy.
Mount* Vfs::mountOfDevice(dev_t dev) {
  for (auto& mount : mounts_) {
    const ::super_block* sb = mount->fs->superBlock();
    if (sb->s_bdev != nullptr && sb->s_dev == dev) return mount.get();
  }
  return nullptr;
}

bool Vfs::mounted(std::string_view target) {
  std::shared_lock guard(mountLock_);
  return mountAtPath(target) != nullptr;
}

// The caller holds mountLock_ exclusively. The first mount is its own parent. Any later mount
// takes as parent the mount with the longest target that is "/" or a directory prefix of the new
// target. Example: with /, /mnt and /mnt/a mounted, /mnt/a/b gets /mnt/a. /mnt/ab does not match
// /mnt/a, because the test appends a slash.
Result<void> Vfs::addMount(std::unique_ptr<FileSystem> fs, std::string target) {
  auto mount = std::make_unique<Mount>();
  mount->target = std::move(target);
  mount->fs = std::move(fs);
  ::super_block* sb = mount->fs->superBlock();
  mount->k.mnt_sb = sb;
  mount->k.mnt_root = sb->s_root;
  mount->k.mnt_parent = &mount->k;
  mount->k.mnt_mountpoint = &mount->mountpoint;
  if (!mounts_.empty()) {
    // The mount the mount point belongs to: the deepest one above the target.
    Mount* parent = mounts_.front().get();
    for (auto& m : mounts_) {
      const std::string& t = m->target;
      if (t == "/" || mount->target.starts_with(t + "/")) {
        if (t.size() >= parent->target.size()) parent = m.get();
      }
    }
    mount->k.mnt_parent = &parent->k;
  }
  mounts_.push_back(std::move(mount));
  return {};
}

Result<void> Vfs::mountRoot(std::unique_ptr<FileSystem> fs) {
  std::unique_lock guard(mountLock_);
  // Only this call places a mount while the list is empty; every other mount must first resolve
  // its target through the root.
  if (!mounts_.empty()) return Error{EBUSY};
  return addMount(std::move(fs), "/");
}

Result<void> Vfs::mountAt(std::unique_ptr<FileSystem> fs, std::string_view target) {
  std::unique_lock guard(mountLock_);
  // Resolves with default-constructed Credentials rather than a caller's. The mount is recorded
  // under the resolved path, so a target reached through a link is stored canonically.
  auto where = resolve(Credentials{}, "/", target);
  if (!where) return Error{where.error()};
  if (!where->node->isDirectory()) return Error{ENOTDIR};
  if (mountAtPath(where->path) != nullptr) return Error{EBUSY};
  return addMount(std::move(fs), where->path);
}

Result<std::unique_ptr<FileSystem>> Vfs::makeFileSystem(const Credentials& who, std::string_view cwd,
                                                        std::string_view source,
                                                        std::string_view type, bool readOnly) {
  // proc ignores source and needs no device. Each call builds a new instance, so proc can be
  // mounted at several targets.
  if (type == "proc") return std::unique_ptr<FileSystem>(new ProcFileSystem(*this));
  const bool fat = type == "vfat" || type == "msdos";
  if (type != "ext2" && type != "ext3" && !fat) return Error{ENODEV};
  auto device = resolve(who, cwd, source);
  if (!device) return Error{device.error()};
  // source must name a block special file. Its i_rdev identifies the device, and a device that is
  // already mounted gives EBUSY.
  if (device->node->type != S_IFBLK) return Error{ENOTBLK};
  const dev_t dev = device->node->k.i_rdev;
  if (mountOfDevice(dev) != nullptr) return Error{EBUSY};
  if (fat) {
    auto fs = FatFileSystem::mount(dev, std::string(type), std::string(source), readOnly, clock_);
    if (!fs) return Error{fs.error()};
    return std::unique_ptr<FileSystem>(std::move(*fs));
  }
  auto fs = Ext2FileSystem::mount(dev, std::string(type), std::string(source), readOnly, clock_);
  if (!fs) return Error{fs.error()};
  return std::unique_ptr<FileSystem>(std::move(*fs));
}

Result<void> Vfs::mount(const Credentials& who, std::string_view cwd, std::string_view source,
                        std::string_view target, std::string_view type, unsigned long mountFlags) {
  if (who.uid != 0) return Error{EPERM};
  std::unique_lock guard(mountLock_);
  auto where = resolve(who, cwd, target);
  if (!where) return Error{where.error()};
  if (!where->node->isDirectory()) return Error{ENOTDIR};
  auto fs = makeFileSystem(who, cwd, source, type, (mountFlags & MS_RDONLY) != 0);
  if (!fs) return Error{fs.error()};
  // The target is checked for an existing mount only after the file system was built. On EBUSY the
  // new file system is unmounted again before returning.
  if (mountAtPath(where->path) != nullptr) {
    (void)(*fs)->unmount();
    return Error{EBUSY};
  }
  return addMount(std::move(*fs), where->path);
}

Result<void> Vfs::umount(const Credentials& who, std::string_view cwd, std::string_view target) {
  if (who.uid != 0) return Error{EPERM};
  std::unique_lock guard(mountLock_);
  auto where = resolve(who, cwd, target);
  if (!where) return Error{where.error()};
  Mount* mount = mountAtPath(where->path);
  // EINVAL unless the path resolves to the root of the mount recorded at that path. Naming a
  // directory inside a mount does not unmount it.
  if (mount == nullptr || where->node != &mount->fs->root()) return Error{EINVAL};
  // Refused with EBUSY: the root mount, any mount with another mount below its target, and any
  // mount with open files.
  if (mount == mounts_.front().get()) return Error{EBUSY};
  const std::string below = mount->target + "/";
  for (auto& m : mounts_) {
    if (m->target.starts_with(below)) return Error{EBUSY};
  }
  if (mount->fs->hasOpenFiles()) return Error{EBUSY};
  // A failing unmount is only logged. The mount is still removed and the call succeeds.
  auto written = mount->fs->unmount();
  if (!written) printk(KERN_ERR "vfs: unmounting %s: error %d\n", mount->target.c_str(), written.error());
  std::erase_if(mounts_, [mount](const auto& m) { return m.get() == mount; });
  return {};
}

Result<void> Vfs::unmountAll() {
  std::unique_lock guard(mountLock_);
  Result<void> result;
  // Runs newest first, so mounts made later go before the ones made earlier. A busy mount is kept
  // and sets EBUSY, but the loop goes on. result keeps only the first failure, whether EBUSY or an
  // unmount error.
  for (auto it = mounts_.rbegin(); it != mounts_.rend();) {
    Mount& mount = **it;
    if (mount.fs->hasOpenFiles()) {
      result = Error{EBUSY};
      ++it;
      continue;
    }
    if (auto ok = mount.fs->unmount(); !ok && result) result = ok;
    // std::next(it).base() is the forward iterator to *it. erase returns the position after it,
    // which as a reverse iterator names the element before the erased one, the next one to visit.
    it = decltype(it)(mounts_.erase(std::next(it).base()));
  }
  return result;
}

// One line per mount in mount order: source, target, type, ro or rw, then "0 0". Each field is
// escaped so a blank inside it cannot split the line.
std::string Vfs::mountTable() {
  std::shared_lock guard(mountLock_);
  std::string text;
  for (auto& m : mounts_) {
    text += escapeMountField(m->fs->source()) + ' ' + escapeMountField(m->target) + ' ' +
            escapeMountField(m->fs->type()) + (m->fs->readOnly() ? " ro" : " rw") + " 0 0\n";
  }
  return text;
}

Result<void> Vfs::sync() {
  std::shared_lock guard(mountLock_);
  Result<void> result;
  for (auto& m : mounts_) {
    // Every mount is synced even after one fails; the first error is returned.
    if (auto ok = m->fs->sync(); !ok && result) result = ok;
  }
  return result;
}

// ---------------------------------------------------------------------------------
// Resolution

Result<Node*> Vfs::lookupChild(const Credentials& who, Location& dir, std::string_view name) {
  // Needs search permission on the directory. The name length is checked before the file system is
  // asked.
  if (!dir.node->isDirectory()) return Error{ENOTDIR};
  if (!permitted(who, *dir.node, kMayExec)) return Error{EACCES};
  if (name.size() > kNameMax) return Error{ENAMETOOLONG};
  return dir.mount->fs->lookup(*dir.node, name);
}

// The caller holds mountLock_. A relative path is joined to cwd, or to "/" when cwd is empty, so
// cwd is walked again on each call. parts is a deque so a link's components can go in front of the
// rest. followLast affects only the final component; links in the middle are always followed.
Result<Vfs::Location> Vfs::resolve(const Credentials& who, std::string_view cwd, std::string_view path,
                                   bool followLast) {
  if (path.empty()) return Error{ENOENT};
  if (path.size() >= kPathMax) return Error{ENAMETOOLONG};
  if (mounts_.empty()) return Error{ENOENT};
  std::string full = path.front() == '/' ? std::string(path) : join(cwd.empty() ? "/" : cwd, path);
  // A trailing slash makes a final link be followed even for lstat or O_NOFOLLOW.
  if (full.back() == '/') followLast = true;  // "link/" names what the link leads to

  Mount* root = mounts_.front().get();
  Location at{root, &root->fs->root(), "/"};
  std::vector<Location> walked;  // where ".." leads back to
  std::deque<std::string> parts;
  for (std::string_view part : components(full)) parts.emplace_back(part);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    // ".." never asks the file system. It returns to the Location held before the last step, so
    // leaving a mount's root lands in the parent mount, and ".." at the root stays at the root.
    if (part == "..") {
      if (!walked.empty()) {
        at = std::move(walked.back());
        walked.pop_back();
      }
      continue;
    }
    auto child = lookupChild(who, at, part);
    if (!child) return Error{child.error()};
    // A link is followed unless it is the last component and followLast is false. So "/a/link" can
    // name the link itself, while "/a/link/x" always goes through it.
    if ((*child)->isSymlink() && (followLast || !parts.empty())) {
      // The link's text takes its place: from the root when absolute, else from the
      // directory that holds the link.
      if (++links > kMaxLinks) return Error{ELOOP};
      auto target = at.mount->fs->readlink(**child);
      if (!target) return Error{target.error()};
      const auto linkParts = components(*target);
      // A relative link resolves from at, the directory holding the link. Example: /usr/lib/l ->
      // ../share pushes "..", "share"; ".." pops back to /usr, giving /usr/share.
      parts.insert(parts.begin(), linkParts.begin(), linkParts.end());
      // An absolute link restarts at the root and clears walked, so a later ".." cannot return
      // above the root.
      if (target->front() == '/') {
        at = Location{root, &root->fs->root(), "/"};
        walked.clear();
      }
      continue;
    }
    std::string childPath = join(at.path, part);
    walked.push_back(at);
    // When the built path is a mount target, the mounted root replaces the looked-up node, so the
    // covered directory is never returned.
    if (Mount* m = mountAtPath(childPath)) {
      at = Location{m, &m->fs->root(), std::move(childPath)};
    } else {
      at = Location{at.mount, *child, std::move(childPath)};
    }
  }
  return at;
}

// Splits off the last component without resolving it, after stripping trailing slashes. Examples:
// "a/b/" gives dir "a" and name "b"; "/x" gives "/" and "x"; "/" gives "/" and an empty name; "x"
// gives "." and "x". Links in the directory part are followed.
Result<Vfs::Parent> Vfs::resolveParent(const Credentials& who, std::string_view cwd,
                                       std::string_view path) {
  if (path.empty()) return Error{ENOENT};
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view dirPart;
  std::string_view name;
  if (slash == std::string_view::npos) {
    dirPart = ".";
    name = path;
  } else {
    dirPart = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  auto dir = resolve(who, cwd, dirPart);
  if (!dir) return Error{dir.error()};
  if (!dir->node->isDirectory()) return Error{ENOTDIR};
  if (name.size() > kNameMax) return Error{ENAMETOOLONG};
  return Parent{std::move(*dir), std::string(name)};
}

Result<Vfs::Parent> Vfs::resolveNewName(const Credentials& who, std::string_view cwd,
                                        std::string_view path) {
  auto parent = resolveParent(who, cwd, path);
  if (!parent) return Error{parent.error()};
  // An empty or dot name already exists, so it gives EEXIST. Any lookup error other than ENOENT,
  // such as EACCES, is passed through.
  if (parent->name.empty() || isDot(parent->name)) return Error{EEXIST};
  auto existing = lookupChild(who, parent->dir, parent->name);
  if (existing) return Error{EEXIST};
  if (existing.error() != ENOENT) return Error{existing.error()};
  // An existing name reports EEXIST before write permission on the directory is checked.
  if (!permitted(who, *parent->dir.node, kMayWrite | kMayExec)) return Error{EACCES};
  return parent;
}

// ---------------------------------------------------------------------------------
// Path calls

Result<::file*> Vfs::openNode(Mount& mount, Node& node, unsigned openFlags) {
  // Block devices open the device itself, with write intent taken from the flags. Character
  // devices go through CharDeviceFile. Regular files and directories get a NodeFile, and any other
  // node type gets ENXIO.
  const bool forWriting = flags::opensForWriting(openFlags);
  if (node.type == S_IFBLK) {
    auto device = OpenBlockDevice::open(node.k.i_rdev, forWriting);
    if (!device) return Error{device.error()};
    auto* file = new BlockDeviceFile(mount, node, openFlags, std::unique_ptr<OpenBlockDevice>(*device));
    return file->kernelFile();
  }
  if (node.type == S_IFCHR) {
    auto file = CharDeviceFile::open(mount, node, openFlags);
    if (!file) return Error{file.error()};
    return (*file)->kernelFile();
  }
  if (node.type != S_IFREG && node.type != S_IFDIR) return Error{ENXIO};
  return (new NodeFile(mount, node, openFlags))->kernelFile();
}

Result<::file*> Vfs::open(const Credentials& who, std::string_view cwd, std::string_view path,
                          unsigned openFlags, unsigned mode) {
  std::shared_lock guard(mountLock_);
  const unsigned access = openFlags & flags::kAccessModeMask;
  // Read-only access wants only read, write-only only write; any other access value wants both.
  const bool wantRead = access != flags::kWriteOnly;
  const bool wantWrite = access != flags::kReadOnly;
  const bool truncate = (openFlags & flags::kTruncate) != 0;

  Location at;
  bool created = false;
  if ((openFlags & flags::kCreate) != 0) {
    auto parent = resolveParent(who, cwd, path);
    if (!parent) return Error{parent.error()};
    // O_CREAT on "/" or on a name of "." or ".." fails with EISDIR.
    if (parent->name.empty() || isDot(parent->name)) return Error{EISDIR};
    auto child = lookupChild(who, parent->dir, parent->name);
    if (child && (*child)->isSymlink()) {
      // An existing link is followed to what it names, which must exist.
      if ((openFlags & flags::kExclusive) != 0) return Error{EEXIST};
      if ((openFlags & flags::kNoFollow) != 0) return Error{ELOOP};
      auto found = resolve(who, cwd, path);
      if (!found) return Error{found.error()};
      at = std::move(*found);
    } else if (child) {
      if ((openFlags & flags::kExclusive) != 0) return Error{EEXIST};
      std::string childPath = join(parent->dir.path, parent->name);
      // Crosses a mount the same way resolve does, so O_CREAT on a mount point opens the mounted
      // root.
      if (Mount* m = mountAtPath(childPath)) {
        at = Location{m, &m->fs->root(), std::move(childPath)};
      } else {
        at = Location{parent->dir.mount, *child, std::move(childPath)};
      }
    } else if (child.error() == ENOENT) {
      // Creating needs write and search permission on the directory. The new file then skips the
      // access check below, so a file created with mode 0 still opens for writing.
      if (!permitted(who, *parent->dir.node, kMayWrite | kMayExec)) return Error{EACCES};
      auto made = parent->dir.mount->fs->create(*parent->dir.node, parent->name, mode & 07777, who);
      if (!made) return Error{made.error()};
      at = Location{parent->dir.mount, *made, join(parent->dir.path, parent->name)};
      created = true;
    } else {
      return Error{child.error()};
    }
  } else {
    auto found = resolve(who, cwd, path, (openFlags & flags::kNoFollow) == 0);
    if (!found) return Error{found.error()};
    at = std::move(*found);
  }

  Node& node = *at.node;
  if (node.isSymlink()) return Error{ELOOP};  // O_NOFOLLOW met a link
  if ((openFlags & flags::kDirectory) != 0 && !node.isDirectory()) return Error{ENOTDIR};
  if (node.isDirectory() && (wantWrite || truncate)) return Error{EISDIR};
  if (!created) {
    // Truncation counts as write access, even in a read-only open.
    const unsigned want = (wantRead ? kMayRead : 0) | (wantWrite || truncate ? kMayWrite : 0);
    if (!permitted(who, node, want)) return Error{EACCES};
  }
  if (node.immutable() && (wantWrite || truncate)) return Error{EPERM};
  // Device nodes on a read-only file system may still be opened for writing.
  if (!node.isDevice() && node.fs->readOnly() && (wantWrite || truncate)) return Error{EROFS};
  // Only an existing regular file is cut to zero, and this happens before openNode runs.
  if (truncate && node.isRegular() && !created) {
    if (auto ok = node.fs->truncate(node, 0); !ok) return Error{ok.error()};
  }
  return openNode(*at.mount, node, openFlags);
}

namespace {

// Starts from the file system's own stat, then sets dev, ino, rdev and blksize from the superblock
// and node. A superblock block size of 0 reports 4096.
Stat statOf(Node& node) {
  Stat s = node.fs->stat(node);
  const ::super_block* sb = node.k.i_sb;
  s.dev = userDeviceNumber(sb->s_dev);
  s.ino = node.ino();
  s.rdev = node.isDevice() ? userDeviceNumber(node.k.i_rdev) : 0;
  s.blksize = sb->s_blocksize != 0 ? static_cast<std::int64_t>(sb->s_blocksize) : 4096;
  return s;
}

}  // namespace

Result<Stat> Vfs::stat(const Credentials& who, std::string_view cwd, std::string_view path) {
  std::shared_lock guard(mountLock_);
  auto at = resolve(who, cwd, path);
  if (!at) return Error{at.error()};
  return statOf(*at->node);
}

Result<Stat> Vfs::lstat(const Credentials& who, std::string_view cwd, std::string_view path) {
  std::shared_lock guard(mountLock_);
  // followLast is false, so a final link is described itself rather than what it names.
  auto at = resolve(who, cwd, path, false);
  if (!at) return Error{at.error()};
  return statOf(*at->node);
}

Result<void> Vfs::symlink(const Credentials& who, std::string_view cwd, std::string_view target,
                          std::string_view path) {
  std::shared_lock guard(mountLock_);
  // The target text is stored as given and is not resolved; only its length is checked.
  if (target.empty()) return Error{ENOENT};
  if (target.size() >= kPathMax) return Error{ENAMETOOLONG};
  auto parent = resolveNewName(who, cwd, path);
  if (!parent) return Error{parent.error()};
  return parent->dir.mount->fs->symlink(*parent->dir.node, parent->name, target, who);
}

Result<std::string> Vfs::readlink(const Credentials& who, std::string_view cwd, std::string_view path) {
  std::shared_lock guard(mountLock_);
  auto at = resolve(who, cwd, path, false);
  if (!at) return Error{at.error()};
  return at->node->fs->readlink(*at->node);
}

Result<StatFs> Vfs::statfs(const Credentials& who, std::string_view cwd, std::string_view path) {
  std::shared_lock guard(mountLock_);
  auto at = resolve(who, cwd, path);
  if (!at) return Error{at.error()};
  return at->node->fs->statfs();
}

Result<void> Vfs::chmod(const Credentials& who, std::string_view cwd, std::string_view path, unsigned mode) {
  std::shared_lock guard(mountLock_);
  auto at = resolve(who, cwd, path);
  if (!at) return Error{at.error()};
  // Only the owner or root may change the mode. File type bits in mode are masked off.
  if (!ownerOrRoot(who, *at->node)) return Error{EPERM};
  if (at->node->immutable()) return Error{EPERM};
  return at->node->fs->chmod(*at->node, mode & 07777);
}

Result<void> Vfs::mkdir(const Credentials& who, std::string_view cwd, std::string_view path, unsigned mode) {
  std::shared_lock guard(mountLock_);
  auto parent = resolveNewName(who, cwd, path);
  if (!parent) return Error{parent.error()};
  return parent->dir.mount->fs->mkdir(*parent->dir.node, parent->name, mode & 07777, who);
}

Result<void> Vfs::rmdir(const Credentials& who, std::string_view cwd, std::string_view path) {
  std::shared_lock guard(mountLock_);
  auto parent = resolveParent(who, cwd, path);
  if (!parent) return Error{parent.error()};
  // An empty name means the path was "/", which gives EBUSY. "." gives EINVAL and ".." gives
  // ENOTEMPTY.
  if (parent->name.empty()) return Error{EBUSY};
  if (parent->name == ".") return Error{EINVAL};
  if (parent->name == "..") return Error{ENOTEMPTY};
  auto child = lookupChild(who, parent->dir, parent->name);
  if (!child) return Error{child.error()};
  // A mount point is refused with EBUSY before its type is checked.
  if (mountAtPath(join(parent->dir.path, parent->name)) != nullptr) return Error{EBUSY};
  if (!(*child)->isDirectory()) return Error{ENOTDIR};
  if (!permitted(who, *parent->dir.node, kMayWrite | kMayExec)) return Error{EACCES};
  if ((*child)->immutable()) return Error{EPERM};
  return parent->dir.mount->fs->rmdir(*parent->dir.node, parent->name);
}

Result<void> Vfs::unlink(const Credentials& who, std::string_view cwd, std::string_view path) {
  std::shared_lock guard(mountLock_);
  auto parent = resolveParent(who, cwd, path);
  if (!parent) return Error{parent.error()};
  // Unlinking "/" or a dot name fails with EISDIR, as does any directory found below.
  if (parent->name.empty() || isDot(parent->name)) return Error{EISDIR};
  auto child = lookupChild(who, parent->dir, parent->name);
  if (!child) return Error{child.error()};
  if (mountAtPath(join(parent->dir.path, parent->name)) != nullptr) return Error{EBUSY};
  if ((*child)->isDirectory()) return Error{EISDIR};
  if (!permitted(who, *parent->dir.node, kMayWrite | kMayExec)) return Error{EACCES};
  if ((*child)->immutable()) return Error{EPERM};
  return parent->dir.mount->fs->unlink(*parent->dir.node, parent->name);
}

Result<void> Vfs::rename(const Credentials& who, std::string_view cwd, std::string_view from,
                         std::string_view to) {
  std::shared_lock guard(mountLock_);
  auto source = resolveParent(who, cwd, from);
  if (!source) return Error{source.error()};
  auto target = resolveParent(who, cwd, to);
  if (!target) return Error{target.error()};
  if (source->name.empty() || target->name.empty()) return Error{EBUSY};
  if (isDot(source->name) || isDot(target->name)) return Error{EINVAL};
  // The two FileSystem objects are compared, so a rename across mounts fails with EXDEV.
  if (source->dir.mount->fs.get() != target->dir.mount->fs.get()) return Error{EXDEV};
  auto moved = lookupChild(who, source->dir, source->name);
  if (!moved) return Error{moved.error()};
  // Neither the source nor the destination name may be a mount point.
  if (mountAtPath(join(source->dir.path, source->name)) != nullptr ||
      mountAtPath(join(target->dir.path, target->name)) != nullptr) {
    return Error{EBUSY};
  }
  if (!permitted(who, *source->dir.node, kMayWrite | kMayExec) ||
      !permitted(who, *target->dir.node, kMayWrite | kMayExec)) {
    return Error{EACCES};
  }
  if ((*moved)->immutable()) return Error{EPERM};
  // An existing destination is checked here only for immutability. Everything else about replacing
  // it is left to the file system's rename.
  auto replaced = lookupChild(who, target->dir, target->name);
  if (replaced && (*replaced)->immutable()) return Error{EPERM};
  return source->dir.mount->fs->rename(*source->dir.node, source->name, *target->dir.node,
                                       target->name);
}

Result<void> Vfs::link(const Credentials& who, std::string_view cwd, std::string_view from,
                       std::string_view to) {
  std::shared_lock guard(mountLock_);
  // The source follows links, so a hard link to a symlink links what the symlink names.
  // Directories give EPERM.
  auto source = resolve(who, cwd, from);
  if (!source) return Error{source.error()};
  auto target = resolveParent(who, cwd, to);
  if (!target) return Error{target.error()};
  if (target->name.empty() || isDot(target->name)) return Error{EEXIST};
  if (source->mount->fs.get() != target->dir.mount->fs.get()) return Error{EXDEV};
  if (source->node->isDirectory()) return Error{EPERM};
  auto existing = lookupChild(who, target->dir, target->name);
  if (existing) return Error{EEXIST};
  if (existing.error() != ENOENT) return Error{existing.error()};
  if (!permitted(who, *target->dir.node, kMayWrite | kMayExec)) return Error{EACCES};
  if (source->node->immutable()) return Error{EPERM};
  return source->mount->fs->link(*source->node, *target->dir.node, target->name);
}

Result<std::string> Vfs::realpath(const Credentials& who, std::string_view cwd, std::string_view path) {
  std::shared_lock guard(mountLock_);
  auto at = resolve(who, cwd, path);
  if (!at) return Error{at.error()};
  // resolve builds this path with ".", ".." and links expanded. Example: "/a/./b/../c" gives
  // "/a/c".
  return at->path;
}

Result<std::vector<DirEntry>> Vfs::readDir(const Credentials& who, std::string_view cwd,
                                           std::string_view path) {
  std::shared_lock guard(mountLock_);
  auto at = resolve(who, cwd, path);
  if (!at) return Error{at.error()};
  if (!at->node->isDirectory()) return Error{ENOTDIR};
  if (!permitted(who, *at->node, kMayRead)) return Error{EACCES};
  return at->node->fs->readDir(*at->node);
}

// ---------------------------------------------------------------------------------
// Calls on open files

Stat Vfs::fstat(OpenFile& file) {
  // A file with no node is described as a FIFO with mode 0600.
  Node* node = file.node();
  if (node == nullptr) {
    Stat s;
    s.mode = S_IFIFO | 0600;
    s.nlink = 1;
    s.blksize = 4096;
    return s;
  }
  Stat s = statOf(*node);
  // The open file may adjust the size the file system reported.
  s.size = file.sizeForStat(s.size);
  return s;
}

StatFs Vfs::fstatfs(OpenFile& file) {
  if (file.node() == nullptr) {
    StatFs s;
    s.type = kPipeMagic;
    s.bsize = 4096;
    return s;
  }
  return file.node()->fs->statfs();
}

Result<void> Vfs::fchmod(const Credentials& who, OpenFile& file, unsigned mode) {
  Node* node = file.node();
  if (node == nullptr) return Error{EINVAL};
  if (!ownerOrRoot(who, *node)) return Error{EPERM};
  if (node->immutable()) return Error{EPERM};
  return node->fs->chmod(*node, mode & 07777);
}

Result<void> Vfs::ftruncate(OpenFile& file, std::int64_t length) {
  Node* node = file.node();
  // Negative lengths, files with no node, non-regular files and files not open for writing all
  // give EINVAL.
  if (length < 0 || node == nullptr || !node->isRegular() || !file.writable()) return Error{EINVAL};
  if (node->immutable()) return Error{EPERM};
  return node->fs->truncate(*node, static_cast<std::uint64_t>(length));
}

Result<int> Vfs::figetbsz(OpenFile& file) {
  Node* node = file.node();
  // No node, or a block size of 0, gives 4096, the same default statOf uses.
  if (node == nullptr || node->k.i_sb->s_blocksize == 0) return 4096;
  return static_cast<int>(node->k.i_sb->s_blocksize);
}

Result<int> Vfs::fibmap(const Credentials& who, OpenFile& file, int logicalBlock) {
  Node* node = file.node();
  if (node == nullptr) return Error{EINVAL};
  // The node check comes first, so a file with no node gives EINVAL even for non-root. The mapped
  // block is narrowed to int.
  if (who.uid != 0) return Error{EPERM};
  if (logicalBlock < 0) return Error{EINVAL};
  auto block = node->fs->mapBlock(*node, static_cast<std::uint64_t>(logicalBlock));
  if (!block) return Error{block.error()};
  return static_cast<int>(*block);
}

Result<std::uint32_t> Vfs::getFlags(OpenFile& file) {
  if (file.node() == nullptr) return Error{ENOTTY};
  return file.node()->fs->getFlags(*file.node());
}

Result<void> Vfs::setFlags(const Credentials& who, OpenFile& file, std::uint32_t newFlags) {
  Node* node = file.node();
  if (node == nullptr) return Error{ENOTTY};
  auto old = node->fs->getFlags(*node);
  if (!old) return Error{old.error()};
  // getFlags runs first, so a file system without flag support reports its own error before EROFS
  // or EACCES.
  if (node->fs->readOnly()) return Error{EROFS};
  if (!ownerOrRoot(who, *node)) return Error{EACCES};
  constexpr std::uint32_t kGuarded = 0x10 | 0x20;  // immutable and append-only
  // XOR keeps only the bits that change. Example: old 0x10, new 0x00 changes 0x10, which needs
  // root. Keeping 0x10 while changing other bits does not.
  if (((newFlags ^ *old) & kGuarded) != 0 && who.uid != 0) return Error{EPERM};
  return node->fs->setFlags(*node, newFlags);
}

namespace {
// One process-wide mutex guards flockOwner on every node under every Vfs.
std::mutex flockLock;
}  // namespace

// Non-blocking and exclusive only. It succeeds if the node has no owner or this file already owns
// it, and fails with EWOULDBLOCK otherwise. Files with no node always succeed.
Result<void> Vfs::flockExclusive(OpenFile& file) {
  Node* node = file.node();
  if (node == nullptr) return {};
  std::lock_guard guard(flockLock);
  if (node->flockOwner != nullptr && node->flockOwner != &file) return Error{EWOULDBLOCK};
  node->flockOwner = &file;
  return {};
}

void releaseFlock(OpenFile& file) {
  Node* node = file.node();
  if (node == nullptr) return;
  std::lock_guard guard(flockLock);
  // Only the owning file clears the lock, so releasing another file on the same node leaves it
  // held.
  if (node->flockOwner == &file) node->flockOwner = nullptr;
}

}  // namespace sim::vfs
