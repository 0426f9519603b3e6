// Sticks plugged and unplugged over and over while the thread "kvat_rd" runs its
// passes and other tasks read and write them: records are made, hooked and removed
// under the feet of the I/O, which must never reach a freed record, and nothing is left
// behind at unload.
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
#include <sim/block.h>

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
        *machine_, sim::parse_peripherals("usb-host name=usb1 type=ohci ports=4\n"
                                          "usb-settle jiffies=0\n"
                                          "usb-storage name=a at=usb1:1 size=4096 plugged=no\n"
                                          "usb-storage name=b at=usb1:2 size=4096 plugged=no\n"
                                          "usb-storage name=f at=usb1:3 size=2880 subclass=4 plugged=no\n",
                                          dir_));
    kvat_test::HandoverSpec block;
    block.policy_bits = 0x15;  // removable media and diskettes encrypted at boot
    kvat_test::write_handover_block(block);
    ASSERT_EQ(sim::insmod("kvat", "thread_period=1 usb_detection_delay=1"), 0);
  }

  void TearDown() override {
    for (const char* name : {"a", "b", "f"}) {
      if (peripherals_->usb().connected(name)) peripherals_->usb().unplug(name);
    }
    EXPECT_EQ(sim::rmmod("kvat", true), 0);
    peripherals_.reset();
    machine_.reset();
    for (const auto& a : sim::outstanding("kvat")) ADD_FAILURE() << "left behind: " << a.site;
    for (const auto& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
    kernel_.reset();
    std::filesystem::remove_all(dir_);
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

  // Time goes on: a pass every few milliseconds.
  std::thread clock([&] {
    while (!stop.load()) {
      sim::advance_jiffies(50);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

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

  for (int round = 0; round < 12; round++) {
    for (const char* name : {"a", "b", "f"}) {
      if ((round + name[0]) % 2 == 0) {
        if (!usb.connected(name)) usb.plug(name);
      } else if (usb.connected(name)) {
        usb.unplug(name);
      }
    }
    usb.settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  // One stick left in long enough to be taken, and used through the driver.
  if (!usb.connected("a")) usb.plug("a");
  usb.settle();
  ASSERT_NE(sim::find_task("kvat_rd"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  stop.store(true);
  wa.join();
  wb.join();
  wf.join();
  clock.join();
  EXPECT_GT(good.load(), 0);
}

}  // namespace
