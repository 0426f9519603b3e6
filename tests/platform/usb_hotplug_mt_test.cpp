// Devices plugged and unplugged while other threads do I/O on their disks, change
// cards, and walk the block subsystem and the USB trees the way the removable-media
// code does.
#include <atomic>
#include <random>
#include <thread>

#include "kernel/genhd.h"
#include "kernel/scsi.h"
#include "kernel/spinlock.h"
#include "kernel/usb.h"
#include "kernel/usb_storage.h"
#include "kernel/wait.h"
#include "peripheral_support.h"
#include "platform/kernel/usb_internal.h"
#include "platform/machine/removable_media.h"
#include "sim/block.h"
#include "sim/gtest.h"

namespace {

using kvat_test::peripherals::PeripheralFixture;

// Taken around every child pointer read, every usb_get_dev and usb_put_dev, and the descriptor
// copy in search.
DEFINE_SPINLOCK(walk_lock);

// usb_disks counts the usb-storage disks in one pass; interfaces adds up, for each of those disks,
// the matching interfaces found on every bus.
struct WalkResult {
  int usb_disks = 0;
  int interfaces = 0;
};

// Searches a hub's children for usb-storage interfaces of `sht`, taking each child and
// a reference under a spinlock and copying the descriptor under it.
int search(struct usb_device* hub, const struct scsi_host_template* sht) {
  int found = 0;
  unsigned long flags;
  spin_lock_irqsave(&walk_lock, flags);
  // The hub's reference is kept across the whole port loop and dropped at the end.
  usb_get_dev(hub);
  spin_unlock_irqrestore(&walk_lock, flags);
  for (int port = 0; port < hub->maxchild; port++) {
    spin_lock_irqsave(&walk_lock, flags);
    // The child is read and referenced in one locked step, and the reference is held through the
    // interface loop and the recursive search until usb_put_dev below.
    struct usb_device* child = hub->children[port];
    if (child) usb_get_dev(child);
    spin_unlock_irqrestore(&walk_lock, flags);
    if (!child) continue;
    struct usb_host_config* config = child->actconfig;
    // A child with no active configuration has config null and is skipped here, though its own
    // children are still searched.
    for (int i = 0; config && i < config->desc.bNumInterfaces; i++) {
      struct usb_interface* intf = config->interface[i];
      if (intf->altsetting[0].desc.bInterfaceClass != USB_CLASS_MASS_STORAGE) continue;
      if (!intf->driver || std::string(intf->driver->name) != "usb-storage") continue;
      auto* us = static_cast<struct us_data*>(usb_get_intfdata(intf));
      // The us_data sits in the Scsi_Host's hostdata, so container_of gives the host back, whose
      // template is compared with the disk's.
      struct Scsi_Host* host = container_of(us, struct Scsi_Host, hostdata);
      if (host->hostt != sht) continue;
      unsigned char descriptor[9];
      spin_lock_irqsave(&walk_lock, flags);
      std::memcpy(descriptor, &intf->altsetting[0].desc, sizeof descriptor);
      spin_unlock_irqrestore(&walk_lock, flags);
      // Byte 5 of the standard 9-byte USB interface descriptor is bInterfaceClass, so the copy
      // must still show mass storage.
      EXPECT_EQ(descriptor[5], USB_CLASS_MASS_STORAGE);
      EXPECT_EQ(us->pusb_intf, intf);
      found++;
    }
    // Recursing through the child finds interfaces behind hubs, such as s1 and s2 behind hub.
    found += search(child, sht);
    spin_lock_irqsave(&walk_lock, flags);
    usb_put_dev(child);
    spin_unlock_irqrestore(&walk_lock, flags);
  }
  spin_lock_irqsave(&walk_lock, flags);
  usb_put_dev(hub);
  spin_unlock_irqrestore(&walk_lock, flags);
  return found;
}

// One pass: the usb-storage disks on the block subsystem's list, and for each the
// search through every bus, all under the subsystem's semaphore.
WalkResult pass(struct subsystem* subsys, struct list_head* buses) {
  WalkResult r;
  // The semaphore is held for reading across the whole pass, including every search.
  down_read(&subsys->rwsem);
  struct list_head* pos;
  list_for_each(pos, &subsys->kset.list) {
    struct gendisk* g = container_of(pos, struct gendisk, kobj.entry);
    // Only major 8 disks with a queue and queuedata are taken, since queuedata is cast to a
    // scsi_device below.
    if (g->major != 8 || !g->queue || !g->queue->queuedata) continue;
    auto* sdev = static_cast<struct scsi_device*>(g->queue->queuedata);
    const struct scsi_host_template* sht = sdev->host->hostt;
    // A template with no hosts present, or of another driver, gives no usb-storage disk.
    if (sht->present < 1 || std::string(sht->name) != "usb-storage") continue;
    r.usb_disks++;
    struct list_head* b;
    // Every listed disk searches every bus; with one template shared by all usb-storage hosts,
    // each disk counts each matching interface.
    list_for_each(b, buses) r.interfaces += search(list_entry(b, struct usb_bus, bus_list)->root_hub, sht);
  }
  up_read(&subsys->rwsem);
  return r;
}

class UsbHotplugTest : public PeripheralFixture {
 protected:
  void plug_and_unplug_while_others_do_io_and_walk();
};

// Random delays and completion orders on top of the threads.
class UsbHotplugStressTest : public UsbHotplugTest {
 protected:
  sim::KernelConfig kernel_config() const override {
    // The stress schedule with a fixed seed, 11.
    sim::KernelConfig c;
    c.schedule = sim::Schedule::Stress;
    c.stress_seed = 11;
    return c;
  }
};

TEST_F(UsbHotplugTest, PlugAndUnplugWhileOthersDoIOAndWalk) { plug_and_unplug_while_others_do_io_and_walk(); }

TEST_F(UsbHotplugStressTest, PlugAndUnplugWhileOthersDoIOAndWalk) { plug_and_unplug_while_others_do_io_and_walk(); }

void UsbHotplugTest::plug_and_unplug_while_others_do_io_and_walk() {
  // A 1024-sector card, so the cards thread's read of sector 1023 reads its last sector.
  kvat_test::peripherals::write_image(dir() / "card.img", 1024, 3);
  build(
      "usb-host name=usb1 type=uhci ports=3\n"
      "usb-host name=usb2 type=ehci ports=2\n"
      "usb-settle jiffies=0\n"
      "usb-cardreader name=reader at=usb1:3 size=1M card0=card.img\n"
      "usb-hub name=hub at=usb1:1\n"
      "usb-storage name=s1 at=hub:1 size=1M\n"
      "usb-storage name=s2 at=hub:2 size=1M\n"
      "usb-storage name=s3 at=usb2:1 size=1M\n");
  usb().settle();
  const std::vector<std::string> sticks = {"s1", "s2", "s3"};

  // Any device serves; only the pointer to its bus's list entry is kept, and the reference is
  // dropped at once.
  struct usb_device* root = usb_find_device(0, 0);
  ASSERT_NE(root, nullptr);
  // pass uses this pointer as the head of its bus loop.
  struct list_head* buses = root->bus->bus_list.prev;  // usb2 is newest: right behind the head
  usb_put_dev(root);
  struct subsystem* subsys = kvat_test::peripherals::block_subsystem();

  std::atomic<bool> done{false};
  std::atomic<int> io_ok{0}, io_tries{0}, passes{0}, card_changes{0};
  // Each hotplug event waits until the others have each had a go.
  auto others_ran = [&] {
    // Snapshots the counters and then waits for two more I/O tries, one more pass and one more
    // card change.
    int tries = io_tries, walked = passes, changed = card_changes;
    EXPECT_TRUE(sim::eventually(
        [&] { return io_tries >= tries + 2 && passes >= walked + 1 && card_changes > changed; }));
  };

  std::thread plugger([&] {
    sim::AttachedTask task("khubd");
    std::mt19937 rng(7);
    for (int i = 0; i < 40; i++) {
      // On events 3, 10, 17 and so on the hub is toggled; otherwise a random stick.
      const std::string& name = i % 7 == 3 ? std::string("hub") : sticks[rng() % sticks.size()];
      // Each event flips the chosen device: unplugged if connected, plugged otherwise.
      if (usb().connected(name)) {
        usb().unplug(name);
      } else {
        usb().plug(name);
      }
      // Settling only on every third event (0, 3, 6, ...) leaves the others in effect while the
      // rest run.
      if (i % 3 == 0) usb().settle();
      others_ran();
    }
    done = true;
  });

  auto io = [&](unsigned seed) {
    sim::AttachedTask task("io");
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> data(4096);
    while (!done) {
      io_tries++;
      std::optional<dev_t> number = usb().disk_number(sticks[rng() % sticks.size()]);
      // No disk number means the stick is not present with a disk; the thread yields and tries
      // again.
      if (!number) {
        std::this_thread::yield();
        continue;
      }
      int error = 0;
      block_device* bdev = open(*number, FMODE_READ | FMODE_WRITE, &error);
      if (!bdev) {
        // The disk may go between the number lookup and the open; the open must then fail with
        // -ENXIO and nothing else.
        EXPECT_EQ(error, -ENXIO);
        continue;
      }
      std::uint64_t sector = rng() % 2000;
      // Two out of three draws read and the third writes; a disk that goes mid-command may answer
      // -EIO.
      int r = rng() % 3 ? sim::block_read(bdev, sector, data) : sim::block_write(bdev, sector, data);
      EXPECT_TRUE(r == 0 || r == -EIO) << r;
      if (r == 0) io_ok++;
      close(bdev);
    }
  };
  std::thread io1(io, 1), io2(io, 2);

  std::thread cards([&] {
    sim::AttachedTask task("cards");
    std::vector<std::uint8_t> data(512);
    std::optional<dev_t> number = usb().disk_number("reader");
    ASSERT_TRUE(number);
    while (!done) {
      usb().eject("reader", 0);
      // With the card out the open fails with -ENOMEDIUM; after the insert it must open and read
      // the card's last sector.
      EXPECT_EQ(open_error(*number), -ENOMEDIUM);
      usb().insert("reader", 0, dir() / "card.img");
      block_device* bdev = open(*number);
      ASSERT_NE(bdev, nullptr);
      EXPECT_EQ(sim::block_read(bdev, 1023, data), 0);
      close(bdev);
      card_changes++;
    }
  });

  std::thread walker([&] {
    sim::AttachedTask task("walker");
    while (!done) {
      WalkResult r = pass(subsys, buses);
      // A listed usb-storage disk must come with at least one interface found in the same pass,
      // since the semaphore is held throughout.
      EXPECT_GE(r.interfaces, r.usb_disks > 0 ? 1 : 0);
      passes++;
      struct usb_device* hub = usb_find_device(0, 0);
      EXPECT_NE(hub, nullptr);
      usb_put_dev(hub);
    }
  });

  plugger.join();
  io1.join();
  io2.join();
  cards.join();
  walker.join();
  EXPECT_GT(io_ok.load(), 0);

  // Everything settles back: each plugged stick with its disk and host.
  usb().settle();
  int plugged = 0;
  for (const std::string& s : sticks) {
    if (!usb().present(s)) continue;
    plugged++;
    EXPECT_NE(usb().disk(s), nullptr) << s;
  }
  // plugged + 1 counts the sticks still present and the card reader, which is never unplugged.
  EXPECT_EQ(kusb::usb_stor_host_template.present, plugged + 1);
  WalkResult r = pass(subsys, buses);
  // Each present stick and the reader list one disk each.
  EXPECT_EQ(r.usb_disks, plugged + 1);
  // The shared template makes every disk find every interface.
  EXPECT_EQ(r.interfaces, (plugged + 1) * (plugged + 1));
}

}  // namespace
