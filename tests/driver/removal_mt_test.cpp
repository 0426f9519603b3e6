// Records removed while other paths stand on them: the diskette switch walking the
// diskette list while USB floppies come and go, and a forced unload while bios are on
// their way through the driver.  Neither may touch a freed record.
#include <gtest/gtest.h>
#include <sim/gtest.h>
#include <sim/kernel.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <kernel/fs.h>
#include <kernel/miscdevice.h>
#include <sim/block.h>

#include "handover_block.h"
#include "abi/control.h"
#include "platform/machine/disk.h"
#include "platform/machine/peripherals.h"
#include "road.h"

namespace {

class Removal : public testing::Test {
 protected:
  void SetUp() override {
    kernel_ = std::make_unique<sim::Kernel>(sim::KernelConfig{.cpus = 2, .schedule = sim::Schedule::Stress});
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kvat-removal-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    machine_ = std::make_unique<sim::Machine>();
  }

  void TearDown() override {
    if (peripherals_) {
      for (const char* name : {"f1", "f2"}) {
        if (peripherals_->usb().connected(name)) peripherals_->usb().unplug(name);
      }
    }
    if (sim::module_loaded("kvat")) {
      EXPECT_EQ(sim::rmmod("kvat", true), 0);
    }
    peripherals_.reset();
    machine_.reset();
    for (const auto& a : sim::outstanding("kvat")) ADD_FAILURE() << "left behind: " << a.site;
    for (const auto& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
    kernel_.reset();
    std::filesystem::remove_all(dir_);
  }

  static int request(unsigned int cmd) {
    auto* misc = static_cast<miscdevice*>(sim::module_symbol("kvat", "kelvatra_miscdev"));
    return misc->fops->ioctl(nullptr, nullptr, cmd, 0);
  }

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::Peripherals> peripherals_;
  std::filesystem::path dir_;

 private:
  std::unique_ptr<sim::Kernel> kernel_;
};

// The switch walks the diskette list, where the polling thread links and unlinks the
// USB floppies, and sleeps in the mount test of each drive on its way.
TEST_F(Removal, DisketteSwitchWhileUsbFloppiesComeAndGo) {
  kvat_test::add_encrypted_disk(*machine_, "hda");
  peripherals_ = std::make_unique<sim::Peripherals>(
      *machine_, sim::parse_peripherals("usb-host name=usb1 type=ohci ports=4\n"
                                        "usb-settle jiffies=0\n"
                                        "usb-storage name=f1 at=usb1:1 size=2880 subclass=4 plugged=no\n"
                                        "usb-storage name=f2 at=usb1:2 size=2880 subclass=4 plugged=no\n",
                                        dir_));
  kvat_test::HandoverSpec block;
  block.policy_bits = 0x07;  // diskettes switchable, encrypted at boot
  kvat_test::write_handover_block(block);
  ASSERT_EQ(sim::insmod("kvat", "thread_period=1 usb_detection_delay=0"), 0);
  sim::Usb& usb = peripherals_->usb();

  std::atomic<bool> stop{false};
  std::thread clock([&] {
    while (!stop.load()) {
      sim::advance_jiffies(50);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::atomic<int> switches{0};
  std::thread control([&] {
    sim::AttachedTask task("kvat_ctrl");
    for (bool plain = false; !stop.load(); plain = !plain) {
      EXPECT_EQ(request(plain ? KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION : KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION), 0);
      switches++;
    }
  });
  for (int round = 0; round < 40; round++) {
    for (const char* name : {"f1", "f2"}) {
      if ((round + name[1]) % 2 == 0) {
        if (!usb.connected(name)) usb.plug(name);
      } else if (usb.connected(name)) {
        usb.unplug(name);
      }
    }
    usb.settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop.store(true);
  control.join();
  clock.join();
  EXPECT_GT(switches.load(), 0);
}

// Bios keep arriving at an encrypted disk while it is unloaded by force: each one
// that found its record before the disk was given back is carried out before the
// record goes, and those after it reach the disk's own function.
TEST_F(Removal, ForcedUnloadWhileBiosAreOnTheirWay) {
  sim::Disk& hda = kvat_test::add_encrypted_disk(*machine_, "hda");
  kvat_test::write_handover_block({});
  ASSERT_EQ(sim::insmod("kvat", ""), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  auto writer = [&](std::uint64_t first) {
    sim::AttachedTask task("writer");
    block_device* bdev = bdget(hda.devt());
    ASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
    const std::vector<std::uint8_t> data = kvat_test::pattern(4096, static_cast<std::uint32_t>(first));
    for (std::uint64_t sector = first; !stop.load(); sector = sector + 8 < first + 512 ? sector + 8 : first) {
      EXPECT_EQ(sim::block_write(bdev, sector, data), 0);
      writes++;
    }
    blkdev_put(bdev);
  };
  std::thread w1(writer, 2000), w2(writer, 3000);
  while (writes.load() < 20) std::this_thread::yield();
  EXPECT_EQ(sim::rmmod("kvat", true), 0);
  const int at_unload = writes.load();
  while (writes.load() < at_unload + 20) std::this_thread::yield();
  stop.store(true);
  w1.join();
  w2.join();
  EXPECT_FALSE(sim::module_loaded("kvat"));
}

}  // namespace
