// The key backup on its diskette, on both kernel series, as the installation and the
// uninstallation use it.  A forced installation over an installed disk replaces the
// diskette's backup before its boot sectors name the new keys: ended in between, the
// installation that stays would be left without a backup of its own keys.  A first
// installation whose diskette takes no backup says why at each attempt, and when the
// answers run out, that it wrote nothing.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "ctrl/kvat_ctrl.h"
#include "platform/pc/pc.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;

constexpr const char* kLogOn = "reboot --login alice:glade947\n";
constexpr const char* kLoggedOn = "loader: alice logged on\n";
constexpr const char* kFinished = "Uninstallation of Kelvatra finished.\n";

// kvat_ctrl on a machine where Ctrl-C comes the moment the backup diskette, the key backup
// written on it, is to be unmounted.
class SignalAtTheBackupUnmount : public sys::ForwardingSystem {
 public:
  SignalAtTheBackupUnmount(sys::System& target, sim::Pc& pc) : ForwardingSystem(target), pc_(pc) {}
  sys::Result<void> umount(std::string_view target) override {
    if (target == "/mnt") (void)pc_.kill(inner().getpid(), SIGINT);
    return ForwardingSystem::umount(target);
  }

 private:
  sim::Pc& pc_;
};

class BackupDiskette : public kvat_test::e2e::ConsoleFixture, public testing::WithParamInterface<const char*> {
 protected:
  // Installed with its key backup on the diskette keys.img, and the disk left plain.
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.kernel = GetParam();
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n", more));
    startConsole();
    console->addProgram("kvat_ctrl-int", [this](int argc, char** argv) {
      SignalAtTheBackupUnmount backend(sys::sys(), console->pc());
      sys::ScopedSystem scope(backend);
      std::vector<char*> args(argv, argv + argc);
      std::string ctrl = "kvat_ctrl";
      args[0] = ctrl.data();
      return kvat_ctrl_main(argc, args.data());
    });
    const std::string installed = script(installationBootLines() + "kvat_ctrl -i < /host/answers\n");
    ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  }
};

// Ctrl-C once the forced installation has put its key backup on the diskette: the
// installation goes in, says so and then ends, so that the diskette holds the backup of
// the keys the loader now has, and the uninstallation takes it.
TEST_P(BackupDiskette, CtrlCAfterAForcedInstallationReplacedTheBackupWaitsForTheBootSectors) {
  // Another process number than the first installation's draws other keys.
  const std::string forced = script(
      "reboot\nmodprobe kvat install=1\neject fd0\ninsert fd0 keys.img\nkvat_ctrl --status\n"
      "kvat_ctrl-int -i --force\n");
  EXPECT_NE(forced.find("Installation successful.\n"), std::string::npos) << forced;
  EXPECT_NE(forced.find("(kvat_ctrl-int ended by signal 2)"), std::string::npos) << forced;

  const std::string booted = script(std::string(kLogOn) + "eject fd0\ninsert fd0 keys.img\n");
  ASSERT_NE(booted.find(kLoggedOn), std::string::npos) << booted;
  const std::string uninstalled = script("kvat_ctrl -d < /host/answers\n");
  EXPECT_EQ(uninstalled.find("This floppy does not belong to the current installation!"), std::string::npos)
      << uninstalled;
  EXPECT_NE(uninstalled.find(kFinished), std::string::npos) << uninstalled;
}

// A key backup diskette kept write-protected is read all the same: the uninstallation
// needs the keys from it, not room on it.
TEST_P(BackupDiskette, AWriteProtectedBackupDisketteIsRead) {
  const std::string booted = script(std::string(kLogOn) + "eject fd0\ninsert fd0 keys.img ro\n");
  ASSERT_NE(booted.find(kLoggedOn), std::string::npos) << booted;
  const std::string uninstalled = script("kvat_ctrl -d < /host/answers\n");
  EXPECT_EQ(uninstalled.find("Read-only file system"), std::string::npos) << uninstalled;
  EXPECT_NE(uninstalled.find(kFinished), std::string::npos) << uninstalled;
}

class DisketteWithoutRoom : public kvat_test::e2e::ConsoleFixture, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.kernel = GetParam();
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine("user_id=alice\npassword_reset_code=reset123\n", more));
    startConsole();
    script(installationBootLines());
  }
};

// Write-protected, full, or holding a key backup already (another installation's,
// which only force replaces): every attempt says why, and the end of the answers ends
// the installation with a word of its own, the boot sectors as they were, no directory
// left behind and the other backup kept.
TEST_P(DisketteWithoutRoom, EachAttemptSaysWhyAndTheEndSaysNothingWasWritten) {
  const struct {
    const char* diskette;
    const char* prepare;
    const char* reason;
  } cases[] = {
      {"write-protected", "eject fd0\ninsert fd0 keys.img ro\n", "/dev/fd0: Read-only file system\n"},
      {"full",
       "eject fd0\ninsert fd0 keys.img\nmount /dev/fd0 /mnt vfat\ndd if=/dev/zero of=/mnt/fill bs=1K count=2000\n"
       "umount /mnt\n",
       "write: No space left on device\n"},
      {"another installation's",
       "mount /dev/fd0 /mnt vfat\nrm /mnt/fill\nwrite /mnt/SecurityInfo.dat other\numount /mnt\n",
       "/mnt/SecurityInfo.dat: File exists\n"},
  };
  constexpr std::array<std::uint64_t, 6> kBootSectors = {0, 1, 2, 3, 6, 7};
  std::vector<std::vector<std::uint8_t>> before;
  for (std::uint64_t s : kBootSectors) before.push_back(hostSector(s));
  for (const auto& c : cases) {
    script(c.prepare);
    const std::string out = script("kvat_ctrl -i < /host/answers\n");
    EXPECT_NE(out.find(std::string(c.reason) + "Creation of key backup failed!\n"), std::string::npos)
        << c.diskette << ":\n"
        << out;
    EXPECT_TRUE(out.ends_with("Creation of key backup: Please ensure that backup disk is in the drive <Enter> \n"
                              "No key backup created: nothing written to the boot sectors!\n"
                              "(kvat_ctrl exit status 255)\n"))
        << c.diskette << ":\n"
        << out;
    for (std::size_t i = 0; i < kBootSectors.size(); ++i)
      EXPECT_EQ(hostSector(kBootSectors[i]), before[i]) << c.diskette << ": sector " << kBootSectors[i];
    EXPECT_EQ(script("ls -a /boot\n").find(".kelvatra"), std::string::npos) << c.diskette;
  }
  EXPECT_NE(script("mount /dev/fd0 /mnt vfat\ncat /mnt/SecurityInfo.dat\numount /mnt\n").find("\nother\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kernels, DisketteWithoutRoom, testing::Values("2.6", "2.4"),
                         kvat_test::e2e::kernelSeriesName);

INSTANTIATE_TEST_SUITE_P(Kernels, BackupDiskette, testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
