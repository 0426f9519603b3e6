// The polling thread's passes over a machine whose USB sticks come and go: when a
// stick's record is made, decided and hooked, what state it gets, which records the
// sticks get when several share usb-storage's host template, and that records of
// departed sticks are removed without leak.  The passes are run one by one, in
// virtual time, as the thread would run them.
#include <gtest/gtest.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "kvat/bind26/bio_road.h"
#include "kvat/diskettes.h"
#include "kvat/device.h"
#include "kvat/device_removal.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/proc_view.h"
#include "kvat/removable_media.h"
#include "kvat/usb_detection.h"
#include "platform/machine/disk.h"
#include "platform/machine/peripherals.h"
#include "peripheral_machine.h"
#include "road.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvat_test::pattern;

// Policy bits of kvat_generic.flags.
constexpr u32 kFloppyChangeAllowed = 1u << 1, kFloppyEncryptedAtBoot = 1u << 2;
constexpr u32 kRdChangeAllowed = 1u << 3, kRdEncryptedAtBoot = 1u << 4;
constexpr u32 kFloppyModeChanged = 1u << 8, kFloppyModePlain = 1u << 9;

constexpr std::uint64_t kStickSectors = 4096;
constexpr std::uint32_t kStickPartitionStart = 32;

class UsbPass : public kvat_test::UsbPassTest {
 protected:
  void settle() { usb().settle(); }
  void plug(std::string_view name) {
    usb().plug(name);
    settle();
  }

  // One pass, half a second after the last.
  int pass() {
    sim::advance_jiffies(500);
    return kv_scanScsiRd(usb_buslist, block_subsys, algo_, context_, algo_, context_);
  }

  sim::Disk& disk(std::string_view name) {
    sim::Disk* d = usb().disk(name);
    EXPECT_NE(d, nullptr) << name;
    return *d;
  }
  kvat_device* record(std::string_view name) {
    sim::Disk* d = usb().disk(name);
    return d ? kv_selectHdFd(d->gendisk()->major, d->gendisk()->first_minor) : nullptr;
  }
  bool hooked(std::string_view name) {
    return disk(name).queue()->make_request_fn.load() == kv_requestFunction;
  }
  static int records() {
    int n = 0;
    for (kvat_device* c = kv_firstHd(); c; c = kv_nextHd(c)) n++;
    for (kvat_device* c = kv_firstFd(); c; c = kv_nextFd(c)) n++;
    return n;
  }
  // Records still allocated, whether listed or not.
  static std::size_t allocated_records() {
    std::size_t n = 0;
    for (const auto& a : sim::outstanding()) {
      if (a.kind == sim::AllocKind::Kmalloc && a.size == sizeof(kvat_device)) n++;
    }
    return n;
  }

  void partition(std::string_view name) {
    kvat_test::write_partition_table(disk(name), 0,
                                     {{0x0C, kStickPartitionStart,
                                       static_cast<std::uint32_t>(kStickSectors - kStickPartitionStart)}});
  }
  // Sector 1 as the driver writes it for an encrypted medium.
  void mark_encrypted(std::string_view name, std::uint8_t algorithm) {
    Bytes sector(512);
    disk(name).read(1, sector);
    std::memset(sector.data(), 0, 128);
    sector[0] = algorithm;
    // The marker written byte by byte, not from the shared table, so a wrong shared
    // layout fails here.
    const u8 signature[8] = {0x7C, 0x35, 0xF2, 0xCF, 0x81, 0xD5, 0xAB, 0x24};
    std::memcpy(sector.data() + 120, signature, sizeof(signature));
    disk(name).write(1, sector);
  }

  // Writes through the stick's node and tells whether the medium holds the data as
  // written (true) or encrypted with the removable-media key (false).
  bool written_plain(std::string_view name, std::uint64_t sector) {
    const Bytes data = pattern(2048, static_cast<std::uint32_t>(sector));
    block_device* bdev = open(disk(name));
    EXPECT_EQ(write(bdev, sector, data), 0);
    const Bytes medium = raw(disk(name), sector, data.size() / 512);
    if (medium == data) return true;
    EXPECT_EQ(medium, kvat_test::reference_cipher(algo_, key_, sector, data, true));
    Bytes back(data.size());
    EXPECT_EQ(read(bdev, sector, back), 0);
    EXPECT_EQ(back, data);
    return false;
  }

