// usb-storage and sd: hosts at plug time, disks after the settle delay, their numbers
// and links, card readers' media, and the teardown at unplug.
#include <thread>

#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "kernel/scsi.h"
#include "kernel/usb_storage.h"
#include "kernel/wait.h"
#include "peripheral_support.h"
#include "platform/kernel/usb_internal.h"
#include "platform/machine/disk.h"
#include "platform/machine/removable_media.h"
#include "sim/block.h"
#include "sim/gtest.h"

namespace {

using kvat_test::peripherals::PeripheralFixture;

// The us_data is the Scsi_Host's hostdata, so container_of goes back from one to the other.
struct Scsi_Host* host_of(struct us_data* us) { return container_of(us, struct Scsi_Host, hostdata); }

std::vector<std::string> sd_disks() {
  // rfind with position 0 matches only at the start, so this keeps names beginning with "sd".
  std::vector<std::string> names;
  for (const std::string& name : sim::registered_disks()) {
    if (name.rfind("sd", 0) == 0) names.push_back(name);
  }
  return names;
}

class UsbStorageTest : public PeripheralFixture {};

TEST_F(UsbStorageTest, HostAtPlugDiskAfterTheSettleDelay) {
  // A 4096-sector image whose partition table gives one partition from sector 32, 4000 sectors
  // long.
  kvat_test::peripherals::write_image(dir() / "stick.img", 4096, 1);
  kvat_test::peripherals::write_partition_table(dir() / "stick.img", 32, 4000);
  build(
      "usb-host name=usb1 type=ehci\n"
      "usb-settle jiffies=100\n"
      "usb-storage name=stick at=usb1:3 image=stick.img plugged=no\n");
  EXPECT_EQ(usb().settle_delay(), 100u);
  usb().plug("stick");

  struct us_data* us = usb().storage("stick");
  ASSERT_NE(us, nullptr);
  struct Scsi_Host* host = host_of(us);
  EXPECT_EQ(host->hostt, &kusb::usb_stor_host_template);
  // The host exists and is counted as soon as the stick is plugged, before any disk.
  EXPECT_EQ(host->hostt->present, 1);
  EXPECT_EQ(us->pusb_dev, usb().device("stick"));
  EXPECT_EQ(us->max_lun, 0);

  // At 99 jiffies the settle delay of 100 has not passed, so settle attaches no disk.
  sim::advance_jiffies(99);
  usb().settle();
  EXPECT_TRUE(sd_disks().empty());
  EXPECT_EQ(usb().disk("stick"), nullptr);

  // The 100th jiffy reaches the delay, and the next settle attaches sda.
  sim::advance_jiffies(1);
  usb().settle();
  ASSERT_EQ(sd_disks(), std::vector<std::string>{"sda"});
  sim::Disk* disk = usb().disk("stick");
  ASSERT_NE(disk, nullptr);
  struct gendisk* g = disk->gendisk();
  // sd uses major 8 with 16 minors per disk, so the first disk starts at minor 0 and the next at
  // 16.
  EXPECT_EQ(g->major, 8);
  EXPECT_EQ(g->first_minor, 0);
  EXPECT_EQ(g->minors, 16);
  EXPECT_TRUE(g->flags & GENHD_FL_REMOVABLE);
  // The capacity is the whole image, 4096 sectors, while part[0] is the partition from the table.
  EXPECT_EQ(get_capacity(g), 4096u);
  ASSERT_NE(g->part[0], nullptr);
  EXPECT_EQ(g->part[0]->start_sect, 32u);
  EXPECT_EQ(g->part[0]->nr_sects, 4000u);

  // The links the removable-media code follows from the disk to the interface.
  auto* sdev = static_cast<struct scsi_device*>(g->queue->queuedata);
  ASSERT_NE(sdev, nullptr);
  EXPECT_EQ(to_scsi_device(g->driverfs_dev), sdev);
  EXPECT_EQ(sdev->host, host);
  EXPECT_EQ(sdev->type, TYPE_DISK);
  EXPECT_TRUE(sdev->removable);
  EXPECT_EQ(usb_get_intfdata(us->pusb_intf), us);

  // Reads and writes reach the stick's image.
  block_device* bdev = open(MKDEV(8, 1), FMODE_READ | FMODE_WRITE);
  ASSERT_NE(bdev, nullptr);
  std::vector<std::uint8_t> data = kvat_test::peripherals::pattern(1024, 9);
  EXPECT_EQ(sim::block_write(bdev, 10, data), 0);
  close(bdev);
  EXPECT_EQ(kvat_test::peripherals::read_file(dir() / "stick.img", (32 + 10) * 512, 1024), data);
  // sd logs each attached removable disk by its name.
  EXPECT_TRUE(sim::klog_contains("Attached scsi removable disk sda"));
}

TEST_F(UsbStorageTest, SdNumbersAreTheLowestFree) {
  // The fixed SCSI disk takes sda first, so the sticks start at sdb.
  build(
      "disk bus=scsi name=sda size=2048\n"
      "usb-host name=usb1 type=uhci ports=4\n"
      "usb-settle jiffies=0\n"
      "usb-storage name=a at=usb1:1 size=2M plugged=no\n"
      "usb-storage name=b at=usb1:2 size=2M plugged=no\n"
      "usb-storage name=c at=usb1:3 size=2M plugged=no\n");
  // Scans that run at once take names in either order; one at a time here.
  usb().plug("a");
  // Each plug is settled before the next, so a takes sdb at minor 16 and b sdc at minor 32.
  settle();
  usb().plug("b");
  settle();
  EXPECT_EQ(sd_disks(), (std::vector<std::string>{"sda", "sdb", "sdc"}));
  EXPECT_EQ(usb().disk("a")->gendisk()->first_minor, 16);
  EXPECT_EQ(usb().disk("b")->gendisk()->first_minor, 32);

  // A stick that takes the place of one that went gets its numbers.
  usb().unplug("a");
  // a's unplug freed sdb, and c takes its name and 8:16.
  usb().plug("c");
  settle();
  EXPECT_EQ(usb().disk("c")->devt(), MKDEV(8, 16));
  EXPECT_STREQ(usb().disk("c")->gendisk()->disk_name, "sdb");

  // Not while they are still open (a file system mounted from the stick that went): the
  // holder names the disk by its numbers, and its I/O must not reach the next stick.
  struct block_device* held = bdget(MKDEV(8, 32));
  // Holding 8:32 open keeps sdc, b's name, in use after b goes.
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(blkdev_get(held, FMODE_READ, 0), 0);
  usb().unplug("b");
  usb().plug("a");
  settle();
  // With sdb taken by c and sdc held, the lowest free name is sdd.
  EXPECT_STREQ(usb().disk("a")->gendisk()->disk_name, "sdd");
  EXPECT_EQ(blkdev_put(held), 0);
  usb().unplug("a");
  usb().plug("a");
  settle();
  // Once the holder lets 8:32 go, sdc is free again and a takes it on the next plug.
  EXPECT_STREQ(usb().disk("a")->gendisk()->disk_name, "sdc");
}

TEST_F(UsbStorageTest, TwoSticksShareOneTemplateWithTheirOwnHostdata) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=0\n"
      "usb-storage name=a at=usb1:1 size=2M\n"
      "usb-storage name=b at=usb1:2 size=2M subclass=4\n");
  settle();
  struct us_data* a = usb().storage("a");
  struct us_data* b = usb().storage("b");
  ASSERT_TRUE(a && b);
  // Two sticks give two hosts, each with its own hostdata and host number, but one template
  // counting both in present.
  EXPECT_NE(host_of(a), host_of(b));
  EXPECT_EQ(host_of(a)->hostt, host_of(b)->hostt);
  EXPECT_EQ(host_of(a)->hostt->present, 2);
  EXPECT_NE(host_of(a)->host_no, host_of(b)->host_no);
  // The description's subclass=4 is expected to give US_SC_UFI.
  EXPECT_EQ(b->subclass, US_SC_UFI);
  EXPECT_EQ(b->pusb_dev, usb().device("b"));
  auto sdev_of = [](sim::Disk* d) { return static_cast<struct scsi_device*>(d->queue()->queuedata); };
  // Each disk's scsi_device points back to the host of its own stick.
  EXPECT_EQ(sdev_of(usb().disk("a"))->host, host_of(a));
  EXPECT_EQ(sdev_of(usb().disk("b"))->host, host_of(b));
}

