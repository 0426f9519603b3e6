// The loader's files in the installation directory of the installation disk's data
// partition (ext2 and FAT): installed placed and protected, their sectors guarded by the
// driver once it knows them, replaced in place or as a new placement with the table
// entry and the raw sectors following; directories that are not root's own refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/keys.h"
#include "lib/loader_files.h"
#include "lib/log.h"
#include "lib/mbr_table.h"
#include "placement_machine.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::e2e::DataFs;
using kvat_test::e2e::testPattern;

std::uint64_t runStart(const kvat_file_location& l) {
  return (std::uint64_t{l.partition_start_high} << 32 | l.partition_start_low) +
         std::uint64_t(l.first_block) * (l.block_size / 512);
}

class LoaderFiles : public kvat_test::e2e::PlacementMachine {
 protected:
  void SetUp() override {
    kvat_test::e2e::PlacementMachine::SetUp();
    config.verbose = 0;
    entry.device = const_cast<char*>("/dev/hdb1");
    entry.mount_point = const_cast<char*>("/mnt");
    entry.fs_type = const_cast<char*>(fat() ? "vfat" : "ext2");
    entry.flags = KVAT_MOUNT_WRITABLE | KVAT_MOUNT_CANDIDATE | (fat() ? KVAT_MOUNT_FAT : 0);
  }

  // Installs `content` as `name` in a program (with a key record for the code file);
  // the result and the location.
  int install(const std::string& content, const char* name, kvat_file_location& location) {
    int result = -99;
    EXPECT_EQ(run([&] {
      kvat_log_path = kLog;
      if (!kvat_test::e2e::writeMachineFile("/tmp/source", content)) return 1;
      const bool code = std::strcmp(name, KVAT_CODE_FILE_NAME) == 0;
      if (code && kvat_initGlobalData() != 0) return 2;
      result = kvat_installKelvatraFile(&config, "/tmp/source", name, &entry, &location);
      if (code) kvat_freeGlobalData();
      return 0;
    }), 0);
    return result;
  }

  // Updates installed file `which` from a source of `content` against `table`.
  int update(int which, const std::string& content) {
    int result = -99;
    const std::string directory = installDirectory();
    EXPECT_EQ(run([&] {
      kvat_log_path = kLog;
      if (!kvat_test::e2e::writeMachineFile("/tmp/new", content)) return 1;
      char* kvat_config::*field = which == KVAT_LOADER_FILE_CODE ? &kvat_config::code_file : &kvat_config::logo_file;
      config.*field = const_cast<char*>("/tmp/new");
      result = kvat_updateKelvatraFile(&config, which, &entry, directory.c_str(), "/dev/hdb", &table);
      config.*field = nullptr;
      return 0;
    }), 0);
    return result;
  }

  std::string raw(std::uint64_t first, std::size_t size) {
    std::string data;
    EXPECT_EQ(run([&] {
      data = rawSectors(first, (size + 511) / 512).substr(0, size);
      return 0;
    }), 0);
    return data;
  }

  kvat_config config{};
  kvat_mount_entry entry{};
  KELVATRA_MBR_TABLE table{};
};

INSTANTIATE_TEST_SUITE_P(FileSystems, LoaderFiles, testing::Values(DataFs::Ext2, DataFs::Fat),
                         [](const auto& param) { return param.param == DataFs::Fat ? "Fat" : "Ext2"; });

// What only ext2 has: owners and modes, the limit on the placed blocks.
class Ext2LoaderFiles : public LoaderFiles {};
INSTANTIATE_TEST_SUITE_P(FileSystems, Ext2LoaderFiles, testing::Values(DataFs::Ext2),
                         [](const auto&) { return "Ext2"; });

TEST(UserFileReserve, LeavesRoomToGrowToAboutHalfAMegabyte) {
  struct Case {
    long size;
    int reserve;
  };
  for (const Case c : {Case{100000, 400}, Case{499999, 0}, Case{500000, 20}, Case{2000000, 20}, Case{1000, 49900}}) {
    EXPECT_EQ(kvat_userFileReserve(c.size), c.reserve) << c.size;
  }
}