  // A medium of undecided state: a write through the node fails and leaves the medium
  // as it was; a read gives the medium as stored.
  bool write_refused(std::string_view name, std::uint64_t sector) {
    const Bytes before = raw(disk(name), sector, 4);
    block_device* bdev = open(disk(name));
    const int written = write(bdev, sector, pattern(2048, static_cast<std::uint32_t>(sector)));
    Bytes back(before.size());
    EXPECT_EQ(read(bdev, sector, back), 0);
    EXPECT_EQ(back, before);
    return written == -EIO && raw(disk(name), sector, 4) == before;
  }

};

constexpr const char* kOneStick =
    "usb-host name=usb1 type=uhci ports=4\n"
    "usb-storage name=a at=usb1:1 size=4096 plugged=no\n"
    "usb-storage name=b at=usb1:2 size=4096 plugged=no\n";

// With the default delay a stick is recorded and hooked in the pass that first sees it,
// counts down in the next and is decided in the one after, taking no write before; it goes with the first
// pass after it left, and nothing of it stays behind.
TEST_F(UsbPass, StickIsHookedInTheSecondPassAfterItWasSeenAndForgottenWhenItGoes) {
  build(kOneStick, kRdEncryptedAtBoot);
  const std::size_t before = allocated_records();
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(records(), 0);

  plug("a");
  partition("a");
  EXPECT_EQ(pass(), 0);
  kvat_device* cdev = record("a");
  ASSERT_NE(cdev, nullptr);
  EXPECT_EQ(cdev->type, KVAT_DEV_TYPE_USB_STORAGE);
  EXPECT_EQ(cdev->private_.usb.interface_class, 8);
  EXPECT_EQ(cdev->private_.usb.interface_subclass, 6);
  EXPECT_EQ(cdev->private_.usb.detection_ready, 0);
  EXPECT_EQ(kv_selectHd(cdev->hd_major, cdev->hd_minor), cdev);
  EXPECT_TRUE(hooked("a"));
  EXPECT_TRUE(write_refused("a", 100));  // not decided yet

  EXPECT_EQ(pass(), 0);
  EXPECT_TRUE(write_refused("a", 100));
  EXPECT_EQ(pass(), 0);
  EXPECT_TRUE(hooked("a"));
  EXPECT_FALSE(kv_getFlags(cdev).undecided);
  EXPECT_EQ(cdev->private_.usb.detection_ready, 1);
  EXPECT_EQ(cdev->encryption_status, KELVATRA_HD_CRYPTED);
  EXPECT_FALSE(written_plain("a", 200));
  // The partition table stays plain for the kernel's own scan.
  EXPECT_EQ(raw(disk("a"), 0, 1)[510], 0x55);

  // More passes change nothing.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(record("a"), cdev);

  usb().unplug("a");
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(records(), 0);
  EXPECT_EQ(allocated_records(), before);
}

struct StateCase {
  const char* name;
  bool partitioned;
  int table_algorithm;  // -1: no table in sector 1, -2: sector 1 cannot be read
  u32 policy;
  bool plain;
  bool undecided = false;  // neither state can be told: never written
};

class StickState : public UsbPass, public testing::WithParamInterface<StateCase> {};