TEST_F(UsbStorageTest, UnplugFailsOutstandingCommandsAndTearsDown) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=0\n"
      "usb-storage name=stick at=usb1:1 size=2M\n");
  settle();
  sim::Disk* disk = usb().disk("stick");
  ASSERT_NE(disk, nullptr);
  dev_t devt = disk->devt();
  block_device* bdev = open(devt, FMODE_READ);  // held across the unplug, as a driver might
  ASSERT_NE(bdev, nullptr);

  // A read the device has accepted but not answered when it goes.
  disk->hold_completions();
  std::vector<std::uint8_t> data(512);
  int result = 1;
  std::thread reader([&] {
    sim::AttachedTask task("reader");
    result = sim::block_read(bdev, 5, data);
  });
  // held() reaching 1 means the reader's command is waiting at the disk when the unplug comes.
  ASSERT_TRUE(sim::eventually([&] { return disk->held() == 1; }));
  long devices = kusb::live_devices();
  usb().unplug("stick");
  reader.join();
  // The outstanding read ends with -EIO rather than waiting forever.
  EXPECT_EQ(result, -EIO);

  EXPECT_TRUE(sd_disks().empty());
  EXPECT_EQ(kusb::usb_stor_host_template.present, 0);
  EXPECT_EQ(usb().device("stick"), nullptr);
  // The unplug frees exactly one USB device: the stick.
  EXPECT_EQ(kusb::live_devices(), devices - 1);

  // The block device still open answers with errors, and closes cleanly.
  EXPECT_EQ(sim::block_read(bdev, 0, data), -EIO);
  close(bdev);
  EXPECT_EQ(open_error(devt), -ENXIO);
}

