// Sticks plugged and unplugged over and over while the thread "kvat_rd" runs its
// passes and other tasks read and write them: records are made, hooked and removed
// under the feet of the I/O, which must never reach a freed record, and nothing is left
// behind at unload.  The same for the diskette switch, which walks the list the USB
// floppies come and go in, and for a forced unload while bios are on their way.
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

#include "abi/control.h"
#include "handover_block.h"
#include "kvat/kelvatra.h"
#include "platform/machine/disk.h"
#include "platform/machine/peripherals.h"
#include "road.h"

namespace {

class UsbStress : public testing::Test {
 protected:
  void SetUp() override {
    kernel_ = std::make_unique<sim::Kernel>(sim::KernelConfig{.cpus = 2, .schedule = sim::Schedule::Stress});
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kvat-usbstress-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    machine_ = std::make_unique<sim::Machine>();
    kvat_test::add_encrypted_disk(*machine_, "hda");
    peripherals_ = std::make_unique<sim::Peripherals>(
        *machine_, sim::parse_peripherals("usb-host name=usb1 type=ohci ports=5\n"
                                          "usb-settle jiffies=0\n"
                                          "usb-storage name=a at=usb1:1 size=4096 plugged=no\n"
                                          "usb-storage name=b at=usb1:2 size=4096 plugged=no\n"
                                          "usb-storage name=f at=usb1:3 size=2880 subclass=4 plugged=no\n"
                                          "usb-storage name=g at=usb1:4 size=2880 subclass=4 plugged=no\n"
                                          "usb-cardreader name=r at=usb1:5 size=4096 card0=blank plugged=no\n",
                                          dir_));
    kvat_test::HandoverSpec block;
    block.policy_bits = 0x17;  // removable media and diskettes encrypted at boot, switchable
    kvat_test::write_handover_block(block);
    ASSERT_EQ(sim::insmod("kvat", "thread_period=1 usb_detection_delay=1"), 0);
  }

