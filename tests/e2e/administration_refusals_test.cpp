// Commands that would lose a disk are refused before they write: a restore of the saved
// boot sectors over an encrypted disk, an emergency diskette on a hard disk, on a
// mounted diskette or on a medium with a partition table (written straight to the
// device in installation mode, through the driver once it runs) or from an input that is
// no regular file or too short for its sector, an installation with a
// code file that holds no loader code, and one that would keep a backup file not
// holding its sector.  Each says why; the disk's sectors outside its file systems and
// the medium in the drive keep every byte, and no key backup of an installation that
// did not happen stays behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "abi/sector.h"
#include "console_fixture.h"
#include "platform/machine/loader/input_files.h"

namespace {

constexpr std::size_t kDisketteBytes = 1474560;
constexpr std::uint64_t kFirstTrack = 63;  // every sector in front of hda1

class AdministrationRefusals : public kvat_test::e2e::ConsoleFixture {
 protected:
  struct Case {
    const char* what;
    const char* setup;    // console lines before the command
    const char* command;
    const char* says;
    const char* medium;   // the image in fd0 during the command, or nullptr
  };

  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.disks.push_back({"hdb", "8M"});
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n", more));
    const std::filesystem::path host = machine / kvatpc::kHostFolder;
    // A partition table whose partition begins at sector 4, among the loader's sectors.
    std::string early(512, '\0');
    const std::uint8_t entry4[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 4, 0, 0, 0, 0xFC, 0x3F, 0, 0};
    std::memcpy(early.data() + 446, entry4, sizeof entry4);
    early[510] = '\x55';
    early[511] = '\xAA';
    std::ofstream(host / "early.mbr", std::ios::binary) << early;
    // A code file with its signature and nothing behind the key block's two sectors.
    const std::string code = sim::loader::loader_input_files().at("code_file").content;
    std::ofstream(host / "short.bin", std::ios::binary) << code.substr(0, 1004) + code.substr(code.size() - 20);
    // A diskette-sized medium whose sector 0 holds a partition table.
    std::string parted(kDisketteBytes, '\x5A');
    std::memset(parted.data() + 446, 0, 64);
    const std::uint8_t entry[16] = {0x80, 1, 1, 0, 0x83, 1, 18, 79, 1, 0, 0, 0, 0x3F, 0x0B, 0, 0};
    std::memcpy(parted.data() + 446, entry, sizeof entry);
    parted[510] = '\x55';
    parted[511] = '\xAA';
    std::ofstream(machine / "parted.img", std::ios::binary) << parted;
    // A diskette with neither a partition table nor a Kelvatra table: one to write on.
    std::ofstream(machine / "plain.img", std::ios::binary) << std::string(kDisketteBytes, '\x5A');
    std::ofstream(host / "short.mbr", std::ios::binary) << std::string(300, '\x55');
    startConsole();
  }

  std::string firstTrack() {
    const std::vector<std::uint8_t> track = hostSectors(0, kFirstTrack);
    return {track.begin(), track.end()};
  }

  void expectRefused(const Case& c) {
    SCOPED_TRACE(c.what);
    std::string medium;
    if (c.medium != nullptr) {
      script(std::string("eject fd0\ninsert fd0 ") + c.medium + "\n");
      medium = kvat_test::e2e::readHost(machine / c.medium);
    }
    script(c.setup);
    const std::string track = firstTrack();
    const std::string out = script(std::string(c.command) + "\nls /root\n");
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("(kvat_ctrl exit status 255)"), std::string::npos) << out;
    EXPECT_EQ(out.find("SecurityInfo.dat"), std::string::npos) << out;
    EXPECT_TRUE(firstTrack() == track) << "the sectors in front of hda1 changed";
    if (c.medium != nullptr) {
      script("eject fd0\n");
      EXPECT_TRUE(kvat_test::e2e::readHost(machine / c.medium) == medium) << "the medium changed";
    }
  }
};

