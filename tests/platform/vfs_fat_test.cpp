// FAT12/16 with long names on a simulated partition made by the host's mkfs.fat: what
// the VFS writes, fsck.fat finds clean and lists by the same names; block maps name the
// sectors the data lies in; the volume reads back the same after a remount.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/machine/floppy.h"
#include "platform/sys/system.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::vfs::kBootStart;
using kvat_test::vfs::kDiskSectors;
using kvat_test::vfs::runHostTool;

// This is the number of 512-byte sectors from the second partition's start to the end of the disk,
// which is the whole FAT partition.
constexpr std::uint64_t kFatSectors = kDiskSectors - kBootStart;

using kvat_test::vfs::bytes;
using kvat_test::vfs::pattern;

// Returns 0 on success and open's error number if open fails. A failed write gives -1 and a failed
// close gives -2, so callers compare the result against 0.
int writeFile(const char* path, const std::string& content) {
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kTruncate, 0644);
  if (!fd) return fd.error();
  if (!sys::writeAll(*fd, bytes(content))) return -1;
  return sys::close(*fd) ? 0 : -2;
}

// On an open failure this returns "<errno>" text, which never equals the expected contents.
// Otherwise it makes one read of up to 1 MiB, trims the string to the count returned, and gives an
// empty string if the read fails.
std::string readFile(const char* path) {
  auto fd = sys::open(path, sys::kReadOnly);
  if (!fd) {
    char text[24];
    std::snprintf(text, sizeof text, "<%d>", fd.error());
    return text;
  }
  std::string s(1 << 20, '\0');
  auto n = sys::read(*fd, std::as_writable_bytes(std::span(s.data(), s.size())));
  (void)sys::close(*fd);
  s.resize(n.valueOr(0));
  return s;
}

// The second partition carries FAT made by mkfs.fat with the options of the parameter,
// mounted at /boot as vfat.
class FatTest : public kvat_test::vfs::PcFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // mkfs.fat takes its size in 1 KiB blocks, hence kFatSectors / 2. dd then writes the new image
  // at the partition's first sector, and conv=notrunc keeps the rest of the disk image intact.
  void SetUp() override {
    kvat_test::vfs::PcFixture::SetUp();
    pc->powerOff();
    const std::string part = (temp.path() / "fat.img").string();
    auto made = runHostTool("mkfs.fat -C " + std::string(GetParam()) + " '" + part + "' " +
                            std::to_string(kFatSectors / 2));
    ASSERT_EQ(made.status, 0) << made.output;
    auto copied = runHostTool("dd if='" + part + "' of='" + image.string() + "' bs=512 seek=" +
                              std::to_string(kBootStart) + " conv=notrunc status=none");
    ASSERT_EQ(copied.status, 0) << copied.output;
    // The mount list is replaced, so only the FAT partition is mounted, at /boot, when the machine
    // powers on again.
    pc->config().mounts = {{"/dev/hda2", "/boot", "vfat", false}};
    pc->powerOn();
  }

  // Powers off and runs fsck.fat without repairs over the partition; its listing.
  std::string checkClean() {
    pc->powerOff();
    const std::string part = (temp.path() / "check.img").string();
    // skip and count copy exactly the partition's sectors out of the disk image. fsck.fat -n makes
    // no repairs, and -l lists every file it visits.
    auto copied = runHostTool("dd if='" + image.string() + "' of='" + part + "' bs=512 skip=" +
                              std::to_string(kBootStart) + " count=" + std::to_string(kFatSectors) +
                              " status=none");
    EXPECT_EQ(copied.status, 0) << copied.output;
    auto fsck = runHostTool("fsck.fat -n -l '" + part + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    return fsck.output;
  }
};

// There are two volumes: FAT12 with 8 sectors per cluster and FAT16 with 2. The name generator
// labels them Fat12 and Fat16 by their index.
INSTANTIATE_TEST_SUITE_P(Kinds, FatTest, ::testing::Values("-F 12 -s 8", "-F 16 -s 2"),
                         [](const auto& param) {
                           return param.index == 0 ? std::string("Fat12") : std::string("Fat16");
                         });

