// Diskettes and USB sticks under the driver, as a console script meets them: the
// machine boots through the loader with keys for diskettes and removable media, a
// diskette goes in, two sticks of different kinds are plugged, the modes are switched
// through the control device, and the /proc view shows the driver and each device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "console.h"
#include "console_fixture.h"
#include "abi/control.h"
#include "abi/ids.h"
#include "abi/removable_table.h"
#include "machine_folder.h"
#include "platform/sys/system.h"
#include "road.h"
#include "sim/kernel.h"

namespace {

namespace fs = std::filesystem;
namespace sys = kvat::sys;

// There is no management program yet: this one switches the modes through the control
// device as it will, one request per run.
//   kvat-mode floppy plain|encrypted    all diskette drives (and USB floppies)
//   kvat-mode NODE plain|encrypted      one diskette drive or removable medium
//   kvat-mode NODE                      the device's mode as the driver reports it
int modeProgram(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::string target = argv[1];
  const std::string mode = argc == 3 ? argv[2] : "";
  if (argc == 3 && mode != "plain" && mode != "encrypted") return 2;
  auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
  if (!ctl) {
    std::fprintf(sys::err(), "kvat-mode: /dev/kvat: %s\n", sys::errorText(ctl.error()).c_str());
    return 1;
  }
  sys::Result<int> done = 0;
  if (mode.empty()) {
    auto node = sys::open(target, sys::kReadOnly);
    if (!node) {
      std::fprintf(sys::err(), "kvat-mode: %s: %s\n", target.c_str(), sys::errorText(node.error()).c_str());
      return 1;
    }
    kvat_crypt_device_info info{};
    kvat_ioctl_buffer buffer{};
    buffer.size = sizeof(info);
    buffer.arg1 = static_cast<std::uint32_t>(*node);
    buffer.data = &info;
    done = sys::kvatIoctlBuffer(*ctl, KVAT_IOC_GET_CRYPT_DEVICE_INFO, buffer);
    (void)sys::close(*node);
    if (done && buffer.arg1 == KVAT_CDI_VALID) {
      std::fprintf(sys::out(), "%s: %s\n", target.c_str(), (info.flags & 1) != 0 ? "plain" : "encrypted");
    } else if (done) {
      std::fprintf(sys::out(), "%s: not managed\n", target.c_str());
    }
  } else if (target == "floppy") {
    done = sys::kvatIoctlNone(*ctl, mode == "plain" ? KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION
                                                    : KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION);
  } else {
    auto node = sys::open(target, sys::kReadOnly);
    if (!node) {
      std::fprintf(sys::err(), "kvat-mode: %s: %s\n", target.c_str(), sys::errorText(node.error()).c_str());
      return 1;
    }
    kvat_ioctl_buffer buffer{};
    buffer.arg1 = static_cast<std::uint32_t>(*node);
    buffer.arg2 = mode == "plain" ? 0 : 3;  // KELVATRA_HD_PLAIN, KELVATRA_HD_CRYPTED
    done = sys::kvatIoctlBuffer(*ctl, KVAT_IOC_SET_CRYPT_DEVICE_STATE, buffer);
    (void)sys::close(*node);
  }
  (void)sys::close(*ctl);
  if (!done) {
    std::fprintf(sys::err(), "kvat-mode: %s: %s\n", target.c_str(), sys::errorText(done.error()).c_str());
    return 1;
  }
  return 0;
}

// The boot both scripts start with: the product table of a plain installation, then
// the loader with keys of one value each; the policy allows diskette and
// removable-media changes (bits 1 and 3) and starts both encrypted (bits 2 and 4).
std::string bootLines() {
  const std::string key(64, 'a');
  return "table hda hd_encryption_status=0 installation_id=0102030405060708 code_start_sector=20 "
         "code_length_sectors=4\n"
         "reboot --handover hd=aes256:" + key + ",fd=xdes:" + key + ",rd=aes128:" + key + ",policy=0x1F\n";
}

// What the console prints for bootLines().
std::string bootTranscript() {
  return "kvat-pc> table hda hd_encryption_status=0 installation_id=<key> code_start_sector=20 "
         "code_length_sectors=4\n"
         "kvat-pc> reboot --handover hd=aes256:<key>,fd=xdes:<key>,rd=aes128:<key>,policy=0x1F\n"
         "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n";
}

// What /proc/driver/kvat shows of the diskette drive, under the diskette key and
// encrypted at boot, in the given state.
std::string fd0Proc(const std::string& status) {
  return "algorithm ID: 1\n"
         "algorithm: KELVATRA_ALGO_ID_EXT_DES\n"
         "encryption status: " + status + "\n"
         "encryption status at boot time: ENCRYPTED\n"
         "encryption status change allowed: TRUE\n";
}

// What /proc/driver/kvat shows of the two USB disks: sda, the SCSI-subclass stick
// under the removable-media key, in the given state, and sdb, the USB floppy under
// the diskette key, encrypted.
std::string sdaProc(const std::string& status) {
  return "algorithm ID: 5\n"
         "algorithm: KELVATRA_ALGO_ID_AES_128\n"
         "encryption status: " + status + "\n"
         "installation disc: FALSE\n"
         "partition wise encryption: FALSE\n"
         "removable device: TRUE\n"
         "floppy device: FALSE\n"
         "device may have partitions: FALSE\n"
         "device type: KVAT_DEV_TYPE_USB_STORAGE\n"
         "USB interface class: 8\n"
         "USB interface subclass: 6\n"
         "USB floppy disk device: FALSE\n"
         "device major: 8\n"
         "device minor: 0\n"
         "encryption status at boot time: ENCRYPTED\n"
         "encryption status change allowed: TRUE\n";
}

// The USB floppy's view: its status follows the diskette switches.
std::string sdbProc(const std::string& status) {
  return "algorithm ID: 1\n"
         "algorithm: KELVATRA_ALGO_ID_EXT_DES\n"
         "encryption status: " + status + "\n"
         "installation disc: FALSE\n"
         "partition wise encryption: FALSE\n"
         "removable device: TRUE\n"
         "floppy device: TRUE\n"
         "device may have partitions: FALSE\n"
         "device type: KVAT_DEV_TYPE_USB_STORAGE\n"
         "USB interface class: 8\n"
         "USB interface subclass: 4\n"
         "USB floppy disk device: TRUE\n"
         "device major: 8\n"
         "device minor: 16\n"
         "encryption status at boot time: ENCRYPTED\n"
         "encryption status change allowed: TRUE\n";
}

class RemovableScript : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "16M";
    options.floppy = true;  // fd0 holds a plain ext2 diskette
    options.usb.push_back({"stick", "2M", false});
    // A USB floppy (UFI subclass) besides the SCSI-subclass stick.
    options.extraLines.push_back("usb-storage name=ufi at=usb1:2 size=2880 image=ufi.img subclass=4 plugged=no");
    start(options);
    console->addProgram("kvat-mode", modeProgram);
  }

  // The driver's polling thread looks at the USB disks on its own time: the console's
  // `sleep` wakes it, but it may take its turns after the next command.  Between
  // script steps the test lets the kernel's time move on until a device's /proc text
  // shows the line (or, with an empty line, until the device has no text any more).
  bool waitForProc(const std::string& device, const std::string& line) {
    const std::string path = "/proc/driver/kvat/" + device;
    for (int i = 0; i < 6000; ++i) {
      auto text = console->pc().cat(path);
      if (line.empty() ? !text : (text && text->find(line) != std::string::npos)) return true;
      sim::advance_jiffies(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(RemovableScript, DisketteModesSwitchThroughTheControlDevice) {
  std::string out = script(
      bootLines() +
      "ls /proc/driver/kvat\n"
      "cat /proc/driver/kvat/fd0\n"
      "# the diskette was written plain: through the encrypted drive it is no file system\n"
      "mount /dev/fd0 /mnt\n"
      "kvat-mode floppy plain\n"
      "cat /proc/driver/kvat/fd0\n"
      "mount /dev/fd0 /mnt\n"
      "write /mnt/note.txt \"on a plain diskette\"\n"
      "kvat-mode /dev/fd0 encrypted\n"
      "umount /mnt\n"
      "kvat-mode /dev/fd0 encrypted\n"
      "cat /proc/driver/kvat/fd0\n"
      "mount /dev/fd0 /mnt\n"
      "kvat-mode floppy plain\n"
      "mount /dev/fd0 /mnt\n"
      "cat /mnt/note.txt\n"
      "umount /mnt\n"
      "rmmod -f kvat\n");
  EXPECT_EQ(out,
            bootTranscript() +
            "kvat-pc> ls /proc/driver/kvat\n"
            "fd0\n"
            "hda\n"
            "kelvatra\n"
            "kvat-pc> cat /proc/driver/kvat/fd0\n" +
            fd0Proc("ENCRYPTED") +
            "# the diskette was written plain: through the encrypted drive it is no file system\n"
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "mount: /dev/fd0 on /mnt: Invalid argument\n"
            "kvat-pc> kvat-mode floppy plain\n"
            "kvat-pc> cat /proc/driver/kvat/fd0\n" +
            fd0Proc("PLAIN") +
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "kvat-pc> write /mnt/note.txt \"on a plain diskette\"\n"
            "kvat-pc> kvat-mode /dev/fd0 encrypted\n"
            "kvat-mode: /dev/fd0: Bad address\n"
            "(kvat-mode exit status 1)\n"
            "kvat-pc> umount /mnt\n"
            "kvat-pc> kvat-mode /dev/fd0 encrypted\n"
            "kvat-pc> cat /proc/driver/kvat/fd0\n" +
            fd0Proc("ENCRYPTED") +
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "mount: /dev/fd0 on /mnt: Invalid argument\n"
            "kvat-pc> kvat-mode floppy plain\n"
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "kvat-pc> cat /mnt/note.txt\n"
            "on a plain diskette\n"
            "kvat-pc> umount /mnt\n"
            "kvat-pc> rmmod -f kvat\n");
  EXPECT_TRUE(sim::outstanding("kvat").empty());
}

// The driver takes a new stick a few passes of its polling thread after usb-storage
// gave it its disk: a switch meanwhile tells the user to wait, and the wait the help
// names is long enough.
TEST_F(RemovableScript, ASwitchBeforeTheDriverHasDetectedAStickSaysToWait) {
  script(bootLines() + "plug stick\nsleep 5\n");
  ASSERT_TRUE(waitForProc("sda", "removable device: TRUE"));
  std::string out = script("kvat_ctrl --dev_encrypted /dev/sda -v\n");
  EXPECT_EQ(out,
            "kvat-pc> kvat_ctrl --dev_encrypted /dev/sda -v\n"
            "The Kelvatra driver is still detecting device \"/dev/sda\" (it takes a new USB medium a few\n"
            "seconds after its disk appears). Please wait a moment and try again!\n"
            "(kvat_ctrl exit status 255)\n");
  out = script("unplug stick\nsleep 1\nplug stick\nsleep 8\nkvat_ctrl --dev_encrypted /dev/sda -v\n");
  EXPECT_NE(out.find("OK, status for device \"/dev/sda\" now: KELVATRA_HD_CRYPTED\n"), std::string::npos) << out;
  EXPECT_NE(kvatpc::commandHelp().find("sleep 8"), std::string::npos);
}

TEST_F(RemovableScript, TwoSticksADisketteTheirModesAndTheProcView) {
  fs::copy_file(machine / "fd0.img", machine / "plain.img");
  std::string out = script(
      bootLines() +
      "eject fd0\n"
      "insert fd0 plain.img\n"
      "plug stick\n"
      "sleep 1\n"
      "plug ufi\n"
      "sleep 5\n");
  EXPECT_EQ(out,
            bootTranscript() +
            "kvat-pc> eject fd0\n"
            "kvat-pc> insert fd0 plain.img\n"
            "kvat-pc> plug stick\n"
            "kvat-pc> sleep 1\n"
            "kvat-pc> plug ufi\n"
            "kvat-pc> sleep 5\n");
  // usb-storage has given the stick sda and the USB floppy sdb; the driver records the
  // USB floppy at once and decides on the stick (unpartitioned: encrypted, as the
  // boot-time policy says) after its settling passes.
  ASSERT_TRUE(waitForProc("sda", "encryption status: KELVATRA_HD_CRYPTED"));
  ASSERT_TRUE(waitForProc("sdb", "USB floppy disk device: TRUE"));

  out = script(
      "ls /proc/driver/kvat\n"
      "cat /proc/driver/kvat/kelvatra\n"
      "cat /proc/driver/kvat/fd0\n"
      "cat /proc/driver/kvat/sda\n"
      "cat /proc/driver/kvat/sdb\n"
      "kvat-mode floppy plain\n"
      "kvat-mode /dev/sda plain\n"
      "cat /proc/driver/kvat/fd0\n"
      "cat /proc/driver/kvat/sda\n"
      "cat /proc/driver/kvat/sdb\n"
      "mount /dev/fd0 /mnt\n"
      "ls /mnt\n"
      "umount /mnt\n"
      "kvat-mode /dev/sda encrypted\n"
      "write -n /dev/sda \"on the stick\"\n"
      "hexdump sda 0\n"
      "kvat-mode /dev/fd0\n"
      "kvat-mode /dev/sda\n"
      "kvat-mode /dev/sdb\n"
      "kvat-mode floppy encrypted\n"
      "kvat-mode /dev/sdb\n"
      "unplug stick\n");
  EXPECT_EQ(out,
            "kvat-pc> ls /proc/driver/kvat\n"
            "fd0\n"
            "hda\n"
            "kelvatra\n"
            "sda\n"
            "sdb\n"
            "kvat-pc> cat /proc/driver/kvat/kelvatra\n"
            "driver status: OK.\n"
            "driver version: 0.8\n"
            "product type: USB (0x00)\n"
            "product release: 0x0000\n"
            "usb-storage support: TRUE\n"
            "installation type: Local (0x00)\n"
            "installation id: 0x0403020108070605\n"
            "deinstallation allowed: TRUE\n"
            "device name: kvat\n"
            "device major: 10\n"
            "device minor: 233\n"
            "thread period for removable device support (1/10 sec.): 5\n"
            "USB buslist detected: TRUE\n"
            "delay for USB device scan (in thread periods) : 1\n"
            "kvat-pc> cat /proc/driver/kvat/fd0\n" +
            fd0Proc("ENCRYPTED") +
            "kvat-pc> cat /proc/driver/kvat/sda\n" +
            sdaProc("KELVATRA_HD_CRYPTED") +
            "kvat-pc> cat /proc/driver/kvat/sdb\n" +
            sdbProc("KELVATRA_HD_CRYPTED") +
            "kvat-pc> kvat-mode floppy plain\n"
            "kvat-pc> kvat-mode /dev/sda plain\n"
            "kvat-pc> cat /proc/driver/kvat/fd0\n" +
            fd0Proc("PLAIN") +
            "kvat-pc> cat /proc/driver/kvat/sda\n" +
            sdaProc("KELVATRA_HD_PLAIN") +
            "kvat-pc> cat /proc/driver/kvat/sdb\n" +
            sdbProc("KELVATRA_HD_PLAIN") +
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "kvat-pc> ls /mnt\n"
            "lost+found\n"
            "kvat-pc> umount /mnt\n"
            "kvat-pc> kvat-mode /dev/sda encrypted\n"
            "kvat-pc> write -n /dev/sda \"on the stick\"\n"
            "kvat-pc> hexdump sda 0\n"
            "00000000  6f 6e 20 74 68 65 20 73  74 69 63 6b f8 2b 54 07  |on the stick.+T.|\n"
            "00000010  7d 0c 50 ee 5e 14 04 cd  10 9d 2c c2 f8 2b 54 07  |}.P.^.....,..+T.|\n"
            "*\n"
            "00000200\n"
            "kvat-pc> kvat-mode /dev/fd0\n"
            "/dev/fd0: plain\n"
            "kvat-pc> kvat-mode /dev/sda\n"
            "/dev/sda: encrypted\n"
            "kvat-pc> kvat-mode /dev/sdb\n"
            "/dev/sdb: plain\n"
            "kvat-pc> kvat-mode floppy encrypted\n"
            "kvat-pc> kvat-mode /dev/sdb\n"
            "/dev/sdb: encrypted\n"
            "kvat-pc> unplug stick\n");
  // The next pass finds the stick gone and drops its record; the USB floppy's goes
  // with the driver.
  ASSERT_TRUE(waitForProc("sda", ""));
  // Drives switched apart: the status says that one is plain, not only that one is not.
  out = script("kvat-mode /dev/fd0 plain\nkvat_ctrl -v --status\n");
  EXPECT_NE(out.find("Floppy is currently switched to ENCRYPTED\n"
                     "At least one floppy drive is switched to PLAIN: --status=<device> shows each drive.\n"),
            std::string::npos)
      << out;
  out = script(
      "ls /proc/driver/kvat\n"
      "rmmod -f kvat\n"
      "ls /proc/driver\n");
  EXPECT_EQ(out,
            "kvat-pc> ls /proc/driver/kvat\n"
            "fd0\n"
            "hda\n"
            "kelvatra\n"
            "sdb\n"
            "kvat-pc> rmmod -f kvat\n"
            "kvat-pc> ls /proc/driver\n");
  EXPECT_TRUE(sim::outstanding("kvat").empty());
  // The stick holds what was written only as ciphertext.
  const std::string stored = kvat_test::e2e::readHost(machine / "stick.img");
  EXPECT_EQ(stored.find("on the stick"), std::string::npos);
}

// `sleep N` lets every timer due in N seconds run, the driver's polling thread's
// included: what it decides about a stick plugged meanwhile is there when the sleep
// ends, with no waiting in between, and the transcript is the same on every run.
TEST_F(RemovableScript, ASleepLetsThePollingThreadMakeEveryPassDueInIt) {
  const std::string out = script(bootLines() +
                                 "plug stick\n"
                                 "sleep 10\n"
                                 "ls /proc/driver/kvat\n"
                                 "cat /proc/driver/kvat/sda\n");
  EXPECT_NE(out.find("kvat-pc> ls /proc/driver/kvat\n"
                     "fd0\n"
                     "hda\n"
                     "kelvatra\n"
                     "sda\n"
                     "kvat-pc> cat /proc/driver/kvat/sda\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("encryption status: KELVATRA_HD_CRYPTED"), std::string::npos) << out;
}

// A stick unplugged and plugged in again on the same numbers, on a machine of each
// kernel series: what is then written to it is encrypted under the removable-media key
// (rd=aes128 with the key bytes 0xAA), sector for sector, and nowhere on it in plain;
// switched to plain, what is written next lands as written.
class RemovableReplug : public kvat_test::e2e::ConsoleFixture,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.kernel = GetParam();
    options.hdaSize = "16M";
    options.usb.push_back({"stick", "2M", false});
    start(options);
    console->addProgram("kvat-mode", modeProgram);
  }
};

TEST_P(RemovableReplug, WhatIsWrittenToAStickPluggedAgainIsEncrypted) {
  const std::string out = script(bootLines() +
                                 "plug stick\n"
                                 "sleep 10\n"
                                 "unplug stick\n"
                                 "sleep 10\n"
                                 "plug stick\n"
                                 "sleep 10\n"
                                 "write -n /dev/sda \"on the stick\"\n"
                                 "cat /proc/driver/kvat/sda\n"
                                 "poweroff\n");
  EXPECT_NE(out.find("kvat-pc> write -n /dev/sda \"on the stick\"\nkvat-pc> cat"), std::string::npos) << out;
  EXPECT_NE(out.find("encryption status: KELVATRA_HD_CRYPTED"), std::string::npos) << out;

  const std::string stored = kvat_test::e2e::readHost(machine / "stick.img");
  ASSERT_GE(stored.size(), 1024u);
  EXPECT_EQ(stored.find("on the stick"), std::string::npos);
  std::uint8_t key[32];
  std::memset(key, 0xAA, sizeof(key));
  const std::vector<std::uint8_t> written(stored.begin(), stored.begin() + 512);
  const std::vector<std::uint8_t> plain =
      kvat_test::reference_cipher(KELVATRA_ALGO_ID_AES_128, key, 0, written, false);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 12), "on the stick");

  const std::string switched = script(bootLines() +
                                      "plug stick\n"
                                      "sleep 10\n"
                                      "kvat-mode /dev/sda plain\n"
                                      "kvat-mode /dev/sda\n"
                                      "write -n /dev/sda \"plain on it\"\n"
                                      "poweroff\n");
  EXPECT_NE(switched.find("kvat-pc> kvat-mode /dev/sda plain\nkvat-pc> kvat-mode /dev/sda\n/dev/sda: plain\n"),
            std::string::npos)
      << switched;
  const std::string now = kvat_test::e2e::readHost(machine / "stick.img");
  EXPECT_EQ(now.substr(0, 11), "plain on it");
}

INSTANTIATE_TEST_SUITE_P(Kernels, RemovableReplug, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

// A card reader keeps its disk while cards go and come: each card is decided on its
// own, and nothing is written to a card before it is.  Both cards are partitioned (one
// partition from sector 64); card A is switched to encrypted, card B stays plain.
class CardChange : public kvat_test::e2e::ConsoleFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.kernel = GetParam();
    options.hdaSize = "16M";
    options.extraLines.push_back("usb-host name=usb1 type=uhci ports=2");
    options.extraLines.push_back(std::string("usb-cardreader name=reader at=usb1:1 size=2M") +
                                 (emptyReader() ? "" : " card0=a.img") + " plugged=no");
    newMachine(options);
    for (const char* card : {"a.img", "b.img"}) {
      std::string image(2 * 1024 * 1024, '\0');
      const std::uint8_t entry[16] = {0, 1, 1, 0, 0x83, 0xFE, 0xFF, 0xFF, 64, 0, 0, 0, 0xC0, 0x0F, 0, 0};
      std::memcpy(image.data() + 446, entry, sizeof entry);
      image[510] = '\x55';
      image[511] = '\xAA';
      std::ofstream(machine / card, std::ios::binary) << image;
    }
    startConsole();
    console->addProgram("kvat-mode", modeProgram);
  }

  virtual bool emptyReader() const { return false; }

  std::string card(const char* name) {
    return kvat_test::e2e::readHost(machine / name);
  }
};