// A walker of the block subsystem's list sees a usb-storage device whole until it lets
// the semaphore go: the disk listed, its host counted, the interface bound.
TEST_F(UsbStorageTest, WalkersHoldingTheBlockSubsystemSeeADeviceWhole) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=0\n"
      "usb-storage name=stick at=usb1:1 size=2M\n");
  settle();
  struct subsystem* subsys = kvat_test::peripherals::block_subsystem();
  struct gendisk* g = usb().disk("stick")->gendisk();
  struct usb_interface* intf = usb().storage("stick")->pusb_intf;
  // An extra reference keeps the device readable after the unplug, so its state can be checked; it
  // is dropped at the end.
  struct usb_device* dev = usb_get_dev(usb().device("stick"));

  // The unplug thread runs while the test holds the semaphore for reading; after 20 ms the disk
  // must still be listed, its host counted and its interface bound.
  down_read(&subsys->rwsem);
  std::thread unplug([&] {
    sim::AttachedTask task("khubd");
    usb().unplug("stick");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(kvat_test::peripherals::listed_disks(), std::vector<struct gendisk*>{g});
  auto* sdev = static_cast<struct scsi_device*>(g->queue->queuedata);
  EXPECT_EQ(sdev->host->hostt->present, 1);
  EXPECT_EQ(intf->driver, &kusb::usb_storage_driver);
  EXPECT_EQ(host_of(static_cast<struct us_data*>(usb_get_intfdata(intf))), sdev->host);
  // Only after up_read may the unplug finish, and then the disk is off the list, the device not
  // attached and the interface unbound.
  up_read(&subsys->rwsem);
  unplug.join();

  EXPECT_TRUE(kvat_test::peripherals::listed_disks().empty());
  EXPECT_EQ(dev->state.load(), USB_STATE_NOTATTACHED);
  EXPECT_EQ(intf->driver, nullptr);
  usb_put_dev(dev);
}

TEST_F(UsbStorageTest, UnplugBeforeTheDelayLeavesNoDisk) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=1000\n"
      "usb-storage name=stick at=usb1:1 size=2M\n");
  // Halfway through the 1000-jiffy settle delay the stick goes, so no scan ever attaches a disk,
  // even once the delay has long passed.
  sim::advance_jiffies(500);
  usb().unplug("stick");
  sim::advance_jiffies(1000);
  usb().settle();
  EXPECT_TRUE(sd_disks().empty());
  EXPECT_FALSE(sim::klog_contains("Attached scsi"));
  // The host made at plug time is gone too, so present is back to 0.
  EXPECT_EQ(kusb::usb_stor_host_template.present, 0);
}

