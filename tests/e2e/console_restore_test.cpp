// kvat_ctrl --restore from the console of an installed machine of each kernel series, the
// way an administrator with a broken system takes it.  Without a driver that answers it
// says why and what to do, and fails; backup files that someone else could have put
// into a folder others may write are refused, each named, before any sector is
// written; the administrator's own files bring the disk's sectors back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_fixture.h"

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

INSTANTIATE_TEST_SUITE_P(Kernels, ConsoleRestore, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
