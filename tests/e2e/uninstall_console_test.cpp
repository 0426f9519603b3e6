// The uninstallation with the real programs, where the loader's files cannot go: their
// partition mounted read-only is refused before a sector is written, so that the next
// boot still logs on and the uninstallation can be run again once it is writable; an
// installation directory that cannot be removed fails the uninstallation and names the
// directory for the operator.  A key backup that cannot be read (here on a diskette in
// a drive switched to encrypted) keeps the uninstallation asking; when the input ends
// it says that nothing was changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

constexpr const char* kFailed = "(kvat_ctrl exit status 255)\n";
constexpr const char* kFinished = "Uninstallation of Kelvatra finished.\n";
constexpr const char* kLogOn = "reboot --login alice:glade947\n";
constexpr const char* kLoggedOn = "loader: alice logged on\n";
// The boot sectors and the rest of the track the loader keeps.
constexpr std::size_t kTrack = 63;

class UninstallOnTheConsole : public kvat_test::e2e::ConsoleFixture {
 protected:
  // Installed on hda, its files in /boot/.kelvatra (hda2), and booted through the loader.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n"));
    startConsole();
    const std::string installed = script(installationBootLines() + "kvat_ctrl -i --force --backup_path=/root\n");
    ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
    const std::string booted = script(kLogOn);
    ASSERT_NE(booted.find(kLoggedOn), std::string::npos) << booted;
  }
};

TEST_F(UninstallOnTheConsole, ReadOnlyPartitionOfTheLoaderFilesIsRefusedBeforeAnythingIsWritten) {
  const std::vector<std::uint8_t> before = hostSectors(0, kTrack);
  const std::string refused = script("umount /boot\nmount -r /dev/hda2 /boot\nkvat_ctrl -d --force\n");
  EXPECT_NE(refused.find("The Kelvatra files lie on partition 2 of /dev/hda, which is mounted read-only: mount it "
                         "writable and try again!\n"),
            std::string::npos)
      << refused;
  EXPECT_TRUE(refused.ends_with(kFailed)) << refused;
  EXPECT_EQ(refused.find(kFinished), std::string::npos) << refused;
  EXPECT_EQ(hostSectors(0, kTrack), before);
  EXPECT_NE(script("ls -a /boot\n").find(".kelvatra"), std::string::npos);

  // The loader is whole: the next boot logs on through it, and with the partition
  // writable the same command goes through.
  const std::string booted = script(kLogOn);
  EXPECT_NE(booted.find(kLoggedOn), std::string::npos) << booted;
  const std::string uninstalled = script("kvat_ctrl -d --force\n");
  EXPECT_NE(uninstalled.find(kFinished), std::string::npos) << uninstalled;
  EXPECT_EQ(script("ls -a /boot\n").find(".kelvatra"), std::string::npos);
}

// Something of someone else's in the directory (here a folder) keeps it: the boot
// sectors are back by then, but the directory with the loader's files stays, and the
// command must not end as if all were done.
TEST_F(UninstallOnTheConsole, AnInstallationDirectoryThatCannotBeRemovedFailsTheUninstallation) {
  const std::string out = script("mkdir /boot/.kelvatra/keep\nkvat_ctrl -d --force\n");
  EXPECT_NE(out.find("Unable to remove the Kelvatra directory \"/boot/.kelvatra\": please remove it by hand!\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(kFailed)) << out;
  EXPECT_EQ(out.find(kFinished), std::string::npos) << out;
  EXPECT_NE(script("ls -a /boot\n").find(".kelvatra"), std::string::npos);
}

// The key backup on its diskette, the drive switched to encrypted: the plain vfat
// diskette does not mount, and each failed reading says why and what to do (the drive's
// mode and backup_path), at every verbosity.  The dialogue asks until the input ends, and
// the command must say why it ends.  Switched back to plain, the same diskette lets it
// through.  On both kernel series.
class UninstallWithBackupDiskette : public kvat_test::e2e::ConsoleFixture,
                                    public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.kernel = GetParam();
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n"
        "allow_change_floppy_mode=1\n",
        more));
    startConsole();
    const std::string installed = script(installationBootLines() + "kvat_ctrl -i < /host/answers\n");
    ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
    const std::string booted = script(std::string(kLogOn) + "eject fd0\ninsert fd0 keys.img\n");
    ASSERT_NE(booted.find(kLoggedOn), std::string::npos) << booted;
  }
};

TEST_P(UninstallWithBackupDiskette, EndOfInputInTheKeyBackupDialogueSaysNothingChanged) {
  const std::vector<std::uint8_t> before = hostSectors(0, kTrack);
  const std::string switched = script("kvat_ctrl --floppy_encrypted\n");
  ASSERT_EQ(switched.find("Unable"), std::string::npos) << switched;
  for (const char* command : {"kvat_ctrl -d < /dev/null\n", "kvat_ctrl -d -v < /dev/null\n"}) {
    const std::string out = script(command);
    EXPECT_NE(out.find("/dev/fd0: Invalid argument\n"
                       "Reading of key backup failed!\n"
                       "The disk in \"/dev/fd0\" holds no vfat file system.\n"
                       "Floppy is currently switched to ENCRYPTED: for a plain disk use option --floppy_plain\n"
                       "To read the key backup from a directory instead, set backup_path (option "
                       "--backup_path=DIR, or backup_path=DIR in the configuration file).\n"
                       "Reading key backup: Please ensure that backup disk is in the drive <Enter> \n"
                       "No key backup of this installation read: nothing changed!\n"),
              std::string::npos)
        << command << out;
    EXPECT_TRUE(out.ends_with(kFailed)) << command << out;
    EXPECT_EQ(out.find(kFinished), std::string::npos) << command << out;
  }
  // A drive the machine does not have: no disk put in could help, so nothing is asked.
  const std::string noDrive = script("kvat_ctrl -d --backup_device=/dev/fd7 < /host/answers\n");
  EXPECT_NE(noDrive.find("Reading of key backup failed!\n"
                         "There is no backup drive \"/dev/fd7\" on this machine.\n"
                         "To read the key backup from a directory instead, set backup_path (option "
                         "--backup_path=DIR, or backup_path=DIR in the configuration file).\n"
                         "No key backup of this installation read: nothing changed!\n"),
            std::string::npos)
      << noDrive;
  EXPECT_EQ(noDrive.find("Please ensure"), std::string::npos) << noDrive;
  EXPECT_TRUE(noDrive.ends_with(kFailed)) << noDrive;
  EXPECT_EQ(hostSectors(0, kTrack), before);

  const std::string uninstalled = script("kvat_ctrl --floppy_plain\nkvat_ctrl -d < /host/answers\n");
  EXPECT_EQ(uninstalled.find("Reading of key backup failed!"), std::string::npos) << uninstalled;
  EXPECT_NE(uninstalled.find(kFinished), std::string::npos) << uninstalled;
}

INSTANTIATE_TEST_SUITE_P(Kernels, UninstallWithBackupDiskette, testing::Values("2.6", "2.4"),
                         kvat_test::e2e::kernelSeriesName);

}  // namespace
