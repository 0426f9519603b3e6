// After an uninstallation or a restore from the sector backups, in the same boot: the
// driver has let go of the boot disk, although its file systems are mounted, so that a
// new MBR written through /dev/hda reaches the disk as written, and after the
// uninstallation, which removes the loader's files, so does a file written over the
// sectors they held.  On both kernel series with their builds of the module.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "console_fixture.h"
#include "ext2_image.h"
#include "placement_machine.h"

namespace {

using kvat_test::e2e::Ext2Image;
using kvat_test::e2e::testPattern;

constexpr std::size_t kFileBytes = 6 * 1024 * 1024;

struct Road {
  const char* name;
  const char* command;
  const char* says;  // what it prints when it succeeds
  bool removesLoaderFiles;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.command; }

const Road kRoads[] = {
    {"Uninstallation", "kvat_ctrl -d --force",
     "Uninstallation of Kelvatra finished.\nDiskettes and removable disks encrypted under this installation stay "
     "encrypted: only an installation with its keys (--keys_from_backup) reads them again.\n",
     true},
    {"Restore", "kvat_ctrl --restore --force", "", false},
};

class UninstallRelease : public kvat_test::e2e::ConsoleFixture,
                         public testing::WithParamInterface<std::tuple<const char*, Road>> {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.kernel = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n", more));
    startConsole();
  }

  std::string image() {
    if (console->pc().poweredOn()) (void)console->pc().sync();
    return kvat_test::e2e::readHost(machine / "hda.img");
  }
};

TEST_P(UninstallRelease, WritesAfterwardsReachTheDiskWithoutAReboot) {
  const Road& road = std::get<1>(GetParam());
  const std::vector<std::uint8_t> original = hostSector(0);
  const std::string installed =
      script(installationBootLines() + "kvat_ctrl -i --force --backup_path=/root\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  KELVATRA_MBR_TABLE table;
  const std::vector<std::uint8_t> s1 = hostSector(KVAT_BOOT_SECTOR_TABLE);
  std::memcpy(&table, s1.data(), sizeof table);
  std::set<std::uint64_t> loaderSectors;
  const std::uint32_t runs[][2] = {
      {table.code_start_sector - KVAT_CODE_KEY_BLOCK_SECTORS, table.code_length_sectors + KVAT_CODE_KEY_BLOCK_SECTORS},
      {table.logo_start_sector, table.logo_length_sectors},
      {table.user_start_sector, table.user_length_sectors}};
  for (const auto& run : runs) {
    for (std::uint32_t s = 0; s < run[1]; ++s) loaderSectors.insert(std::uint64_t{run[0]} + s);
  }
  ASSERT_FALSE(loaderSectors.empty());

  script("reboot --login alice:glade947\n");
  const std::string uninstalled = script(std::string(road.command) + "\n");
  ASSERT_EQ(uninstalled, "kvat-pc> " + std::string(road.command) + "\n" + road.says);
  EXPECT_EQ(hostSector(0), original);

  // New boot code over the disk's own partition table, and a file on the partition that
  // held the loader's files.
  std::string mbr(reinterpret_cast<const char*>(original.data()), original.size());
  mbr.replace(0, KVAT_MBR_CODE_LENGTH, testPattern(KVAT_MBR_CODE_LENGTH, 7));
  std::ofstream(machine / kvatpc::kHostFolder / "new.mbr", std::ios::binary) << mbr;
  const std::string file = testPattern(kFileBytes, 11);
  std::ofstream(machine / kvatpc::kHostFolder / "big", std::ios::binary) << file;
  const std::string written = script("dd if=/host/new.mbr of=/dev/hda count=1\ncopy-in host/big /boot/big\n");
  EXPECT_EQ(written.find("exit status"), std::string::npos) << written;
  // The driver lists its disks under /proc/driver/kvat.
  const std::string listed = script("ls /proc/driver/kvat\n");
  EXPECT_NE(listed.find("kelvatra\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("hda"), std::string::npos) << listed;

  const std::vector<std::uint8_t> s0 = hostSector(0);
  EXPECT_EQ(std::string(s0.begin(), s0.end()), mbr);
  // The file as written, block for block on the image, among them sectors the loader's
  // files held if they are gone.
  const std::string disk = image();
  const std::uint32_t bootStart = [&] {
    std::uint32_t start = 0;
    std::memcpy(&start, original.data() + 446 + 16 + 8, sizeof start);  // hda2
    return start;
  }();
  const Ext2Image boot(disk, bootStart);
  const Ext2Image::Ino ino = boot.lookup("/big");
  ASSERT_NE(ino, 0u);
  std::string onDisk;
  std::size_t overLoader = 0;
  for (const std::uint64_t b : boot.fileBlocks(ino)) {
    onDisk += boot.block(b);
    for (std::uint32_t s = 0; s < boot.sectorsPerBlock(); ++s)
      overLoader += loaderSectors.count(boot.sectorOfBlock(b) + s);
  }
  onDisk.resize(std::min(onDisk.size(), file.size()));
  EXPECT_TRUE(onDisk == file) << "the file's blocks on the image differ from the file";
  if (road.removesLoaderFiles) {
    EXPECT_GT(overLoader, 0u) << "the file did not reach the loader's former sectors";
  }
}

INSTANTIATE_TEST_SUITE_P(KernelsAndRoads, UninstallRelease,
                         testing::Combine(testing::Values("2.6", "2.4"), testing::ValuesIn(kRoads)),
                         [](const testing::TestParamInfo<std::tuple<const char*, Road>>& param) {
                           const std::string kernel = std::get<0>(param.param) == std::string("2.4") ? "Linux24"
                                                                                                   : "Linux26";
                           return kernel + std::get<1>(param.param).name;
                         });

}  // namespace
