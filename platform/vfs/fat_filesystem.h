// FAT12/16 with long names ("vfat", also mountable as "msdos") on a block device: the
// VFS face of a FatVolume.  FAT keeps no owners or modes: files show 0755 (0555 when
// read-only), directories 0755, all owned by root; chmod keeps the bits in memory and
// maps the write bits to the read-only attribute.  Block size and FIBMAP work in
// 512-byte sectors counted from the volume's start, as Linux's fat driver answers.
#pragma once

#include <map>
#include <memory>

#include "platform/vfs/block_io.h"
#include "platform/vfs/fat_volume.h"
#include "platform/vfs/filesystem.h"

namespace sim::vfs {

class FatFileSystem final : public FileSystem {
 public:
  using Clock = std::function<std::int64_t()>;

  // EINVAL when the device holds no FAT12/16 file system.
  static Result<std::unique_ptr<FatFileSystem>> mount(dev_t dev, std::string type, std::string source,
                                                      bool readOnly, Clock clock);
  ~FatFileSystem() override;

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
  Result<void> chmod(Node& node, unsigned permissions) override;

  Result<std::size_t> read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) override;
  Result<std::size_t> write(Node& node, std::uint64_t offset, std::span<const std::byte> data) override;
  Result<void> truncate(Node& node, std::uint64_t size) override;
  Result<std::uint64_t> size(Node& node) override;
  Result<std::uint64_t> mapBlock(Node& node, std::uint64_t logicalBlock) override;

  Result<void> fsync(Node& node) override;
  Result<void> sync() override;
  Result<void> unmount() override;

 protected:
  void forget(Node& node) override;

 private:
  struct FatNode : Node {
    FatFile file;
  };
  FatFileSystem(std::string type, std::string source, bool readOnly, std::unique_ptr<OpenBlockDevice> device);
  static FatFile& fileOf(Node& node) { return static_cast<FatNode&>(node).file; }
  Node* nodeFor(const FatFile& file);  // under the lock
  Result<FatEntry> entryOf(Node& dir, std::string_view name);
  void dropNode(FatNode* node);
  Result<void> refuseWrites() const;

  std::unique_ptr<OpenBlockDevice> device_;
  std::unique_ptr<FatVolume> volume_;
  FatNode root_;
  // Named nodes by the place of their entry (directory cluster, slot); nameless ones
  // (unlinked while open) live in `orphans_` until their last close.
  std::map<std::pair<std::uint32_t, std::int64_t>, std::unique_ptr<FatNode>> nodes_;
  std::map<Node*, std::unique_ptr<FatNode>> orphans_;
  unsigned long nextIno_ = 2;
  bool registered_ = false;
};

}  // namespace sim::vfs