TEST_F(AdministrationRefusals, EachIsRefusedWithItsReasonAndNothingWritten) {
  // The driver in installation mode, nothing installed yet: the diskette goes straight to
  // the device.
  script("boot\ncopy-in " + (machine / "kelvatra.conf").string() +
         " /etc/kelvatra.conf\nchmod 0600 /etc/kelvatra.conf\n");
  // Without the module the disk's sectors are out of reach, whatever else is right.
  const Case withoutModule[] = {
      {"encryption without the module", "", "kvat_ctrl --hd_encrypted /dev/hda",
       "Unable to read sector 1 of \"/dev/hda\"!\n The Kelvatra module (\"kvat\") must be loaded.\n", nullptr},
      {"uninstallation without the module", "", "kvat_ctrl -d --force --backup_path=/root",
       "Unable to read sector from /dev/hda!\n The Kelvatra module (\"kvat\") must be loaded.\n", nullptr},
  };
  for (const Case& c : withoutModule) expectRefused(c);
  script("modprobe kvat install=1\n");
  const Case installationMode[] = {
      {"emergency diskette on the hard disk", "", "kvat_ctrl --create_emergency_disk --floppy_device=/dev/hda",
       "Error: \"/dev/hda\" is not a diskette drive: nothing written!", nullptr},
      {"emergency diskette on a partitioned medium", "", "kvat_ctrl --create_emergency_disk",
       "Error: the medium in \"/dev/fd0\" carries a partition table: nothing written!", "parted.img"},
      // Found out only while the diskette was written, after its first sector.
      {"emergency diskette from a directory as code file", "mkdir -p /root/adir\n",
       "kvat_ctrl --create_emergency_disk --code_file=/root/adir",
       "File \"/root/adir\" is invalid (not a regular file)!", "plain.img"},
      {"emergency diskette with a directory as its MBR image", "mkdir -p /root/adir\n",
       "kvat_ctrl --create_emergency_disk --floppy_mbr_file=/root/adir",
       "File \"/root/adir\" is invalid (not a regular file)!", "plain.img"},
      {"emergency diskette with a short MBR image", "",
       "kvat_ctrl --create_emergency_disk --floppy_mbr_file=/host/short.mbr",
       "File \"/host/short.mbr\" is invalid (shorter than 512 bytes)!", "plain.img"},
      {"code file without loader code", "", "kvat_ctrl -i --force --backup_path=/root --code_file=/host/short.bin",
       "Invalid code file \"/host/short.bin\" (no loader code behind its first 1024 bytes)!", nullptr},
      {"emergency diskette from a code file without loader code", "",
       "kvat_ctrl --create_emergency_disk --code_file=/host/short.bin",
       "Invalid code file \"/host/short.bin\" (no loader code behind its first 1024 bytes)!", "plain.img"},
      // Too short even for a signature.
      {"emergency diskette from a code file of two bytes", "write /root/tiny x\n",
       "kvat_ctrl --create_emergency_disk --code_file=/root/tiny",
       "Invalid code file \"/root/tiny\" (no loader code behind its first 1024 bytes)!", "plain.img"},
      {"planted sector backup", "write /root/kvat_backup_s3.hda planted\n", "kvat_ctrl -i --force --backup_path=/root",
       "file \"kvat_backup_s3.hda\" exists with other contents", nullptr},
      // A mistyped device name is said as such.
      {"emergency diskette on no device", "", "kvat_ctrl --create_emergency_disk --floppy_device=/dev/fd7",
       "/dev/fd7: No such file or directory", nullptr},
      {"update on no device", "", "kvat_ctrl -u --force --installation_device=/dev/hdz",
       "/dev/hdz: No such file or directory\nUnable to use device \"/dev/hdz\" for the update!", nullptr},
      {"uninstallation on no device", "", "kvat_ctrl -d --force --installation_device=/dev/hdz",
       "/dev/hdz: No such file or directory", nullptr},
      {"installation on no device", "", "kvat_ctrl -i --force --backup_path=/root --installation_device=/dev/hdz",
       "/dev/hdz: No such file or directory\nUnable to use device \"/dev/hdz\" for installation!", nullptr},
      {"installation on a drive without a disk", "",
       "kvat_ctrl -i --force --backup_path=/root --installation_device=/dev/hdc",
       "/dev/hdc: No such device or address\nUnable to use device \"/dev/hdc\" for installation!", nullptr},
      {"encryption of a drive without a disk", "", "kvat_ctrl --hd_encrypted /dev/hdc",
       "/dev/hdc: No such device or address", nullptr},
      {"decryption of a drive without a disk", "", "kvat_ctrl --hd_plain /dev/hdc",
       "/dev/hdc: No such device or address", nullptr},
      {"restore of a drive without a disk", "", "kvat_ctrl --restore --force --installation_device=/dev/hdc",
       "/dev/hdc: No such device or address", nullptr},
      {"uninstallation of a drive without a disk", "", "kvat_ctrl -d --force --installation_device=/dev/hdc",
       "/dev/hdc: No such device or address", nullptr},
      // Its tables and the saved MBR would go over the partition's first sectors, and the
      // driver would drop the writes to the rest of the first track.
      {"installation over a partition's first sectors", "dd if=/host/early.mbr of=/dev/hdb\n",
       "kvat_ctrl -i --force --backup_path=/root --installation_device=/dev/hdb",
       "Partition 1 of /dev/hdb begins at sector 4, among the first 63 sectors of the disk, which Kelvatra keeps "
       "for itself: nothing written!",
       nullptr},
      // The loader converts no diskette: a product table there would only break its file system.
      {"hard-disk request on the diskette", "", "kvat_ctrl --hd_encrypted /dev/fd0",
       "\"/dev/fd0\" is not a fixed hard disk, and only those are converted by the loader: use --floppy_encrypted "
       "or --floppy_plain!",
       "parted.img"},
  };
  for (const Case& c : installationMode) expectRefused(c);

  // Installed, encrypted by the loader, the driver running: the diskette goes through it.
  const std::string installed =
      script("rm /root/kvat_backup_s3.hda\neject fd0\ninsert fd0 keys.img\nkvat_ctrl -i < /host/answers\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  script("write /root/note hello\n");
  encryptAndLogOn("alice", "glade947");
  const Case driverActive[] = {
      {"restore over the encrypted disk", "", "kvat_ctrl --restore --force",
       "Unable to uninstall Kelvatra: please decrypt all disks first", nullptr},
      {"emergency diskette on the hard disk", "", "kvat_ctrl --create_emergency_disk --floppy_device=/dev/hda",
       "Error: \"/dev/hda\" is not a diskette drive: nothing written!", nullptr},
      {"emergency diskette on a partitioned medium", "", "kvat_ctrl --create_emergency_disk",
       "Error: the medium in \"/dev/fd0\" carries a partition table: nothing written!", "parted.img"},
      {"emergency diskette on a write-protected diskette", "insert fd0 blank ro\n", "kvat_ctrl --create_emergency_disk",
       "/dev/fd0: Read-only file system", nullptr},
      {"emergency diskette from a directory as code file", "mkdir -p /root/adir\n",
       "kvat_ctrl --create_emergency_disk --code_file=/root/adir",
       "File \"/root/adir\" is invalid (not a regular file)!", "plain.img"},
  };
  for (const Case& c : driverActive) expectRefused(c);

  // A mounted diskette: its file system would write over the loader, at the latest when
  // it is unmounted, and its files would be gone.
  const std::string backupBefore = kvat_test::e2e::readHost(machine / "keys.img");
  script("eject fd0\ninsert fd0 keys.img\nmount /dev/fd0 /mnt vfat\n");
  expectRefused({"emergency diskette on a mounted diskette", "", "kvat_ctrl --create_emergency_disk",
                 "Error: the medium in \"/dev/fd0\" is mounted: nothing written!", nullptr});
  const std::string listed = script("umount /mnt\neject fd0\n");
  EXPECT_EQ(kvat_test::e2e::readHost(machine / "keys.img").substr(0, 4 * 512), backupBefore.substr(0, 4 * 512))
      << listed;
}

}  // namespace
