// /dev: the nodes of the machine's devices.  Fixed nodes come from the machine's
// configuration (null, zero, the standard disk names, the control device); the disks
// and partitions the block layer knows now and the misc devices registered now add
// theirs.  Nodes keep their modes while the machine runs; nothing else can be created,
// and only fixed nodes can be removed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/vfs/filesystem.h"

namespace sim::vfs {

struct DeviceNodeSpec {
  std::string name;
  std::uint32_t type = S_IFBLK;  // S_IFBLK or S_IFCHR
  dev_t dev = 0;
  unsigned mode = 0660;
  unsigned uid = 0;
  unsigned gid = 0;
};

class DevFileSystem final : public FileSystem {
 public:
  using Source = std::function<std::vector<DeviceNodeSpec>()>;
  using Clock = std::function<std::int64_t()>;

  DevFileSystem(std::vector<DeviceNodeSpec> fixed, Source present, Clock clock);

  Node& root() override;
  Result<Node*> lookup(Node& dir, std::string_view name) override;
  Result<std::vector<kvat::sys::DirEntry>> readDir(Node& dir) override;
  kvat::sys::StatFs statfs() override;
  kvat::sys::Stat stat(Node& node) override;
  Result<void> chmod(Node& node, unsigned permissions) override;
  // Removes a fixed node; the node of a device that is there now comes back as before.
  Result<void> unlink(Node& dir, std::string_view name) override;

 private:
  std::vector<DeviceNodeSpec> nodesNow() const;
  Node& nodeFor(const DeviceNodeSpec& spec);  // under the lock

  mutable std::mutex fixedLock_;  // taken alone: fixed_ changes while lookups read it
  std::vector<DeviceNodeSpec> fixed_;
  Source present_;
  Clock clock_;
  std::int64_t mountTime_;
  Node root_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Node>> retired_;  // replaced while open
  unsigned long nextIno_ = 2;
};

}  // namespace sim::vfs
