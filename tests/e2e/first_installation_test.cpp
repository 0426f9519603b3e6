// The first installation on machines made by `new` as a new user meets them: the key
// backup goes to a diskette by default, so a machine without a drive, or with a diskette
// of another file system, must say what is wrong and which setting leads on; and an
// installation that is declined or runs out of answers leaves no directory behind.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "platform/machine/loader/input_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint64_t, 6> kBootSectors = {0, 1, 2, 3, 6, 7};
constexpr const char* kFailed = "(kvat_ctrl exit status 255)\n";
constexpr const char* kBackupPathHint =
    "To write the key backup into a directory instead, set backup_path (option --backup_path=DIR, or "
    "backup_path=DIR in the configuration file).\n";

class FirstInstallation : public kvat_test::e2e::ConsoleFixture {
 protected:
  // A machine as `new` makes it (with or without its ext2 diskette), root's configuration
  // naming the shipped loader files and the user, the driver in installation mode.
  void boot(bool floppy) {
    kvatpc::NewMachineOptions options;
    options.floppy = floppy;
    newMachine(options);
    std::ofstream(machine / "kelvatra.conf") << sim::loader::example_configuration("/usr/share/kelvatra")
                                             << "user_id=alice\npassword_reset_code=reset123\n";
    std::ofstream(machine / kvatpc::kHostFolder / "answers") << "y\n\nn\n";
    startConsole();
    script("boot\ncopy-in " + (machine / "kelvatra.conf").string() +
           " /etc/kelvatra.conf\nmodprobe kvat install=1\ncd /root\n");
    for (std::uint64_t s : kBootSectors) original_.push_back(hostSector(s));
  }

  // The boot sectors as before, and no installation directory anywhere.
  void nothingLeft(const std::string& why) {
    for (std::size_t i = 0; i < kBootSectors.size(); ++i)
      EXPECT_EQ(hostSector(kBootSectors[i]), original_[i]) << why << ": sector " << kBootSectors[i];
    EXPECT_EQ(script("ls -a /boot\n").find(".kelvatra"), std::string::npos) << why;
  }

  std::vector<std::vector<std::uint8_t>> original_;
};

// No diskette drive (its node is there, as on any machine): each attempt says what may
// stand in the way and names backup_path, with which the same installation goes
// through; the attempts end with the input.
TEST_F(FirstInstallation, WithoutADiskDriveNamesBackupPath) {
  boot(false);
  const std::string refused = script("kvat_ctrl -i < /host/answers\n");
  const std::string attempt =
      std::string("Creation of key backup failed!\n"
                  "There is no disk in the backup drive \"/dev/fd0\", or the machine has no such drive.\n") +
      kBackupPathHint;
  EXPECT_NE(refused.find(attempt), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(kFailed)) << refused;
  nothingLeft("no drive");

  const std::string installed = script("kvat_ctrl -i --backup_path=/root < /host/answers\n");
  EXPECT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  EXPECT_NE(script("ls -l /root/SecurityInfo.dat\n").find(" 528 "), std::string::npos);
}

// The diskette `new` formats carries ext2, not the FAT file system the backup mounts:
// each attempt says so and names backup_path; the installation ends with the input.
TEST_F(FirstInstallation, DisketteOfAnotherFileSystemIsNamedAsSuch) {
  boot(true);
  const std::string refused = script("kvat_ctrl -i < /host/answers\n");
  const std::string attempt = std::string("Creation of key backup failed!\n") +
                              "The disk in \"/dev/fd0\" holds no vfat file system.\n" + kBackupPathHint;
  EXPECT_NE(refused.find(attempt), std::string::npos) << refused;
  EXPECT_NE(refused.find(attempt, refused.find(attempt) + 1), std::string::npos) << "asked again:\n" << refused;
  EXPECT_TRUE(refused.ends_with(kFailed)) << refused;
  nothingLeft("ext2 diskette");
}

// Declined, or standard input ended at the confirmation: the directory this attempt made
// goes again, without a question of its own (whose unanswered end once kept it, mode
// 000 and full of immutable files).
TEST_F(FirstInstallation, DeclinedOrEndedInstallationLeavesNoDirectory) {
  boot(false);
  std::ofstream(machine / kvatpc::kHostFolder / "no") << "n\n";
  for (const char* command : {"kvat_ctrl -i -v --backup_path=/root < /host/no",
                              "kvat_ctrl -i -v --backup_path=/root < /dev/null"}) {
    const std::string out = script(std::string(command) + "\n");
    EXPECT_NE(out.find("Is that correct (y/N)? "), std::string::npos) << out;
    EXPECT_NE(out.find("Installation not confirmed: nothing written to the boot sectors!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("(Y/n)"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(kFailed)) << out;
    nothingLeft(command);
  }
}

// A forced uninstallation with no driver loaded says so, not that the driver were in
// installation mode.
TEST_F(FirstInstallation, ForcedUninstallationWithoutADriverSaysSo) {
  boot(false);
  script("reboot\ncd /root\n");
  const std::string out = script("kvat_ctrl -d --force -v\n");
  EXPECT_NE(out.find("Remark: no Kelvatra driver answers, the uninstallation is forced.\n"
                     "Assumption: Single User Installation.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("installation mode"), std::string::npos) << out;
}

}  // namespace
