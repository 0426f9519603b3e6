// The encryption-state commands on a machine that kvat_ctrl installed and the stand-in
// loader booted: the hard-disk requests the loader carries out at the next boot,
// recorded in the product table, from every state it can hold; a disk without a table;
// and the immediate switches of the diskette drive and a USB stick through the driver,
// made by an ordinary user under the restricted name, with the media's bytes read back
// on the host and compared with the sector cipher of the installation's own keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/ids.h"
#include "abi/removable_table.h"
#include "abi/sector.h"
#include "console_fixture.h"
#include "road.h"
#include "sim/kernel.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kCtrlFailed = "(kvat_ctrl exit status 255)\n";
constexpr const char* kStatusFailed = "(kvat_status exit status 255)\n";
// Root's configuration file may hold the reset code: an ordinary user may not read it,
// and every run of the restricted name says so first.
constexpr const char* kUnreadableConfiguration = "/etc/kelvatra.conf: Permission denied\n";
constexpr const char* kEncryptReboot = "Please reboot to encrypt the disk.\n";
constexpr const char* kDecryptReboot = "Please reboot to decrypt the disk.\n";
// Where the key backup keeps the diskette and removable-media keys: entries 2 and 3 of
// the key record, each behind its 8-byte companion.
constexpr std::size_t kBackupDisketteKey = 32 + 40 + 8;
constexpr std::size_t kBackupRemovableKey = 32 + 2 * 40 + 8;

Bytes pattern(std::size_t sectors, std::uint8_t seed) {
  Bytes data(sectors * KVAT_SECTOR_SIZE);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 512);
  return data;
}

// A sector 0 whose partition table holds one Linux partition from sector `start` (63 by
// default) to the end of a disk of `diskSectors`, built by hand at the table's fixed
// offsets.
Bytes onePartitionMbr(std::uint32_t diskSectors, std::uint32_t start = 63) {
  Bytes mbr(KVAT_SECTOR_SIZE, 0);
  mbr[446 + 4] = 0x83;
  const std::uint32_t length = diskSectors - start;
  std::memcpy(&mbr[446 + 8], &start, sizeof start);
  std::memcpy(&mbr[446 + 12], &length, sizeof length);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return mbr;
}

// A machine made installable, with root's configuration installed through the console
// and alice logged on through the loader, so that the driver runs under the keys and the
// policy of her record.
class LoggedOnMachine : public kvat_test::e2e::ConsoleFixture {
 protected:
  void installAndLogOn() {
    startConsole();
    const std::string installed = script("boot\ncopy-in " + (machine / "kelvatra.conf").string() +
                                         " /etc/kelvatra.conf\nchmod 0600 /etc/kelvatra.conf\n"
                                         "modprobe kvat install=1\ncd /root\nkvat_ctrl -i < /host/answers\n"
                                         "reboot --login alice:glade947\ncd /root\n");
    ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
    ASSERT_NE(installed.find("loader: alice logged on\n"), std::string::npos) << installed;
  }

  // What one command printed, without its echo.
  std::string run(const std::string& line) {
    const std::string out = script(line + "\n");
    const std::string echo = "kvat-pc> " + line + "\n";
    EXPECT_EQ(out.substr(0, echo.size()), echo);
    return out.substr(std::min(echo.size(), out.size()));
  }

