// The stand-in loader logs users on from a user table the library wrote: with the initial
// password and the reset code of a single-user file, with the passwords of a central
// file's users, and it refuses unknown users and wrong passwords.  The record it deciphers
// gives back exactly the keys of the key record.
#include "platform/machine/loader/user_logon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "central_files.h"
#include "abi/ids.h"
#include "abi/sector.h"
#include "lib/config.h"
#include "lib/keys.h"
#include "lib/single_user_file.h"
#include "lib/update_engine.h"
#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/product_table.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;
namespace central = kvat::central;
using sim::loader::Credentials;
using sim::loader::LogonRefused;
using sim::loader::MemoryDisk;

namespace {

constexpr std::uint32_t kUserSector = 100;
constexpr sim::loader::LogonAlgorithms kAlgorithms{KELVATRA_ALGO_ID_AES_256, KELVATRA_ALGO_ID_AES_128,
                                                   KELVATRA_ALGO_ID_EXT_DES};

// A disk whose product table names the user table's sectors, the table padded with zeros.
void install(MemoryDisk& disk, const std::vector<std::uint8_t>& table) {
  const std::size_t sectors = (table.size() + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE;
  std::vector<std::uint8_t> padded(table);
  padded.resize(sectors * KVAT_SECTOR_SIZE, 0);
  disk.write(kUserSector, padded);
  const std::vector<std::string> fields = {"user_start_sector=" + std::to_string(kUserSector),
                                           "user_length_sectors=" + std::to_string(sectors)};
  sim::loader::set_table_fields(disk, fields);
}

Credentials login(const std::string& user, const std::string& password) {
  Credentials c;
  c.user_id = user;
  c.password = password;
  return c;
}

std::string refusal(MemoryDisk& disk, const std::string& user, const std::string& password) {
  try {
    (void)sim::loader::logon(disk, login(user, password), kAlgorithms);
  } catch (const LogonRefused& e) {
    return e.what();
  }
  return "logged on";
}

class LoaderLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvat_initGlobalData(), 0);
    kvat_global_data* keys = kvat_getGlobalData();
    ASSERT_EQ(kvat_initKeys(&config_, keys), 0);
    kvat_setString(&config_.user_id, "alice");
    kvat_setString(&config_.password_reset_code, "reset123");
    config_.flags_a = KVAT_CFG_UNINSTALLATION_ALLOWED | KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE;
  }
  void TearDown() override {
    (void)sys::rmdir(dir_);
    kvat_freeGlobalData();
    kvat_freeConfig(&config_);
  }

  // The single-user file as the library writes it.
  std::vector<std::uint8_t> singleUserFile() {
    const std::string path = dir_ + "/prf";
    auto fd = sys::open(path, sys::kReadWrite | sys::kCreate | sys::kTruncate, 0600);
    EXPECT_TRUE(fd);
    EXPECT_EQ(kvat_swWritePrfFile(&config_, KVAT_SINGLE_USER_RIGHTS, *fd), 0);
    std::vector<std::uint8_t> bytes(KVAT_SINGLE_USER_FILE_SIZE);
    EXPECT_TRUE(sys::lseek(*fd, 0, sys::Whence::Set));
    EXPECT_TRUE(sys::read(*fd, std::as_writable_bytes(std::span(bytes))));
    (void)sys::close(*fd);
    (void)sys::unlink(path);
    return bytes;
  }

  void expectKeysOfTheRecord(const sim::loader::Handover& h) {
    const kvat_global_data* keys = kvat_getGlobalData();
    EXPECT_EQ(0, std::memcmp(h.hd.key.data(), keys->entries[KVAT_ENTRY_HARD_DISK].key, 32));
    EXPECT_EQ(0, std::memcmp(h.fd.key.data(), keys->entries[KVAT_ENTRY_FLOPPY].key, 32));
    EXPECT_EQ(0, std::memcmp(h.rd.key.data(), keys->entries[KVAT_ENTRY_MEDIA].key, 32));
    EXPECT_EQ(h.hd.algorithm_id, KELVATRA_ALGO_ID_AES_256);
    EXPECT_EQ(h.fd.algorithm_id, KELVATRA_ALGO_ID_AES_128);
    EXPECT_EQ(h.rd.algorithm_id, KELVATRA_ALGO_ID_EXT_DES);
    // Uninstallation allowed, media mode changeable, Trevomi not activated.
    EXPECT_EQ(h.policy, 0x01 | 0x08 | 0x20);
  }

  kvat_config config_{};
  std::string dir_ = *sys::mkdtemp("/tmp/kvat_logon_XXXXXX");
  MemoryDisk disk_{256};
};