TEST_P(LoaderFiles, InstalledFileIsProtectedAndTheDriverGuardsItsSectors) {
  const std::string logo = testPattern(3000, 1);
  kvat_file_location location{};
  ASSERT_EQ(install(logo, KVAT_LOGO_FILE_NAME, location), 0);
  EXPECT_EQ(location.mount_entry, &entry);
  const std::uint64_t first = runStart(location);
  const std::string path = installDirectory() + "/kv_logo.bin";
  std::string hostile = std::string(512, 'X');
  EXPECT_EQ(run([&] {
    if (sys::stat(installDirectory())->permissions() != 0) return 1;
    if (sys::unlink(path).error() != EPERM) return 2;
    if (kvat_setFileLocation("/dev/hdb", KVAT_LOADER_FILE_LOGO, static_cast<std::uint32_t>(first), 0, 6) != 0) return 3;
    if (kvat_setFileLocation("/dev/hdb", KVAT_LOADER_FILE_AUDIT, static_cast<std::uint32_t>(first), 0, 6) != -1)
      return 4;
    // A write through the partition's node meets the driver, which drops it.
    auto part = sys::open("/dev/hdb1", sys::kWriteOnly);
    if (!part || !sys::lseek(*part, static_cast<std::int64_t>((first - 63) * 512), sys::Whence::Set)) return 5;
    (void)sys::write(*part, std::as_bytes(std::span(hostile.data(), hostile.size())));
    (void)sys::close(*part);
    return 0;
  }), 0);
  EXPECT_TRUE(raw(first, logo.size()) == logo);
}

TEST_P(LoaderFiles, UpdateRewritesInPlaceWhileTheRunHasRoomAndPlacesANewFileBeyond) {
  const std::string first = testPattern(3000, 2);
  kvat_file_location location{};
  ASSERT_EQ(install(first, KVAT_LOGO_FILE_NAME, location), 0);
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_LOGO, runStart(location), first.size()), 0);
  const std::uint32_t start = table.logo_start_sector;

  // One sector more than the entry: the reserve of the placement holds it.
  const std::string longer = testPattern(3500, 3);
  ASSERT_EQ(update(KVAT_LOADER_FILE_LOGO, longer), 0);
  EXPECT_EQ(table.logo_start_sector, start);
  EXPECT_EQ(table.logo_length_sectors, 7);
  EXPECT_TRUE(raw(start, longer.size()) == longer);

  const std::string large = testPattern(20000, 4);
  ASSERT_EQ(update(KVAT_LOADER_FILE_LOGO, large), 0);
  EXPECT_NE(table.logo_start_sector, start);
  EXPECT_EQ(table.logo_length_sectors, 40);
  EXPECT_TRUE(raw(table.logo_start_sector, large.size()) == large);
  EXPECT_EQ(run([&] { return sys::unlink(installDirectory() + "/kv_logo.bin").error() == EPERM ? 0 : 1; }), 0);
  int status = -1;
  const std::string fsck = checkDataPartition(status);
  EXPECT_EQ(status, 0) << fsck;
}

