// The installation machine with its data partition hdb1 (mounted at /mnt) formatted as
// ext2 (4096-byte blocks) or as FAT by the host's mkfs.fat, the driver active on hdb,
// and the library's log at /var/log/kvat_install.log.  Helpers shape the partition's
// free space and look at what the loader would read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installation_machine.h"

namespace kvat_test::e2e {

enum class DataFs { Ext2, Fat };

class PlacementMachine : public InstallationMachine, public testing::WithParamInterface<DataFs> {
 protected:
  void SetUp() override;

  bool fat() const { return GetParam() == DataFs::Fat; }
  // The installation directory's name on this file system.
  std::string installDirectory() const { return fat() ? "/mnt/kelvatra.xqr" : "/mnt/.kelvatra"; }

  // Inside a program: fills /mnt with two files growing block by block in turn, the
  // first `interleaved` blocks of each (all of them for -1), then `run` blocks of the
  // second only, then the first until the file system is full; then removes the
  // second.  The free space left is single blocks followed by one run.  0 or a code.
  static int fragmentFreeSpace(int interleaved, int run);

  // Inside a program: the `count` sectors of hdb from `first` on, read raw through the
  // driver.
  static std::string rawSectors(std::uint64_t first, std::uint64_t count);

  // The "tries: N" of the log's last placement, 0 when none is logged.
  int loggedTries();

  // Unmounts /mnt and has fsck.fat (or e2fsck) check hdb1 without repairs; its output.
  std::string checkDataPartition(int& status);

  static constexpr const char* kLog = "/var/log/kvat_install.log";
};

std::string testPattern(std::size_t size, unsigned seed);

// Inside a program: writes (creates or truncates) a file of the machine.
bool writeMachineFile(const std::string& path, const std::string& content);

}  // namespace kvat_test::e2e