TEST_P(CardChange, EachCardIsDecidedOnItsOwnAndNothingIsWrittenBefore) {
  const std::string out = script(bootLines() +
                                 "plug reader\n"
                                 "sleep 10\n"
                                 "kvat-mode /dev/sda encrypted\n"
                                 "write -n /dev/sda1 \"secret of card A\"\n"
                                 "eject reader\n"
                                 "insert reader b.img\n"
                                 "write -n /dev/sda1 \"before the card is decided\"\n"
                                 "sleep 2\n"
                                 "kvat-mode /dev/sda\n"
                                 "write -n /dev/sda1 \"note on card B\"\n"
                                 "eject reader\n"
                                 "insert reader a.img\n"
                                 "sleep 2\n"
                                 "kvat-mode /dev/sda\n"
                                 "write -n /dev/sda1 \"more for card A\"\n"
                                 "eject reader\n"
                                 "poweroff\n");
  EXPECT_NE(out.find("kvat-pc> write -n /dev/sda1 \"before the card is decided\"\n"
                     "write: /dev/sda1: Input/output error\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kvat-pc> kvat-mode /dev/sda\n/dev/sda: plain\nkvat-pc> write -n /dev/sda1 \"note on card B\"\n"
                     "kvat-pc> eject"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kvat-pc> kvat-mode /dev/sda\n/dev/sda: encrypted\n"
                     "kvat-pc> write -n /dev/sda1 \"more for card A\"\nkvat-pc> eject"),
            std::string::npos)
      << out;

  const std::string b = card("b.img");
  EXPECT_EQ(b.substr(64 * 512, 14), "note on card B");
  EXPECT_EQ(b.find("before the card"), std::string::npos);
  const std::string a = card("a.img");
  ASSERT_EQ(a.size(), 2u * 1024 * 1024);
  EXPECT_EQ(a.find("card A"), std::string::npos);
  std::uint8_t key[16];
  std::memset(key, 0xAA, sizeof(key));
  const std::vector<std::uint8_t> stored(a.begin() + 64 * 512, a.begin() + 65 * 512);
  const std::vector<std::uint8_t> plain = kvat_test::reference_cipher(KELVATRA_ALGO_ID_AES_128, key, 64, stored, false);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 15), "more for card A");
}

