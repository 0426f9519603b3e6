// ext2 (and ext3, the same on-disk format without a journal here) mounted on a block
// device: every block goes through the device's queue, and so through whatever
// make_request function is installed there.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/vfs/block_io.h"
#include "platform/vfs/ext2_volume.h"
#include "platform/vfs/filesystem.h"

namespace sim::vfs {

class Ext2FileSystem final : public FileSystem {
 public:
  using Clock = std::function<std::int64_t()>;

  // Opens the device and the file system on it: ENXIO and the like from the device,
  // EINVAL when it holds no ext2 file system.
  static Result<std::unique_ptr<Ext2FileSystem>> mount(dev_t dev, std::string type,
                                                       std::string source, bool readOnly,
                                                       Clock clock);
  ~Ext2FileSystem() override;

  Node& root() override;
  Result<Node*> lookup(Node& dir, std::string_view name) override;
  Result<std::vector<kvat::sys::DirEntry>> readDir(Node& dir) override;
  kvat::sys::StatFs statfs() override;
  kvat::sys::Stat stat(Node& node) override;

  Result<Node*> create(Node& dir, std::string_view name, unsigned permissions,
                       const Credentials& who) override;
  Result<void> mkdir(Node& dir, std::string_view name, unsigned permissions,
                     const Credentials& who) override;
  Result<void> unlink(Node& dir, std::string_view name) override;
  Result<void> rmdir(Node& dir, std::string_view name) override;
  Result<void> rename(Node& fromDir, std::string_view fromName, Node& toDir,
                      std::string_view toName) override;
  Result<void> link(Node& node, Node& dir, std::string_view name) override;
  Result<void> symlink(Node& dir, std::string_view name, std::string_view target,
                       const Credentials& who) override;
  Result<std::string> readlink(Node& node) override;
  Result<void> chmod(Node& node, unsigned permissions) override;

  Result<std::size_t> read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) override;
  Result<std::size_t> write(Node& node, std::uint64_t offset, std::span<const std::byte> data) override;
  Result<void> truncate(Node& node, std::uint64_t size) override;
  Result<std::uint64_t> size(Node& node) override;

  Result<std::uint32_t> getFlags(Node& node) override;
  Result<void> setFlags(Node& node, std::uint32_t flags) override;
  Result<std::uint64_t> mapBlock(Node& node, std::uint64_t logicalBlock) override;

  Result<void> fsync(Node& node) override;
  Result<void> sync() override;
  Result<void> unmount() override;

 protected:
  void forget(Node& node) override;

 private:
  Ext2FileSystem(std::string type, std::string source, bool readOnly,
                 std::unique_ptr<OpenBlockDevice> device);
  Result<Node*> nodeFor(Ino ino);  // under the lock
  void dropName(Ino ino, std::uint32_t linksLeft);
  Result<void> writeBack(Node& node);
  Result<void> writeBackAll();
  Result<void> refuseWrites() const;

  std::unique_ptr<OpenBlockDevice> device_;
  std::unique_ptr<Ext2Volume> volume_;
  std::map<Ino, std::unique_ptr<Node>> nodes_;
  bool registered_ = false;
};

// Makes an ext2 file system over a whole block device (4096-byte blocks unless told).
Result<void> formatExt2(dev_t dev, const Ext2FormatOptions& options);

}  // namespace sim::vfs
