// The emergency diskette: written by kvat_ctrl straight to the drive while the driver is
// in installation mode and through the driver once it runs, sector for sector the
// diskette MBR (code length patched in) and the loader code; and a machine whose boot
// code on hda is damaged starts the loader from it and reads its encrypted disk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "abi/sector.h"
#include "console_fixture.h"
#include "platform/machine/loader/input_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDisketteBytes = 1474560;
constexpr std::size_t kSkipped = 2 * KVAT_SECTOR_SIZE;  // the code file's first two blocks

// On a machine of each kernel series: the diskette is the drive's on both.
class EmergencyDisk : public kvat_test::e2e::ConsoleFixture,
                      public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.kernel = GetParam();
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine("user_id=alice\npassword_reset_code=reset123\n", options));
    startConsole();
  }

  // A blank diskette image whose bytes show what was not written.
  void blank(const char* name, char fill) {
    std::ofstream(machine / name, std::ios::binary) << std::string(kDisketteBytes, fill);
  }

  // The diskette as written: sector 0 the shipped diskette MBR with the code length in
  // bytes 2 and 3, then the code file from its third block on; the rest of the last
  // sector is `tail` (zero padding through the driver, untouched on the direct route).
  void expectEmergencyLayout(const char* name, char tail) {
    const std::string image = kvat_test::e2e::readHost(machine / name);
    ASSERT_EQ(image.size(), kDisketteBytes);
    const std::string mbr = sim::loader::loader_input_files().at("floppy_mbr_file").content;
    const std::string code = sim::loader::loader_input_files().at("code_file").content;
    const std::size_t length = (code.size() + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE - 2;
    std::string sector0 = mbr.substr(0, KVAT_SECTOR_SIZE);
    sector0[2] = static_cast<char>(length & 0xFF);
    sector0[3] = static_cast<char>(length >> 8);
    EXPECT_EQ(image.substr(0, KVAT_SECTOR_SIZE), sector0);
    const std::string body = code.substr(kSkipped);
    EXPECT_EQ(image.substr(KVAT_SECTOR_SIZE, body.size()), body);
    const std::size_t end = (1 + length) * KVAT_SECTOR_SIZE;
    const std::size_t written = KVAT_SECTOR_SIZE + body.size();
    EXPECT_EQ(image.substr(written, end - written), std::string(end - written, tail));
  }
};

