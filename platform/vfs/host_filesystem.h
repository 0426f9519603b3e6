// A host folder mounted read-only (the machine's /host), for input files.  Everything
// in it appears owned by root with the host's permission bits.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/vfs/filesystem.h"
#include "platform/vfs/host_folder.h"

namespace sim::vfs {

class HostFileSystem final : public FileSystem {
 public:
  explicit HostFileSystem(const std::string& folder);

  Node& root() override;
  Result<Node*> lookup(Node& dir, std::string_view name) override;
  Result<std::vector<kvat::sys::DirEntry>> readDir(Node& dir) override;
  kvat::sys::StatFs statfs() override;
  kvat::sys::Stat stat(Node& node) override;
  Result<std::size_t> read(Node& node, std::uint64_t offset, std::span<std::byte> buffer) override;

 private:
  struct HostNode : Node {
    std::string path;  // relative to the folder
  };
  HostNode& nodeFor(const std::string& path, const HostAttributes& a);  // under the lock

  HostFolder folder_;
  std::map<std::string, std::unique_ptr<HostNode>> nodes_;
  std::vector<std::unique_ptr<HostNode>> retired_;
};

}  // namespace sim::vfs
