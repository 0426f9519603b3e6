/*
 * Implements the kinds of open file description. OpenFile keeps the kernel struct file and its
 * offset, and turns read, write and seek into readAt, writeAt and endOffset. Each kind answers
 * these from its own backing: a file system, a block device, a character driver's operations, or a
 * text or sink. Construction adds to the node's open count; destruction releases the flock and
 * that count.
 */
#include "platform/vfs/open_file.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "kernel/fs.h"
#include "kernel/hdreg.h"
#include "kernel/miscdevice.h"
#include "platform/vfs/vfs.h"
#include "sim/kernel.h"

namespace sim::vfs {

using kvat::sys::Whence;

namespace {

mode_t accessMode(unsigned flags) {
  switch (flags & kvat::sys::kAccessModeMask) {
    case kvat::sys::kReadOnly: return FMODE_READ;
    case kvat::sys::kWriteOnly: return FMODE_WRITE;
    default: return FMODE_READ | FMODE_WRITE;
  }
}

constexpr int kMemMajor = 1;
constexpr int kNullMinor = 3;
constexpr int kZeroMinor = 5;

}  // namespace

// ---------------------------------------------------------------------------------

OpenFile::OpenFile(Mount* mount, Node* node, unsigned flags) : mount_(mount), node_(node) {
  // f_sim points back at this object, which OpenFile::of relies on. f_count starts at the
  // creator's single reference.
  k_.f_dentry = &dentry_;
  k_.f_vfsmnt = mount != nullptr ? &mount->k : nullptr;
  k_.f_count = 1;
  k_.f_flags = flags;
  k_.f_mode = accessMode(flags);
  k_.f_sim = this;
  if (node != nullptr) {
    dentry_.d_inode = &node->k;
    dentry_.d_sb = node->k.i_sb;
    // Counting the open keeps the file system from forgetting the node if its last name goes while
    // this description lives. Streams have no node and skip it.
    node->fs->opened(*node);
  }
}

OpenFile::~OpenFile() {
  if (node_ != nullptr) {
    // The flock is released before closed(), which can free an unlinked node at its last close.
    releaseFlock(*this);
    node_->fs->closed(*node_);
  }
}

void OpenFile::destroy(::file*) { delete this; }

Result<std::size_t> OpenFile::read(std::span<std::byte> buffer) {
  if (!readable()) return Error{EBADF};
  // positionLock_ serializes offset use among holders of a shared description. The offset advances
  // only on success, by the count returned.
  std::lock_guard guard(positionLock_);
  auto n = readAt(static_cast<std::uint64_t>(k_.f_pos), buffer);
  if (n) k_.f_pos += static_cast<loff_t>(*n);
  return n;
}

Result<std::size_t> OpenFile::write(std::span<const std::byte> data) {
  if (!writable()) return Error{EBADF};
  std::lock_guard guard(positionLock_);
  std::uint64_t offset = static_cast<std::uint64_t>(k_.f_pos);
  // With append, each write goes to the end found under the same lock; e.g. a 100-byte file and a
  // 10-byte write leave the offset at 110.
  if ((flags() & kvat::sys::kAppend) != 0) {
    auto end = endOffset();
    if (!end) return Error{end.error()};
    offset = *end;
  }
  auto n = writeAt(offset, data);
  if (n) k_.f_pos = static_cast<loff_t>(offset + *n);
  return n;
}

Result<std::int64_t> OpenFile::seek(std::int64_t offset, Whence whence) {
  std::lock_guard guard(positionLock_);
  std::int64_t base = 0;
  if (whence == Whence::Current) {
    base = k_.f_pos;
  } else if (whence == Whence::End) {
    auto end = endOffset();
    if (!end) return Error{end.error()};
    base = static_cast<std::int64_t>(*end);
  }
  // Rejects positions that would overflow or go negative; e.g. at offset 10, Current with -20
  // gives -10 and EINVAL, and f_pos is unchanged.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return Error{EINVAL};
  k_.f_pos = base + offset;
  return k_.f_pos;
}

Result<void> OpenFile::fsync() { return Error{EINVAL}; }

Result<int> OpenFile::deviceIoctl(unsigned int, unsigned long) { return Error{ENOTTY}; }

Result<kvat::sys::DiskGeometry> OpenFile::diskGeometry() { return Error{ENOTTY}; }

Result<std::size_t> OpenFile::readAt(std::uint64_t, std::span<std::byte>) { return Error{EINVAL}; }

Result<std::size_t> OpenFile::writeAt(std::uint64_t, std::span<const std::byte>) {
  return Error{EINVAL};
}

// Kinds without a size treat their end as 0, so an append or a seek from End starts at 0.
Result<std::uint64_t> OpenFile::endOffset() { return std::uint64_t{0}; }

// ---------------------------------------------------------------------------------

NodeFile::NodeFile(Mount& mount, Node& node, unsigned flags) : OpenFile(&mount, &node, flags) {}

Result<std::size_t> NodeFile::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
  // Directories cannot be read as bytes; refusing writes and sizes is left to the file system.
  if (node_->isDirectory()) return Error{EISDIR};
  return node_->fs->read(*node_, offset, buffer);
}

