// /proc: the mount table the VFS generates ("mounts") and the entries kernel code
// registers (see kernel/proc_fs.h), read by the 2.6 read_proc contract.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/vfs/filesystem.h"

namespace sim::vfs {

class Vfs;

class ProcFileSystem final : public FileSystem {
 public:
  explicit ProcFileSystem(Vfs& vfs);

  Node& root() override;
  Result<Node*> lookup(Node& dir, std::string_view name) override;
  Result<std::vector<kvat::sys::DirEntry>> readDir(Node& dir) override;
  kvat::sys::StatFs statfs() override;
  kvat::sys::Stat stat(Node& node) override;
  Result<std::size_t> read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) override;
  Result<std::uint64_t> size(Node&) override { return std::uint64_t{0}; }

 private:
  struct ProcNode : Node {
    std::string path;  // below /proc; "" for /proc itself
  };
  ProcNode& nodeFor(const std::string& path, std::uint32_t mode);  // under the lock

  Vfs& vfs_;
  std::map<std::string, std::unique_ptr<ProcNode>> nodes_;
  std::vector<std::unique_ptr<ProcNode>> retired_;  // replaced while open
  unsigned long nextIno_ = 1;
};

}  // namespace sim::vfs