TEST_F(LoaderLogon, SingleUserFileOpensWithInitialPasswordAndResetCode) {
  install(disk_, singleUserFile());
  expectKeysOfTheRecord(sim::loader::logon(disk_, login("alice", "glade947"), kAlgorithms));
  expectKeysOfTheRecord(sim::loader::logon(disk_, login("alice", "reset123"), kAlgorithms));
  EXPECT_EQ(refusal(disk_, "alice", "glade948"),
            "loader: wrong password for user alice, the encrypted disk is not started");
  EXPECT_EQ(refusal(disk_, "mallory", "glade947"), "loader: unknown user mallory, the encrypted disk is not started");
}

TEST_F(LoaderLogon, CentralFileUsersLogOnWithTheirOwnPasswords) {
  central::UserFileSpec spec;
  spec.computer_id = "AB12CD34";
  spec.computer = central::Computer{"pc1", "AB12CD34", {}};
  spec.users = {{"alice", "pw-alice", "reset-a"}, {"bob", "pw-bob", ""}};
  spec.keys.hd.fill(0x11);
  spec.keys.fd.fill(0x22);
  spec.keys.rd.fill(0x33);
  install(disk_, central::user_file(spec));
  const sim::loader::Handover bob = sim::loader::logon(disk_, login("bob", "pw-bob"), kAlgorithms);
  EXPECT_EQ(bob.hd.key, spec.keys.hd);
  EXPECT_EQ(bob.rd.key, spec.keys.rd);
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("alice", "reset-a"), kAlgorithms));
  EXPECT_EQ(refusal(disk_, "bob", "pw-alice"),
            "loader: wrong password for user bob, the encrypted disk is not started");
}

// Applies an update file to the table the disk holds, as the import does, and writes the
// result back over the same sectors.
void applyUpdate(MemoryDisk& disk, std::uint32_t sectors, const std::vector<std::uint8_t>& file) {
  kvat_user_table table(sectors * KVAT_SECTOR_SIZE);
  disk.read(kUserSector, table);
  std::size_t used = 0;
  ASSERT_EQ(kvat_getUsedTableLength(table.data(), table.size(), &used), 0);
  table.resize(used);
  ASSERT_GT(file.size(), 4u);
  kvat_config config{};
  ASSERT_EQ(kvat_applyUpdateData(&config, table, file.data() + 4, file.size() - 4), 0);
  disk.write(kUserSector, std::vector<std::uint8_t>(table.begin(), table.end()));
}