TEST_P(EmergencyDisk, WrittenOnBothRoutesAndBootsTheEncryptedDiskWhenItsBootCodeIsDamaged) {
  blank("direct.img", '\xEE');
  blank("rescue.img", '\xEE');
  const std::string installed = script(
      "boot\n"
      "copy-in " + (machine / "kelvatra.conf").string() + " /etc/kelvatra.conf\n" +
      "chmod 0600 /etc/kelvatra.conf\n"
      "write /root/note hello\n"
      "modprobe kvat install=1\n"
      "eject fd0\ninsert fd0 direct.img\n"
      "kvat_ctrl --create_emergency_disk\n"
      "eject fd0\ninsert fd0 keys.img\n"
      "kvat_ctrl -i < /host/answers\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  expectEmergencyLayout("direct.img", '\xEE');

  const std::string encrypted = script(
      "kvat_ctrl --hd_encrypted /dev/hda\nreboot --login alice:glade947\n"
      "eject fd0\ninsert fd0 rescue.img\n"
      "kvat_ctrl --create_emergency_disk\n"
      "kvat_ctrl --status -v\npoweroff\n");
  ASSERT_NE(encrypted.find("/dev/hda status: KELVATRA_HD_CRYPTED"), std::string::npos) << encrypted;
  expectEmergencyLayout("rescue.img", '\0');

  // The boot code of hda overwritten; the partition table behind it survives.
  {
    std::fstream hda(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
    hda.write(std::string(446, '\0').data(), 446);
  }
  // From the hard disk no loader starts any more.
  const std::string noLoader = script("boot --login alice:glade947\n");
  EXPECT_NE(noLoader.find("firmware: hda: sector 0 holds no loader MBR, so no loader asks for a logon"),
            std::string::npos)
      << noLoader;
  EXPECT_EQ(noLoader.find("logged on"), std::string::npos) << noLoader;
  const std::string refused = script("boot --from fd0 --login alice:glade947\n");
  EXPECT_NE(refused.find("fd0 holds no loader diskette"), std::string::npos) << refused;

  // The emergency diskette in the drive at power-on.
  fs::copy_file(machine / "rescue.img", machine / "fd0.img", fs::copy_options::overwrite_existing);
  const std::string rescued = script("boot --from fd0 --login alice:glade947\ncat /root/note\n");
  EXPECT_NE(rescued.find("firmware: starting the loader from fd0\n"), std::string::npos) << rescued;
  EXPECT_NE(rescued.find("loader: alice logged on\n"), std::string::npos) << rescued;
  EXPECT_NE(rescued.find("hello\n"), std::string::npos) << rescued;
  EXPECT_EQ(transcript.find("glade947"), std::string::npos);

  // An encrypted diskette's file system shows only through the driver: it is asked for
  // all the same before the emergency diskette goes over it.
  const std::string onEncrypted = script(
      "eject fd0\ninsert fd0 blank\nkvat_ctrl --floppy_encrypted\nmkfs -t vfat /dev/fd0\n"
      "mount /dev/fd0 /mnt vfat\nwrite /mnt/SecurityInfo.dat backup\numount /mnt\n"
      "kvat_ctrl --create_emergency_disk < /dev/null\nmount /dev/fd0 /mnt vfat\ncat /mnt/SecurityInfo.dat\n");
  EXPECT_NE(onEncrypted.find("Emergency diskette not confirmed: nothing written to \"/dev/fd0\"!\n"),
            std::string::npos)
      << onEncrypted;
  EXPECT_NE(onEncrypted.find("kvat-pc> cat /mnt/SecurityInfo.dat\nbackup\n"), std::string::npos) << onEncrypted;

  // With the drive plain the same diskette reads as noise, no file system: it holds data
  // all the same.  An emergency diskette made before is made again without a question.
  std::ofstream(machine / kvatpc::kHostFolder / "yes") << "y\n";
  const std::string onPlain = script("umount /mnt\nkvat_ctrl --floppy_plain\n"
                                     "kvat_ctrl --create_emergency_disk < /dev/null\n"
                                     "kvat_ctrl --floppy_encrypted\nmount /dev/fd0 /mnt vfat\n"
                                     "cat /mnt/SecurityInfo.dat\numount /mnt\nkvat_ctrl --floppy_plain\n"
                                     "kvat_ctrl --create_emergency_disk < /host/yes\n"
                                     "kvat_ctrl --create_emergency_disk < /dev/null\n");
  EXPECT_NE(onPlain.find("kvat-pc> kvat_ctrl --create_emergency_disk < /dev/null\n"
                         "The medium in \"/dev/fd0\" holds data that is no file system this system reads (an "
                         "encrypted diskette, say), which the emergency diskette replaces.\nOverwrite it? (y/N) \n"
                         "Emergency diskette not confirmed: nothing written to \"/dev/fd0\"!\n"
                         "(kvat_ctrl exit status 255)\n"),
            std::string::npos)
      << onPlain;
  EXPECT_NE(onPlain.find("kvat-pc> cat /mnt/SecurityInfo.dat\nbackup\n"), std::string::npos) << onPlain;
  EXPECT_TRUE(onPlain.ends_with("kvat-pc> kvat_ctrl --create_emergency_disk < /host/yes\n"
                                "The medium in \"/dev/fd0\" holds data that is no file system this system reads (an "
                                "encrypted diskette, say), which the emergency diskette replaces.\nOverwrite it? (y/N) "
                                "kvat-pc> kvat_ctrl --create_emergency_disk < /dev/null\n"))
      << onPlain;
}

// A diskette with fewer sectors than the loader needs is refused on both routes before
// anything is written: found only at its end, it would lose its first sectors to a
// diskette that does not start.
TEST_P(EmergencyDisk, ADisketteTooSmallForTheLoaderIsRefusedUntouched) {
  const std::string small(20 * KVAT_SECTOR_SIZE, '\xEE');
  std::ofstream(machine / "small.img", std::ios::binary) << small;
  const std::string keys = std::string(64, '1');
  const std::string lines[] = {
      "boot --handover hd=aes256:" + keys + ",fd=aes256:" + keys + ",rd=aes256:" + keys + ",policy=0x1f\n",
      "boot\nmodprobe kvat install=1\n",
  };
  for (const std::string& boot : lines) {
    SCOPED_TRACE(boot);
    const std::string out = script(boot + "copy-in " + (machine / "kelvatra.conf").string() +
                                   " /etc/kelvatra.conf\n"
                                   "chmod 0600 /etc/kelvatra.conf\n"
                                   "eject fd0\ninsert fd0 small.img\n"
                                   "kvat_ctrl --create_emergency_disk\n"
                                   "eject fd0\npoweroff\n");
    EXPECT_NE(out.find("Error: the medium in \"/dev/fd0\" holds 20 sectors, the emergency diskette needs 46: "
                       "nothing written!\n(kvat_ctrl exit status 255)"),
              std::string::npos)
        << out;
    EXPECT_EQ(kvat_test::e2e::readHost(machine / "small.img"), small);
  }
}

// The key backup's diskette is in the same drive by default: a diskette with a file
// system is overwritten only when the administrator says so (or forces it).
TEST_P(EmergencyDisk, ADisketteWithAFileSystemIsOverwrittenOnlyWhenTheAdministratorSaysSo) {
  const std::string setup = script(
      "boot\ncopy-in " + (machine / "kelvatra.conf").string() + " /etc/kelvatra.conf\n" +
      "chmod 0600 /etc/kelvatra.conf\nmodprobe kvat install=1\neject fd0\ninsert fd0 keys.img\n"
      "mount /dev/fd0 /mnt vfat\nwrite /mnt/SecurityInfo.dat backup\numount /mnt\n");
  ASSERT_EQ(setup.find("exit status"), std::string::npos) << setup;
  const std::string declined = script("kvat_ctrl --create_emergency_disk < /dev/null\n"
                                      "mount /dev/fd0 /mnt vfat\ncat /mnt/SecurityInfo.dat\numount /mnt\n");
  EXPECT_NE(declined.find("The medium in \"/dev/fd0\" holds a file system (FAT), whose files the emergency diskette "
                          "replaces.\nOverwrite it? (y/N) \nEmergency diskette not confirmed: nothing written to "
                          "\"/dev/fd0\"!\n(kvat_ctrl exit status 255)\n"),
            std::string::npos)
      << declined;
  EXPECT_NE(declined.find("kvat-pc> cat /mnt/SecurityInfo.dat\nbackup\n"), std::string::npos) << declined;
  const std::string forced = script("kvat_ctrl --create_emergency_disk --force\neject fd0\n");
  EXPECT_EQ(forced.find("exit status"), std::string::npos) << forced;
  const std::string mbr = sim::loader::loader_input_files().at("floppy_mbr_file").content;
  EXPECT_EQ(kvat_test::e2e::readHost(machine / "keys.img").substr(4, 100), mbr.substr(4, 100));
}

INSTANTIATE_TEST_SUITE_P(Kernels, EmergencyDisk, ::testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
