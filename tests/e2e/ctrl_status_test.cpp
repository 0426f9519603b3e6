// kvat_ctrl's status command run through the console on a machine made by `new`, in each
// state of the driver: no control node, a node without a driver, installation mode,
// waiting for a rescan, active; under the restricted name as an ordinary user; and the
// device report.
#include <gtest/gtest.h>

#include <string>

#include "console_fixture.h"

namespace {

constexpr const char* kKeys =
    "hd=aes128:00112233445566778899aabbccddeeff,fd=xdes:00112233445566778899aabbccddeeff,"
    "rd=aes128:00112233445566778899aabbccddeeff,policy=0x0B";

class CtrlStatus : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    options.floppy = true;
    start(options);
    script("boot\nwrite /etc/kelvatra.conf \"# defaults\"\n");
  }

  // What one command printed, without its echo.
  std::string run(const std::string& line) {
    const std::string out = script(line + "\n");
    const std::string echo = "kvat-pc> " + line + "\n";
    EXPECT_EQ(out.substr(0, echo.size()), echo);
    return out.substr(std::min(echo.size(), out.size()));
  }
};

constexpr const char* kPolicyOfTheLoader =
    "product type: hardware\n"
    "profile of current user:\n"
    " deinstallation allowed: TRUE\n"
    " default encryption state of floppy: PLAIN\n"
    " change encryption state of floppy allowed: TRUE\n"
    " default encryption state of removable media: PLAIN\n"
    " change encryption state of removable media allowed: TRUE\n";

TEST_F(CtrlStatus, WithoutAControlNodeOrADriver) {
  run("rm /dev/kvat");
  EXPECT_EQ(run("kvat_ctrl --status"), "0x00000001\n");
  EXPECT_EQ(run("kvat_ctrl --status -v"),
            "Error: device /dev/kvat not found!\n"
            "Floppy is currently switched to PLAIN\n"
            "The following hard disks have Kelvatra signatures:\n"
            "open: /dev/kvat: No such file or directory\n"
            "No Signature found.\n");
  run("reboot");
  EXPECT_EQ(run("kvat_ctrl --status"), "0x00004000\n");
  EXPECT_EQ(run("kvat_ctrl -V"),
            "Version of kvat_ctrl: 0.6 (Software-Version)\n"
            "Unable to get version of driver!\n"
            "(kvat_ctrl exit status 255)\n");
}

TEST_F(CtrlStatus, InstallationModeAndTheNodesPermissions) {
  run("modprobe kvat install=1");
  EXPECT_EQ(run("kvat_ctrl --status"), "0x00800008\n");
  EXPECT_EQ(run("kvat_ctrl --status -v"),
            "Status of the Kelvatra driver:\n"
            "Installation mode.\n"
            "No Kelvatra hard disks available.\n"
            "The following hard disks have Kelvatra signatures:\n"
            "No Signature found.\n"
            "product type: software\n"
            "profile of current user:\n"
            " deinstallation allowed: FALSE\n"
            " default encryption state of floppy: PLAIN\n"
            " change encryption state of floppy allowed: FALSE\n"
            " default encryption state of removable media: PLAIN\n"
            " change encryption state of removable media allowed: FALSE\n");
  EXPECT_EQ(run("kvat_ctrl --version"),
            "Version of kvat_ctrl: 0.6 (Software-Version)\n"
            "Version of Kelvatra driver: 0.8\n"
            "Version of Kelvatra loader: - (loader not installed)\n");
  // The node is root's (mode 0600): an ordinary user gets the library's open code, and
  // kvat_ctrl itself refuses him before reading anything.
  EXPECT_EQ(run("as 1000 kvat_status --status"), "0x00000002\n");
  EXPECT_EQ(run("as 1000 kvat_ctrl --status"),
            "kvat_ctrl: only root can do that\n(kvat_ctrl exit status 1)\n");
  run("chmod 0666 /dev/kvat");
  EXPECT_EQ(run("as 1000 kvat_status --status"), "0x00800008\n");
  run("chmod 0600 /dev/kvat");
  EXPECT_EQ(run("as 1000 kvat_status --status -v"),
            "Error: unable to open device file /dev/kvat!\n"
            "Floppy is currently switched to PLAIN\n"
            "The following hard disks have Kelvatra signatures:\n"
            "No Signature found.\n");
}

// The driver refuses a diskette switch that the user's policy forbids (in installation
// mode there is none): the refusal says why at every verbosity, without the errno of the
// request.
TEST_F(CtrlStatus, RefusedDisketteSwitchSaysWhyAtEveryVerbosity) {
  run("modprobe kvat install=1");
  for (const char* command : {"kvat_ctrl --floppy_encrypted", "kvat_ctrl --floppy_plain -v"}) {
    EXPECT_EQ(run(command),
              "Unable to change floppy encryption mode!\n"
              "User has no privilege to change diskette encryption mode!\n"
              "(kvat_ctrl exit status 255)\n")
        << command;
  }
}

