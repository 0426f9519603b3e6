// The library's driver access on a running machine, from simulated processes: the status
// word or the library's own code in each state of the driver, the driver information and
// the edition derived from it, the crypt-device information, raw sectors through the
// driver and the product-table test.  Every operation must leave no descriptor behind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "handover_block.h"
#include "installation_machine.h"
#include "abi/product_table.h"
#include "lib/config.h"
#include "lib/driver_access.h"
#include "platform/sys/system.h"
#include "platform/pc/pc.h"

namespace {

namespace sys = kvat::sys;

enum class Driver { None, Installation, Active };

class DriverAccess : public kvat_test::e2e::InstallationMachine {
 protected:
  void start(Driver driver, std::uint8_t productType = 1) {
    ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 2}));
    if (productType != 1) {
      std::array<std::uint8_t, 512> sector{};
      pc->hardware().disk("hdb")->read(KVAT_BOOT_SECTOR_TABLE, sector);
      sector[offsetof(KELVATRA_MBR_TABLE, product_type)] = productType;
      pc->hardware().disk("hdb")->write(KVAT_BOOT_SECTOR_TABLE, sector);
    }
    if (driver == Driver::Installation) {
      ASSERT_EQ(sim::insmod("kvat", "install=1"), 0);
    }
    if (driver == Driver::Active) {
      kvat_test::write_handover_block({});
      ASSERT_EQ(sim::insmod("kvat"), 0);
    }
  }

  void chmod(const char* path, unsigned mode) {
    ASSERT_TRUE(pc->vfs().chmod(sim::vfs::Credentials{}, "/", path, mode));
  }

  // Runs body in a process and then checks that it left only the standard streams open:
  // the next descriptor is 3.
  int runClean(std::function<int()> body, unsigned uid = 0) {
    return run(
        [&] {
          const int result = body();
          auto probe = sys::open("/", sys::kReadOnly);
          EXPECT_TRUE(probe && *probe == 3) << "a descriptor was left open";
          if (probe) (void)sys::close(*probe);
          return result;
        },
        uid);
  }
};

TEST_F(DriverAccess, StatusWordOrOwnCodeInEachState) {
  struct Case {
    Driver driver;
    unsigned uid;
    std::uint32_t expectedMask, expected;
  };
  for (const Case& c : {Case{Driver::None, 0, ~0u, KVAT_STATUS_NO_DRIVER},
                        Case{Driver::Installation, 0, 0x800000, 0x800000},
                        Case{Driver::Active, 0, 0x10000, 0x10000},
                        Case{Driver::Active, 1000, ~0u, KVAT_STATUS_OPEN_FAILED}}) {
    SCOPED_TRACE(static_cast<int>(c.driver) * 10000 + static_cast<int>(c.uid));
    ASSERT_NO_FATAL_FAILURE(start(c.driver));
    std::uint32_t word = 0;
    runClean([&] { return word = kvat_getDriverStatus(), 0; }, c.uid);
    EXPECT_EQ(word & c.expectedMask, c.expected);
    pc->powerOff();
  }
}

TEST_F(DriverAccess, DriverInformationSetsTheEdition) {
  struct Case {
    Driver driver;
    std::uint8_t tableProductType;
    std::uint8_t valid, productType, softwareFlag;
  };
  for (const Case& c : {Case{Driver::None, 1, 0, 0, KVAT_CFG_SOFTWARE_VERSION},
                        Case{Driver::Installation, 0, 1, 1, KVAT_CFG_SOFTWARE_VERSION},
                        Case{Driver::Active, 0, 1, 0, 0},
                        Case{Driver::Active, 1, 1, 1, KVAT_CFG_SOFTWARE_VERSION}}) {
    SCOPED_TRACE(static_cast<int>(c.driver) * 10 + c.tableProductType);
    ASSERT_NO_FATAL_FAILURE(start(c.driver, c.tableProductType));
    kvat_config config{};
    config.flags_a = KVAT_CFG_SOFTWARE_VERSION;  // a token edition must clear it
    sim::pc::RunOptions options;
    pc->addProgram("load", [&](int, char**) { return kvat_loadDriverInfo(&config), 0; });
    const auto result = pc->run("load", {}, options);
    EXPECT_EQ(result.err, "");  // silent also without a driver
    EXPECT_EQ(config.driver_info_valid, c.valid);
    EXPECT_EQ(config.driver_info.product_type, c.productType);
    EXPECT_EQ(config.flags_a & KVAT_CFG_SOFTWARE_VERSION, c.softwareFlag);
    pc->powerOff();
  }
}