  void TearDown() override {
    for (const char* name : {"a", "b", "f", "g", "r"}) {
      if (peripherals_->usb().connected(name)) peripherals_->usb().unplug(name);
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

  // Plugs and unplugs the devices by turns, `rounds` times, a pause after each round.
  void plugAndUnplug(std::initializer_list<const char*> names, int rounds,
                     std::chrono::milliseconds pause) {
    sim::Usb& usb = peripherals_->usb();
    for (int round = 0; round < rounds; round++) {
      for (const char* name : names) {
        if ((round + name[0]) % 2 == 0) {
          if (!usb.connected(name)) usb.plug(name);
        } else if (usb.connected(name)) {
          usb.unplug(name);
        }
      }
      usb.settle();
      std::this_thread::sleep_for(pause);
    }
  }

  // Time goes on until `stop`: a pass of the thread every few tenths of a millisecond.
  static std::thread clock(const std::atomic<bool>& stop) {
    return std::thread([&stop] {
      while (!stop.load()) {
        sim::advance_jiffies(50);
        std::this_thread::sleep_for(std::chrono::microseconds(400));
      }
    });
  }

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::Peripherals> peripherals_;

 private:
  std::unique_ptr<sim::Kernel> kernel_;
  std::filesystem::path dir_;
};

TEST_F(UsbStress, PlugUnplugAndIoWhileTheThreadRuns) {
  sim::Usb& usb = peripherals_->usb();
  std::atomic<bool> stop{false};

  std::thread time = clock(stop);

  // Each worker writes and reads back whatever stick is in its port.
  std::atomic<int> good{0};
  auto worker = [&](const char* name, int seed) {
    sim::AttachedTask task("writer");
    const std::vector<std::uint8_t> data = kvat_test::pattern(4096, static_cast<std::uint32_t>(seed));
    std::vector<std::uint8_t> back(data.size());
    while (!stop.load()) {
      const std::optional<dev_t> devt = usb.disk_number(name);
      if (!devt) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      block_device* bdev = bdget(*devt);
      if (!bdev || blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0) != 0) continue;
      for (int i = 0; i < 4; i++) {
        const std::uint64_t sector = 64 + static_cast<std::uint64_t>(i) * 8;
        const int w = sim::block_write(bdev, sector, data);
        const int r = sim::block_read(bdev, sector, back);
        EXPECT_TRUE(w == 0 || w == -EIO) << w;
        EXPECT_TRUE(r == 0 || r == -EIO) << r;
        if (w == 0 && r == 0 && back == data) good++;
      }
      blkdev_put(bdev);
    }
  };
  std::thread wa(worker, "a", 1), wb(worker, "b", 2), wf(worker, "f", 3);

  plugAndUnplug({"a", "b", "f"}, 12, std::chrono::milliseconds(15));
  // One stick left in long enough to be taken, and used through the driver.
  if (!usb.connected("a")) usb.plug("a");
  usb.settle();
  ASSERT_NE(sim::find_task("kvat_rd"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  stop.store(true);
  wa.join();
  wb.join();
  wf.join();
  time.join();
  EXPECT_GT(good.load(), 0);
}

// Cards change in a card reader while the thread runs its passes and other tasks open
// the reader and use it: the driver hears of each change in the openers' check for a
// changed medium, and in its own passes, while it decides the cards and while the
// reader itself goes and comes back, which gives the disk its own operations again.
TEST_F(UsbStress, CardsChangeWhileTasksOpenTheReader) {
  sim::Usb& usb = peripherals_->usb();
  std::atomic<bool> stop{false};
  std::thread time = clock(stop);

  auto worker = [&](int seed) {
    sim::AttachedTask task("cards");
    const std::vector<std::uint8_t> data = kvat_test::pattern(4096, static_cast<std::uint32_t>(seed));
    std::vector<std::uint8_t> back(data.size());
    while (!stop.load()) {
      const std::optional<dev_t> devt = usb.disk_number("r");
      block_device* bdev = devt ? bdget(*devt) : nullptr;
      if (!bdev || blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const int w = sim::block_write(bdev, 64, data);
      const int r = sim::block_read(bdev, 64, back);
      EXPECT_TRUE(w == 0 || w == -EIO) << w;
      EXPECT_TRUE(r == 0 || r == -EIO) << r;
      blkdev_put(bdev);
    }
  };
  usb.plug("r");
  usb.settle();
  std::thread w1(worker, 1), w2(worker, 2);
  for (int round = 0; round < 30; round++) {
    if (round == 15) {
      usb.unplug("r");
      usb.plug("r");
      usb.settle();
    }
    usb.eject("r", 0);
    usb.insert("r", 0, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  w1.join();
  w2.join();
  time.join();
}

// The switch walks the diskette list, where the polling thread links and unlinks the
// USB floppies, and sleeps in the mount test of each drive on its way.
TEST_F(UsbStress, DisketteSwitchWhileUsbFloppiesComeAndGo) {
  std::atomic<bool> stop{false};
  std::thread time = clock(stop);
  std::atomic<int> switches{0};
  std::thread control([&] {
    sim::AttachedTask task("kvat_ctrl");
    auto* misc = static_cast<miscdevice*>(sim::module_symbol("kvat", "kelvatra_miscdev"));
    for (bool plain = false; !stop.load(); plain = !plain) {
      const unsigned int cmd = plain ? KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION : KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION;
      EXPECT_EQ(misc->fops->ioctl(nullptr, nullptr, cmd, 0), 0);
      switches++;
    }
  });
  plugAndUnplug({"f", "g"}, 40, std::chrono::milliseconds(3));
  stop.store(true);
  control.join();
  time.join();
  EXPECT_GT(switches.load(), 0);
}

// Bios keep arriving at the encrypted disk while the driver is unloaded by force: each
// one that found its record before the disk was given back is carried out before the
// record goes, and those after it reach the disk's own function.
TEST_F(UsbStress, ForcedUnloadWhileBiosAreOnTheirWay) {
  sim::Disk& hda = *machine_->disks().front();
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
