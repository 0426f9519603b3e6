// Finding the boot disk and the partition for the loader's files on a running machine:
// the first disk with a master boot record, the installation disk the driver reports,
// and the mount table as the machine's processes read it.
#include <gtest/gtest.h>

#include <string>

#include "handover_block.h"
#include "installation_machine.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "platform/pc/pc.h"

namespace {

class Disks : public kvat_test::e2e::InstallationMachine {};

TEST_F(Disks, TheDriversInstallationDiskOnlyWhenActive) {
  ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 2}));
  ASSERT_EQ(sim::insmod("kvat", "install=1"), 0);
  run([] {
    EXPECT_EQ(kvat_findInstallHd("/dev/hdb"), nullptr);
    EXPECT_STREQ(kvat_findFirstMbrDisk(), "/dev/hda");
    return 0;
  });
  pc->powerOff();

  ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 2}));
  kvat_test::write_handover_block({});
  ASSERT_EQ(sim::insmod("kvat"), 0);
  run([] {
    EXPECT_STREQ(kvat_findInstallHd(nullptr), "/dev/hdb");
    const char* given = "/dev/hdb";
    EXPECT_EQ(kvat_findInstallHd(given), given);
    EXPECT_EQ(kvat_findInstallHd("/dev/hda"), nullptr);
    return 0;
  });
}

TEST_F(Disks, MountTableOfTheMachine) {
  ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 2}));
  run([] {
    bool failed = true;
    kvat_mount_entry* list = kvat_scanMountPoints(&failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(kvat_markCandidatePartitions(list, "/dev/hdb"), 1);
    kvat_config config{};
    const kvat_mount_entry* chosen = kvat_selectPartition(&config, list);
    EXPECT_TRUE(chosen != nullptr && std::string(chosen->mount_point) == "/mnt");
    EXPECT_EQ(kvat_markCandidatePartitions(list, "/dev/hda"), 1);
    kvat_freeMountList(list);
    return 0;
  });
  // A table with a line that does not parse gives no list at all.
  ASSERT_TRUE(pc->createStandardDirectories());
  ASSERT_TRUE(pc->writeFile("/etc/mtab", "/dev/hda1 / ext2 rw 0 0\n/dev/hdb1 /mnt ext2\n"));
  run([] {
    bool failed = false;
    EXPECT_EQ(kvat_scanMountPoints(&failed), nullptr);
    EXPECT_TRUE(failed);
    return 0;
  });
}

}  // namespace