TEST_F(DriverAccess, CryptDeviceInformationAndClasses) {
  ASSERT_NO_FATAL_FAILURE(start(Driver::Active));
  runClean([] {
    kvat_crypt_device_info info;
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(kvat_getCryptDeviceInfo("/dev/hdb1", &info), KVAT_CDI_PARTITION);
    EXPECT_EQ(info.flags, 0xA5A5A5A5u);  // untouched
    EXPECT_EQ(kvat_getCryptDeviceInfo("/dev/hda", &info), KVAT_CDI_NOT_MANAGED);
    EXPECT_EQ(kvat_getCryptDeviceInfo("/dev/hdb", &info), KVAT_CDI_VALID);
    EXPECT_EQ(info.flags & 0x02, 0x02u);  // the installation disk
    EXPECT_EQ(info.hd_major, 3);
    EXPECT_EQ(info.hd_minor, 64);
    EXPECT_EQ(kvat_getCryptDeviceInfo("/dev/hdc", &info), -3);  // no disk behind the node
    EXPECT_EQ(kvat_getCryptDeviceInfo(nullptr, &info), -1);

    EXPECT_EQ(kvat_checkDevice("/dev/hdb1"), KVAT_DEVICE_PARTITION);
    EXPECT_EQ(kvat_checkDevice("/dev/hda"), KVAT_DEVICE_NOT_MANAGED);
    EXPECT_EQ(kvat_checkDevice("/dev/hdb"), KVAT_DEVICE_INSTALLATION_DISK);
    EXPECT_EQ(kvat_checkDevice("/dev/hdc"), -1);
    return 0;
  });
}

TEST_F(DriverAccess, RawSectorsAndTheTableTest) {
  ASSERT_NO_FATAL_FAILURE(start(Driver::Active));
  std::array<std::uint8_t, 512> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  // Sector 4 belongs to the loader's reserved track: only the raw road reaches it, and
  // the disk node is opened read-only for the write too.
  runClean([&] {
    EXPECT_EQ(kvat_writeSector("/dev/hdb", 4, pattern.data()), 0);
    std::array<std::uint8_t, 512> back{};
    EXPECT_EQ(kvat_readSector("/dev/hdb", 4, back.data()), 0);
    EXPECT_EQ(back, pattern);
    EXPECT_EQ(kvat_readSector("/dev/hdc", 4, back.data()), -1);
    EXPECT_EQ(kvat_checkInstallSignature("/dev/hdb"), 0);
    EXPECT_EQ(kvat_checkInstallSignature("/dev/hda"), 1);
    EXPECT_EQ(kvat_checkInstallSignature("/dev/nonexistent"), -1);
    return 0;
  });
  std::array<std::uint8_t, 512> onDisk{};
  pc->hardware().disk("hdb")->read(4, onDisk);
  EXPECT_EQ(onDisk, pattern);

  // A user who may open the control device and read the disk: the table test skips
  // its write test, and the driver keeps raw writes for the administrator.
  chmod("/dev/kvat", 0666);
  chmod("/dev/hdb", 0644);
  pc->addProgram("user", [&](int, char**) {
    EXPECT_EQ(kvat_checkInstallSignature("/dev/hdb"), 0);
    EXPECT_EQ(kvat_writeSector("/dev/hdb", 4, pattern.data()), -1);
    return 0;
  });
  sim::pc::RunOptions user;
  user.uid = 1000;
  EXPECT_EQ(pc->run("user", {}, user).err, "ioctl: /dev/kvat: Operation not permitted\n");
}

TEST_F(DriverAccess, RequestFailuresNameTheControlDevice) {
  ASSERT_NO_FATAL_FAILURE(start(Driver::None));
  pc->addProgram("probe", [](int, char**) {
    std::array<std::uint8_t, 512> sector{};
    return kvat_readSector("/dev/hdb", 1, sector.data()) == -1 ? 0 : 1;
  });
  const auto result = pc->run("probe", {});
  EXPECT_EQ(result.exit.status, 0);
  EXPECT_EQ(result.err, "open: /dev/kvat: No such device\n");
}

}  // namespace