TEST_F(LoaderLogon, UpdateFilesLeaveExactlyTheirUsersWithTheirPasswords) {
  central::UserFileSpec spec;
  spec.computer_id = "AB12CD34";
  spec.users = {{"alice", "pw-alice", "reset-a"}, {"bob", "pw-bob", ""}, {"carol", "pw-carol", ""}};
  spec.keys.hd.fill(0x11);
  install(disk_, central::user_file(spec));
  const central::User dave{"dave", "pw-dave", "reset-d"};
  const central::User bobAgain{"bob", "pw-bob-2", ""};
  // Deletions first leave the table shorter than before: what follows its TBS in the
  // reserved sectors must not be taken for part of it by the next update.
  applyUpdate(disk_, 8, central::update_file({central::del_command("carol"), central::del_command("alice")}));
  applyUpdate(disk_, 8, central::update_file({central::add_command(dave, spec.keys, spec.policy),
                                              central::add_command(bobAgain, spec.keys, spec.policy)}));
  applyUpdate(disk_, 8, central::update_file({central::add_tv_key_command({1, 2, 3, 4}),
                                              central::del_all_except_command({"dave", "bob"})}));

  EXPECT_EQ(sim::loader::logon(disk_, login("dave", "pw-dave"), kAlgorithms).hd.key, spec.keys.hd);
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("dave", "reset-d"), kAlgorithms));
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("bob", "pw-bob-2"), kAlgorithms));
  EXPECT_EQ(refusal(disk_, "bob", "pw-bob"), "loader: wrong password for user bob, the encrypted disk is not started");
  EXPECT_EQ(refusal(disk_, "alice", "pw-alice"), "loader: unknown user alice, the encrypted disk is not started");
  EXPECT_EQ(refusal(disk_, "carol", "pw-carol"), "loader: unknown user carol, the encrypted disk is not started");
}

// A central file that names a user twice, once with each of two passwords: the loader
// opens either record, so a deletion must take both and a new password must replace both.
TEST_F(LoaderLogon, UpdatesReachEveryRecordOfAUserTheCentralFileNamesTwice) {
  central::UserFileSpec spec;
  spec.computer_id = "AB12CD34";
  spec.users = {{"alice", "pw-alice", "reset-a"}, {"bob", "pw-bob", "reset-b"}, {"carol", "pw-carol", ""},
                {"alice", "pw-alice-2", "reset-a2"}, {"bob", "pw-bob-2", "reset-b2"}};
  spec.keys.hd.fill(0x11);
  install(disk_, central::user_file(spec));
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("alice", "pw-alice-2"), kAlgorithms));
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("bob", "reset-b2"), kAlgorithms));

  const central::User bobAgain{"bob", "pw-bob-3", "reset-b3"};
  // As the import leaves it: the new table alone in the sectors the product table names.
  kvat_user_table table(16 * KVAT_SECTOR_SIZE);
  disk_.read(kUserSector, table);
  std::size_t used = 0;
  ASSERT_EQ(kvat_getUsedTableLength(table.data(), table.size(), &used), 0);
  table.resize(used);
  const std::vector<std::uint8_t> file = central::update_file(
      {central::del_command("alice"), central::add_command(bobAgain, spec.keys, spec.policy)});
  kvat_config config{};
  ASSERT_EQ(kvat_applyUpdateData(&config, table, file.data() + 4, file.size() - 4), 0);
  install(disk_, std::vector<std::uint8_t>(table.begin(), table.end()));

  for (const char* password : {"pw-alice", "reset-a", "pw-alice-2", "reset-a2"}) {
    EXPECT_EQ(refusal(disk_, "alice", password), "loader: unknown user alice, the encrypted disk is not started")
        << password;
  }
  for (const char* password : {"pw-bob", "reset-b", "pw-bob-2", "reset-b2"}) {
    EXPECT_EQ(refusal(disk_, "bob", password), "loader: wrong password for user bob, the encrypted disk is not started")
        << password;
  }
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("bob", "pw-bob-3"), kAlgorithms));
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("bob", "reset-b3"), kAlgorithms));
  EXPECT_NO_THROW((void)sim::loader::logon(disk_, login("carol", "pw-carol"), kAlgorithms));
}

TEST_F(LoaderLogon, DiskWithoutTableOrUserTableIsRefused) {
  EXPECT_EQ(refusal(disk_, "alice", "glade947"), "loader: hda: no product table");
  sim::loader::set_table_fields(disk_, std::vector<std::string>{"hd_encryption_status=0"});
  EXPECT_EQ(refusal(disk_, "alice", "glade947"), "loader: hda: no user table");
}

}  // namespace