TEST_P(LoaderFiles, CodeFileEntryLeavesOutTheKeyBlockWhichAnUpdateKeepsInPlaceAndMovesAlong) {
  kvat_file_location location{};
  ASSERT_EQ(install(testPattern(10000, 5), KVAT_CODE_FILE_NAME, location), 0);
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_CODE, runStart(location), 10000), 0);
  EXPECT_EQ(table.code_start_sector, runStart(location) + 2);
  EXPECT_EQ(table.code_length_sectors, 18);
  const std::string keyBlock = raw(runStart(location), 1024);
  EXPECT_EQ(keyBlock.substr(0, 4), std::string("\x88\0\0\0", 4));  // 136 wrapped bytes

  // In place: the code from the entry's start on, the key block untouched.
  const std::string code = testPattern(10000, 6);
  ASSERT_EQ(update(KVAT_LOADER_FILE_CODE, code), 0);
  EXPECT_EQ(table.code_start_sector, runStart(location) + 2);
  EXPECT_EQ(table.code_length_sectors, 18);
  EXPECT_TRUE(raw(table.code_start_sector, code.size() - 1024) == code.substr(1024));
  EXPECT_TRUE(raw(runStart(location), 1024) == keyBlock);

  // A new placement: the block goes along in front of the new entry.
  const std::string large = testPattern(30000, 7);
  ASSERT_EQ(update(KVAT_LOADER_FILE_CODE, large), 0);
  ASSERT_NE(table.code_start_sector, runStart(location) + 2);
  EXPECT_EQ(table.code_length_sectors, 57);
  EXPECT_TRUE(raw(table.code_start_sector, large.size() - 1024) == large.substr(1024));
  EXPECT_TRUE(raw(table.code_start_sector - 2, 1024) == keyBlock);
}

TEST_P(Ext2LoaderFiles, ExistingDirectoryThatIsNotRootsOwnIsRefused) {
  struct Case {
    const char* what;
    unsigned uid;  // who prepares it
    std::function<int()> prepare;
  };
  const std::string dir = installDirectory();
  const std::vector<Case> cases = {
      {"another user's", 1000, [&] { return sys::mkdir(dir, 0700) ? 0 : 1; }},
      {"writable by others", 0, [&] { return sys::mkdir(dir, 0777) && sys::chmod(dir, 0777) ? 0 : 1; }},
      {"a file", 0, [&] { return kvat_test::e2e::writeMachineFile(dir, "x") ? 0 : 1; }},
      {"on a world-writable mount root", 0, [&] { return sys::chmod("/mnt", 01777) ? 0 : 1; }},
      {"a link to root's directory elsewhere", 0,
       [&] { return sys::mkdir("/tmp/elsewhere", 0700) && sys::symlink("/tmp/elsewhere", dir) ? 0 : 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run([] { return sys::chmod("/mnt", 0777) ? 0 : 1; }), 0);
    ASSERT_EQ(run(c.prepare, c.uid), 0);
    if (c.uid != 0) {
      ASSERT_EQ(run([] { return sys::chmod("/mnt", 0755) ? 0 : 1; }), 0);
    }
    kvat_file_location location{};
    EXPECT_EQ(install("logo", KVAT_LOGO_FILE_NAME, location), -1);
    ASSERT_EQ(run([&] {
      (void)sys::chmod("/mnt", 0755);
      if (!sys::lstat(dir)) return 0;
      if (sys::rmdir(dir)) return 0;
      return sys::unlink(dir) ? 0 : 1;
    }), 0);
  }
}

TEST_P(Ext2LoaderFiles, UserFileOnExt2WithSmallBlocksGetsTheLargestReserveThatFits) {
  ASSERT_EQ(run([] { return sys::umount("/mnt") ? 0 : 1; }), 0);
  sim::vfs::Ext2FormatOptions small;
  small.blockSize = 1024;
  ASSERT_TRUE(pc->format("/dev/hdb1", small));
  ASSERT_EQ(run([] { return sys::mount("/dev/hdb1", "/mnt", "ext2", 0, nullptr) ? 0 : 1; }), 0);
  kvat_file_location location{};
  // 100000 bytes ask for 400 % (489 blocks); 256 blocks are all ext2 allows here.
  ASSERT_EQ(install(testPattern(100000, 7), KVAT_USER_FILE_NAME, location), 0);
  EXPECT_EQ(location.block_size, 1024);
  EXPECT_EQ(location.block_count, 256);
  // A user file beyond the limit is refused with its own message.
  EXPECT_EQ(install(testPattern(300000, 8), KVAT_USER_FILE_NAME, location), -1);
}

}  // namespace
