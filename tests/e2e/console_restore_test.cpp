// kvat_ctrl --restore from the console of an installed machine of each kernel series, the
// way an administrator with a broken system takes it.  Without a driver that answers it
// says why and what to do, and fails; backup files that someone else could have put
// into a folder others may write are refused, each named, before any sector is
// written; the administrator's own files bring the disk's sectors back.  A key backup
// that someone else could have put there gives no keys to an installation and no proof
// to an uninstallation; the one on the backup diskette (FAT, whose owner and mode the
// mount gives) serves both.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "machine_folder.h"

namespace {

constexpr const char* kBackups[] = {"kvat_backup_s0.hda", "kvat_backup_s1.hda", "kvat_backup_s2.hda",
                                    "kvat_backup_s3.hda", "kvat_backup_s6.hda", "kvat_backup_s7.hda"};

class ConsoleRestore : public kvat_test::e2e::ConsoleFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.kernel = GetParam();
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n", options));
    startConsole();
    original = hostSectors(0, 8);
    const std::string out = script(installationBootLines() + "kvat_ctrl -i --force --backup_path=/root\n");
    ASSERT_NE(out.find("Installation successful.\n"), std::string::npos) << out;
    installed = hostSectors(0, 8);
    ASSERT_NE(installed, original);
  }

  // Console lines that copy root's backup files into `folder` (mode 0644, root's own),
  // all but `leftOut`.
  static std::string copies(const std::string& folder, const std::string& leftOut = "") {
    std::string lines = "mkdir " + folder + "\n";
    for (const char* name : kBackups) {
      if (name != leftOut) lines += std::string("dd if=/root/") + name + " of=" + folder + "/" + name + "\n";
    }
    return lines;
  }

  std::vector<std::uint8_t> original;   // sectors 0 to 7 before the installation
  std::vector<std::uint8_t> installed;  // and after it
};

TEST_P(ConsoleRestore, WithoutTheDriverItSaysWhyAndWhatToDoAndFails) {
  // Booted again without the driver: the product table stays in sector 1.
  script("reboot\n");
  const std::string refusal =
      "Unable to restore the sector backups: no Kelvatra driver answers (status: 0x%s), and the sectors are written "
      "through it!\nPlease load the driver in installation mode: \"modprobe kvat install=1\"!\n"
      "(kvat_ctrl exit status 255)\n";
  const struct {
    const char* setup;
    const char* command;
    const char* status;
  } cases[] = {
      {"", "kvat_ctrl --restore", "00004000"},
      {"", "kvat_ctrl --restore -v", "00004000"},
      {"", "kvat_ctrl --restore --install_device=/dev/hda", "00004000"},
      {"", "kvat_ctrl --restore --force --install_device=/dev/hda", "00004000"},
      {"rm /dev/kvat\n", "kvat_ctrl --restore --force", "00000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    script(c.setup);
    std::string says = refusal;
    says.replace(says.find("%s"), 2, c.status);
    EXPECT_EQ(script(std::string(c.command) + "\n"), "kvat-pc> " + std::string(c.command) + "\n" + says);
    EXPECT_EQ(hostSectors(0, 8), installed);
  }
  // What it says to do brings the disk back.
  const std::string restored = script("reboot\nmodprobe kvat install=1\nkvat_ctrl --restore --force\n");
  EXPECT_EQ(restored.find("exit status"), std::string::npos) << restored;
  EXPECT_EQ(hostSectors(0, 8), original);
}

// A disk without a product table is restored only when the administrator says so; a "no",
// or no answer at all, writes nothing and says so.
TEST_P(ConsoleRestore, ADiskWithoutATableIsRestoredOnlyWhenTheAdministratorSaysSo) {
  // Sector 2 then holds what a restore would write over.
  const std::string restored = script("cd /root\nkvat_ctrl --restore --force\nwrite /root/no n\n"
                                      "dd if=/dev/hda of=/dev/hda bs=512 skip=0 seek=2 count=1\n");
  const std::vector<std::uint8_t> changed = hostSectors(0, 8);
  ASSERT_NE(changed, original) << restored;
  const struct {
    const char* input;
    const char* ended;  // what the console puts after a question left unanswered
  } answers[] = {{" < /root/no", ""}, {" < /dev/null", "\n"}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.input);
    const std::string command = std::string("kvat_ctrl --restore --install_device=/dev/hda") + a.input;
    EXPECT_EQ(script(command + "\n"), "kvat-pc> " + command +
                                           "\nKelvatra Signature was NOT found on device \"/dev/hda\".\n"
                                           "Restore anyway? (y/N) " + a.ended +
                                           "Restore not confirmed: nothing written to \"/dev/hda\"!\n"
                                           "(kvat_ctrl exit status 255)\n");
    EXPECT_EQ(hostSectors(0, 8), changed);
  }
  // Without a named disk there is nothing to restore: said, and no success.
  EXPECT_EQ(script("kvat_ctrl --restore --force\n"),
            "kvat-pc> kvat_ctrl --restore --force\nNo Kelvatra installation found!\n(kvat_ctrl exit status 255)\n");
}

