// The 2.4 build's removable-media pass over a machine whose USB stick comes and goes:
// the record is made and hooked in the pass that first sees the stick, decided after
// the 2.4 default of three passes more, and kept when the stick goes, since a unit
// without size is skipped and no sweep follows the pass.
#include <gtest/gtest.h>
#include <kernel/genhd24.h>
#include <sim/kernel.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/usb_detection.h"
#include "platform/machine/disk.h"
#include "platform/machine/peripherals.h"
#include "road.h"

namespace {

constexpr u32 kRdEncryptedAtBoot = 1u << 4;

class UsbPass24 : public kvat_test::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kvat-usb24-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    kv_removeAllRd();
    usb_buslist = nullptr;
    peripherals_.reset();
    RoadTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  void build(std::string_view description, u32 policy) {
    std::string rest;
    sim::PeripheralsDescription p = sim::parse_peripherals(description, dir_, &rest);
    machine_ = std::make_unique<sim::Machine>();
    machine_->build(sim::parse_machine_description(rest, dir_));
    peripherals_ = std::make_unique<sim::Peripherals>(*machine_, p);
    peripherals_->usb().set_settle_delay(0);
    start_driver(KELVATRA_ALGO_ID_AES_128);
    std::memcpy(&kvat_generic.flags, &policy, sizeof(policy));
    ASSERT_EQ(kv_getUsbBusList(&usb_buslist), 0);
  }
  int pass() {
    sim::advance_jiffies(50);
    return kv_scanScsiRd(usb_buslist, nullptr, algo_, context_, algo_, context_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<sim::Peripherals> peripherals_;
};

TEST_F(UsbPass24, AStickIsDecidedAfterThreePassesAndKeepsItsRecordWhenItGoes) {
  build(
      "usb-host name=usb1 type=uhci ports=2\n"
      "usb-storage name=a at=usb1:1 size=4096 plugged=no\n",
      kRdEncryptedAtBoot);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(kv_firstHd(), nullptr);

  peripherals_->usb().plug("a");
  peripherals_->usb().settle();
  sim::Disk* stick = peripherals_->usb().disk("a");
  ASSERT_NE(stick, nullptr);
  const int minor = stick->gendisk()->first_minor;
  kvat_test::write_partition_table(*stick, 0, {{0x0C, 32, 4000}});
  kvat_test::reread_partitions(*stick);

  EXPECT_EQ(pass(), 0);
  kvat_device* cdev = kv_selectHdFd(8, minor);
  ASSERT_NE(cdev, nullptr);
  EXPECT_EQ(cdev->type, KVAT_DEV_TYPE_USB_STORAGE);
  EXPECT_EQ(cdev->hd_major, 8u);
  EXPECT_EQ(stick->queue()->make_request_bh_fn.load(), kv_requestFunction);
  EXPECT_EQ(cdev->private_.usb.detection_countdown, 3);
  for (int countdown = 2; countdown >= 0; countdown--) {
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(cdev->private_.usb.detection_ready, 0);
    EXPECT_EQ(cdev->private_.usb.detection_countdown, countdown);
  }
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(cdev->private_.usb.detection_ready, 1);
  EXPECT_EQ(cdev->private_.usb.timestamp_last_detection, 0u) << "the 2.4 pass keeps no time stamps";

  peripherals_->usb().unplug("a");
  EXPECT_EQ(get_gendisk(mk_kdev(8, 0))->part[minor].nr_sects.load(), 0u);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(kv_selectHdFd(8, minor), cdev) << "no sweep: the record stays";
}

}  // namespace