TEST_F(UsbStorageTest, BindingsAndUnitTypes) {
  build(
      "usb-host name=usb1 type=uhci ports=4\n"
      "usb-settle jiffies=0\n"
      "usb-storage name=plain at=usb1:1 size=2M driver=none\n"
      "usb-storage name=cdrom at=usb1:2 size=2M subclass=2 type=5\n"
      "usb-storage name=zip at=usb1:3 size=2M subclass=2\n");
  settle();
  // driver=none leaves the interface unbound, so there is no us_data.
  EXPECT_EQ(usb().storage("plain"), nullptr);
  EXPECT_EQ(usb().device("plain")->actconfig->interface[0]->driver, nullptr);
  // type=5 gives a unit of SCSI type CD-ROM, which gets a host but no sd disk.
  ASSERT_NE(usb().storage("cdrom"), nullptr);  // a host, but sd takes no CD-ROM
  EXPECT_EQ(usb().disk("cdrom"), nullptr);
  ASSERT_NE(usb().disk("zip"), nullptr);
  EXPECT_EQ(usb().storage("zip")->subclass, US_SC_8020);
  EXPECT_EQ(sd_disks(), std::vector<std::string>{"sda"});
  // present counts the cdrom and zip hosts; the unbound stick has none.
  EXPECT_EQ(kusb::usb_stor_host_template.present, 2);
}

