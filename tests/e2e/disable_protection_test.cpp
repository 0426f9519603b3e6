// Giving up a disk's protection through the control device on a running machine: only
// the administrator may, never for a disk with a mounted file system that may hold an
// encrypted sector, and afterwards the disk is the kernel's own again with nothing of
// its record left.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handover_block.h"
#include "installation_machine.h"
#include "abi/control.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "platform/machine/disk.h"
#include "platform/sys/system.h"
#include "platform/pc/pc.h"
#include "road.h"

namespace {

namespace sys = kvat::sys;

// hda holds the root file system; hdb is the installation disk with hdb1 mounted at
// /mnt, in the state its table gives; hdc is an encrypted data disk that nothing has
// mounted.
class DisableProtection : public kvat_test::e2e::InstallationMachine {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(KELVATRA_HD_PLAIN)); }

  void start(std::uint8_t hdbState) {
    if (pc) {
      pc->powerOff();
      pc.reset();
    }
    sim::DiskSpec hdc;
    hdc.name = "hdc";
    hdc.sectors = kvat_test::e2e::kMachineDiskSectors;
    ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 2}, {hdc}));
    ASSERT_TRUE(pc->partition("hdc", {{63, kvat_test::e2e::kMachineDiskSectors - 63, 0x83, false}}));
    kvat_test::write_product_table(*pc->hardware().disk("hdc"), KELVATRA_HD_CRYPTED, nullptr);
    std::vector<std::uint8_t> table(512);
    pc->hardware().disk("hdb")->read(1, table);
    table[30] = hdbState;  // hd_encryption_status
    pc->hardware().disk("hdb")->write(1, table);
    kvat_test::write_handover_block({});
    ASSERT_EQ(sim::insmod("kvat"), 0);
  }

  // The driver's answer to the request for the node: 0 or an errno.
  int disable(const char* node, unsigned uid = 0) {
    return run([node] {
      auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
      if (!ctl) return 100 + ctl.error();
      // The caller's rights are checked before the descriptor is looked at.
      auto fd = node ? sys::open(node, sys::kReadOnly) : ctl;
      if (!fd) return 200 + fd.error();
      std::uint32_t value = static_cast<std::uint32_t>(*fd);
      auto result = sys::kvatIoctlWord(*ctl, KVAT_IOC_DISABLE_PROTECTION, value);
      return result ? 0 : result.error();
    }, uid);
  }

  int device_class(const char* node) {
    return run([node] {
      auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
      auto fd = sys::open(node, sys::kReadOnly);
      if (!ctl || !fd) return -1;
      std::uint32_t value = static_cast<std::uint32_t>(*fd);
      return sys::kvatIoctlWord(*ctl, KVAT_IOC_CHECK_DEVICE, value) ? static_cast<int>(value) : -2;
    });
  }

  static std::size_t records() {
    std::size_t n = 0;
    for (const auto& a : sim::outstanding("kvat")) {
      if (a.kind == sim::AllocKind::Kmalloc && a.size == sizeof(kvat_device)) n++;
    }
    return n;
  }
};

TEST_F(DisableProtection, OnlyTheAdministratorMay) {
  ASSERT_EQ(run([] { return sys::chmod("/dev/kvat", 0666) ? 0 : 1; }), 0);
  EXPECT_EQ(disable(nullptr, 1000), EPERM);
  EXPECT_EQ(device_class("/dev/hdc"), KVAT_DEVICE_MANAGED);
}

// A mounted disk none of whose sectors is encrypted is let go (an uninstallation runs
// with / mounted); one that holds or may soon hold ciphertext stays taken.
TEST_F(DisableProtection, MountedDiskIsReleasedOnlyWhileAllItsSectorsArePlain) {
  struct Case {
    std::uint8_t state;
    int answer;
  };
  for (const Case c : {Case{KELVATRA_HD_PLAIN, 0}, Case{KELVATRA_HD_ENCRYPTION_REQUESTED, 0},
                       Case{KELVATRA_HD_DECRYPTION_REQUESTED, EBUSY}, Case{KELVATRA_HD_CRYPTED, EBUSY},
                       Case{KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED, EBUSY},
                       Case{KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS, EBUSY},
                       Case{KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS, EBUSY}}) {
    SCOPED_TRACE(int(c.state));
    ASSERT_NO_FATAL_FAILURE(start(c.state));
    EXPECT_EQ(disable("/dev/hdb"), c.answer);
    EXPECT_EQ(device_class("/dev/hdb"), c.answer == 0 ? KVAT_DEVICE_NOT_MANAGED : KVAT_DEVICE_INSTALLATION_DISK);
  }
}

TEST_F(DisableProtection, DiskIsForgottenAndItsQueueIsItsOwnAgain) {
  const std::size_t before = records();
  EXPECT_EQ(disable("/dev/hda"), 0);  // no record: nothing changes
  EXPECT_EQ(records(), before);

  EXPECT_EQ(disable("/dev/hdc"), 0);
  EXPECT_EQ(records(), before - 1);
  EXPECT_EQ(device_class("/dev/hdc"), KVAT_DEVICE_NOT_MANAGED);
  EXPECT_FALSE(sim::proc_lookup("driver/kvat/hdc").has_value());

  // Written through the node, the data reaches the medium as it is.
  std::array<std::byte, 512> data;
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::byte>(i * 7 + 1);
  ASSERT_EQ(run([&] {
    auto fd = sys::open("/dev/hdc", sys::kReadWrite);
    if (!fd || !sys::lseek(*fd, 5000 * 512, sys::Whence::Set)) return 1;
    return sys::write(*fd, data) ? 0 : 2;
  }), 0);
  pc->hardware().disk("hdc")->drain();
  std::vector<std::uint8_t> medium(512);
  pc->hardware().disk("hdc")->read(5000, medium);
  EXPECT_EQ(std::memcmp(medium.data(), data.data(), data.size()), 0);
}

}  // namespace
