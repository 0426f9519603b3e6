// The control device and the /proc view as the tools meet them on a running machine:
// "/dev/kvat" opened by a process, requests naming the process's own descriptors, and
// the files under /proc/driver/kvat read through the file system.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "handover_block.h"
#include "installation_machine.h"
#include "abi/control.h"
#include "platform/sys/system.h"
#include "platform/pc/pc.h"

namespace {

namespace sys = kvat::sys;

// hda holds the root file system and is no business of the driver; hdb is the
// installation disk: its product table lists the loader's files, which lie behind its
// only partition, hdb1, mounted at /mnt.
class ControlDevice : public kvat_test::e2e::InstallationMachine {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 2}));
    ASSERT_TRUE(pc->writeFile("/notes", "a regular file"));
    kvat_test::write_handover_block({});
    ASSERT_EQ(sim::insmod("kvat"), 0);
  }

  void TearDown() override {
    pc->powerOff();
    EXPECT_EQ(sim::rmmod("kvat", true), -ENOENT);  // gone with the kernel
    for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  }
};

int check_device(sys::Fd ctl, const char* node) {
  auto fd = sys::open(node, sys::kReadOnly);
  if (!fd) return -100;
  std::uint32_t value = static_cast<std::uint32_t>(*fd);
  auto result = sys::kvatIoctlWord(ctl, KVAT_IOC_CHECK_DEVICE, value);
  (void)sys::close(*fd);
  return result ? static_cast<int>(value) : -result.error();
}

TEST_F(ControlDevice, ReportsTheInstallationDiskAndClassifiesNodes) {
  EXPECT_EQ(run([] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    if (!ctl) return 1;
    std::uint32_t word = 0;
    if (!sys::kvatIoctlWord(*ctl, KVAT_IOC_GET_DRIVER_STATUS, word)) return 2;
    if (word != (0x00010000u | 0x10u | 0x2000u)) return 3;  // active, a plain disk
    if (!sys::kvatIoctlWord(*ctl, KVAT_IOC_GET_INSTALL_DEVICE, word) || word != 0x0340) return 4;
    if (check_device(*ctl, "/dev/hdb") != KVAT_DEVICE_INSTALLATION_DISK) return 5;
    if (check_device(*ctl, "/dev/hdb1") != KVAT_DEVICE_PARTITION) return 6;
    if (check_device(*ctl, "/dev/hda") != KVAT_DEVICE_NOT_MANAGED) return 7;
    // A descriptor of something that is no block device.
    if (check_device(*ctl, "/notes") != -EINVAL) return 8;
    return 0;
  }), 0);
}

TEST_F(ControlDevice, CryptDeviceInformationOfEachKindOfNode) {
  EXPECT_EQ(run([] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    if (!ctl) return 1;
    auto info_of = [&](const char* node, std::array<std::uint8_t, 48>& data) -> int {
      auto fd = sys::open(node, sys::kReadOnly);
      if (!fd) return -100;
      kvat_ioctl_buffer buffer{};
      buffer.size = static_cast<std::uint32_t>(data.size());
      buffer.arg1 = static_cast<std::uint32_t>(*fd);
      buffer.data = data.data();
      auto result = sys::kvatIoctlBuffer(*ctl, KVAT_IOC_GET_CRYPT_DEVICE_INFO, buffer);
      (void)sys::close(*fd);
      return result ? static_cast<int>(buffer.arg1) : -1000 - result.error();
    };
    std::array<std::uint8_t, 48> data;
    data.fill(0xEE);
    if (info_of("/dev/hdb1", data) != KVAT_CDI_PARTITION) return 2;
    for (std::uint8_t byte : data) {
      if (byte != 0xEE) return 3;
    }
    if (info_of("/dev/hda", data) != KVAT_CDI_NOT_MANAGED) return 4;
    if (info_of("/dev/hdb", data) != KVAT_CDI_VALID) return 5;
    // Read byte by byte, not through the shared record, so a wrong shared layout fails.
    auto le = [&data](std::size_t at, std::size_t n) {
      std::uint32_t v = 0;
      for (std::size_t i = n; i-- > 0;) v = v << 8 | data[at + i];
      return v;
    };
    // type IDE, major 3, minor 64, minor mask 0xFFFF
    if (le(4, 4) != 1 || le(8, 2) != 3 || le(10, 2) != 64 || le(12, 2) != 0xFFFF) return 6;
    // 512-byte sectors, plain, AES-128
    if (le(16, 4) != 512 || data[20] != 0 || data[21] != 5) return 7;
    if (le(24, 4) != 1) return 8;                         // hdb1 is mounted
    if ((data[0] & 0x83) != 0x83) return 9;               // plain, installation disk, partitions
    if (data[14] != 0xEE || data[23] != 0xEE) return 10;  // padding as sent
    if (data[40] != 0xEE || data[47] != 0xEE) return 11;  // beyond the record as sent
    // An IDE record's private bytes (28 to 39): its valid byte and media type, and
    // nothing of the kernel's record of the drive behind it.
    if (data[28] != 1) return 12;
    for (std::size_t at = 30; at < 40; at++) {
      if (data[at] != 0) return 13;
    }
    return 0;
  }), 0);
}

TEST_F(ControlDevice, ProcFilesAndTheNodeAreRootsOnly) {
  EXPECT_EQ(run([] {
    auto file = sys::open("/proc/driver/kvat/hdb", sys::kReadOnly);
    if (!file) return 1;
    std::array<std::byte, 4096> text{};
    auto n = sys::read(*file, text);
    if (!n) return 2;
    const std::string got(reinterpret_cast<const char*>(text.data()), *n);
    return got.rfind("algorithm ID: 5\nalgorithm: KELVATRA_ALGO_ID_AES_128\n"
                     "encryption status: KELVATRA_HD_PLAIN\ninstallation disc: TRUE\n", 0) == 0 ? 0 : 3;
  }), 0);
  EXPECT_EQ(run([] { return sys::open("/proc/driver/kvat/kelvatra", sys::kReadOnly).error(); }, 1000),
            EACCES);
  EXPECT_EQ(run([] { return sys::open("/dev/kvat", sys::kReadOnly).error(); }, 1000), EACCES);
}

}  // namespace
