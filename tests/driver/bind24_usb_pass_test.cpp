// The 2.4 build's removable-media pass over a machine whose USB stick comes and goes:
// the record is made and hooked in the pass that first sees the stick, decided after
// the 2.4 default of three passes more, and kept when the stick goes, since a unit
// without size is skipped and no sweep follows the pass.
#include <gtest/gtest.h>
#include <kernel/genhd24.h>
#include <sim/kernel.h>

#include <cstring>

#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/usb_detection.h"
#include "platform/machine/disk.h"
#include "platform/machine/peripherals.h"
#include "peripheral_machine.h"
#include "road.h"

namespace {

constexpr u32 kRdEncryptedAtBoot = 1u << 4;

class UsbPass24 : public kvat_test::UsbPassTest {
 protected:
  int pass() {
    sim::advance_jiffies(50);
    return kv_scanScsiRd(usb_buslist, nullptr, algo_, context_, algo_, context_);
  }
};

TEST_F(UsbPass24, AStickIsDecidedAfterThreePassesAndKeepsItsRecordWhenItGoes) {
  build(
      "usb-host name=usb1 type=uhci ports=2\n"
      "usb-storage name=a at=usb1:1 size=4096 plugged=no\n",
      kRdEncryptedAtBoot);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(kv_firstHd(), nullptr);

  usb().plug("a");
  usb().settle();
  sim::Disk* stick = usb().disk("a");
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

  usb().unplug("a");
  EXPECT_EQ(get_gendisk(mk_kdev(8, 0))->part[minor].nr_sects.load(), 0u);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(kv_selectHdFd(8, minor), cdev) << "no sweep: the record stays";
}

}  // namespace
