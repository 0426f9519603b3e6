// A machine whose boot disk carries a user table written by the library: the stand-in
// loader logs the user on with the initial password or the reset code and the system
// takes the disk with the keys of the record; a wrong password or an unknown user
// leaves the machine off, and the transcript never shows a password.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "console_fixture.h"
#include "lib/config.h"
#include "lib/keys.h"
#include "lib/single_user_file.h"
#include "sim/kernel.h"

namespace {

// Each test puts the loader's MBR code over the disk's partition table, by which the
// firmware starts the loader, and the user table where the product table says.
class LoginBoot : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "16M";
    newMachine(options);
    userFile("user.prf", "alice", "reset123");
    startConsole();
  }

  // The user file a single-user installation makes, in the host folder, with keys of
  // its own.
  void userFile(const char* name, const char* user, const char* resetCode) {
    ASSERT_EQ(kvat_initGlobalData(), 0);
    ASSERT_EQ(kvat_initKeys(&config_, kvat_getGlobalData()), 0);
    kvat_setString(&config_.user_id, user);
    kvat_setString(&config_.password_reset_code, resetCode);
    const std::string path = (machine / kvatpc::kHostFolder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kvat_swWritePrfFile(&config_, KVAT_SINGLE_USER_RIGHTS, fd), 0);
    ::close(fd);
    kvat_freeGlobalData();
    kvat_freeConfig(&config_);
  }

  kvat_config config_{};
};

TEST_F(LoginBoot, InitialPasswordAndResetCodeBootTheEncryptedDiskAndAWrongOneDoesNot) {
  script(
      "boot\n"
      "dd if=/usr/share/kelvatra/kvmbr.bin of=/dev/hda bs=446 count=1\n"
      "dd if=/host/user.prf of=/dev/hda bs=512 seek=40\n"
      "table hda user_start_sector=40 user_length_sectors=3 hd_encryption_status=1\n"
      "write /root/note hello\n");

  const std::string refused = script("reboot --login alice:glade948\nreboot --login=mallory:glade947\n");
  EXPECT_NE(refused.find("loader: wrong password for user alice, the encrypted disk is not started\npc1 is off.\n"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("loader: unknown user mallory, the encrypted disk is not started\npc1 is off.\n"),
            std::string::npos);
  EXPECT_EQ(refused.find("glade94"), std::string::npos);
  EXPECT_NE(refused.find("kvat-pc> reboot --login alice:<password>\n"), std::string::npos);
  EXPECT_NE(refused.find("kvat-pc> reboot --login=mallory:<password>\n"), std::string::npos);

  const std::string first = script("reboot --login alice:glade947\ndmesg\ncat /root/note\n");
  EXPECT_NE(first.find("loader: alice logged on\n"), std::string::npos);
  EXPECT_NE(first.find("loader: hda: encrypted, "), std::string::npos);
  EXPECT_NE(first.find("Kelvatra activated for disk: hda"), std::string::npos);
  EXPECT_NE(first.find("hello\n"), std::string::npos);

  const std::string second = script("reboot --login alice:reset123\ncat /root/note\n");
  EXPECT_NE(second.find("loader: alice logged on\n"), std::string::npos);
  EXPECT_NE(second.find("hello\n"), std::string::npos);
  EXPECT_EQ(transcript.find("reset123"), std::string::npos);
}

// A logon that succeeds while the root still cannot be mounted says which step failed,
// not to boot with keys the loader has just handed over.
TEST_F(LoginBoot, AFailedBootAfterALogonSaysWhatFailed) {
  userFile("other.prf", "bob", "other123");
  script(
      "boot\n"
      "dd if=/usr/share/kelvatra/kvmbr.bin of=/dev/hda bs=446 count=1\n"
      "dd if=/host/user.prf of=/dev/hda bs=512 seek=40\n"
      "table hda user_start_sector=40 user_length_sectors=3 hd_encryption_status=1\n"
      "reboot --login alice:glade947\n"
      "poweroff\n");
  // The user table as the loader reads it, written while the machine is off.
  const auto userTable = [this](const char* file) {
    std::fstream image(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
    const std::string table = kvat_test::e2e::readHost(machine / kvatpc::kHostFolder / file);
    image.seekp(40 * 512);
    image.write(table.data(), static_cast<std::streamsize>(table.size()));
  };
  userTable("other.prf");
  const std::string encrypted = "boot: /dev/hda1 on /: the disk hda is encrypted (its product table says so): ";
  // The user table now holds bob, whose keys are not the disk's.
  std::string out = script("reboot --login bob:other123\n");
  EXPECT_NE(out.find("loader: bob logged on\n"), std::string::npos) << out;
  EXPECT_NE(out.find(encrypted + "the kvat module reads it with the keys of bob's record in the user table and "
                                 "finds no file system ("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("): they are not the keys the disk is encrypted with\npc1 is off.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("--handover"), std::string::npos) << out;

  // alice again, her disk's partition table lost.
  userTable("user.prf");
  const auto partitionTable = [this](const std::string& entries) {
    std::fstream image(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(446);
    image.write(entries.data(), static_cast<std::streamsize>(entries.size()));
  };
  const std::string entries = kvat_test::e2e::readHost(machine / "hda.img").substr(446, 64);
  partitionTable(std::string(64, '\0'));
  out = script("reboot --login alice:glade947\n");
  EXPECT_NE(out.find("loader: alice logged on\n"), std::string::npos) << out;
  EXPECT_NE(out.find(encrypted + "its partition to mount is not there (No such file or directory): the partition "
                                 "table in sector 0 is lost, not the keys\npc1 is off.\n"),
            std::string::npos)
      << out;
  partitionTable(entries);

  // alice again, with no kvat module to load.
  sim::set_module_dir(dir.path().string());
  out = script("reboot --login alice:reset123\n");
  EXPECT_NE(out.find("loader: alice logged on\n"), std::string::npos) << out;
  EXPECT_NE(out.find(encrypted + "the kvat module must be loaded to read it\npc1 is off.\n"), std::string::npos)
      << out;
}

}  // namespace