TEST_P(ConsoleRestore, BackupFilesOthersCouldHavePutAreRefusedBeforeAnySectorIsWritten) {
  const struct {
    const char* folder;
    std::string setup;
    const char* command;
    const char* says;
  } cases[] = {
      {"/tmp/a", copies("/tmp/a", kBackups[0]) + "ln -s /root/kvat_backup_s0.hda /tmp/a/kvat_backup_s0.hda\n",
       "kvat_ctrl --restore --force",
       "The sector backup file \"kvat_backup_s0.hda\" is a symbolic link: it is not used!\n"},
      {"/tmp/b", copies("/tmp/b") + "chmod 0620 /tmp/b/kvat_backup_s1.hda\n", "kvat_ctrl --restore --force",
       "The sector backup file \"kvat_backup_s1.hda\" can be written by group or others: it is not used!\n"},
      {"/tmp/c", copies("/tmp/c") + "chmod 0646 /tmp/c/kvat_backup_s7.hda\n", "kvat_ctrl --restore --force -v",
       "The sector backup file \"kvat_backup_s7.hda\" can be written by group or others: it is not used!\n"},
      {"/tmp/d", copies("/tmp/d", kBackups[4]) + "mkdir /tmp/d/kvat_backup_s6.hda\n", "kvat_ctrl --restore --force",
       "The sector backup file \"kvat_backup_s6.hda\" is not a regular file: it is not used!\n"},
      // The named disk's backup under the plain name, when the disk's own is not there.
      {"/tmp/e", copies("/tmp/e", kBackups[0]) + "ln -s /root/kvat_backup_s0.hda /tmp/e/kvat_backup_s0\n",
       "kvat_ctrl --restore --force --install_device=/dev/hda",
       "The sector backup file \"kvat_backup_s0\" is a symbolic link: it is not used!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    script(c.setup + "cd " + c.folder + "\n");
    const std::string out = script(std::string(c.command) + "\n");
    EXPECT_EQ(out, "kvat-pc> " + std::string(c.command) + "\n" + c.says +
                       "No sector of \"/dev/hda\" written: its sectors go back only when every backup file is there!\n"
                       "Unable to uninstall on device \"/dev/hda\"!\n(kvat_ctrl exit status 255)\n");
    EXPECT_EQ(hostSectors(0, 8), installed);
  }
  const std::string restored = script("cd /root\nkvat_ctrl --restore --force\n");
  EXPECT_EQ(restored.find("exit status"), std::string::npos) << restored;
  EXPECT_EQ(hostSectors(0, 8), original);
}

// The files of a folder others may write, each standing for root's key backup.
constexpr struct {
  const char* name;
  const char* setup;
  const char* why;
} kForeignKeyBackups[] = {
    {"/tmp/l/SecurityInfo.dat", "mkdir /tmp/l\nln -s /root/SecurityInfo.dat /tmp/l/SecurityInfo.dat\n",
     "is a symbolic link"},
    {"/tmp/g/SecurityInfo.dat",
     "mkdir /tmp/g\ndd if=/root/SecurityInfo.dat of=/tmp/g/SecurityInfo.dat\nchmod 0620 /tmp/g/SecurityInfo.dat\n",
     "can be written by group or others"},
    {"/tmp/o/SecurityInfo.dat",
     "mkdir /tmp/o\ndd if=/root/SecurityInfo.dat of=/tmp/o/SecurityInfo.dat\nchmod 0646 /tmp/o/SecurityInfo.dat\n",
     "can be written by group or others"},
    {"/tmp/d/SecurityInfo.dat", "mkdir -p /tmp/d/SecurityInfo.dat\n", "is not a regular file"},
};

// Put there by another user, the keys of the new installation would be his.
TEST_P(ConsoleRestore, KeyBackupOthersCouldHavePutGivesTheInstallationNoKeysAndTheDiskettesDoes) {
  for (const auto& c : kForeignKeyBackups) {
    SCOPED_TRACE(c.name);
    script(c.setup);
    for (const char* more : {"", " -v"}) {
      const std::string command =
          std::string("kvat_ctrl -i --force --backup_path=/root --keys_from_backup=") + c.name + more;
      EXPECT_EQ(script(command + "\n"), "kvat-pc> " + command + "\nThe key backup file \"" + c.name + "\" " + c.why +
                                            ": it is not used!\n(kvat_ctrl exit status 240)\n");
      EXPECT_EQ(hostSectors(0, 8), installed);
    }
  }

  const std::string again =
      script("mount /dev/fd0 /mnt vfat\ndd if=/root/SecurityInfo.dat of=/mnt/SecurityInfo.dat\n"
             "kvat_ctrl -i --force --backup_path=/tmp --keys_from_backup=/mnt/SecurityInfo.dat\n"
             "copy-out /root/SecurityInfo.dat " + (machine / "old.dat").string() + "\n" +
             "copy-out /tmp/SecurityInfo.dat " + (machine / "new.dat").string() + "\n");
  EXPECT_NE(again.find("Installation successful.\n"), std::string::npos) << again;
  EXPECT_EQ(again.find("exit status"), std::string::npos) << again;
  // The disk keys (entries 1 to 3 from byte 32) are the old ones; the installation ID is new.
  const std::string old = kvat_test::e2e::readHost(machine / "old.dat");
  const std::string now = kvat_test::e2e::readHost(machine / "new.dat");
  ASSERT_EQ(old.size(), 528u);
  ASSERT_EQ(now.size(), 528u);
  EXPECT_EQ(now.substr(32, 120), old.substr(32, 120));
  EXPECT_NE(now.substr(2, 8), old.substr(2, 8));
}

// The uninstallation asks for this installation's key backup: one that someone else may
// have put there proves nothing, and nothing is written.
TEST_P(ConsoleRestore, KeyBackupOthersCouldHavePutIsNoProofForTheUninstallationAndTheDiskettesIs) {
  const std::string booted = script("reboot --login alice:glade947\n");
  ASSERT_NE(booted.find("loader: alice logged on\n"), std::string::npos) << booted;
  const std::vector<std::uint8_t> before = hostSectors(0, 8);
  for (const auto& c : kForeignKeyBackups) {
    SCOPED_TRACE(c.name);
    script(c.setup);
    std::string folder = c.name;
    folder.resize(folder.rfind('/'));
    const std::string command = "kvat_ctrl -d --backup_path=" + folder;
    EXPECT_EQ(script(command + "\n"), "kvat-pc> " + command + "\nThe key backup file \"" + c.name + "\" " + c.why +
                                          ": it is not used!\nReading of key backup failed!\nReading key backup: "
                                          "Please ensure that backup disk is in the drive <Enter> \n"
                                          "No key backup of this installation read: nothing changed!\n"
                                          "(kvat_ctrl exit status 255)\n");
    EXPECT_EQ(hostSectors(0, 8), before);
  }

  std::ofstream(machine / kvatpc::kHostFolder / "yes") << "y\n";
  const std::string uninstalled =
      script("eject fd0\ninsert fd0 keys.img\nmount /dev/fd0 /mnt vfat\n"
             "dd if=/root/SecurityInfo.dat of=/mnt/SecurityInfo.dat\numount /mnt\nkvat_ctrl -d < /host/yes\n");
  EXPECT_NE(uninstalled.find("Uninstallation of Kelvatra finished.\n"), std::string::npos) << uninstalled;
  EXPECT_EQ(uninstalled.find("exit status"), std::string::npos) << uninstalled;
  EXPECT_NE(hostSectors(0, 8), before);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ConsoleRestore, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