// Without the driver, without its node, and for a user the node is closed to: a diskette
// switch says at every verbosity what failed behind the errno of the node, and what helps
// where the module is missing.
TEST_F(CtrlStatus, DisketteSwitchThatReachesNoDriverSaysWhyAtEveryVerbosity) {
  const std::string noModule = "Unable to change floppy encryption mode!\n"
                               " The Kelvatra module (\"kvat\") must be loaded.\n"
                               "(kvat_ctrl exit status 255)\n";
  const struct {
    const char* setup;
    const char* command;
    std::string says;
  } cases[] = {
      {"", "kvat_ctrl --floppy_plain", "open: /dev/kvat: No such device\n" + noModule},
      {"", "kvat_ctrl -v --floppy_encrypted", "open: /dev/kvat: No such device\n" + noModule},
      {"rm /dev/kvat", "kvat_ctrl --floppy_encrypted", "open: /dev/kvat: No such file or directory\n" + noModule},
      {"reboot\nmodprobe kvat install=1", "as 1000 kvat_status --floppy_plain",
       "open: /dev/kvat: Permission denied\nUnable to change floppy encryption mode!\n(kvat_status exit status 255)\n"},
      {"", "as 1000 kvat_status -v --floppy_encrypted",
       "open: /dev/kvat: Permission denied\nUnable to change floppy encryption mode!\n(kvat_status exit status 255)\n"},
  };
  for (const auto& c : cases) {
    if (*c.setup != '\0') script(std::string(c.setup) + "\n");
    EXPECT_EQ(run(c.command), c.says) << c.command;
  }
}

// A device switch that cannot open the control device says why behind the Part's line,
// at every verbosity and under either name: the node's errno, and what helps where the
// module is missing.  It said only "Unable to access Kelvatra driver!".
TEST_F(CtrlStatus, DeviceSwitchThatReachesNoDriverSaysWhyAtEveryVerbosity) {
  const std::string unreachable = "Unable to access Kelvatra driver!\n";
  const std::string noModule = unreachable + " The Kelvatra module (\"kvat\") must be loaded.\n";
  const struct {
    const char* setup;
    const char* command;
    std::string says;
  } cases[] = {
      {"", "kvat_ctrl --dev_plain /dev/fd0",
       "open: /dev/kvat: No such device\n" + noModule + "(kvat_ctrl exit status 255)\n"},
      {"", "kvat_ctrl -v --device_encrypted /dev/hda",
       "open: /dev/kvat: No such device\n" + noModule + "(kvat_ctrl exit status 255)\n"},
      {"rm /dev/kvat", "kvat_ctrl --dev_encrypted /dev/fd0",
       "open: /dev/kvat: No such file or directory\n" + noModule + "(kvat_ctrl exit status 255)\n"},
      {"reboot\nmodprobe kvat install=1", "as 1000 kvat_status --dev_plain /dev/fd0",
       "open: /dev/kvat: Permission denied\n" + unreachable + "(kvat_status exit status 255)\n"},
      {"", "as 1000 kvat_status -v --device_encrypted /dev/hda",
       "open: /dev/kvat: Permission denied\n" + unreachable + "(kvat_status exit status 255)\n"},
  };
  for (const auto& c : cases) {
    if (*c.setup != '\0') script(std::string(c.setup) + "\n");
    EXPECT_EQ(run(c.command), c.says) << c.command;
  }
}

// A user the control device is open to but the diskette drive is not: the switch of the
// drive says that he may not open it, not that a disk is missing (one is in the drive).
// An empty drive still asks for a disk, whoever asks.
TEST_F(CtrlStatus, DeviceSwitchOfADriveTheUserMayNotOpenSaysSo) {
  run("modprobe kvat install=1");
  run("chmod 0666 /dev/kvat");
  const std::string denied = "Unable to access device \"/dev/fd0\"!\n/dev/fd0: Permission denied\n"
                             "(kvat_status exit status 255)\n";
  const struct {
    const char* setup;
    const char* command;
    std::string says;
  } cases[] = {
      {"", "as 1000 kvat_status --dev_plain /dev/fd0", denied},
      {"", "as 1000 kvat_status -v --device_encrypted /dev/fd0", denied},
      {"eject fd0", "as 1000 kvat_status --dev_plain /dev/fd0", denied},
      {"", "kvat_ctrl --dev_plain /dev/fd0",
       "For floppy device: please insert a disk and try again\n or use option --floppy_plain\n"
       "(kvat_ctrl exit status 255)\n"},
      {"", "kvat_ctrl --dev_encrypted /dev/fd0",
       "For floppy device: please insert a disk and try again\n or use option --floppy_encrypted\n"
       "(kvat_ctrl exit status 255)\n"},
  };
  for (const auto& c : cases) {
    if (*c.setup != '\0') script(std::string(c.setup) + "\n");
    EXPECT_EQ(run(c.command), c.says) << c.command;
  }
}

