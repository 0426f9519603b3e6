// The machine object with the peripherals of its description file: floppy drives and
// USB devices built at power-on, their nodes in /dev as the block layer knows their
// disks, and taken down again at power-off.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kernel/fd.h"
#include "peripheral_support.h"
#include "platform/pc/pc.h"
#include "sim/kernel.h"
#include "vfs_support.h"

namespace {

namespace fs = std::filesystem;

std::string readHost(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

class PcPeripherals : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pc) pc->powerOff();
    pc.reset();
    for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  }

  fs::path describe(const std::string& lines) {
    const fs::path file = dir.path() / "machine.conf";
    std::ofstream(file) << lines;
    return file;
  }

  // Powers on with an ext2 root on the memory disk hda, so that /dev is mounted.
  void powerOn(sim::PcConfig config) {
    config.kernel = sim::KernelConfig{.cpus = 1};
    pc = std::make_unique<sim::Pc>(std::move(config));
    pc->powerOn();
    ASSERT_TRUE(pc->format("/dev/hda"));
    pc->config().root = "/dev/hda";
    ASSERT_TRUE(pc->mountFileSystems());
  }

  std::set<std::string> devNodes() {
    std::set<std::string> names;
    for (const sim::Listing& entry : pc->ls("/dev").valueOr({})) names.insert(entry.name);
    return names;
  }

  // The device number of a node, as the glibc encoding of st_rdev holds it.
  std::pair<unsigned, unsigned> numberOf(const std::string& node) {
    auto listing = pc->ls("/dev/" + node);
    if (!listing || listing->empty()) return {0, 0};
    const std::uint64_t rdev = (*listing)[0].stat.rdev;
    return {static_cast<unsigned>((rdev >> 8) & 0xFFF),
            static_cast<unsigned>((rdev & 0xFF) | ((rdev >> 12) & 0xFFF00))};
  }

  kvat_test::vfs::TempDir dir;
  std::unique_ptr<sim::Pc> pc;
};

TEST_F(PcPeripherals, DescriptionPeripheralsAppearWithTheirNodes) {
  kvat_test::peripherals::write_image(dir.path() / "boot.img", 2880, 3);
  kvat_test::peripherals::write_image(dir.path() / "stick.img", 4096, 1);
  kvat_test::peripherals::write_partition_table(dir.path() / "stick.img", 32, 4000);
  const sim::PcConfig config = sim::loadPcConfig(describe(
      "disk bus=ide name=hda size=8M\n"
      "floppy drive=0 image=boot.img\n"
      "floppy drive=5\n"
      "usb-host name=usb1 type=uhci ports=2\n"
      "usb-settle jiffies=100\n"
      "usb-storage name=stick at=usb1:1 image=stick.img\n"
      "usb-storage name=later at=usb1:2 size=1M subclass=4 plugged=no\n"
      "hostname name=pcx\n"));
  EXPECT_EQ(config.hardware.disks.size(), 1u);
  EXPECT_EQ(config.peripherals.floppies.size(), 2u);
  EXPECT_EQ(config.peripherals.usb_devices.size(), 2u);
  EXPECT_EQ(config.hostname, "pcx");
  ASSERT_NO_FATAL_FAILURE(powerOn(config));
  ASSERT_NE(pc->peripherals(), nullptr);

  // The drives and every format node of each, on the drive's minors.
  std::set<std::string> nodes = devNodes();
  for (const char* name : {"fd0", "fd0u1440", "fd0h1200", "fd0u2880", "fd5", "fd5u720"}) {
    EXPECT_TRUE(nodes.contains(name)) << name;
  }
  EXPECT_EQ(numberOf("fd0u1440"), std::make_pair(2u, 28u));
  EXPECT_EQ(numberOf("fd5"), std::make_pair(2u, 129u));
  EXPECT_EQ(numberOf("fd5u720"), std::make_pair(2u, static_cast<unsigned>(fd_minor(5, 4))));
  EXPECT_EQ(pc->cat("/dev/fd0u1440").valueOr(""), readHost(dir.path() / "boot.img"));
  EXPECT_EQ(pc->cat("/dev/fd5").error(), ENXIO);  // no diskette in it

  // The stick's disk and partition come with usb-storage's scan, after the settle delay.
  EXPECT_FALSE(nodes.contains("sda1"));
  EXPECT_EQ(pc->cat("/dev/sda").error(), ENXIO);
  sim::advance_jiffies(100);
  pc->settleDevices();
  nodes = devNodes();
  EXPECT_TRUE(nodes.contains("sda1"));
  EXPECT_EQ(numberOf("sda1"), std::make_pair(8u, 1u));
  EXPECT_EQ(pc->cat("/dev/sda").valueOr(""), readHost(dir.path() / "stick.img"));

  // A device of the description that is plugged later, and one taken out.
  pc->peripherals()->usb().plug("later");
  sim::advance_jiffies(100);
  pc->settleDevices();
  EXPECT_EQ(pc->cat("/dev/sdb").valueOr("").size(), 2048u * 512);
  pc->peripherals()->usb().unplug("stick");
  EXPECT_FALSE(devNodes().contains("sda1"));
  EXPECT_EQ(pc->cat("/dev/sda").error(), ENXIO);

  // A diskette written through its node reaches its image when the machine goes off;
  // the next power-on starts again from the description.
  ASSERT_TRUE(pc->writeFile("/dev/fd0", "new boot sector"));
  pc->powerOff();
  EXPECT_EQ(readHost(dir.path() / "boot.img").substr(0, 15), "new boot sector");
  ASSERT_NO_FATAL_FAILURE(powerOn(config));
  sim::advance_jiffies(100);
  pc->settleDevices();
  EXPECT_TRUE(devNodes().contains("sda1"));
  EXPECT_EQ(pc->cat("/dev/sdb").error(), ENXIO);
}

TEST_F(PcPeripherals, FaultsOfPeripheralLinesNameTheirLine) {
  auto fault = [this](const std::string& lines) {
    try {
      (void)sim::loadPcConfig(describe(lines));
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no fault");
  };
  EXPECT_EQ(fault("disk bus=ide name=hda size=8M\nroot device=/dev/hda1\nusb-hub name=h at=u:1 colour=red\n"),
            "machine description line 3: unknown key 'colour'");
  EXPECT_EQ(fault("floppy drive=0\ngadget size=1\n"), "machine description line 2: unknown kind 'gadget'");
  EXPECT_EQ(fault("disk bus=ide name=hda size=8T9\n"), "machine description line 1: bad number for size: '8T9'");
  EXPECT_EQ(fault("usb-storage name=s at=u:1 size=99999999999T\n"),
            "machine description line 1: size too large: '99999999999T'");
}

}  // namespace