TEST_P(StickState, FollowsItsTableAndThePolicy) {
  const StateCase& c = GetParam();
  build(kOneStick, c.policy);
  plug("a");
  if (c.partitioned) partition("a");
  if (c.table_algorithm >= 0) mark_encrypted("a", static_cast<std::uint8_t>(c.table_algorithm));
  if (c.table_algorithm == -2) disk("a").inject_error(sim::ErrorRule{.first = 1, .writes = false});
  for (int i = 0; i < 3; i++) ASSERT_EQ(pass(), 0);
  disk("a").clear_errors();
  kvat_device* cdev = record("a");
  ASSERT_NE(cdev, nullptr);
  ASSERT_TRUE(hooked("a"));
  EXPECT_EQ(kv_getFlags(cdev).undecided, c.undecided);
  if (c.undecided) {
    EXPECT_TRUE(write_refused("a", 300));
    return;
  }
  EXPECT_EQ(kv_getFlags(cdev).is_plain, c.plain);
  EXPECT_EQ(cdev->encryption_status, c.plain ? KELVATRA_HD_PLAIN : KELVATRA_HD_CRYPTED);
  EXPECT_EQ(kv_getFlags(cdev).may_have_partitions, c.partitioned);
  EXPECT_EQ(written_plain("a", 300), c.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StickState,
    testing::Values(
        StateCase{"NoTableChangeAllowedIsPlain", true, -1, kRdChangeAllowed, true},
        StateCase{"NoChangeAllowedBootPolicyWins", true, -1, kRdEncryptedAtBoot, false},
        StateCase{"NoChangeAllowedTableIgnored", true, KELVATRA_ALGO_ID_AES_128, 0, true},
        StateCase{"TableWithOurAlgorithmIsEncrypted", true, KELVATRA_ALGO_ID_AES_128, kRdChangeAllowed,
                  false},
        StateCase{"TableWithAnotherAlgorithmStaysUndecided", true, KELVATRA_ALGO_ID_EXT_DES,
                  kRdChangeAllowed | kRdEncryptedAtBoot, true, true},
        StateCase{"UnreadableTableStaysUndecided", true, -2, kRdChangeAllowed, true, true},
        StateCase{"UnpartitionedFollowsBootPolicy", false, -1, kRdChangeAllowed | kRdEncryptedAtBoot,
                  false}),
    [](const testing::TestParamInfo<StateCase>& param) { return std::string(param.param.name); });

// usb-storage's hosts share one template: each stick must still get its own
// interface, and with it its own kind of record.
TEST_F(UsbPass, SticksOnOneTemplateGetTheirOwnInterfaces) {
  build(
      "usb-host name=usb1 type=ohci ports=4\n"
      "usb-storage name=disk at=usb1:1 size=4096 plugged=no\n"
      "usb-storage name=floppy at=usb1:2 size=2880 subclass=4 plugged=no\n"
      "usb-storage name=cd at=usb1:3 size=4096 subclass=2 plugged=no\n",
      kRdChangeAllowed | kFloppyChangeAllowed | kFloppyEncryptedAtBoot);
  kv_initProc();
  usb().plug("disk");
  usb().plug("floppy");
  usb().plug("cd");
  settle();
  ASSERT_EQ(pass(), 0);

  kvat_device* stick = record("disk");
  kvat_device* floppy = record("floppy");
  kvat_device* cd = record("cd");
  ASSERT_TRUE(stick && floppy && cd);
  EXPECT_EQ(stick->private_.usb.interface_subclass, 6);
  EXPECT_EQ(floppy->private_.usb.interface_subclass, 4);
  EXPECT_EQ(cd->private_.usb.interface_subclass, 2);
  EXPECT_NE(stick->private_.usb.scsi_host_template_address,
            floppy->private_.usb.scsi_host_template_address);
  EXPECT_EQ(kv_selectHd(stick->hd_major, stick->hd_minor), stick);

  // A USB floppy is a diskette drive at once: hooked, in the diskette list, with the
  // diskettes' boot-time state.
  EXPECT_EQ(kv_selectFd(floppy->hd_major, floppy->hd_minor), floppy);
  EXPECT_TRUE(kv_getFlags(floppy).is_floppy);
  EXPECT_FALSE(kv_getFlags(floppy).is_plain);
  EXPECT_EQ(floppy->private_.usb.detection_ready, 1);
  EXPECT_NE(disk("floppy").queue()->make_request_fn.load(), disk("disk").queue()->make_request_fn.load());
  // The diskette switches change what its status shows with what it does.
  EXPECT_EQ(kv_getEncryptionStatus(floppy), KELVATRA_HD_CRYPTED);
  ASSERT_GE(kv_disableFloppyEncryption(), 1);
  EXPECT_TRUE(kv_getFlags(floppy).is_plain);
  EXPECT_EQ(kv_getEncryptionStatus(floppy), KELVATRA_HD_PLAIN);
  ASSERT_GE(kv_enableFloppyEncryption(), 1);
  EXPECT_FALSE(kv_getFlags(floppy).is_plain);
  EXPECT_EQ(kv_getEncryptionStatus(floppy), KELVATRA_HD_CRYPTED);

  // A CD drive is recorded, plain, and never hooked.
  make_request_fn* cd_own = disk("cd").queue()->make_request_fn.load();
  for (int i = 0; i < 3; i++) ASSERT_EQ(pass(), 0);
  EXPECT_TRUE(hooked("disk"));
  EXPECT_EQ(disk("cd").queue()->make_request_fn.load(), cd_own);
  EXPECT_EQ(kv_selectFd(cd->hd_major, cd->hd_minor), cd);
  EXPECT_TRUE(kv_getFlags(cd).unsupported_device);
  EXPECT_TRUE(kv_getFlags(cd).is_plain);
  std::vector<char> text(4096);
  loff_t offset = 0;
  const std::string path = std::string("driver/kvat/") + disk("cd").gendisk()->disk_name;
  const long n = sim::proc_read(path, &offset, text);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(text.data(), static_cast<std::size_t>(n)).find("unsupported device: TRUE\n"),
            std::string::npos);

  // All three gone at once: one pass removes them, /proc entries included.
  usb().unplug("disk");
  usb().unplug("floppy");
  usb().unplug("cd");
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(records(), 0);
  EXPECT_FALSE(sim::proc_lookup(path).has_value());
  kv_releaseProc();
}

