// Placement of loader files on the installation disk's data partition (ext2 and FAT):
// the data lies in one run whose sectors, read raw through the driver, are the source;
// fragmented free space costs further attempts and, when no run can be had, fails
// cleanly; a placed and protected file cannot be changed until it is unprotected.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/keys.h"
#include "lib/key_wrap.h"
#include "lib/log.h"
#include "lib/placement.h"
#include "placement_machine.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::e2e::DataFs;
using kvat_test::e2e::testPattern;


// The names in a directory other than "." and "..".
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : sys::readDir(dir).valueOr({})) {
    if (e.name != "." && e.name != "..") names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Placement : public kvat_test::e2e::PlacementMachine {
 protected:
  // Places a source of `content` as `name` in the installation directory inside a
  // program; the result, the location and the placed sectors read raw.
  struct Placed {
    int result = -99;
    kvat_file_location location{};
    std::string raw;
    std::vector<std::string> names;  // the directory's entries afterwards
  };
  Placed place(const std::string& content, const char* name, int reserve, bool keyBlock,
               int interleaved = 0, int run = 0) {
    Placed out;
    const std::string dir = installDirectory();
    const int status = this->run([&] {
      kvat_log_path = kLog;
      if (interleaved != 0 && fragmentFreeSpace(interleaved, run) != 0) return 1;
      if (auto made = sys::mkdir(dir, 0700); !made && made.error() != EEXIST) return 2;
      if (!kvat_test::e2e::writeMachineFile("/tmp/source", content)) return 2;
      if (keyBlock && kvat_initGlobalData() != 0) return 3;
      kvat_key_block_flag = keyBlock ? 1 : 0;
      const std::string destination = dir + "/" + name;
      out.result = kvat_writeKelvatraFile("/tmp/source", destination.c_str(), reserve, &out.location);
      kvat_key_block_flag = 0;
      if (keyBlock) kvat_freeGlobalData();
      out.names = namesIn(dir);
      if (out.result == 0) {
        const auto& l = out.location;
        const std::uint64_t first = (std::uint64_t{l.partition_start_high} << 32 | l.partition_start_low) +
                                    std::uint64_t(l.first_block) * (l.block_size / 512);
        out.raw = rawSectors(first, (content.size() + 511) / 512).substr(0, content.size());
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(FileSystems, Placement, testing::Values(DataFs::Ext2, DataFs::Fat),
                         [](const auto& param) { return param.param == DataFs::Fat ? "Fat" : "Ext2"; });

TEST_P(Placement, PlacedDataIsOneRunWhoseRawSectorsAreTheSource) {
  struct Case {
    std::size_t size;
    int reserve;
    const char* name;
  };
  // A few blocks; past ext2's twelve direct blocks; a reserve far beyond the data.
  for (const Case c : {Case{3000, 10, "kv_logo.bin"}, Case{70000, 10, "kv_audit.bin"},
                       Case{5000, 200, "kv_user.bin"}}) {
    SCOPED_TRACE(c.name);
    const std::string source = testPattern(c.size, static_cast<unsigned>(c.size));
    const Placed placed = place(source, c.name, c.reserve, false);
    ASSERT_EQ(placed.result, 0);
    const int blockSize = fat() ? 512 : 4096;
    const std::size_t withReserve = c.size + c.reserve * c.size / 100;
    EXPECT_EQ(placed.location.block_size, blockSize);
    EXPECT_EQ(placed.location.block_count, static_cast<int>((withReserve + blockSize - 1) / blockSize));
    EXPECT_EQ(placed.location.partition_start_low, 63u);
    EXPECT_EQ(placed.location.file_size, static_cast<int>(c.size));
    EXPECT_TRUE(placed.raw == source) << "raw sectors differ from the source";
  }
  EXPECT_EQ(loggedTries(), 1);
  int status = -1;
  const std::string fsck = checkDataPartition(status);
  EXPECT_EQ(status, 0) << fsck;
}

TEST_P(Placement, CodeFileCarriesTheWrappedKeyBlockInFront) {
  const std::string source = testPattern(10000, 9);
  const Placed placed = place(source, "kv_code.bin", 10, true);
  ASSERT_EQ(placed.result, 0);
  ASSERT_EQ(placed.raw.size(), source.size());
  std::uint32_t length = 0;
  std::memcpy(&length, placed.raw.data(), 4);
  EXPECT_EQ(length, KVAT_WRAPPED_PLAINTEXT_LENGTH);
  EXPECT_NE(placed.raw.substr(4, KVAT_WRAPPED_KEY_AREA - 4), source.substr(4, KVAT_WRAPPED_KEY_AREA - 4));
  EXPECT_TRUE(placed.raw.substr(KVAT_WRAPPED_KEY_AREA) == source.substr(KVAT_WRAPPED_KEY_AREA));
}

TEST_P(Placement, FragmentedFreeSpaceCostsFurtherAttemptsWhichAreRemovedAfterwards) {
  const std::string source = testPattern(9000, 4);  // three blocks with the reserve
  const Placed placed = place(source, "kv_logo.bin", 10, false, 8, 8);
  ASSERT_EQ(placed.result, 0);
  EXPECT_GT(loggedTries(), 1);
  EXPECT_TRUE(placed.raw == source);
  EXPECT_EQ(placed.names, std::vector<std::string>{"kv_logo.bin"});
  int status = -1;
  const std::string fsck = checkDataPartition(status);
  EXPECT_EQ(status, 0) << fsck;
}

TEST_P(Placement, WithoutAnyRunFortyAttemptsFailAndLeaveNoScratchFiles) {
  const Placed placed = place(testPattern(9000, 5), "kv_logo.bin", 10, false, -1, 0);
  EXPECT_EQ(placed.result, -2);
  // The destination stays as the empty file the placement began with.
  EXPECT_EQ(placed.names, std::vector<std::string>{"kv_logo.bin"});
  auto log = pc->cat(kLog);
  EXPECT_EQ(log.valueOr("").find("tries:"), std::string::npos);
  int status = -1;
  const std::string fsck = checkDataPartition(status);
  EXPECT_EQ(status, 0) << fsck;
}

TEST_P(Placement, ComparisonNamesTheFirstSectorOfTheFileThatDiffers) {
  const std::string source = testPattern(90000, 6);  // more than one request on ext2
  const Placed placed = place(source, "kv_audit.bin", 10, false);
  ASSERT_EQ(placed.result, 0);
  const auto& l = placed.location;
  const std::uint64_t first = l.partition_start_low + std::uint64_t(l.first_block) * (l.block_size / 512);
  // Behind the file system's back, as a failing disk or a stray raw write would.
  std::vector<std::uint8_t> sector(512);
  pc->hardware().disk("hdb")->read(first + 150, sector);
  sector[7] ^= 0xFF;
  pc->hardware().disk("hdb")->write(first + 150, sector);
  const std::string path = installDirectory() + "/kv_audit.bin";
  int differs = -99, tail = -99, empty = -99;
  ASSERT_EQ(run([&] {
    const auto* data = reinterpret_cast<const unsigned char*>(source.data());
    differs = kvat_checkFileSectors(path.c_str(), l.first_block, data, static_cast<long>(source.size()));
    // From the sector after the change on, it holds again.
    const long skip = 151 * 512 / l.block_size;
    const long from = (skip + 1) * l.block_size;
    tail = kvat_checkFileSectors(path.c_str(), l.first_block + skip + 1, data + from,
                                 static_cast<long>(source.size()) - from);
    empty = kvat_checkFileSectors(path.c_str(), l.first_block, data, 0);
    return 0;
  }), 0);
  EXPECT_EQ(differs, 151);
  EXPECT_EQ(tail, 0);
  EXPECT_EQ(empty, -1);
}

class Ext2Placement : public Placement {};
INSTANTIATE_TEST_SUITE_P(FileSystems, Ext2Placement, testing::Values(DataFs::Ext2), [](const auto&) { return "Ext2"; });

// ReiserFS cannot be had here: the file system under /mnt answers as ReiserFS would,
// with its magic number and the unpack request (failing for want of space when told).
class ReiserFsAnswers final : public sys::ForwardingSystem {
 public:
  ReiserFsAnswers(sys::System& target, bool noSpace) : ForwardingSystem(target), noSpace_(noSpace) {}
  sys::Result<sys::StatFs> statfs(std::string_view path) override { return reiser(ForwardingSystem::statfs(path)); }
  sys::Result<sys::StatFs> fstatfs(sys::Fd fd) override { return reiser(ForwardingSystem::fstatfs(fd)); }
  sys::Result<void> reiserfsUnpack(sys::Fd) override {
    ++unpacks;
    if (noSpace_) return sys::Error{ENOSPC};
    return {};
  }
  int unpacks = 0;

 private:
  static sys::Result<sys::StatFs> reiser(sys::Result<sys::StatFs> fs) {
    if (fs) fs->type = KVAT_REISERFS_MAGIC;
    return fs;
  }
  bool noSpace_;
};

TEST_P(Ext2Placement, OnReiserFsEachAttemptIsUnpackedAndMissingSpaceFailsIt) {
  for (const bool noSpace : {false, true}) {
    SCOPED_TRACE(noSpace ? "no space" : "unpacked");
    int result = -99, unpacks = 0;
    std::vector<std::string> names;
    std::string err;
    const std::string name = std::string("reiser") + (noSpace ? "1" : "0");
    pc->addProgram(name, [&](int, char**) {
      kvat_log_path = kLog;
      (void)sys::mkdir("/mnt/.kelvatra", 0700);
      // within the direct blocks
      if (!kvat_test::e2e::writeMachineFile("/tmp/source", testPattern(30000, 7))) return 1;
      ReiserFsAnswers reiserfs(sys::sys(), noSpace);
      sys::ScopedSystem scope(reiserfs);
      kvat_file_location location{};
      result = kvat_writeKelvatraFile("/tmp/source", "/mnt/.kelvatra/kv_audit.bin", 10, &location);
      unpacks = reiserfs.unpacks;
      names = namesIn("/mnt/.kelvatra");
      return 0;
    });
    auto ran = pc->run(name, {}, {});
    ASSERT_EQ(ran.exit.status, 0);
    EXPECT_EQ(result, noSpace ? -1 : 0);
    EXPECT_EQ(unpacks, 1);
    EXPECT_EQ(ran.err.find("Cannot unpack ReiserFS file!") != std::string::npos, noSpace) << ran.err;
    EXPECT_EQ(names, std::vector<std::string>{"kv_audit.bin"});
  }
  // ext2's limit and extra blocks are ext2's alone.
  EXPECT_EQ(pc->cat(kLog).valueOr("").find("needed blocks: "), std::string::npos);
}

TEST_P(Placement, ProtectedFileCannotChangeUntilUnprotected) {
  ASSERT_EQ(place("loader logo", "kv_logo.bin", 10, false).result, 0);
  const std::string path = installDirectory() + "/kv_logo.bin";
  const std::string other = installDirectory() + "/other.bin";
  const int status = run([&] {
    if (kvat_protect(path.c_str()) != 0) return 1;
    auto refused = [](const sys::Result<void>& r) { return !r && r.error() == EPERM; };
    if (!refused(sys::unlink(path)) || !refused(sys::rename(path, other)) || !refused(sys::chmod(path, 0644))) return 2;
    if (sys::open(path, sys::kWriteOnly).error() != EPERM) return 3;
    if (!kvat_test::e2e::writeMachineFile(other.c_str(), "x") || !refused(sys::rename(other, path))) return 4;
    if (kvat_unprotect(path.c_str()) != 0) return 5;
    if (sys::stat(path)->permissions() == 0) return 6;
    return sys::unlink(path) ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
