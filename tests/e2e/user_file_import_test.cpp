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
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;
namespace central = kvat::central;
using kvat_test::e2e::DataFs;

class UserFileImport : public kvat_test::e2e::PlacementMachine {};
INSTANTIATE_TEST_SUITE_P(FileSystems, UserFileImport, testing::Values(DataFs::Ext2),
                         [](const auto&) { return "Ext2"; });

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST_P(UserFileImport, UpdateFileReachesTheLoadersSectorsRaw) {
  central::UserFileSpec spec;
  spec.computer_id = "AB12CD34";
  spec.users = {{"alice", "pw-alice", ""}, {"bob", "pw-bob", ""}};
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

}  // namespace