TEST_F(UsbPass, TwoSticksGoneAtOnceAreBothRemovedInOnePass) {
  build(kOneStick, kRdChangeAllowed);
  usb().plug("a");
  usb().plug("b");
  settle();
  for (int i = 0; i < 3; i++) ASSERT_EQ(pass(), 0);
  ASSERT_TRUE(hooked("a") && hooked("b"));
  ASSERT_EQ(records(), 2);
  EXPECT_EQ(kv_nextHd(kv_firstHd()), kv_firstHd() == record("a") ? record("b") : record("a"));
  usb().unplug("a");
  usb().unplug("b");
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(records(), 0);
}

// Unplug one stick and plug another that takes its numbers before the next pass: the
// new one is a new device, decided and hooked on its own queue.
TEST_F(UsbPass, StickOnTheNumbersOfADepartedOneGetsAFreshRecord) {
  build(kOneStick, kRdChangeAllowed | kRdEncryptedAtBoot);
  plug("a");
  for (int i = 0; i < 3; i++) ASSERT_EQ(pass(), 0);
  ASSERT_TRUE(hooked("a"));
  const dev_t numbers = disk("a").devt();
  const std::size_t with_one = allocated_records();

  usb().unplug("a");
  plug("b");
  ASSERT_EQ(disk("b").devt(), numbers);
  ASSERT_EQ(pass(), 0);
  kvat_device* cdev = record("b");
  ASSERT_NE(cdev, nullptr);
  EXPECT_EQ(cdev->disk, disk("b").gendisk());
  EXPECT_EQ(cdev->private_.usb.detection_ready, 0);
  EXPECT_TRUE(kv_getFlags(cdev).undecided);
  EXPECT_TRUE(write_refused("b", 64));
  EXPECT_EQ(records(), 1);
  EXPECT_EQ(allocated_records(), with_one);

  ASSERT_EQ(pass(), 0);
  ASSERT_EQ(pass(), 0);
  EXPECT_TRUE(hooked("b"));
  EXPECT_FALSE(written_plain("b", 64));
}