Result<std::size_t> NodeFile::writeAt(std::uint64_t offset, std::span<const std::byte> data) {
  return node_->fs->write(*node_, offset, data);
}

Result<std::uint64_t> NodeFile::endOffset() { return node_->fs->size(*node_); }

Result<void> NodeFile::fsync() { return node_->fs->fsync(*node_); }

// ---------------------------------------------------------------------------------
// While a block node is open its inode points at the block device, as kernel code
// expects of a node the tools hold open.

namespace {
// Counts open BlockDeviceFiles per node across all file systems, so it has its own lock rather
// than any file system's.
std::mutex bdevUsersLock;
std::map<Node*, int> bdevUsers;
}  // namespace

BlockDeviceFile::BlockDeviceFile(Mount& mount, Node& node, unsigned flags,
                                 std::unique_ptr<OpenBlockDevice> device)
    : OpenFile(&mount, &node, flags), device_(std::move(device)) {
  std::lock_guard guard(bdevUsersLock);
  // The first opener installs its device's bdev in the inode, and later openers leave it. The last
  // close clears it and drops the entry.
  if (bdevUsers[&node]++ == 0) node.k.i_bdev = device_->bdev();
}

BlockDeviceFile::~BlockDeviceFile() {
  std::lock_guard guard(bdevUsersLock);
  if (--bdevUsers[node_] == 0) {
    node_->k.i_bdev = nullptr;
    bdevUsers.erase(node_);
  }
}

Result<std::size_t> BlockDeviceFile::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
  return device_->readBytes(offset, buffer);
}

Result<std::size_t> BlockDeviceFile::writeAt(std::uint64_t offset, std::span<const std::byte> data) {
  return device_->writeBytes(offset, data);
}

Result<std::uint64_t> BlockDeviceFile::endOffset() { return device_->byteSize(); }

Result<kvat::sys::DiskGeometry> BlockDeviceFile::diskGeometry() {
  struct hd_geometry geo {};
  const int rc = ioctl_by_bdev(device_->bdev(), HDIO_GETGEO, reinterpret_cast<unsigned long>(&geo));
  if (rc < 0) return Error{-rc};
  return kvat::sys::DiskGeometry{geo.heads, geo.sectors, geo.cylinders, geo.start};
}

// ---------------------------------------------------------------------------------

Result<CharDeviceFile*> CharDeviceFile::open(Mount& mount, Node& node, unsigned flags) {
  const unsigned major = MAJOR(node.k.i_rdev);
  const unsigned minor = MINOR(node.k.i_rdev);
  // null and zero get no driver and keep a null f_op, which readAt and writeAt treat as a memory
  // device. Any major other than the misc one is ENXIO.
  if (major == kMemMajor && (minor == kNullMinor || minor == kZeroMinor)) {
    return new CharDeviceFile(mount, node, flags);
  }
  if (major != MISC_MAJOR) return Error{ENXIO};
  auto* file = new CharDeviceFile(mount, node, flags);
  // The misc driver's open receives the new struct file. On failure, deleting the object runs the
  // base destructor, which returns the open count.
  const int rc = misc_open(static_cast<int>(minor), &node.k, file->kernelFile());
  if (rc != 0) {
    delete file;
    return Error{-rc};
  }
  return file;
}