TEST_F(UsbStorageTest, CardReaderSlotsTakeCardsThatComeAndGo) {
  kvat_test::peripherals::write_image(dir() / "card0.img", 2048, 3);
  kvat_test::peripherals::write_image(dir() / "card1.img", 4096, 4);
  kvat_test::peripherals::write_partition_table(dir() / "card1.img", 8, 4000);
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=0\n"
      "usb-cardreader name=reader at=usb1:1 size=4M slots=2 card0=card0.img\n");
  settle();
  // Two slots are two LUNs, 0 and 1, so max_lun is 1 and slot 1's disk has lun 1.
  EXPECT_EQ(usb().storage("reader")->max_lun, 1);
  sim::Disk* d0 = usb().disk("reader", 0);
  sim::Disk* d1 = usb().disk("reader", 1);
  ASSERT_TRUE(d0 && d1);
  EXPECT_EQ(static_cast<struct scsi_device*>(d1->queue()->queuedata)->lun, 1u);
  EXPECT_EQ(get_capacity(d0->gendisk()), 2048u);
  // The empty slot has a disk of capacity 0, and opening it fails with -ENOMEDIUM.
  EXPECT_EQ(get_capacity(d1->gendisk()), 0u);
  EXPECT_EQ(open_error(d1->devt()), -ENOMEDIUM);

  // A card read through the slot, written, and written back when taken out.
  block_device* bdev = open(d0->devt(), FMODE_READ | FMODE_WRITE);
  ASSERT_NE(bdev, nullptr);
  std::vector<std::uint8_t> data(1024);
  EXPECT_EQ(sim::block_read(bdev, 100, data), 0);
  EXPECT_EQ(data, kvat_test::peripherals::read_file(dir() / "card0.img", 100 * 512, 1024));
  std::vector<std::uint8_t> written = kvat_test::peripherals::pattern(1024, 77);
  EXPECT_EQ(sim::block_write(bdev, 7, written), 0);
  usb().eject("reader", 0);
  // Ejecting the card writes what was written back to its image: 1024 bytes at sector 7, byte 7 *
  // 512.
  EXPECT_EQ(kvat_test::peripherals::read_file(dir() / "card0.img", 7 * 512, 1024), written);
  // The block device still open on the empty slot fails its reads with -EIO.
  EXPECT_EQ(sim::block_read(bdev, 0, data), -EIO);
  close(bdev);
  EXPECT_EQ(open_error(d0->devt()), -ENOMEDIUM);

  // A partitioned card: the change is noticed at the next open, and so is its table.
  usb().insert("reader", 1, dir() / "card1.img");
  // This open is where the new card is noticed; the capacity and partition table are checked only
  // after it.
  EXPECT_EQ(open_error(d1->devt()), 0);
  EXPECT_EQ(get_capacity(d1->gendisk()), 4096u);
  ASSERT_NE(d1->gendisk()->part[0], nullptr);
  EXPECT_EQ(d1->gendisk()->part[0]->start_sect, 8u);
  // A second card in a full slot throws.
  EXPECT_THROW(usb().insert("reader", 1, dir() / "card0.img"), std::logic_error);

  usb().set_write_protect("reader", 1, true);
  // A write-protected card fails read-write opens with -EROFS and still opens read-only.
  EXPECT_EQ(open_error(d1->devt(), FMODE_READ | FMODE_WRITE), -EROFS);
  EXPECT_EQ(open_error(d1->devt(), FMODE_READ), 0);

  // The card stays in its slot while the reader is out.
  usb().unplug("reader");
  usb().plug("reader");
  settle();
  // The replugged reader has new disks, so d1 is looked up again; slot 1 keeps its card and its
  // protection, and slot 0 is still empty.
  d1 = usb().disk("reader", 1);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(get_capacity(d1->gendisk()), 4096u);
  EXPECT_EQ(open_error(d1->devt(), FMODE_READ | FMODE_WRITE), -EROFS);
  EXPECT_EQ(get_capacity(usb().disk("reader", 0)->gendisk()), 0u);
}

TEST_F(UsbStorageTest, CardPutInBeforeTheScanIsThereWhenTheDiskComes) {
  kvat_test::peripherals::write_image(dir() / "card.img", 1000, 3);
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=50\n"
      "usb-cardreader name=reader at=usb1:1 size=1M slots=2 card1=blank\n");
  // The card goes in, write-protected, while the 50-jiffy delay has not passed, and slot 1's blank
  // card is taken out.
  usb().insert("reader", 0, dir() / "card.img", true);
  usb().eject("reader", 1);
  // The slot is already full before the scan, so a second insert throws.
  EXPECT_THROW(usb().insert("reader", 0, dir() / "card.img"), std::logic_error);
  // The slot object appears only with the settle, carrying the card put in earlier.
  EXPECT_EQ(usb().slot("reader", 0), nullptr);
  settle();
  ASSERT_NE(usb().slot("reader", 0), nullptr);
  EXPECT_TRUE(usb().slot("reader", 0)->write_protected());
  EXPECT_EQ(usb().slot("reader", 0)->medium_sectors(), 1000u);
  EXPECT_FALSE(usb().slot("reader", 1)->has_medium());
  EXPECT_EQ(get_capacity(usb().disk("reader", 0)->gendisk()), 1000u);
}

