// The import of an update file on a running machine: the changed table reaches the sectors
// the product table names for the loader, read raw, exactly as the engine made it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "central_files.h"
#include "lib/config.h"
#include "lib/driver_access.h"
#include "lib/loader_files.h"
#include "lib/log.h"
#include "lib/mbr_table.h"
#include "lib/update_engine.h"
#include "lib/user_file_import.h"
#include "placement_machine.h"
#include "platform/machine/disk.h"
#include "platform/machine/machine.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;
namespace central = kvat::central;
using kvat_test::e2e::DataFs;

class UserFileImport : public kvat_test::e2e::PlacementMachine {};
INSTANTIATE_TEST_SUITE_P(FileSystems, UserFileImport, testing::Values(DataFs::Ext2),
                         [](const auto&) { return "Ext2"; });

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The computer's table before each import: two users.
central::UserFileSpec aliceAndBob() {
  central::UserFileSpec spec;
  spec.computer_id = "AB12CD34";
  spec.users = {{"alice", "pw-alice", ""}, {"bob", "pw-bob", ""}};
  return spec;
}

// Inside a program: `table` installed as the user file on hdb1 with its table entry, the
// update file written to `input`, and the configuration set to import it.  0 or a code.
int installTable(kvat_config& config, const std::string& table, const std::string& input, const std::string& update,
                 std::uint32_t& start, std::uint32_t& length) {
  kvat_log_path = "/var/log/kvat_install.log";  // the machine's log of the library
  if (!kvat_test::e2e::writeMachineFile("/root/kv_user", table)) return 1;
  if (!kvat_test::e2e::writeMachineFile(input, update)) return 2;
  kvat_mount_entry entry{};
  entry.device = const_cast<char*>("/dev/hdb1");
  entry.mount_point = const_cast<char*>("/mnt");
  entry.fs_type = const_cast<char*>("ext2");
  entry.flags = KVAT_MOUNT_WRITABLE | KVAT_MOUNT_CANDIDATE;
  kvat_file_location location{};
  if (kvat_installKelvatraFile(&config, "/root/kv_user", KVAT_USER_FILE_NAME, &entry, &location) != 0) return 3;
  std::uint8_t sector[512];
  if (kvat_readSector("/dev/hdb", 1, sector) != 0) return 4;
  auto* mbr = reinterpret_cast<KELVATRA_MBR_TABLE*>(sector);
  start = static_cast<std::uint32_t>(location.partition_start_low +
                                     std::uint64_t(location.first_block) * (location.block_size / 512));
  if (kvat_setMbrTableFileEntry(mbr, KVAT_LOADER_FILE_USER, start, table.size()) != 0) return 5;
  if (kvat_writeSector("/dev/hdb", 1, sector) != 0 || kvat_writeSector("/dev/hdb", 3, sector) != 0) return 6;
  length = mbr->user_length_sectors;
  kvat_loadDriverInfo(&config);
  config.driver_info.product_type = 1;
  config.driver_info.installation_type = 1;
  kvat_setString(&config.install_device, "/dev/hdb");
  kvat_setString(&config.user_file, input.c_str());
  return 0;
}