TEST_P(FatTest, NamesAndContentsSurviveARemountAndFsckFindsTheVolumeClean) {
  const std::string big = pattern(300000, 3);
  auto made = run([&] {
    if (!sys::mkdir("/boot/kelvatra.xqr", 0700)) return 1;
    if (writeFile("/boot/kelvatra.xqr/kv_code.bin", big) != 0) return 2;
    if (writeFile("/boot/kelvatra.xqr/A Long Name.data", "long") != 0) return 3;
    if (writeFile("/boot/README.TXT", "upper") != 0) return 4;
    if (writeFile("/boot/gone.tmp", pattern(9000, 4)) != 0) return 5;
    if (!sys::unlink("/boot/gone.tmp")) return 6;
    // A temporary directory with a mixed-case name, moved over an existing file.
    std::string dir = sys::mkdtemp("/boot/kelvatra.xqr/kvat_XXXXXX").valueOr("");
    if (dir.empty()) return 7;
    std::string tmp = dir + "/kvat_XXXXXX";
    auto fd = sys::mkstemp(tmp);
    if (!fd || !sys::writeAll(*fd, bytes(std::string("replacement"))) || !sys::close(*fd)) return 8;
    if (writeFile("/boot/kelvatra.xqr/kv_logo.bin", "old logo") != 0) return 9;
    // The rename replaces the existing kv_logo.bin. It also moves the only file out of the
    // temporary directory, which is why the rmdir that follows succeeds.
    if (!sys::rename(tmp, "/boot/kelvatra.xqr/kv_logo.bin")) return 10;
    if (!sys::rmdir(dir)) return 11;
    // Lookups ignore case, as on vfat.
    if (readFile("/boot/KELVATRA.XQR/KV_LOGO.BIN") != "replacement") return 12;
    // A name differing only in case collides with the existing directory and must give EEXIST.
    if (sys::mkdir("/boot/Kelvatra.XQR", 0700).error() != EEXIST) return 13;
    return 0;
  });
  ASSERT_EQ(made.exit.status, 0) << made.err;

  reboot();
  std::vector<std::string> names;
  auto read = run([&] {
    for (const auto& e : sys::readDir("/boot/kelvatra.xqr").valueOr({})) names.push_back(e.name);
    return readFile("/boot/kelvatra.xqr/kv_code.bin") == big &&
                   readFile("/boot/kelvatra.xqr/A Long Name.data") == "long" &&
                   readFile("/boot/readme.txt") == "upper"
               ? 0
               : 1;
  });
  EXPECT_EQ(read.exit.status, 0);
  std::sort(names.begin(), names.end());
  // The temporary directory and the file named gone.tmp must not appear here; only the dot entries
  // and the three files remain.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A Long Name.data", "kv_code.bin", "kv_logo.bin"}));

  // fsck.fat shows names kept as short entries alone in upper case.
  const std::string listing = checkClean();
  EXPECT_NE(listing.find("/KELVATRA.XQR/A Long Name.data"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/KELVATRA.XQR/KV_CODE.BIN"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("gone.tmp"), std::string::npos) << listing;
  // No KVAT_ entry may survive, either from the removed temporary directory or from the temporary
  // file renamed over kv_logo.bin.
  EXPECT_EQ(listing.find("KVAT_"), std::string::npos) << listing;
}

TEST_P(FatTest, BlockMapNamesTheSectorsOfThePartitionThatHoldTheData) {
  const std::string content = pattern(20000, 5);
  std::vector<int> mapped;
  sys::StatFs fs;
  int blockSize = 0;
  std::string raw;
  auto result = run([&] {
    fs = sys::statfs("/boot").valueOr({});
    if (writeFile("/boot/data.bin", content) != 0) return 1;
    auto fd = sys::open("/boot/data.bin", sys::kReadOnly);
    if (!fd) return 2;
    blockSize = sys::figetbsz(*fd).valueOr(-1);
    // Each number fibmap returns is a 512-byte sector counted from the start of /dev/hda2, which
    // is what the loop below reads back.
    for (int i = 0;; ++i) {
      auto block = sys::fibmap(*fd, i);
      if (!block) return 3;
      if (*block == 0) break;
      mapped.push_back(*block);
    }
    (void)sys::close(*fd);
    auto disk = sys::open("/dev/hda2", sys::kReadOnly);
    if (!disk) return 4;
    for (int sector : mapped) {
      std::string s(512, '\0');
      // The offset is widened to 64 bits before multiplying by 512, so large sector numbers cannot
      // overflow an int.
      if (!sys::lseek(*disk, std::int64_t{sector} * 512, sys::Whence::Set)) return 5;
      if (sys::read(*disk, std::as_writable_bytes(std::span(s.data(), s.size()))).valueOr(0) != 512) return 6;
      raw += s;
    }
    (void)sys::close(*disk);
    return 0;
  });
  ASSERT_EQ(result.exit.status, 0) << result.err;
  EXPECT_EQ(fs.type, 0x4D44);
  EXPECT_EQ(blockSize, 512);
  // 20000 bytes fill (20000 + 511) / 512 = 40 sectors.
  ASSERT_EQ(mapped.size(), (content.size() + 511) / 512);
  // The last sector holds only 20000 - 39 * 512 = 32 bytes of the file, so only the first
  // content.size() bytes are compared.
  EXPECT_EQ(raw.substr(0, content.size()), content);
  checkClean();
}

// The key backup's default medium: a diskette formatted by mkfs.fat, mounted as vfat.
using FatDiskette = kvat_test::vfs::PcFixture;

TEST_F(FatDiskette, MadeByMkfsFatItTakesAFileThatFsckFindsClean) {
  const std::string diskette = (temp.path() / "fd0.img").string();
  // mkfs.fat takes the size in KiB, so 1440 gives a 1.44 MB diskette image.
  auto made = runHostTool("mkfs.fat -C '" + diskette + "' 1440");
  ASSERT_EQ(made.status, 0) << made.output;
  {
    // The drive exists only within this block, which ends before fsck.fat reads the image.
    sim::FloppyDrives floppies(pc->hardware());
    sim::FloppySpec drive;
    drive.medium = true;
    drive.image = diskette;
    floppies.add_drive(drive);
    const std::string backup = pattern(528, 9);
    auto result = run([&] {
      if (!sys::mount("/dev/fd0", "/mnt", "vfat", 0, nullptr)) return 1;
      if (sys::statfs("/mnt")->type != 0x4D44) return 2;
      if (writeFile("/mnt/SecurityInfo.dat", backup) != 0) return 3;
      // Unmounting and mounting again makes the next read go through a fresh mount of the
      // diskette.
      if (!sys::umount("/mnt") || !sys::mount("/dev/fd0", "/mnt", "vfat", 0, nullptr)) return 4;
      if (readFile("/mnt/SecurityInfo.dat") != backup) return 5;
      return sys::umount("/mnt") ? 0 : 6;
    });
    ASSERT_EQ(result.exit.status, 0) << result.err;
  }
  auto fsck = runHostTool("fsck.fat -n -l '" + diskette + "'");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // The mixed-case long name must appear in fsck.fat's listing as it was written.
  EXPECT_NE(fsck.output.find("/SecurityInfo.dat"), std::string::npos) << fsck.output;
}

}  // namespace