TEST_F(UsbStorageTest, CardTooLargeForItsSlotIsRefused) {
  // 8192 sectors; a 2M reader holds 4096, since size=1M gives 2048 sectors.
  kvat_test::peripherals::write_image(dir() / "big.img", 8192, 1);
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=0\n"
      "usb-cardreader name=reader at=usb1:1 size=2M\n");
  settle();
  EXPECT_THROW(usb().insert("reader", 0, dir() / "big.img"), std::invalid_argument);
  // The refused card leaves the slot empty.
  EXPECT_FALSE(usb().slot("reader")->has_medium());
  EXPECT_THROW(usb().insert("reader", 1, dir() / "big.img"), std::invalid_argument);
}

TEST_F(UsbStorageTest, DescriptionLines) {
  std::string rest;
  // parse_peripherals takes the USB and floppy lines and hands back the rest; text after '#' is
  // dropped.
  sim::PeripheralsDescription d = sim::parse_peripherals(
      "disk bus=ide name=hda size=1M\n"
      "usb-host name=usb1 type=ohci ports=3 slot=7   # the board's controller\n"
      "usb-hub name=hub at=usb1:1 vendor=0x1a40 product=0x0101\n"
      "usb-storage name=s at=hub:1 size=1M readonly=yes subclass=6 plugged=no\n"
      "usb-cardreader name=r at=hub:2 size=1M slots=3 card2=blank protect2=yes\n"
      "usb-device name=m at=usb1:2 class=3 driver=other\n"
      "floppy drive=1 medium=blank readonly=yes\n",
      "/images", &rest);
  // Each taken line stays as an empty line, so the six taken lines leave six newlines and the disk
  // line keeps its line number.
  EXPECT_EQ(rest, "disk bus=ide name=hda size=1M\n\n\n\n\n\n\n");
  ASSERT_EQ(d.usb_hosts.size(), 1u);
  EXPECT_EQ(d.usb_hosts[0].kind, sim::UsbHostKind::Ohci);
  EXPECT_EQ(d.usb_hosts[0].ports, 3);
  EXPECT_EQ(d.usb_hosts[0].pci.slot, 7u);
  ASSERT_EQ(d.usb_devices.size(), 4u);
  EXPECT_EQ(d.usb_devices[0].vendor, 0x1a40);
  EXPECT_FALSE(d.usb_devices[1].plugged);
  EXPECT_TRUE(d.usb_devices[1].units[0].read_only);
  // size=1M gives 2048 sectors.
  EXPECT_EQ(d.usb_devices[1].units[0].sectors, 2048u);
  ASSERT_EQ(d.usb_devices[2].units.size(), 3u);
  EXPECT_FALSE(d.usb_devices[2].units[0].medium);
  // card2=blank puts a blank medium in slot 2 only, and protect2=yes protects that slot.
  EXPECT_TRUE(d.usb_devices[2].units[2].medium);
  EXPECT_TRUE(d.usb_devices[2].units[2].read_only);
  EXPECT_EQ(d.usb_devices[3].driver, sim::UsbBinding::Other);
  ASSERT_EQ(d.floppies.size(), 1u);
  EXPECT_TRUE(d.floppies[0].medium);

  // Returns the runtime_error's message, or "no fault" if the parse throws nothing.
  auto fault = [](std::string_view text) {
    try {
      sim::parse_peripherals(text, "/");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no fault");
  };
  EXPECT_EQ(fault("\nusb-host name=u type=xhci\n"), "machine description line 2: bad value for type: 'xhci'");
  EXPECT_EQ(fault("usb-storage name=s at=u:1\n"), "machine description line 1: a storage device needs size= or image=");
  EXPECT_EQ(fault("usb-hub name=h at=u:1 colour=red\n"), "machine description line 1: unknown key 'colour'");
  EXPECT_EQ(fault("floppy drive=9\n"), "machine description line 1: bad number for drive: '9'");
  EXPECT_EQ(fault("usb-device name=d at=u:1 driver=usb-storage\n"),
            "machine description line 1: usb-storage takes usb-storage lines");
}

}  // namespace
