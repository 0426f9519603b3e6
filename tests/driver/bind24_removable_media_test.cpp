// The 2.4 build's removable-media functions against the kernel's own records: the
// partition check from the per-major tables, the SCSI disk units usb-storage serves,
// the USB bus list reached through a throw-away bus, and no cache invalidation.
#include <gtest/gtest.h>
#include <kernel/genhd24.h>
#include <sim/kernel.h>

#include <string>

#include "kvat/device.h"
#include "kvat/hd_scan.h"
#include "kvat/module_params.h"
#include "kvat/removable_media.h"
#include "kvat/usb_detection.h"
#include "platform/kernel/usb_internal.h"
#include "platform/machine/disk.h"
#include "platform/machine/peripherals.h"
#include "peripheral_machine.h"
#include "road.h"

namespace {

// Looks a name up among the machine's own disks first, then among the disks on the USB peripherals
// when any were built; a name found in neither fails the test.
class RemovableMedia24 : public kvat_test::PeripheralRoadTest {
 protected:
  void build(std::string_view description) { build_machine(description); }
  sim::Disk& disk(std::string_view name) {
    sim::Disk* d = machine_->disk(name);
    if (!d && peripherals_) d = peripherals_->usb().disk(name);
    EXPECT_NE(d, nullptr) << name;
    return *d;
  }
};

TEST_F(RemovableMedia24, PartitionsAreToldFromTheKernelsTableWithoutReadingTheMedium) {
  build(
      "disk bus=scsi name=sda size=4096 removable=yes\n"
      "disk bus=scsi name=sdb size=4096 removable=yes\n"
      "disk bus=scsi name=sdc size=4096 removable=yes\n");
  // sda gets a single partition in the first slot, sdb one in the fourth slot only, and sdc no
  // table at all.
  kvat_test::write_partition_table(disk("sda"), 0, {{0x0C, 32, 4000}});
  // Only the fourth slot used.
  kvat_test::write_partition_table(disk("sdb"), 0, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0x0C, 32, 4000}});
  // The partitions are reread so that the kernel's per-major table records them before any check
  // runs.
  for (const char* name : {"sda", "sdb", "sdc"}) kvat_test::reread_partitions(disk(name));
  // Major 8's table covers all three units: sda from minor 0, sdb from 16 and sdc from 32.
  kv_gendisk* sd = get_gendisk(mk_kdev(8, 0));
  ASSERT_NE(sd, nullptr);

  // A major whose units have no room for partitions.
  struct gendisk24 small = *sd;
  small.max_p = 2;
  small.minor_shift = 1;

  // The expected results follow the first partition slot: sdb's only partition is in slot four,
  // and it gives 0 just as sdc's missing table does.
  const struct {
    const char* what;
    kv_gendisk* gd;
    int first_minor;
    int expected;
  } cases[] = {
      {"no gendisk", nullptr, 0, -1},
      {"partition 1", sd, 0, 1},
      {"partition 4 alone", sd, 16, 0},
      {"no partition table", sd, 32, 0},
      {"at most 3 minors per unit", &small, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the trace before the call and finding it empty afterwards shows that the answer
    // comes from the kernel's table alone, not from the medium.
    disk("sda").take_trace();
    EXPECT_EQ(kv_checkForPartitions(c.gd, c.first_minor), c.expected);
    EXPECT_TRUE(disk("sda").take_trace().empty()) << "the medium is not read";
  }
}

// The plugged stick becomes the second SCSI disk, sdb at minor 16. That puts it beside sda, which
// sits on a different host.
TEST_F(RemovableMedia24, UsbStorageUnitsAreFoundThroughTheScsiDiskTable) {
  build(
      "disk bus=ide name=hda size=4096\n"
      "disk bus=scsi name=sda size=4096\n"
      "usb-host name=usb1 type=uhci ports=2\n"
      "usb-storage name=stick at=usb1:1 size=4096 plugged=no\n");
  usb().plug("stick");
  usb().settle();
  const sim::Disk& stick = disk("stick");
  ASSERT_EQ(stick.name(), "sdb");
  scsi_host_template* hostt = nullptr;
  const struct {
    const char* what;
    int major, minor;
    int expected;
  } cases[] = {
      {"IDE major", 3, 0, 1},        {"disk on another host", 8, 0, 1}, {"usb-storage disk", 8, 16, 0},
      {"its partition", 8, 17, 1},   {"no disk on the unit", 8, 32, -1}, {"no gendisk for the major", 65, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kv_checkForScsiRd(c.major, c.minor, &hostt), c.expected);
  }
  // The call is repeated for the stick alone so that hostt holds what the call set for the
  // usb-storage unit.
  kv_checkForScsiRd(8, 16, &hostt);
  EXPECT_EQ(hostt, stick.scsi_device()->host->hostt);
}

TEST_F(RemovableMedia24, TheBusListHeadIsFoundThroughAThrowAwayBus) {
  const struct {
    const char* what;
    const char* machine;
    // Each case writes head_busnum into the list head. An empty list is accepted whatever that
    // value is, but with busses present a nonzero value gives -1.
    int head_busnum;  // what sits where a bus keeps its number, in front of the head
    int expected;
  } cases[] = {
      {"no bus: the empty list is accepted", "", 0, 0},
      {"no bus, whatever the head holds", "", 5, 0},
      {"two busses", "usb-host name=usb1 type=uhci\nusb-host name=usb2 type=ohci\n", 0, 0},
      {"a head that reads like a bus", "usb-host name=usb1 type=uhci\n", 5, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build(c.machine);
    kusb::set_list_head_busnum(c.head_busnum);
    struct list_head* head = nullptr;
    EXPECT_EQ(kv_getUsbBusList(&head), c.expected);
    if (c.expected == 0) {
      int busses = 0;
      // The list is walked from head->next back round to the head. Two busses are expected when
      // the machine has any, and none otherwise.
      for (struct list_head* pos = head->next; pos != head; pos = pos->next) busses++;
      EXPECT_EQ(busses, c.machine[0] ? 2 : 0);
    }
    // The head value and both machines are reset so that the next case builds a fresh machine and
    // starts from a zero head.
    kusb::set_list_head_busnum(0);
    peripherals_.reset();
    machine_.reset();
  }
}

TEST_F(RemovableMedia24, NoInvalidationAndThreePassesBeforeANewUsbDiskIsChecked) {
  kvat_device record{};
  // Invalidation returns 0 both for a zeroed record and for null. The detection delay of 3 is the
  // number of extra passes a new USB disk waits.
  EXPECT_EQ(kv_invalidateDevice(&record), 0);
  EXPECT_EQ(kv_invalidateDevice(nullptr), 0);
  EXPECT_EQ(usb_detection_delay, 3);
}

}  // namespace