  // A file in the host folder, which the machine sees at /host.
  void hostFile(const std::string& name, const Bytes& data) {
    std::ofstream(machine / kvatpc::kHostFolder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
};

class StateChanges : public LoggedOnMachine {
 protected:
  // A single-user installation on hda with its key backup in /root, a blank data disk
  // hdb, a USB stick.
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.disks.push_back({"hdb", "8M"});
    more.usb.push_back({"stick", "1M", true});
    ASSERT_NO_FATAL_FAILURE(
        newInstallableMachine("user_id=alice\npassword_reset_code=reset123\nbackup_path=/root\n", more));
    // The stick carries a partition table, so that the driver marks its state on it.
    const Bytes mbr = onePartitionMbr(2048);
    std::fstream(machine / "stick.img", std::ios::in | std::ios::out | std::ios::binary)
        .write(reinterpret_cast<const char*>(mbr.data()), KVAT_SECTOR_SIZE);
    ASSERT_NO_FATAL_FAILURE(installAndLogOn());
  }

  // What the restricted name printed for user 1000, after the line on root's configuration.
  std::string asUser(const std::string& arguments) {
    const std::string out = run("as 1000 kvat_status " + arguments);
    EXPECT_TRUE(out.starts_with(kUnreadableConfiguration)) << out;
    return out.substr(std::min(out.size(), std::string_view(kUnreadableConfiguration).size()));
  }

  // A field of a disk's product table as the console shows it; "" without a table.
  std::string tableField(const std::string& disk, const std::string& field) {
    // Built with append: GCC 12 at -O3 warns falsely about operator+ on a literal.
    std::string shown = "\n", key = "\n", command = "table ";
    shown.append(run(command.append(disk)));
    const std::size_t at = shown.find(key.append(field).append("="));
    if (at == std::string::npos) return "";
    const std::size_t value = at + field.size() + 2;
    return shown.substr(value, shown.find('\n', value) - value);
  }


  // A medium for user 1000 to switch: its node and the control node open to everybody,
  // the installation's key for its kind (from the key backup, as the host reads it), and
  // four sectors of each of two patterns offered as /host/first and /host/second.
  struct Medium {
    Bytes key, first, second;
    // What the driver writes of `data` at `sector` while the medium is encrypted.
    Bytes ciphertext(std::uint64_t sector, const Bytes& data) const {
      return kvat_test::reference_cipher(KELVATRA_ALGO_ID_AES_256, key.data(), sector, data, true);
    }
  };
  Medium medium(const std::string& node, std::size_t keyOffset) {
    run("copy-out /root/SecurityInfo.dat " + (machine / "keys.dat").string());
    const std::string backup = kvat_test::e2e::readHost(machine / "keys.dat");
    Medium m;
    if (backup.size() == 528u) m.key.assign(backup.begin() + keyOffset, backup.begin() + keyOffset + 32);
    m.first = pattern(4, static_cast<std::uint8_t>(keyOffset));
    m.second = pattern(4, static_cast<std::uint8_t>(keyOffset + 0x55));
    hostFile("first", m.first);
    hostFile("second", m.second);
    run("chmod 0666 /dev/kvat");
    run("chmod 0666 " + node);
    return m;
  }

  // The driver's polling thread looks at a USB disk on its own time: let the kernel's
  // time move on until the device's /proc text shows the line.
  bool waitForProc(const std::string& device, const std::string& line) {
    for (int i = 0; i < 6000; ++i) {
      const auto text = console->pc().cat("/proc/driver/kvat/" + device);
      if (text && text->find(line) != std::string::npos) return true;
      sim::advance_jiffies(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // What a command printed once the driver had decided the stick.  The polling thread
  // decides it a moment after its /proc text shows what it found: until then a write to
  // it fails, and a switch asks the user to wait a moment and try again.  The test does
  // as the user is told.
  std::string onceDecided(const std::string& line) {
    for (int i = 0; i < 600; ++i) {
      const std::string out = run(line);
      if (out.find("still detecting") == std::string::npos && out.find("Input/output error") == std::string::npos) {
        return out;
      }
      sim::advance_jiffies(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return run(line);
  }
};

// Every state a table can hold, with and without a started background conversion, under
// the hard-disk commands (and the device commands, which fall back to them for a hard
// disk): what the command prints, its exit status, and the state it leaves.
TEST_F(StateChanges, HardDiskRequestsFollowTheLoadersTransitions) {
  const std::string refused = std::string("Unable to change the disk encryption state of device \"/dev/hda\"!\n");
  auto converting = [&](int state) {
    return "The loader is converting \"/dev/hda\" (hd_encryption_status " + std::to_string(state) +
           ", next_sector_to_crypt 100): no request is taken before it has finished!\n" + refused;
  };
  const std::string unknown =
      "The product table of \"/dev/hda\" holds an unknown hd_encryption_status (8)!\n" + refused;
  struct Case {
    int state;
    int nextSector;
    const char* command;
    std::string printed;
    bool succeeds;
    int after;
  };
  const Case cases[] = {
      {0, 0, "kvat_ctrl --hd_encrypted /dev/hda", kEncryptReboot, true, 1},
      {0, 0, "kvat_ctrl --hd_plain /dev/hda", "", true, 0},
      {1, 0, "kvat_ctrl --hd_encrypted /dev/hda", kEncryptReboot, true, 1},
      {1, 0, "kvat_ctrl --hd_plain /dev/hda", "", true, 0},
      {2, 0, "kvat_ctrl --hd_encrypted /dev/hda", "", true, 3},
      {2, 0, "kvat_ctrl --hd_plain /dev/hda", kDecryptReboot, true, 2},
      {3, 0, "kvat_ctrl --hd_encrypted /dev/hda", "", true, 3},
      {3, 0, "kvat_ctrl --hd_plain /dev/hda", kDecryptReboot, true, 2},
      // Background requests may be taken back until the loader converted a sector.
      {4, 0, "kvat_ctrl --hd_encrypted /dev/hda", kEncryptReboot, true, 1},
      {4, 0, "kvat_ctrl --hd_plain /dev/hda", "", true, 0},
      {4, 100, "kvat_ctrl --hd_encrypted /dev/hda", converting(4), false, 4},
      {4, 100, "kvat_ctrl --hd_plain /dev/hda", converting(4), false, 4},
      {5, 0, "kvat_ctrl --hd_encrypted /dev/hda", "", true, 3},
      {5, 0, "kvat_ctrl --hd_plain /dev/hda", kDecryptReboot, true, 2},
      {5, 100, "kvat_ctrl --hd_encrypted /dev/hda", converting(5), false, 5},
      {5, 100, "kvat_ctrl --hd_plain /dev/hda", converting(5), false, 5},
      // A conversion under way, or a state no loader writes, takes no request.
      {6, 100, "kvat_ctrl --hd_encrypted /dev/hda", converting(6), false, 6},
      {6, 100, "kvat_ctrl --hd_plain /dev/hda", converting(6), false, 6},
      {7, 100, "kvat_ctrl --hd_encrypted /dev/hda", converting(7), false, 7},
      {7, 100, "kvat_ctrl --hd_plain /dev/hda", converting(7), false, 7},
      {8, 0, "kvat_ctrl --hd_encrypted /dev/hda", unknown, false, 8},
      {8, 0, "kvat_ctrl --hd_plain /dev/hda", unknown, false, 8},
      // The device commands on a hard disk are the hard-disk requests...
      {0, 0, "kvat_ctrl --dev_encrypted=/dev/hda", kEncryptReboot, true, 1},
      {3, 0, "kvat_ctrl --dev_plain=/dev/hda", kDecryptReboot, true, 2},
      // ...which the restricted name leaves to kvat_ctrl, whatever the state.
      {0, 0, "kvat_status --dev_encrypted=/dev/hda",
       "Unable to change the disk encryption state of device \"/dev/hda\"\n"
       "with this program. Please use kvat_ctrl instaed!\n",
       false, 0},
      {3, 0, "kvat_status --dev_plain=/dev/hda",
       "Unable to change the disk encryption state of device \"/dev/hda\"\n"
       "with this program. Please use kvat_ctrl instaed!\n",
       false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " next " + std::to_string(c.nextSector) + ": " + c.command);
    run("table hda hd_encryption_status=" + std::to_string(c.state) +
        " next_sector_to_crypt=" + std::to_string(c.nextSector));
    const bool restricted = std::string(c.command).starts_with("kvat_status");
    EXPECT_EQ(run(c.command), c.printed + (c.succeeds ? "" : restricted ? kStatusFailed : kCtrlFailed));
    EXPECT_EQ(tableField("hda", "hd_encryption_status"), std::to_string(c.after));
    EXPECT_EQ(tableField("hda", "next_sector_to_crypt"), std::to_string(c.nextSector));
    EXPECT_EQ(hostSectors(3, 1, "hda.img"), hostSectors(1, 1, "hda.img"));
  }
}

// A request for what is no whole disk says why it is refused, and changes no table.
TEST_F(StateChanges, ARequestForNoDiskSaysWhy) {
  const Bytes table = hostSectors(1, 1, "hda.img");
  const struct {
    const char* device;
    std::string why;
  } cases[] = {
      {"/dev/hdz", "/dev/hdz: No such file or directory\n"},
      {"/root", "\"/root\" is not a disk!\n"},
      {"/dev/hda1", "device /dev/hda1 seems to be a partition!\n"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"kvat_ctrl --hd_encrypted ", "kvat_ctrl --hd_plain "}) {
      SCOPED_TRACE(std::string(command) + c.device);
      EXPECT_EQ(run(command + std::string(c.device)),
                c.why + "Unable to change the disk encryption state of device \"" + c.device + "\"!\n" +
                    kCtrlFailed);
    }
  }
  // The device and status commands ask the driver about the node: what is no disk is
  // said as such, not as a driver that does not answer.
  for (const char* command : {"kvat_ctrl --dev_encrypted=/root", "kvat_ctrl --dev_plain=/dev/null",
                              "kvat_ctrl --status=/root"}) {
    SCOPED_TRACE(command);
    const std::string device = std::string(command).substr(std::string(command).find('=') + 1);
    EXPECT_EQ(run(command), "\"" + device + "\" is not a disk!\n" + kCtrlFailed);
  }
  EXPECT_EQ(hostSectors(1, 1, "hda.img"), table);
}

// The loader converts fixed hard disks only: a diskette or a stick gets no product table
// from a hard-disk request, which points to the switches that do encrypt it.
TEST_F(StateChanges, AMediumTheLoaderDoesNotConvertGetsNoTable) {
  ASSERT_TRUE(waitForProc("sda", "device may have partitions: TRUE\n"));
  const struct {
    const char* device;
    const char* image;
    const char* instead;
  } cases[] = {
      {"/dev/fd0", "fd0.img", "--floppy_encrypted or --floppy_plain"},
      {"/dev/sda", "stick.img", "--device_encrypted or --device_plain"},
  };
  for (const auto& c : cases) {
    const Bytes before = hostSectors(0, 4, c.image);
    for (const char* command : {"kvat_ctrl --hd_encrypted ", "kvat_ctrl --hd_plain "}) {
      SCOPED_TRACE(std::string(command) + c.device);
      EXPECT_EQ(run(command + std::string(c.device)),
                "\"" + std::string(c.device) + "\" is not a fixed hard disk, and only those are converted by the " +
                    "loader: use " + c.instead + "!\nUnable to change the disk encryption state of device \"" +
                    c.device + "\"!\n" + kCtrlFailed);
    }
    EXPECT_EQ(hostSectors(0, 4, c.image), before) << c.image;
  }
}

// The loader encrypts a disk only by its first partition, and keeps the first track
// plain.  A file system over the whole disk (FAT's first allocation sector is sector 1,
// where the table would go) gets no table and no promise of an encryption that never
// comes; nor does a partition that begins inside the first track, whose first sectors (a
// FAT's directory) would stay plain on the encrypted disk.
TEST_F(StateChanges, ADiskWhoseDataWouldBeOverwrittenOrStayPlainGetsNoTable) {
  hostFile("mbr8", onePartitionMbr(16384, 8));
  const struct {
    const char* what;
    const char* setup;
    const char* why;
  } cases[] = {
      {"a file system over the whole disk", "mkfs -t vfat /dev/hdb",
       "\"/dev/hdb\" has no partition table with a first partition, and the loader encrypts only disks that have "
       "one: nothing written!\n"},
      {"a partition from sector 8", "dd if=/host/mbr8 of=/dev/hdb",
       "Partition 1 of \"/dev/hdb\" begins at sector 8, among the first 63 sectors of the disk, which the loader "
       "keeps plain: nothing written!\n"},
  };
  for (const auto& c : cases) {
    run(c.setup);
    const Bytes before = hostSectors(0, 8, "hdb.img");
    for (const char* command : {"kvat_ctrl --hd_encrypted /dev/hdb", "kvat_ctrl --dev_encrypted=/dev/hdb"}) {
      SCOPED_TRACE(std::string(c.what) + ": " + command);
      EXPECT_EQ(run(command),
                c.why + std::string("Unable to change the disk encryption state of device \"/dev/hdb\"!\n") +
                    kCtrlFailed);
    }
    EXPECT_EQ(hostSectors(0, 8, "hdb.img"), before) << c.what;
    EXPECT_EQ(run("ls /root/kvat_backup_s1.hdb"), "ls: /root/kvat_backup_s1.hdb: No such file or directory\n");
  }
}

// A disk without a table: a decryption request has nothing to do; an encryption request
// saves both sectors the new table overwrites, and refuses when a save cannot be made
// rather than lose what they held.
TEST_F(StateChanges, ANewTableKeepsWhatItOverwrites) {
  const Bytes held1 = pattern(1, 0x11), held3 = pattern(1, 0x33);
  hostFile("mbr", onePartitionMbr(16384));
  hostFile("s1", held1);
  hostFile("s3", held3);
  run("dd if=/host/mbr of=/dev/hdb");
  run("dd if=/host/s1 of=/dev/hdb seek=1");
  run("dd if=/host/s3 of=/dev/hdb seek=3");
  ASSERT_EQ(hostSectors(1, 1, "hdb.img"), held1);
  EXPECT_EQ(run("kvat_ctrl --hd_plain /dev/hdb"), "");
  EXPECT_EQ(tableField("hdb", "hd_encryption_status"), "");

  run("write /root/kvat_backup_s3.hdb older");
  EXPECT_EQ(run("kvat_ctrl --hd_encrypted /dev/hdb"),
            std::string("Unable to save the sector backup file \"kvat_backup_s3.hdb\"!\n"
                        "kvat_backup_s3.hdb: File exists\n"
                        "Unable to change the disk encryption state of device \"/dev/hdb\"!\n") +
                kCtrlFailed);
  EXPECT_EQ(hostSectors(1, 1, "hdb.img"), held1);
  EXPECT_EQ(hostSectors(3, 1, "hdb.img"), held3);
  EXPECT_EQ(run("cat /root/kvat_backup_s3.hdb"), "older\n");
  // The refused request takes its first save back: the older file alone stands in the way.
  EXPECT_EQ(run("ls /root/kvat_backup_s1.hdb"), "ls: /root/kvat_backup_s1.hdb: No such file or directory\n");

  run("rm /root/kvat_backup_s3.hdb");
  EXPECT_EQ(run("kvat_ctrl --hd_encrypted /dev/hdb"), kEncryptReboot);
  EXPECT_EQ(tableField("hdb", "hd_encryption_status"), "1");
  const Bytes table = hostSectors(1, 1, "hdb.img");
  EXPECT_EQ(hostSectors(3, 1, "hdb.img"), table);
  EXPECT_NE(table, held1);
  for (const char* sector : {"1", "3"}) {
    run(std::string("copy-out /root/kvat_backup_s") + sector + ".hdb " + (machine / "saved").string());
    const std::string saved = kvat_test::e2e::readHost(machine / "saved");
    const Bytes& held = sector[0] == '1' ? held1 : held3;
    EXPECT_EQ(saved, std::string(held.begin(), held.end())) << "sector " << sector;
    EXPECT_EQ(run(std::string("ls -l /root/kvat_backup_s") + sector + ".hdb").substr(0, 10), "-rw-------");
  }
}

// A data disk beside the boot disk: the encryption its table asks for happens at the
// next boot, as on the boot disk, and so does the decryption after it.  The host sees
// the hard-disk key's ciphertext in between; the running system reads the data as
// written throughout.
TEST_F(StateChanges, ASecondHardDiskIsConvertedAtTheNextBootBothWays) {
  constexpr std::size_t kBackupHardDiskKey = 32 + 8;
  const Medium hd = medium("/dev/hdb", kBackupHardDiskKey);
  ASSERT_EQ(hd.key.size(), 32u);
  // The running system takes a hard disk by its first partition.
  const Bytes mbr = onePartitionMbr(16384);
  hostFile("mbr", mbr);
  run("dd if=/host/mbr of=/dev/hdb");
  run("dd if=/host/first of=/dev/hdb seek=1000");
  const auto readBack = [&] {
    run("dd if=/dev/hdb of=/root/back skip=1000 count=4");
    run("copy-out /root/back " + (machine / "back").string());
    const std::string back = kvat_test::e2e::readHost(machine / "back");
    fs::remove(machine / "back");
    return Bytes(back.begin(), back.end());
  };

  EXPECT_EQ(run("kvat_ctrl --hd_encrypted /dev/hdb"), kEncryptReboot);
  const std::string encrypting = script("reboot --login alice:glade947\n");
  EXPECT_NE(encrypting.find("loader: hdb: encrypted, "), std::string::npos) << encrypting;
  EXPECT_EQ(tableField("hdb", "hd_encryption_status"), "3");
  EXPECT_EQ(hostSectors(1000, 4, "hdb.img"), hd.ciphertext(1000, hd.first));
  EXPECT_EQ(readBack(), hd.first) << encrypting;

  EXPECT_EQ(run("kvat_ctrl --hd_plain /dev/hdb"), kDecryptReboot);
  const std::string decrypting = script("reboot --login alice:glade947\n");
  EXPECT_NE(decrypting.find("loader: hdb: decrypted, "), std::string::npos) << decrypting;
  EXPECT_EQ(tableField("hdb", "hd_encryption_status"), "0");
  EXPECT_EQ(hostSectors(1000, 4, "hdb.img"), hd.first);
  EXPECT_EQ(readBack(), hd.first);
}

// An encrypted disk whose first partition begins inside the first track: a SCSI disk
// (32-sector track) that the loader encrypted from sector 32, moved to an IDE controller
// (63 sectors).  The loader would decrypt it from sector 63 and leave the partition's
// first sectors, its file system's superblock, encrypted under a table that says plain.
TEST_F(StateChanges, ADecryptionThatWouldLeaveAPartitionsFirstSectorsEncryptedIsRefused) {
  hostFile("mbr32", onePartitionMbr(16384, 32));
  run("dd if=/host/mbr32 of=/dev/hdb");
  run("table hdb hd_encryption_status=3");
  const Bytes before = hostSectors(0, 8, "hdb.img");
  EXPECT_EQ(run("kvat_ctrl --hd_plain /dev/hdb"),
            std::string("Partition 1 of \"/dev/hdb\" begins at sector 32, among the first 63 sectors of the disk, "
                        "which the loader does not decrypt: if the disk was encrypted where its first track was "
                        "shorter, the partition's first sectors would stay encrypted: nothing written!\n"
                        "Unable to change the disk encryption state of device \"/dev/hdb\"!\n") +
                kCtrlFailed);
  EXPECT_EQ(tableField("hdb", "hd_encryption_status"), "3");
  EXPECT_EQ(hostSectors(0, 8, "hdb.img"), before);
}

// The diskette drive, switched by user 1000 under the restricted name: what reaches
// the medium is the diskette key's ciphertext while the drive is encrypted and the
// plain bytes once it is plain again; a mounted diskette keeps its mode and the switch
// says so at every verbosity.
TEST_F(StateChanges, DisketteSwitchesAsAnOrdinaryUser) {
  const Medium fd = medium("/dev/fd0", kBackupDisketteKey);
  ASSERT_EQ(fd.key.size(), 32u);

  EXPECT_EQ(asUser("--floppy_encrypted -v"), "Floppy State now: ENCRYPTED\n");
  EXPECT_EQ(asUser("--status=/dev/fd0"), "device /dev/fd0 status: ENCRYPTED\n");
  run("dd if=/host/first of=/dev/fd0 seek=2000");
  run("eject fd0");
  EXPECT_EQ(hostSectors(2000, 4, "fd0.img"), fd.ciphertext(2000, fd.first));

  run("insert fd0 fd0.img");
  EXPECT_EQ(asUser("--dev_plain=/dev/fd0 -v"), "OK, status for device \"/dev/fd0\" now: KELVATRA_HD_PLAIN\n");
  run("dd if=/host/second of=/dev/fd0 seek=2100");
  run("eject fd0");
  EXPECT_EQ(hostSectors(2100, 4, "fd0.img"), fd.second);
  EXPECT_EQ(hostSectors(2000, 4, "fd0.img"), fd.ciphertext(2000, fd.first));

  // A mounted diskette keeps its mode: the switch fails whether or not it talks.
  run("insert fd0 fd0.img");
  run("mount /dev/fd0 /mnt");
  for (const char* command : {"--floppy_encrypted", "--floppy_encrypted -v"}) {
    EXPECT_EQ(asUser(command), std::string("Floppy State now: PLAIN\n"
                                           "Unable to change floppy encryption mode: a mounted floppy keeps its "
                                           "mode, please unmount it and try again!\n") +
                                   kStatusFailed)
        << command;
  }
  EXPECT_EQ(asUser("--dev_encrypted=/dev/fd0"),
            std::string("The device \"/dev/fd0\" is mounted. Please unmount and try again!\n") + kStatusFailed);
  run("umount /mnt");
  EXPECT_EQ(asUser("--floppy_plain"), "");

  run("eject fd0");
  EXPECT_EQ(asUser("--dev_plain=/dev/fd0"), std::string("For floppy device: please insert a disk and try again\n"
                                                        " or use option --floppy_plain\n") +
                                                kStatusFailed);
}

// The partitioned USB stick, switched by user 1000 under the restricted name: encrypted,
// its data sectors carry the removable-media key's ciphertext and sector 1 the table
// that marks the medium; plain again, the mark is gone and new data lands as it is.
TEST_F(StateChanges, RemovableMediumSwitchesAsAnOrdinaryUser) {
  const Medium rd = medium("/dev/sda", kBackupRemovableKey);
  ASSERT_EQ(rd.key.size(), 32u);
  // Switched only once the driver has looked at the new medium.
  ASSERT_TRUE(waitForProc("sda", "device may have partitions: TRUE\n"));

  EXPECT_EQ(onceDecided("as 1000 kvat_status --dev_encrypted=/dev/sda -v"),
            kUnreadableConfiguration + std::string("OK, status for device \"/dev/sda\" now: KELVATRA_HD_CRYPTED\n"));
  EXPECT_EQ(asUser("--status=/dev/sda"), "device /dev/sda status: KELVATRA_HD_CRYPTED\n");
  const Bytes marked = hostSectors(KVAT_RM_TABLE_SECTOR, 1, "stick.img");
  kvat_rm_table table;
  std::memcpy(&table, marked.data(), sizeof table);
  EXPECT_EQ(table.table_signature[0], KVAT_RM_TABLE_SIGNATURE_0);
  EXPECT_EQ(table.table_signature[1], KVAT_RM_TABLE_SIGNATURE_1);
  EXPECT_EQ(table.algorithm_id, KELVATRA_ALGO_ID_AES_256);
  run("dd if=/host/first of=/dev/sda seek=100");
  EXPECT_EQ(hostSectors(100, 4, "stick.img"), rd.ciphertext(100, rd.first));

  EXPECT_EQ(asUser("--dev_plain=/dev/sda"), "");
  EXPECT_EQ(run("kvat_status --status=/dev/sda"), "device /dev/sda status: KELVATRA_HD_PLAIN\n");
  EXPECT_EQ(hostSectors(KVAT_RM_TABLE_SECTOR, 1, "stick.img"), Bytes(KVAT_SECTOR_SIZE, 0));  // the mark is gone
  run("dd if=/host/second of=/dev/sda seek=200");
  EXPECT_EQ(hostSectors(200, 4, "stick.img"), rd.second);
  EXPECT_EQ(hostSectors(100, 4, "stick.img"), rd.ciphertext(100, rd.first));
}

// An encrypted stick is a disk without a record while the driver has not taken it: just
// plugged in, or in installation mode, as here.  The hard-disk commands, which the device
// commands fall back to for such a disk, must not write a hard disk's table over its mark,
// nor take "plain" for done.  Its status tells what the mark says.
TEST_F(StateChanges, AnEncryptedStickTheDriverHasNotTakenKeepsItsMark) {
  ASSERT_TRUE(waitForProc("sda", "device may have partitions: TRUE\n"));
  ASSERT_EQ(onceDecided("kvat_ctrl --dev_encrypted=/dev/sda"), "");
  const Bytes before = hostSectors(0, 4, "stick.img");
  const std::string restarted = script("reboot\nmodprobe kvat install=1\nsleep 6\ncd /root\n");
  ASSERT_EQ(restarted.find("exit status"), std::string::npos) << restarted;
  ASSERT_FALSE(console->pc().cat("/proc/driver/kvat/sda"));
  EXPECT_EQ(run("kvat_ctrl --status=/dev/sda"),
            "device /dev/sda status: KELVATRA_HD_PLAIN (status on disk: KELVATRA_HD_CRYPTED)\n");
  const std::string refusal =
      "\"/dev/sda\" carries the mark of an encrypted removable medium, not a hard disk's table: the driver switches "
      "such a medium with --device_encrypted or --device_plain once it has taken it, which it does only when it runs "
      "with the installation's keys. Nothing written!\nUnable to change the disk encryption state of device "
      "\"/dev/sda\"!\n";
  for (const char* command : {"--dev_encrypted=/dev/sda", "--dev_plain=/dev/sda", "--hd_encrypted /dev/sda",
                              "--hd_plain /dev/sda"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(run(std::string("kvat_ctrl ") + command), refusal + kCtrlFailed);
  }
  EXPECT_EQ(hostSectors(0, 4, "stick.img"), before);
  EXPECT_EQ(run("ls /root/kvat_backup_s1.sda"), "ls: /root/kvat_backup_s1.sda: No such file or directory\n");
  script("reboot --login alice:glade947\n");
  EXPECT_TRUE(waitForProc("sda", "encryption status: KELVATRA_HD_CRYPTED"));
}

// A stick without a partition table has no place for its mark: switched against the
// policy (plain for alice) it is told that it comes back as the policy says.
TEST_F(StateChanges, AStickWithoutPartitionTableIsToldThatItsStateLastsUntilItComesBack) {
  ASSERT_TRUE(waitForProc("sda", "device may have partitions: TRUE\n"));
  hostFile("zero", Bytes(KVAT_SECTOR_SIZE, 0));
  ASSERT_EQ(onceDecided("dd if=/host/zero of=/dev/sda"), "512 bytes copied\n");
  script("unplug stick\nplug stick\nsleep 6\n");
  ASSERT_TRUE(waitForProc("sda", "device may have partitions: FALSE\n"));
  EXPECT_EQ(onceDecided("kvat_ctrl --dev_encrypted=/dev/sda"),
            "Warning: \"/dev/sda\" has no partition table to keep its state on: unplugged and plugged in again, or "
            "after a restart, it is plain again, as the policy says.\n");
  EXPECT_EQ(run("kvat_ctrl --status=/dev/sda"), "device /dev/sda status: KELVATRA_HD_CRYPTED\n");
  EXPECT_EQ(run("kvat_ctrl --dev_plain=/dev/sda"), "");
}

// A partitioned medium keeps its first track plain (32 sectors on the stick): a partition
// that begins there would keep its first sectors in the clear on a medium said to be
// encrypted, so the switch refuses it.
TEST_F(StateChanges, AMediumWhosePartitionBeginsInsideTheFirstTrackIsNotEncrypted) {
  ASSERT_TRUE(waitForProc("sda", "device may have partitions: TRUE\n"));
  hostFile("early", onePartitionMbr(2048, 8));
  ASSERT_EQ(onceDecided("dd if=/host/early of=/dev/sda"), "512 bytes copied\n");
  const Bytes before = hostSectors(0, 4, "stick.img");
  EXPECT_EQ(onceDecided("kvat_ctrl --dev_encrypted=/dev/sda"),
            std::string("Partition 1 of \"/dev/sda\" begins at sector 8, among the first 32 sectors of the medium, "
                        "which the driver keeps plain: nothing changed!\n") +
                kCtrlFailed);
  EXPECT_EQ(run("kvat_ctrl --status=/dev/sda"), "device /dev/sda status: KELVATRA_HD_PLAIN\n");
  EXPECT_EQ(hostSectors(0, 4, "stick.img"), before);
}

// What the restricted name does not offer an ordinary user: the hard-disk requests,
// the installation's commands, and kvat_ctrl itself.  The product table stays as it was.
TEST_F(StateChanges, TheRestrictedNameRefusesEverythingButTheSwitches) {
  run("chmod 0666 /dev/kvat");
  const Bytes table = hostSectors(1, 1, "hda.img");
  for (const char* command : {"--hd_encrypted /dev/hda", "--hd_plain /dev/hda", "-i", "-d", "-u", "--restore",
                              "--create_emergency_disk", "--dump_user_table"}) {
    SCOPED_TRACE(command);
    const std::string out = asUser(command);
    EXPECT_TRUE(out.starts_with("kvat_status: unrecognized option") || out.starts_with("kvat_status: invalid option"))
        << out;
    EXPECT_NE(out.find("usage:\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(kStatusFailed)) << out;
  }
  EXPECT_EQ(run("as 1000 kvat_ctrl --hd_plain /dev/hda"),
            "kvat_ctrl: only root can do that\n(kvat_ctrl exit status 1)\n");
  // The disk's nodes are root's: the user cannot even ask about them.  Left open to
  // everybody, the request is still not the restricted name's to make.
  EXPECT_EQ(asUser("--dev_plain=/dev/hda"),
            std::string("Unable to access device \"/dev/hda\"!\n/dev/hda: Permission denied\n") + kStatusFailed);
  EXPECT_EQ(asUser("--status=/dev/hda"),
            std::string("Unable to open device /dev/hda!\n/dev/hda: Permission denied\n") + kStatusFailed);
  run("chmod 0666 /dev/hda");
  run("chmod 0666 /dev/hda1");
  EXPECT_EQ(asUser("--dev_plain=/dev/hda"),
            std::string("Unable to change the disk encryption state of device \"/dev/hda\"\n"
                        "with this program. Please use kvat_ctrl instaed!\n") +
                kStatusFailed);
  EXPECT_EQ(asUser("--dev_encrypted=/dev/hda1"),
            std::string("device /dev/hda1 seems to be a partition!\n") + kStatusFailed);
  EXPECT_EQ(hostSectors(1, 1, "hda.img"), table);
}

}  // namespace

namespace {

// An installation on a machine of each kernel series whose boot disk's description
// line gets `hdaKeys` and whose image grows to `hdaSize` (the partitions stay where
// they are), with the data disks `disks`, each holding its `mbr` in sector 0; alice has
// logged on through the loader.
class LayoutMachine : public LoggedOnMachine, public ::testing::WithParamInterface<const char*> {
 protected:
  struct DataDisk {
    std::string name, size;
    Bytes mbr;
  };
  void install(const std::string& hdaSize, const std::string& hdaKeys, const std::vector<DataDisk>& disks) {
    kvatpc::NewMachineOptions more;
    more.kernel = GetParam();
    for (const DataDisk& d : disks) more.disks.push_back({d.name, d.size});
    ASSERT_NO_FATAL_FAILURE(
        newInstallableMachine("user_id=alice\npassword_reset_code=reset123\nbackup_path=/root\n", more));
    std::string description = kvat_test::e2e::readHost(machine / "machine.conf");
    const std::string hda = "name=hda size=32M";
    const std::size_t at = description.find(hda);
    ASSERT_NE(at, std::string::npos) << description;
    description.replace(at, hda.size(), "name=hda size=" + hdaSize + hdaKeys);
    std::ofstream(machine / "machine.conf") << description;
    fs::resize_file(machine / "hda.img", kvatpc::parseSize(hdaSize) * KVAT_SECTOR_SIZE);
    for (const DataDisk& d : disks) {
      std::fstream(machine / (d.name + ".img"), std::ios::in | std::ios::out | std::ios::binary)
          .write(reinterpret_cast<const char*>(d.mbr.data()), static_cast<std::streamsize>(d.mbr.size()));
    }
    ASSERT_NO_FATAL_FAILURE(installAndLogOn());
  }
};

// Disks the loader cannot convert: a boot disk whose first track is shorter than the
// loader's eight sectors, and a data disk of more sectors than its table counts.  The
// loader refuses either at every boot, and a refused boot disk does not start, so the
// request is refused before anything is written.  So is one for a disk that lies
// within its first track: the loader would call it encrypted, with every sector of it
// plain, and the driver would write it plain.
class HardDiskLayouts : public LayoutMachine {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install("32M", " geometry=4096/16/4",
                                    {{"hdb", "3T", onePartitionMbr(4000000)}, {"hdc", "62", onePartitionMbr(126)}}));
  }
};

TEST_P(HardDiskLayouts, ARequestTheLoaderWouldRefuseIsRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* device;
    const char* image;
    const char* why;
  } cases[] = {
      {"/dev/hda", "hda.img",
       "The first track of \"/dev/hda\" has 4 sectors, fewer than the 8 at the start of the disk that the loader "
       "keeps plain for itself: nothing written!\n"},
      {"/dev/hdb", "hdb.img",
       "\"/dev/hdb\" has 6442450944 sectors, more than the 4294967296 the loader can convert: nothing written!\n"},
      {"/dev/hdc", "hdc.img",
       "\"/dev/hdc\" has 62 sectors, all within its first track of 63, which the loader keeps plain: nothing "
       "written!\n"},
  };
  for (const auto& c : cases) {
    const Bytes before = hostSectors(0, 8, c.image);
    for (const char* command : {"kvat_ctrl --hd_encrypted ", "kvat_ctrl --dev_encrypted="}) {
      SCOPED_TRACE(command + std::string(c.device));
      EXPECT_EQ(run(command + std::string(c.device)),
                c.why + std::string("Unable to change the disk encryption state of device \"") + c.device + "\"!\n" +
                    kCtrlFailed);
    }
    EXPECT_EQ(hostSectors(0, 8, c.image), before) << c.device;
  }
  // The machine still starts through the loader, which has nothing to convert.
  const std::string boot = script("reboot --login alice:glade947\n");
  EXPECT_NE(boot.find("loader: alice logged on\n"), std::string::npos) << boot;
  EXPECT_EQ(boot.find("cannot convert"), std::string::npos) << boot;
  EXPECT_NE(boot.find("mounted /dev/hda1 on /"), std::string::npos) << boot;
}

INSTANTIATE_TEST_SUITE_P(Kernels, HardDiskLayouts, ::testing::Values("2.6", "2.4"),
                         kvat_test::e2e::kernelSeriesName);

// A boot disk of more than 2^32 sectors, which the loader leaves plain, taken by the
// driver as the installation disk: sectors beyond 2^32 are the disk's own, not the
// first track or the loader's files that lie 2^32 sectors below them.  What is written
// there reaches its place and reads back, and the disk's saved MBR stays as it was.
class BigBootDisk : public LayoutMachine {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(install("3T", "", {})); }
};

TEST_P(BigBootDisk, SectorsBeyondTwoToThe32ReachTheirOwnPlace) {
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;
  const std::string shown = "\n" + run("table hda");
  const std::string key = "\ncode_start_sector=";
  const std::size_t at = shown.find(key);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::uint64_t code = std::stoull(shown.substr(at + key.size()));
  ASSERT_GT(code, 63u);
  const Bytes saved = hostSectors(6, 2);
  const struct {
    std::uint64_t sector;
    std::size_t count;
    const char* what;
  } cases[] = {
      {kHigh, 64, "over the first track"},
      {kHigh + code, 8, "over the loader's code"},
  };
  std::uint8_t seed = 0x21;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(c.count, seed++);
    std::ofstream(machine / kvatpc::kHostFolder / "data", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    const std::string sector = std::to_string(c.sector), count = std::to_string(c.count);
    EXPECT_EQ(run("dd if=/host/data of=/dev/hda seek=" + sector), std::to_string(data.size()) + " bytes copied\n");
    EXPECT_EQ(run("dd if=/dev/hda of=/root/back" + sector + " skip=" + sector + " count=" + count),
              std::to_string(data.size()) + " bytes copied\n");
    run("copy-out /root/back" + sector + " " + (machine / "back").string());
    const std::string back = kvat_test::e2e::readHost(machine / "back");
    fs::remove(machine / "back");
    EXPECT_EQ(Bytes(back.begin(), back.end()), data);
    EXPECT_EQ(hostSectors(c.sector, c.count), data);
  }
  EXPECT_EQ(hostSectors(6, 2), saved);
}

INSTANTIATE_TEST_SUITE_P(Kernels, BigBootDisk, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace

namespace {

// A partition table written to an encrypted disk while it runs: the first track stays
// plain, so a table that begins a partition inside it would have that partition's first
// sectors (a FAT's directory, say) written in the clear.  The driver refuses such a
// table, on a data disk and on the boot disk, whose own MBR it keeps at sector 6; a
// table that keeps the partitions where they were is written as before.
class TableWrites : public LayoutMachine {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install("32M", "", {{"hdb", "8M", onePartitionMbr(16384)}}));
    ASSERT_EQ(run("kvat_ctrl --hd_encrypted /dev/hda"), kEncryptReboot);
    ASSERT_EQ(run("kvat_ctrl --hd_encrypted /dev/hdb"), kEncryptReboot);
    const std::string encrypting = script("reboot --login alice:glade947\n");
    ASSERT_NE(encrypting.find("loader: hda: encrypted, "), std::string::npos) << encrypting;
    ASSERT_NE(encrypting.find("loader: hdb: encrypted, "), std::string::npos) << encrypting;
  }

  // A write of the table that fails: the kernel series word it differently.
  void expectRefused(const std::string& command) {
    const std::string out = run(command);
    EXPECT_TRUE(out.ends_with("Input/output error\n")) << command << ": " << out;
    EXPECT_EQ(out.find("bytes copied"), std::string::npos) << command << ": " << out;
  }

  // Whether the image holds the text anywhere, as the host reads it.
  bool imageHolds(const char* image, const std::string& text) {
    const Bytes all = hostSectors(0, 16384, image);
    return std::search(all.begin(), all.end(), text.begin(), text.end()) != all.end();
  }
};

TEST_P(TableWrites, ATableThatBeginsAPartitionInsideThePlainFirstTrackIsRefused) {
  // Partition 1 stays; partition 3 is added from sector 8, across the rest of the track.
  Bytes early = onePartitionMbr(16384);
  early[446 + 2 * 16 + 4] = 0x06;
  const std::uint32_t start = 8, length = 8000;
  std::memcpy(&early[446 + 2 * 16 + 8], &start, sizeof start);
  std::memcpy(&early[446 + 2 * 16 + 12], &length, sizeof length);
  hostFile("early", early);
  hostFile("same", onePartitionMbr(16384));
  const std::string marker = "MARKER-IN-THE-CLEAR";

  const Bytes hdb = hostSectors(0, 1, "hdb.img");
  expectRefused("dd if=/host/early of=/dev/hdb");
  EXPECT_EQ(hostSectors(0, 1, "hdb.img"), hdb);
  const std::string log = run("dmesg");
  EXPECT_NE(log.find("Kelvatra: partition 3 of hdb would begin at sector 8, inside the first track of 63 sectors, "
                     "which stays plain: partition table not written!\n"),
            std::string::npos)
      << log;
  // What a user would go on with: nothing of it reaches the disk in the clear.
  script("reboot --login alice:glade947\nmkfs -t vfat /dev/hdb3\nmkdir -p /mnt/b\nmount /dev/hdb3 /mnt/b vfat\n"
         "write /mnt/b/note.txt " + marker + "\numount /mnt/b\n");
  EXPECT_FALSE(imageHolds("hdb.img", marker));

  // The boot disk: sector 0 is the loader's, the disk's own table is kept at sector 6.
  const Bytes boot = hostSectors(0, 8);
  run("dd if=/dev/hda of=/root/mbr count=1");
  run("copy-out /root/mbr " + (machine / "mbr").string());
  const std::string own = kvat_test::e2e::readHost(machine / "mbr");
  ASSERT_EQ(Bytes(own.begin(), own.end()), hostSectors(6, 1));
  Bytes bootEarly(own.begin(), own.end());
  std::memcpy(&bootEarly[446 + 3 * 16], &early[446 + 2 * 16], 16);
  hostFile("bootEarly", bootEarly);
  expectRefused("dd if=/host/bootEarly of=/dev/hda");
  EXPECT_EQ(hostSectors(0, 8), boot);

  // The same tables again are written as before.
  EXPECT_EQ(run("dd if=/host/same of=/dev/hdb"), "512 bytes copied\n");
  EXPECT_EQ(hostSectors(0, 1, "hdb.img"), onePartitionMbr(16384));
  EXPECT_EQ(run("dd if=/root/mbr of=/dev/hda"), "512 bytes copied\n");
  EXPECT_EQ(hostSectors(0, 8), boot);
  const std::string again = script("reboot --login alice:glade947\n");
  EXPECT_NE(again.find("mounted /dev/hda1 on /"), std::string::npos) << again;
}

INSTANTIATE_TEST_SUITE_P(Kernels, TableWrites, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
