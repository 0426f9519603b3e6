// Giving up a disk's protection through the control device on a running machine: only
// the administrator may, never for a disk with a mounted file system, and afterwards
// the disk is the kernel's own again with nothing of its record left.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "handover_block.h"
#include "kvat/control_records.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "platform/machine/disk.h"
#include "platform/sys/system.h"
#include "platform/vfs/pc.h"
#include "road.h"

namespace {

namespace sys = kvat::sys;

constexpr std::uint64_t kSectors = 65536;
constexpr std::uint32_t kDataEnd = 20000;

// hda holds the root file system; hdb is the installation disk with hdb1 mounted at
// /mnt; hdc is an encrypted data disk that nothing has mounted.
class DisableProtection : public testing::Test {
 protected:
  void SetUp() override {
    sim::PcConfig config;
    for (const char* name : {"hda", "hdb", "hdc"}) {
      sim::DiskSpec disk;
      disk.name = name;
      disk.sectors = kSectors;
      config.hardware.disks.push_back(disk);
    }
    config.root.clear();
    config.kernel = sim::KernelConfig{.cpus = 2};
    pc = std::make_unique<sim::Pc>(config);
    pc->powerOn();
    ASSERT_TRUE(pc->partition("hda", {{63, kSectors - 63, 0x83, true}}));
    ASSERT_TRUE(pc->partition("hdb", {{63, kDataEnd - 63, 0x83, false}}));
    ASSERT_TRUE(pc->partition("hdc", {{63, kSectors - 63, 0x83, false}}));
    ASSERT_TRUE(pc->format("/dev/hda1"));
    ASSERT_TRUE(pc->format("/dev/hdb1"));
    pc->config().root = "/dev/hda1";
    pc->config().mounts = {{"/dev/hdb1", "/mnt", "ext2", false}};
    ASSERT_TRUE(pc->mountFileSystems());

    kvat_test::LoaderFiles files;
    files.code_start = 30000;
    files.logo_start = 30100;
    files.user_start = 30200;
    kvat_test::write_product_table(*pc->hardware().disk("hdb"), 0, &files);
    kvat_test::write_product_table(*pc->hardware().disk("hdc"), KELVATRA_HD_CRYPTED, nullptr);
    kvat_test::write_handover_block({});
    ASSERT_EQ(sim::insmod("kvat"), 0);
  }

  void TearDown() override {
    pc->powerOff();
    for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  }

  int run(std::function<int()> body, unsigned uid = 0) {
    const std::string name = "probe" + std::to_string(++programs_);
    pc->addProgram(name, [body = std::move(body)](int, char**) { return body(); });
    sim::vfs::RunOptions options;
    options.uid = uid;
    return pc->run(name, {}, options).exit.status;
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

  std::unique_ptr<sim::Pc> pc;
  int programs_ = 0;
};

TEST_F(DisableProtection, OnlyTheAdministratorMay) {
  ASSERT_EQ(run([] { return sys::chmod("/dev/kvat", 0666) ? 0 : 1; }), 0);
  EXPECT_EQ(disable(nullptr, 1000), EPERM);
  EXPECT_EQ(device_class("/dev/hdc"), KVAT_DEVICE_MANAGED);
}

TEST_F(DisableProtection, DiskWithAMountedFileSystemIsRefused) {
  EXPECT_EQ(disable("/dev/hdb"), EBUSY);
  EXPECT_EQ(device_class("/dev/hdb"), KVAT_DEVICE_INSTALLATION_DISK);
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