// A disk on a SCSI host of another driver, and a stick bound to no usb-storage, are not
// the thread's.
TEST_F(UsbPass, DisksOfOtherHostsAndForeignDriversAreIgnored) {
  build(
      "disk bus=scsi name=sda size=4096\n"
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=0\n"
      "usb-device name=other at=usb1:1 class=8 subclass=6 driver=other\n",
      kRdChangeAllowed);
  for (int i = 0; i < 3; i++) ASSERT_EQ(pass(), 0);
  EXPECT_EQ(records(), 0);
  struct gendisk* sda = machine_->disks().front()->gendisk();
  struct scsi_host_template* hostt = nullptr;
  EXPECT_NE(kv_checkForScsiRd(sda, &hostt), 0);
}

struct PciCase {
  const char* name;
  const char* hosts;
  int result;
  bool uhci, ohci;
};

class PciScan : public UsbPass, public testing::WithParamInterface<PciCase> {};

TEST_P(PciScan, SetsTheControllerBits) {
  const PciCase& c = GetParam();
  machine_ = std::make_unique<sim::Machine>();
  machine_->build(sim::parse_machine_description("", dir_));
  peripherals_ = std::make_unique<sim::Peripherals>(*machine_, sim::parse_peripherals(c.hosts, dir_));
  kvat_generic.flags.usb_controller_uhci = 1;
  kvat_generic.flags.usb_controller_ohci = 1;
  EXPECT_EQ(kv_scanPci(&kvat_generic), c.result);
  EXPECT_EQ(kvat_generic.flags.usb_controller_uhci, c.uhci);
  EXPECT_EQ(kvat_generic.flags.usb_controller_ohci, c.ohci);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, PciScan,
    testing::Values(PciCase{"None", "pci class=0x020000 vendor=0x8086 device=0x100e\n", -1, false, false},
                    PciCase{"Uhci", "usb-host name=usb1 type=uhci\n", 0, true, false},
                    PciCase{"Ohci", "usb-host name=usb1 type=ohci\n", 0, false, true},
                    PciCase{"EhciOnly", "usb-host name=usb1 type=ehci\n", -1, false, false},
                    PciCase{"Both", "usb-host name=usb1 type=ehci\nusb-host name=usb2 type=uhci\n"
                                    "usb-host name=usb3 type=ohci\n",
                            0, true, true}),
    [](const testing::TestParamInfo<PciCase>& param) { return std::string(param.param.name); });

struct FloppyCase {
  const char* name;
  u32 policy;
  bool plain;
};

class UsbFloppy : public UsbPass, public testing::WithParamInterface<FloppyCase> {};

TEST_P(UsbFloppy, FollowsTheDisketteBits) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-settle jiffies=0\n"
      "usb-storage name=f at=usb1:1 size=2880 subclass=4\n",
      GetParam().policy);
  ASSERT_EQ(pass(), 0);
  kvat_device* cdev = record("f");
  ASSERT_NE(cdev, nullptr);
  EXPECT_TRUE(kv_getFlags(cdev).is_floppy);
  EXPECT_EQ(kv_getFlags(cdev).is_plain, GetParam().plain);
  EXPECT_EQ(cdev->encryption_status, GetParam().plain ? KELVATRA_HD_PLAIN : KELVATRA_HD_CRYPTED);
  EXPECT_FALSE(kv_getFlags(cdev).may_have_partitions);
  // Hooked at once, through the diskette road.
  EXPECT_EQ(written_plain("f", 10), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, UsbFloppy,
    testing::Values(FloppyCase{"EncryptedAtBoot", kFloppyEncryptedAtBoot, false},
                    FloppyCase{"PlainAtBoot", 0, true},
                    FloppyCase{"SwitchedPlain",
                               kFloppyEncryptedAtBoot | kFloppyChangeAllowed | kFloppyModeChanged |
                                   kFloppyModePlain,
                               true},
                    FloppyCase{"SwitchNotAllowed", kFloppyEncryptedAtBoot | kFloppyModeChanged | kFloppyModePlain,
                               false}),
    [](const testing::TestParamInfo<FloppyCase>& param) { return std::string(param.param.name); });

}  // namespace