TEST_P(UserFileImport, UpdateFileReachesTheLoadersSectorsRaw) {
  const central::UserFileSpec spec = aliceAndBob();
  const std::vector<std::uint8_t> before = central::user_file(spec);
  const std::vector<std::uint8_t> update = central::update_file(
      {central::del_command("alice"), central::add_command({"dave", "pw-dave", ""}, spec.keys, spec.policy)});
  kvat_user_table expected(before.begin(), before.end() - 7);  // without the closing zeros
  kvat_config quiet{};
  ASSERT_EQ(kvat_applyUpdateData(&quiet, expected, update.data() + 4, update.size() - 4), 0);

  kvat_config config{};
  int result = -99;
  std::string onDisk;
  ASSERT_EQ(run([&] {
    kvat_log_path = kLog;
    if (!kvat_test::e2e::writeMachineFile("/tmp/kv_user", text(before))) return 1;
    if (!kvat_test::e2e::writeMachineFile("/tmp/rc_AB12CD34.20261214120000", text(update))) return 2;
    // The installation's user file and its table entry.
    kvat_mount_entry entry{};
    entry.device = const_cast<char*>("/dev/hdb1");
    entry.mount_point = const_cast<char*>("/mnt");
    entry.fs_type = const_cast<char*>("ext2");
    entry.flags = KVAT_MOUNT_WRITABLE | KVAT_MOUNT_CANDIDATE;
    kvat_file_location location{};
    if (kvat_installKelvatraFile(&config, "/tmp/kv_user", KVAT_USER_FILE_NAME, &entry, &location) != 0) return 3;
    std::uint8_t sector[512];
    if (kvat_readSector("/dev/hdb", 1, sector) != 0) return 4;
    auto* table = reinterpret_cast<KELVATRA_MBR_TABLE*>(sector);
    const std::uint64_t start = location.partition_start_low +
                                std::uint64_t(location.first_block) * (location.block_size / 512);
    if (kvat_setMbrTableFileEntry(table, KVAT_LOADER_FILE_USER, start, before.size()) != 0) return 5;
    if (kvat_writeSector("/dev/hdb", 1, sector) != 0 || kvat_writeSector("/dev/hdb", 3, sector) != 0) return 6;

    kvat_loadDriverInfo(&config);
    config.driver_info.product_type = 1;
    config.driver_info.installation_type = 1;
    kvat_setString(&config.install_device, "/dev/hdb");
    kvat_setString(&config.user_file, "/tmp/rc_AB12CD34.20261214120000");
    config.flags_c = KVAT_CFG_REMOVE_USER_FILE;
    result = kvat_updateUserFile(&config);

    if (kvat_readSector("/dev/hdb", 1, sector) != 0) return 7;
    onDisk = rawSectors(table->user_start_sector, table->user_length_sectors).substr(0, expected.size());
    if (sys::lstat("/tmp/rc_AB12CD34.20261214120000")) return 8;  // consumed
    return 0;
  }), 0);
  EXPECT_EQ(result, 0);
  EXPECT_GT(onDisk.size(), 2u * 404);
  EXPECT_TRUE(onDisk == std::string(expected.begin(), expected.end()));
  EXPECT_STREQ(config.user_file, "/tmp/rc_AB12CD34.20261214120000");
  EXPECT_NE(config.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
  kvat_freeConfig(&config);
}

// A failed import leaves the administrator's file and its mark as they were.  Here the
// mark is clear (the file is to be kept): were the mark the temporary table carried left
// behind, the next successful import would remove the file the administrator keeps.  The
// temporary table itself, which holds the disk keys, does not stay in /tmp, and the
// loader's sectors keep the old table whole, though the write failed half-way.
TEST_P(UserFileImport, AFailedImportKeepsTheFileItsMarkAndNoTemporaryTable) {
  const central::UserFileSpec spec = aliceAndBob();
  const std::vector<std::uint8_t> before = central::user_file(spec);
  const std::vector<std::uint8_t> update =
      central::update_file({central::add_command({"dave", "pw-dave", "rs-dave"}, spec.keys, spec.policy)});
  const std::string input = "/root/rc_AB12CD34.20261214120000";
  kvat_config config{};
  std::uint32_t start = 0, length = 0;
  ASSERT_EQ(run([&] { return installTable(config, text(before), input, text(update), start, length); }), 0);

  // The run takes the first sector of the grown table, and no other.
  pc->hardware().disk("hdb")->inject_error(sim::ErrorRule{.first = start + 1, .count = 16, .reads = false});
  std::string table, left, temporary;
  int result = 0;
  ASSERT_EQ(run([&] {
    table = rawSectors(start, length + 2);
    result = kvat_updateUserFile(&config);
    left = rawSectors(start, length + 2);
    auto file = sys::readFile(input);
    if (!file || std::string(file->begin(), file->end()) != text(update)) return 1;
    auto listing = sys::readDir("/tmp");
    if (!listing) return 2;
    for (const sys::DirEntry& e : *listing) {
      if (e.name != "." && e.name != "..") temporary += e.name + " ";
    }
    return 0;
  }), 0);
  EXPECT_EQ(temporary, "");
  EXPECT_EQ(result, -15);
  EXPECT_TRUE(left == table);
  EXPECT_STREQ(config.user_file, input.c_str());
  EXPECT_EQ(config.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);

  pc->hardware().disk("hdb")->clear_errors();
  ASSERT_EQ(run([&] {
    result = kvat_updateUserFile(&config);
    left = rawSectors(start, 1);
    return sys::lstat(input) ? 0 : 1;  // imported, and kept as the administrator asked
  }), 0);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(left == table.substr(0, 512));
  EXPECT_EQ(config.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
  kvat_freeConfig(&config);
}

// The partition of the installed file is not mounted: a table that fits into the
// sectors the product table gives it goes there (the table's entry as it was), and the
// log names the file imported; one that does not fit is refused.
TEST_P(UserFileImport, WithItsPartitionUnmountedTheTableGoesOnlyOverItsOwnSectors) {
  const central::UserFileSpec spec = aliceAndBob();
  const std::vector<std::uint8_t> before = central::user_file(spec);
  const std::vector<std::uint8_t> shrink = central::update_file({central::del_command("bob")});
  const std::vector<std::uint8_t> grow =
      central::update_file({central::add_command({"dave", "pw-dave", "rs-dave"}, spec.keys, spec.policy)});
  kvat_user_table expected(before.begin(), before.end() - 7);
  kvat_config quiet{};
  ASSERT_EQ(kvat_applyUpdateData(&quiet, expected, shrink.data() + 4, shrink.size() - 4), 0);
  const std::string input = "/root/rc_AB12CD34.20261214120000";
  kvat_config config{};
  std::uint32_t start = 0, length = 0;
  std::string table, sector1, log;
  int shrunk = 0, grown = 0;
  ASSERT_EQ(run([&] {
    if (const int rc = installTable(config, text(before), input, text(shrink), start, length); rc != 0) return rc;
    if (!sys::umount("/mnt")) return 10;
    std::uint8_t sector[512];
    if (kvat_readSector("/dev/hdb", 1, sector) != 0) return 11;
    sector1.assign(reinterpret_cast<const char*>(sector), sizeof sector);
    shrunk = kvat_updateUserFile(&config);
    table = rawSectors(start, length);
    if (!kvat_test::e2e::writeMachineFile(input, text(grow))) return 12;
    grown = kvat_updateUserFile(&config);
    if (kvat_readSector("/dev/hdb", 1, sector) != 0) return 13;
    if (sector1 != std::string(reinterpret_cast<const char*>(sector), sizeof sector)) return 14;
    auto logged = sys::readFile(kLog);
    if (logged) log = *logged;
    return 0;
  }), 0);
  EXPECT_EQ(shrunk, 0);
  EXPECT_TRUE(table.substr(0, expected.size()) == std::string(expected.begin(), expected.end()));
  EXPECT_NE(log.find("kvat_updateUserFile(): 1 sectors written to HD (source file: " + input + ")."), std::string::npos)
      << log;
  EXPECT_EQ(grown, -15);
  kvat_freeConfig(&config);
}

}  // namespace