// A user the control device is open to, but not the disks: the list of disks with a
// product table says that it leaves out the disks he may not open, instead of passing
// "No Signature found." for the answer while the lines above it report an encrypted disk.
TEST_F(CtrlStatus, SignatureListSaysItLeavesOutTheDisksTheUserMayNotOpen) {
  run("table hda hd_encryption_status=1");
  script(std::string("reboot --handover ") + kKeys + "\nchmod 0666 /dev/kvat\n");
  const std::string head = "Status of the Kelvatra driver:\n"
                           "OK.\n"
                           "At least one HD is encrypted.\n"
                           "Floppy is currently switched to PLAIN\n"
                           "The following hard disks have Kelvatra signatures:\n";
  EXPECT_EQ(run("as 1000 kvat_status --status -v"),
            head + "Disks that this user may not open are not listed: Permission denied\nNo Signature found.\n" +
                kPolicyOfTheLoader);
  // Root reads every disk: no such line.
  EXPECT_EQ(run("kvat_status --status -v"), head + "/dev/hda status: KELVATRA_HD_CRYPTED\n" + kPolicyOfTheLoader);
}

// A disk the driver does not take is passed as it is, so the report says plain; when the
// disk's table records another state, the report says that too, as it does for a disk
// the driver took.  An encrypted disk in installation mode reaches readers as ciphertext;
// one that waits for its encryption is still plain.
TEST_F(CtrlStatus, ADiskTheDriverDoesNotTakeShowsTheStateItsTableRecords) {
  const std::string installationMode = "reboot\nmodprobe kvat install=1";
  const std::string keysButNoDisk = std::string("reboot --handover ") + kKeys;
  const struct {
    const std::string& boot;
    const char* state;
    const char* report;
  } cases[] = {
      {installationMode, "3", "device /dev/hda status: KELVATRA_HD_PLAIN (status on disk: KELVATRA_HD_CRYPTED)\n"},
      {installationMode, "0", "device /dev/hda status: KELVATRA_HD_PLAIN\n"},
      {keysButNoDisk, "1",
       "device /dev/hda status: KELVATRA_HD_PLAIN (status on disk: KELVATRA_HD_ENCRYPTION_REQUESTED)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(&c.boot == &installationMode ? "installation mode" : "keys, no disk taken") +
                 ", table state " + c.state);
    // The table changes once the system runs, so that neither the loader nor the boot acts on it.
    script("table hda hd_encryption_status=0\n" + c.boot + "\ntable hda hd_encryption_status=" + c.state + "\n");
    EXPECT_EQ(run("kvat_ctrl --status=/dev/hda"), c.report);
  }
}

TEST_F(CtrlStatus, WaitingForARescanThenActive) {
  // The loader ran, but no disk carries a table: the driver keeps its keys and waits.
  script(std::string("reboot --handover ") + kKeys + "\n");
  EXPECT_EQ(run("kvat_ctrl --status"), "0x00202008\n");
  EXPECT_EQ(run("kvat_ctrl --status -v"),
            std::string("Status of the Kelvatra driver:\n"
                        "No HD found with installed Kelvatra.\n"
                        "No Kelvatra hard disks available.\n"
                        "Floppy is currently switched to PLAIN\n"
                        "The following hard disks have Kelvatra signatures:\n"
                        "No Signature found.\n") +
                kPolicyOfTheLoader);

  // Asked to, the loader encrypts hda; the driver takes it over.
  run("table hda hd_encryption_status=1");
  script(std::string("reboot --handover ") + kKeys + "\n");
  EXPECT_EQ(run("kvat_ctrl --status"), "0x00012820\n");
  EXPECT_EQ(run("kvat_ctrl --status -v"),
            std::string("Status of the Kelvatra driver:\n"
                        "OK.\n"
                        "At least one HD is encrypted.\n"
                        "Floppy is currently switched to PLAIN\n"
                        "The following hard disks have Kelvatra signatures:\n"
                        "/dev/hda status: KELVATRA_HD_CRYPTED\n") +
                kPolicyOfTheLoader);
  EXPECT_EQ(run("kvat_status --status=/dev/hda -v"),
            "device /dev/hda status: KELVATRA_HD_CRYPTED\n"
            "Additional properties:\n"
            " device type: KVAT_DEV_TYPE_IDE\n"
            " major number: 3\n"
            " minor number: 0\n"
            " sector size: 512\n"
            " encryption algorithm: KELVATRA_ALGO_ID_AES_128\n"
            " installation device: FALSE\n"
            " removable device: FALSE\n"
            " floppy device: FALSE\n"
            " device may have partitions: TRUE\n"
            " currently mounted: TRUE\n");
  EXPECT_EQ(run("kvat_ctrl --status=/dev/hda1"), "device /dev/hda1 seems to be a partition.\n");
  // The table asks for decryption at the next boot; the driver still encrypts.
  run("table hda hd_encryption_status=2");
  EXPECT_EQ(run("kvat_ctrl --status=/dev/hda"),
            "device /dev/hda status: KELVATRA_HD_CRYPTED (status on disk: "
            "KELVATRA_HD_DECRYPTION_REQUESTED)\n");
}

}  // namespace