Result<int> CharDeviceFile::deviceIoctl(unsigned int cmd, unsigned long arg) {
  const file_operations* fops = k_.f_op;
  if (fops == nullptr || fops->ioctl == nullptr) return Error{ENOTTY};
  // Each driver entry point passes check_call before it is called; a failed check answers EIO.
  if (!check_call(reinterpret_cast<const void*>(fops->ioctl), "ioctl")) return Error{EIO};
  const int rc = fops->ioctl(&node_->k, &k_, cmd, arg);
  if (rc < 0) return Error{-rc};
  return rc;
}

Result<std::size_t> CharDeviceFile::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
  const file_operations* fops = k_.f_op;
  if (fops == nullptr) {
    // No file operations: zero fills the whole buffer, and null reads as end of file.
    if (MINOR(node_->k.i_rdev) == kZeroMinor) {
      std::fill(buffer.begin(), buffer.end(), std::byte{0});
      return buffer.size();
    }
    return std::size_t{0};  // null
  }
  if (fops->read == nullptr) return Error{EINVAL};
  if (!check_call(reinterpret_cast<const void*>(fops->read), "read")) return Error{EIO};
  // The driver moves only a local copy of the position; OpenFile::read advances the description's
  // offset by the returned count.
  loff_t pos = static_cast<loff_t>(offset);
  UserMapping user(buffer.data(), buffer.size());
  const ssize_t n = fops->read(&k_, reinterpret_cast<char*>(buffer.data()), buffer.size(), &pos);
  if (n < 0) return Error{static_cast<int>(-n)};
  return static_cast<std::size_t>(n);
}

Result<std::size_t> CharDeviceFile::writeAt(std::uint64_t offset, std::span<const std::byte> data) {
  const file_operations* fops = k_.f_op;
  if (fops == nullptr) return data.size();  // null and zero swallow everything
  if (fops->write == nullptr) return Error{EINVAL};
  if (!check_call(reinterpret_cast<const void*>(fops->write), "write")) return Error{EIO};
  loff_t pos = static_cast<loff_t>(offset);
  UserMapping user(data.data(), data.size());
  const ssize_t n = fops->write(&k_, reinterpret_cast<const char*>(data.data()), data.size(), &pos);
  if (n < 0) return Error{static_cast<int>(-n)};
  return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------------

StreamFile::StreamFile(unsigned flags) : OpenFile(nullptr, nullptr, flags) {
  // Kernel code sees a FIFO inode whose i_private is null, so nodeOf on it gives null.
  fifo_.i_mode = S_IFIFO | 0600;
  fifo_.i_private = nullptr;
  dentry_.d_inode = &fifo_;
}

StreamFile* StreamFile::input(std::string text) {
  auto* file = new StreamFile(kvat::sys::kReadOnly);
  file->text_ = std::move(text);
  return file;
}

StreamFile* StreamFile::output(Sink sink) {
  auto* file = new StreamFile(kvat::sys::kWriteOnly);
  file->sink_ = std::move(sink);
  return file;
}

Result<std::size_t> StreamFile::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
  // Offsets at or past the end read as end of file; e.g. text "abc", offset 1 and a 10-byte buffer
  // copy 2 bytes.
  if (offset >= text_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(buffer.size(), text_.size() - offset);
  std::memcpy(buffer.data(), text_.data() + offset, n);
  return n;
}

Result<std::size_t> StreamFile::writeAt(std::uint64_t, std::span<const std::byte> data) {
  // The offset is ignored. Without a sink the data is dropped, yet the full count is reported.
  if (sink_) sink_(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return data.size();
}

}  // namespace sim::vfs