// A file system mounted from a card that was taken out writes its blocks (its super block
// at the unmount) to the next card: the next card stays undecided, so written by nobody,
// until that file system is gone, and is decided then.
TEST_P(CardChange, AFileSystemLeftMountedFromTheCardThatWentWritesNothingToTheNext) {
  const std::string before = card("b.img");
  const std::string out = script(bootLines() +
                                 "plug reader\n"
                                 "sleep 10\n"
                                 "kvat-mode /dev/sda encrypted\n"
                                 "mkfs /dev/sda1\n"
                                 "mount /dev/sda1 /mnt\n"
                                 "write /mnt/a.txt \"secret of card A\"\n"
                                 "eject reader\n"
                                 "insert reader b.img\n"
                                 "sleep 2\n"
                                 "umount /mnt\n"
                                 "sleep 2\n"
                                 "kvat-mode /dev/sda\n"
                                 "eject reader\n"
                                 "poweroff\n");
  EXPECT_NE(out.find("kvat-pc> kvat-mode /dev/sda\n/dev/sda: plain\n"), std::string::npos) << out;
  EXPECT_TRUE(card("b.img") == before) << out;
}

// The driver refuses the switch of a write-protected card: said in the system's words,
// not as the control request's "Bad address".
TEST_P(CardChange, ASwitchOfAWriteProtectedCardSaysWhy) {
  const std::string out = script(bootLines() +
                                 "plug reader\n"
                                 "sleep 10\n"
                                 "eject reader\n"
                                 "insert reader a.img ro\n"
                                 "sleep 2\n"
                                 "kvat_ctrl --device_encrypted /dev/sda\n");
  EXPECT_NE(
      out.find("/dev/sda: Read-only file system\nUnable to change the encryption status of device \"/dev/sda\"!\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("Bad address"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Kernels, CardChange, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

// A reader plugged in without a card is the driver's from the start, as a stick is: the
// first card is heard of, and kvat_ctrl switches it as a removable medium (the table in
// sector 1), where a disk the driver did not manage yet would have been taken for a hard
// disk and given a request for the loader, which never converts a card.
class EmptyCardReader : public CardChange {
 protected:
  bool emptyReader() const override { return true; }
};

TEST_P(EmptyCardReader, TheFirstCardIsSwitchedAsARemovableMedium) {
  const std::string out = script(bootLines() +
                                 "plug reader\n"
                                 "sleep 10\n"
                                 "insert reader b.img\n"
                                 "kvat_ctrl --status=/dev/sda\n"
                                 "kvat_ctrl --device_encrypted /dev/sda\n"
                                 "kvat_ctrl --status=/dev/sda\n"
                                 "write -n /dev/sda1 \"on the first card\"\n"
                                 "eject reader\n"
                                 "poweroff\n");
  EXPECT_EQ(out.find("reboot to encrypt"), std::string::npos) << out;
  EXPECT_NE(out.find("kvat-pc> kvat_ctrl --device_encrypted /dev/sda\nkvat-pc> kvat_ctrl --status=/dev/sda\n"
                     "device /dev/sda status: KELVATRA_HD_CRYPTED\n"),
            std::string::npos)
      << out;
  const std::string b = card("b.img");
  ASSERT_EQ(b.size(), 2u * 1024 * 1024);
  kvat_rm_table table;
  std::memcpy(&table, b.data() + 512, sizeof(table));
  EXPECT_EQ(table.algorithm_id, KELVATRA_ALGO_ID_AES_128);
  EXPECT_EQ(table.table_signature[0], KVAT_RM_TABLE_SIGNATURE_0);
  EXPECT_EQ(b.find("on the first card"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EmptyCardReader, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
