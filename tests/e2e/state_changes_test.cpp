// The encryption-state commands of kvat_ctrl on a machine made by `new`: the hard-disk
// requests the loader carries out at the next boot, recorded in the product table, and
// the immediate switches of the diskette drive and a USB stick through the driver, also
// under the restricted name as an ordinary user.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "console_fixture.h"
#include "sim/kernel.h"

namespace {

constexpr const char* kKeys =
    "hd=aes128:00112233445566778899aabbccddeeff,fd=xdes:00112233445566778899aabbccddeeff,"
    "rd=aes128:00112233445566778899aabbccddeeff,policy=0x0B";

constexpr const char* kFailed = "(kvat_ctrl exit status 255)\n";

class StateChanges : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    options.floppy = true;
    options.usb.push_back({"stick", "1M", true});
    start(options);
    script(std::string("boot --handover ") + kKeys + "\nwrite /etc/kelvatra.conf \"# defaults\"\n");
  }

  // The driver active on hda's plain installation, so that it takes the diskette drive
  // and the removable media under its keys; both start plain.  The ordinary user may
  // reach the control node and the media nodes.
  void bootActive() {
    script(std::string("table hda hd_encryption_status=0 installation_id=0102030405060708 "
                       "code_start_sector=20 code_length_sectors=4\nreboot --handover ") +
           kKeys +
           "\nchmod 0666 /dev/kvat\nchmod 0666 /dev/fd0\nchmod 0666 /dev/sda\n");
  }

  // The driver's polling thread takes a USB disk on its own time: let the kernel's time
  // move on until the device appears under /proc.
  bool waitForDevice(const std::string& device) {
    for (int i = 0; i < 6000; ++i) {
      if (console->pc().cat("/proc/driver/kvat/" + device)) return true;
      sim::advance_jiffies(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // What one command printed, without its echo.
  std::string run(const std::string& line) {
    const std::string out = script(line + "\n");
    const std::string echo = "kvat-pc> " + line + "\n";
    EXPECT_EQ(out.substr(0, echo.size()), echo);
    return out.substr(std::min(echo.size(), out.size()));
  }

  // The bytes of a sector of hda as the console dumps them, without the offsets.
  std::string sectorBytes(int sector) {
    std::string dump = run("hexdump hda " + std::to_string(sector));
    std::string bytes;
    for (std::size_t at = 0; at < dump.size();) {
      const std::size_t end = dump.find('\n', at);
      const std::string line = dump.substr(at, end - at);
      if (line.size() > 10) bytes += line.substr(10) + "\n";
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return bytes;
  }

  // The table state of hda as the status report names it, or "" without a table.
  std::string tableState() {
    const std::string report = run("kvat_ctrl --status -v");
    const std::string key = "/dev/hda status: ";
    const std::size_t at = report.find(key);
    if (at == std::string::npos) return "";
    return report.substr(at + key.size(), report.find('\n', at) - at - key.size());
  }
};

// Every state a table can hold, with and without a started background conversion, under
// both hard-disk commands: what the command says, its outcome, and the state afterwards.
TEST_F(StateChanges, HardDiskRequestsFollowTheLoadersTransitions) {
  const std::string encryptReboot = "Please reboot to encrypt the disk.\n";
  const std::string decryptReboot = "Please reboot to decrypt the disk.\n";
  const std::string refused = std::string("Unable to change the disk encryption state of device \"/dev/hda\"!\n") + kFailed;
  struct Case {
    int state;
    int nextSector;
    const char* command;
    std::string output;
    const char* after;
  };
  const Case cases[] = {
      {0, 0, "hd_encrypted", encryptReboot, "KELVATRA_HD_ENCRYPTION_REQUESTED"},
      {0, 0, "hd_plain", "", "KELVATRA_HD_PLAIN"},
      {1, 0, "hd_plain", "", "KELVATRA_HD_PLAIN"},
      {1, 0, "hd_encrypted", encryptReboot, "KELVATRA_HD_ENCRYPTION_REQUESTED"},
      {2, 0, "hd_encrypted", "", "KELVATRA_HD_CRYPTED"},
      {2, 0, "hd_plain", decryptReboot, "KELVATRA_HD_DECRYPTION_REQUESTED"},
      {3, 0, "hd_encrypted", "", "KELVATRA_HD_CRYPTED"},
      {3, 0, "hd_plain", decryptReboot, "KELVATRA_HD_DECRYPTION_REQUESTED"},
      {4, 0, "hd_plain", "", "KELVATRA_HD_PLAIN"},
      {4, 0, "hd_encrypted", encryptReboot, "KELVATRA_HD_ENCRYPTION_REQUESTED"},
      {4, 100, "hd_plain", refused, "KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED"},
      {5, 0, "hd_encrypted", "", "KELVATRA_HD_CRYPTED"},
      {5, 0, "hd_plain", decryptReboot, "KELVATRA_HD_DECRYPTION_REQUESTED"},
      {5, 100, "hd_encrypted", refused, "KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED"},
      {6, 0, "hd_plain", refused, "KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS"},
      {7, 0, "hd_encrypted", refused, "KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " next " + std::to_string(c.nextSector) + " " + c.command);
    run("table hda hd_encryption_status=" + std::to_string(c.state) +
        " next_sector_to_crypt=" + std::to_string(c.nextSector));
    EXPECT_EQ(run(std::string("kvat_ctrl --") + c.command + " /dev/hda"), c.output);
    EXPECT_EQ(tableState(), c.after);
    EXPECT_EQ(sectorBytes(3), sectorBytes(1));
  }
}

// A disk without a table: a decryption request has nothing to do; an encryption request
// saves both sectors the new table overwrites, and refuses when a save cannot be made
// rather than lose what they held.
TEST_F(StateChanges, ANewTableKeepsWhatItOverwrites) {
  run("cd /root");
  run("write -n /dev/hda1 x");  // hda's sectors 1 and 3 hold no table
  const std::string before1 = sectorBytes(1);
  const std::string before3 = sectorBytes(3);
  EXPECT_EQ(run("kvat_ctrl --hd_plain /dev/hda"), "");
  EXPECT_EQ(tableState(), "");

  run("write /root/kvat_backup_s3.hda older");
  EXPECT_EQ(run("kvat_ctrl --hd_encrypted /dev/hda"),
            std::string("Unable to save the sector backup file \"kvat_backup_s3.hda\"!\n"
                        "Unable to change the disk encryption state of device \"/dev/hda\"!\n") +
                kFailed);
  EXPECT_EQ(tableState(), "");
  EXPECT_EQ(sectorBytes(1), before1);
  EXPECT_EQ(run("cat /root/kvat_backup_s3.hda"), "older\n");

  run("rm /root/kvat_backup_s1.hda");
  run("rm /root/kvat_backup_s3.hda");
  EXPECT_EQ(run("kvat_ctrl --hd_encrypted /dev/hda"), "Please reboot to encrypt the disk.\n");
  EXPECT_EQ(tableState(), "KELVATRA_HD_ENCRYPTION_REQUESTED");
  EXPECT_EQ(sectorBytes(3), sectorBytes(1));
  EXPECT_NE(sectorBytes(1), before1);
  run("copy-out /root/kvat_backup_s1.hda " + (machine / "s1.bak").string());
  run("copy-out /root/kvat_backup_s3.hda " + (machine / "s3.bak").string());
  EXPECT_EQ(kvat_test::e2e::readHost(machine / "s1.bak").size(), 512u);
  EXPECT_EQ(kvat_test::e2e::readHost(machine / "s3.bak").size(), 512u);
  EXPECT_EQ(run("ls -l /root/kvat_backup_s1.hda").substr(0, 10), "-rw-------");
}

TEST_F(StateChanges, DisketteSwitchesAsAnOrdinaryUser) {
  bootActive();
  EXPECT_EQ(run("as 1000 kvat_status --floppy_encrypted -v"), "Floppy State now: ENCRYPTED\n");
  EXPECT_EQ(run("as 1000 kvat_status --status=/dev/fd0"), "device /dev/fd0 status: ENCRYPTED\n");
  EXPECT_EQ(run("as 1000 kvat_status --floppy_plain"), "");
  EXPECT_EQ(run("as 1000 kvat_status --dev_encrypted=/dev/fd0 -v"),
            "OK, status for device \"/dev/fd0\" now: KELVATRA_HD_CRYPTED\n");
  EXPECT_EQ(run("as 1000 kvat_status --dev_plain=/dev/fd0"), "");

  // A mounted diskette keeps its mode: the switch fails whether or not it talks.
  run("mount /dev/fd0 /mnt");
  EXPECT_EQ(run("as 1000 kvat_status --floppy_encrypted"), std::string("(kvat_status exit status 255)\n"));
  EXPECT_EQ(run("as 1000 kvat_status --floppy_encrypted -v"),
            "Floppy State now: PLAIN\n(kvat_status exit status 255)\n");
  EXPECT_EQ(run("as 1000 kvat_status --dev_encrypted=/dev/fd0"),
            "The device \"/dev/fd0\" is mounted. Please unmount and try again!\n"
            "(kvat_status exit status 255)\n");
  run("umount /mnt");

  run("eject fd0");
  EXPECT_EQ(run("as 1000 kvat_status --dev_plain=/dev/fd0"),
            "For floppy device: please insert a disk and try again\n"
            " or use option --floppy_plain\n"
            "(kvat_status exit status 255)\n");
  // The hard-disk requests belong to kvat_ctrl.
  EXPECT_EQ(run("kvat_status --dev_encrypted=/dev/hda"),
            "Unable to change the disk encryption state of device \"/dev/hda\"\n"
            "with this program. Please use kvat_ctrl instaed!\n"
            "(kvat_status exit status 255)\n");
}

TEST_F(StateChanges, RemovableMediumSwitchesThroughTheDriver) {
  bootActive();
  ASSERT_TRUE(waitForDevice("sda"));
  EXPECT_EQ(run("as 1000 kvat_status --dev_encrypted=/dev/sda -v"),
            "OK, status for device \"/dev/sda\" now: KELVATRA_HD_CRYPTED\n");
  EXPECT_EQ(run("as 1000 kvat_status --status=/dev/sda"), "device /dev/sda status: KELVATRA_HD_CRYPTED\n");
  EXPECT_EQ(run("as 1000 kvat_status --dev_plain=/dev/sda"), "");
  EXPECT_EQ(run("kvat_status --status=/dev/sda"), "device /dev/sda status: KELVATRA_HD_PLAIN\n");
}

}  // namespace
