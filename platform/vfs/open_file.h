// Open file descriptions: what a descriptor of a simulated process refers to.  `k` is
// the struct file kernel code finds through fget; the platform's record behind it is
// one of the kinds below.  Descriptions are shared by dup and fork and freed by the
// last fput.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/sys/system.h"
#include "platform/vfs/block_io.h"
#include "platform/vfs/filesystem.h"
#include "sim/vfs.h"

namespace sim::vfs {

struct Mount;

class OpenFile : public sim_file {
 public:
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  static OpenFile& of(::file* file) { return *static_cast<OpenFile*>(file->f_sim); }
  ::file* kernelFile() { return &k_; }

  unsigned flags() const { return k_.f_flags; }
  bool readable() const { return (k_.f_mode & FMODE_READ) != 0; }
  bool writable() const { return (k_.f_mode & FMODE_WRITE) != 0; }
  Node* node() const { return node_; }  // null for a stream
  Mount* mount() const { return mount_; }

  // Read and write at the description's offset, advancing it.
  virtual Result<std::size_t> read(std::span<std::byte> buffer);
  virtual Result<std::size_t> write(std::span<const std::byte> data);
  virtual Result<std::int64_t> seek(std::int64_t offset, kvat::sys::Whence whence);
  virtual Result<void> fsync();
  // An ioctl for the device's driver, argument as the caller gave it.
  virtual Result<int> deviceIoctl(unsigned int cmd, unsigned long arg);
  // HDIO_GETGEO: a block device's disk answers, anything else is no disk (ENOTTY).
  virtual Result<kvat::sys::DiskGeometry> diskGeometry();
  // The size a stat shows, for kinds whose file system does not know it.
  virtual std::int64_t sizeForStat(std::int64_t fromFileSystem) { return fromFileSystem; }

 protected:
  OpenFile(Mount* mount, Node* node, unsigned flags);
  virtual ~OpenFile();
  void destroy(::file* file) override;
  // Reads or writes at `offset`; the base class keeps the offset.
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer);
  virtual Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> data);
  virtual Result<std::uint64_t> endOffset();

  ::file k_{};
  ::dentry dentry_{};
  Mount* mount_;
  Node* node_;
  std::mutex positionLock_;
};

// A regular file or directory of a mounted file system.
class NodeFile final : public OpenFile {
 public:
  NodeFile(Mount& mount, Node& node, unsigned flags);

 protected:
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override;
  Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> data) override;
  Result<std::uint64_t> endOffset() override;
  Result<void> fsync() override;
};

// A block-device node: byte-granular reads and writes through the block layer.
class BlockDeviceFile final : public OpenFile {
 public:
  BlockDeviceFile(Mount& mount, Node& node, unsigned flags, std::unique_ptr<OpenBlockDevice> device);
  ~BlockDeviceFile() override;
  Result<kvat::sys::DiskGeometry> diskGeometry() override;
  std::int64_t sizeForStat(std::int64_t) override { return 0; }

 protected:
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override;
  Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> data) override;
  Result<std::uint64_t> endOffset() override;
  Result<void> fsync() override { return {}; }  // every write went through already

 private:
  std::unique_ptr<OpenBlockDevice> device_;
};

// A character-device node: a misc device's driver, or the memory devices (null, zero).
class CharDeviceFile final : public OpenFile {
 public:
  // Runs the driver's open; ENODEV for a misc minor nobody registered, ENXIO for a
  // major without driver.
  static Result<CharDeviceFile*> open(Mount& mount, Node& node, unsigned flags);
  Result<int> deviceIoctl(unsigned int cmd, unsigned long arg) override;

 protected:
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override;
  Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> data) override;

 private:
  CharDeviceFile(Mount& mount, Node& node, unsigned flags) : OpenFile(&mount, &node, flags) {}
};

// A pipe-like stream without a node: a process's standard input from a text, or its
// output into a sink.
class StreamFile final : public OpenFile {
 public:
  using Sink = std::function<void(std::string_view)>;
  static StreamFile* input(std::string text);
  static StreamFile* output(Sink sink);
  Result<std::int64_t> seek(std::int64_t, kvat::sys::Whence) override { return Error{ESPIPE}; }

 protected:
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override;
  Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> data) override;

 private:
  explicit StreamFile(unsigned flags);
  std::string text_;
  Sink sink_;
  ::inode fifo_{};
};

}  // namespace sim::vfs
