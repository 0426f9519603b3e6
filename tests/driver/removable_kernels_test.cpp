// Media that come and go under the driver, on each kernel of the table: a diskette
// written through the driver, ejected and put in again; a USB stick unplugged and
// plugged in again, which the removable-media pass must take anew before anything
// reaches it; and the state of a stick decided from what its medium says.
#include <gtest/gtest.h>
#include <sim/kernel.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "abi/product_table.h"
#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/diskettes.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/removable_media.h"
#include "kvat/usb_detection.h"
#include "platform/machine/disk.h"
#include "platform/machine/floppy.h"
#include "platform/machine/peripherals.h"
#include "platform/machine/removable_media.h"
#include "peripheral_machine.h"
#include "road.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvat_test::pattern;

constexpr u32 kRdChangeAllowed = 1u << 3, kRdEncryptedAtBoot = 1u << 4;

Bytes read_file(const std::filesystem::path& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes data(size);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(size)) << path;
  return data;
}

// ---------------------------------------------------------------------------------
// Diskettes

class DisketteMedia : public kvat_test::PeripheralRoadTest,
                      public testing::WithParamInterface<sim::KernelVersion> {};

TEST_P(DisketteMedia, WrittenBackAtEjectRefusedWhileOutAndReadAfterInsert) {
  build_machine("floppy drive=0 image=d.img\n");
  const std::filesystem::path image = dir_ / "d.img";
  start_driver(KELVATRA_ALGO_ID_AES_128);
  kvat_generic.flags.diskette_is_encrypted_at_boot_time = 1;
  ASSERT_EQ(kv_scanAvailableFd(algo_, context_), 1);
  sim::FloppyDrives& drives = peripherals_->floppies();
  block_device* fd0 = open(drives.disk(0));
  ASSERT_NE(fd0, nullptr);

  const Bytes data = pattern(4096, 18);
  ASSERT_EQ(write(fd0, 18, data), 0);
  const Bytes untouched = read_file(image, 40 * 512, 4096);
  drives.eject(0);
  EXPECT_EQ(read_file(image, 18 * 512, 4096), kvat_test::reference_cipher(algo_, key_, 18, data, true));

  // Nothing reaches a drive without a diskette, and nothing says it did.
  EXPECT_NE(write(fd0, 40, data), 0);
  Bytes buffer(4096);
  EXPECT_NE(read(fd0, 18, buffer), 0);

  drives.insert(0, image);
  block_device* again = open(drives.disk(0));
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(read(again, 18, buffer), 0);
  EXPECT_EQ(buffer, data);
  drives.eject(0);
  EXPECT_EQ(read_file(image, 40 * 512, 4096), untouched);
}

KVAT_ROAD_ON_EVERY_KERNEL(DisketteMedia);

// ---------------------------------------------------------------------------------
// USB sticks

constexpr const char* kStickMachine =
    "usb-host name=usb1 type=uhci ports=2\n"
    "usb-storage name=a at=usb1:1 size=4096 plugged=no\n";

class StickMedia : public kvat_test::UsbPassTest, public testing::WithParamInterface<sim::KernelVersion> {
 protected:
  int pass() {
    sim::advance_jiffies(50);
    return kv_scanScsiRd(usb_buslist, block_subsys, algo_, context_, algo_, context_);
  }
  // Plugs the stick in with a partition table, as the kernel then knows it.
  sim::Disk& plug() {
    usb().plug("a");
    usb().settle();
    sim::Disk* stick = usb().disk("a");
    EXPECT_NE(stick, nullptr);
    kvat_test::write_partition_table(*stick, 0, {{0x0C, 32, 4000}});
    kvat_test::reread_partitions(*stick);
    return *stick;
  }
  kvat_device* record(sim::Disk& stick) {
    return kv_selectHdFd(stick.gendisk()->major, stick.gendisk()->first_minor);
  }
  // Passes until the stick's record is decided; null when it never is.
  kvat_device* decided(sim::Disk& stick) {
    for (int i = 0; i < 10; i++) {
      EXPECT_EQ(pass(), 0);
      kvat_device* cdev = record(stick);
      if (cdev && cdev->private_.usb.detection_ready) return cdev;
    }
    return nullptr;
  }
  static bool hooked(sim::Disk& stick) { return kv_queueRequestFn(stick.queue()) == kv_requestFunction; }

  // A card reader "r" with card a.img in it, plugged in: a.img and b.img are both
  // partitioned, a.img carries the table of an encrypted medium, b.img none.
  sim::Disk* plugCardReader() {
    for (const char* name : {"a.img", "b.img"}) {
      Bytes image(4096 * 512, 0);
      const std::uint8_t entry[16] = {0, 1, 1, 0, 0x83, 0xFE, 0xFF, 0xFF, 64, 0, 0, 0, 0xA0, 0x0F, 0, 0};
      std::memcpy(image.data() + 446, entry, sizeof entry);
      image[510] = 0x55;
      image[511] = 0xAA;
      if (name[0] == 'a') {
        image[512] = KELVATRA_ALGO_ID_AES_128;
        const u32 signature[2] = {KVAT_RM_TABLE_SIGNATURE_0, KVAT_RM_TABLE_SIGNATURE_1};
        std::memcpy(image.data() + 512 + 120, signature, sizeof(signature));
      }
      std::ofstream(dir_ / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    build("usb-host name=usb1 type=uhci ports=2\n"
          "usb-cardreader name=r at=usb1:1 size=4096 card0=a.img plugged=no\n",
          kRdChangeAllowed);
    usb().plug("r");
    usb().settle();
    sim::Disk* reader = usb().disk("r");
    if (reader) kvat_test::reread_partitions(*reader);
    return reader;
  }

  // Card A is taken out and the plain card B put in while the pass that decides A reads
  // A: right after the first read that covers A's table (on 2.6 the table's own read).
  // Another task may open the reader then, which tells the driver of the change, or
  // nobody does until after the decision.  The first write after the pass is refused or
  // plain, and the next pass decides B plain.
  void changeCardJustAfterItsTableIsRead(bool told_before_the_decision) {
    sim::Disk* reader = plugCardReader();
    ASSERT_NE(reader, nullptr);
    sim::MediaSlot* slot = usb().slot("r");
    ASSERT_NE(slot, nullptr);
    // The table's read completes in the pass's own thread, so that the pass stops there.
    reader->set_completion(sim::Completion::Inline);
    slot->stop_after(KVAT_BOOT_SECTOR_TABLE);
    kvat_device* cdev = nullptr;
    std::thread passes([&] {
      sim::AttachedTask task("kvat_rd");
      cdev = decided(*reader);
    });
    if (!slot->wait_stopped()) {
      passes.join();
      FAIL() << "the pass read no table";
    }
    usb().eject("r", 0);
    usb().insert("r", 0, dir_ / "b.img");
    block_device* bdev = told_before_the_decision ? open(*reader) : nullptr;
    slot->resume();
    passes.join();
    ASSERT_NE(cdev, nullptr);
    if (!bdev) bdev = open(*reader);
    ASSERT_NE(bdev, nullptr);

    const Bytes data = pattern(4096, 81);
    (void)write(bdev, 100, data);
    const Bytes medium = raw(*reader, 100, 8);
    EXPECT_TRUE(medium == data || medium == Bytes(data.size(), 0)) << "ciphertext reached the plain card B";
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(cdev->encryption_status, KELVATRA_HD_PLAIN);
    ASSERT_EQ(write(bdev, 100, data), 0);
    EXPECT_EQ(raw(*reader, 100, 8), data);
    kvat_test::expect_no_active_requests(machine_.get());
  }

  // A write of `data` at sector 100 that waits for its cipher: the tasklet that encrypts
  // is kept busy, as if it ran on another CPU, until finish() lets it run and gives the
  // write's result.
  class HeldWrite {
   public:
    HeldWrite(StickMedia& test, block_device* bdev, const Bytes& data) : data_(data) {
      kvat_tasklet.state.fetch_or(kRunning);
      writer_ = std::thread([this, &test, bdev] {
        sim::AttachedTask task("writer");
        written_ = test.write(bdev, 100, data_);
      });
      while (atomic_read(&active_requests) == 0) std::this_thread::yield();
    }
    ~HeldWrite() {
      if (writer_.joinable()) (void)finish();
    }
    int finish() {
      kvat_tasklet.state.fetch_and(~kRunning);
      writer_.join();
      return written_;
    }

   private:
    static constexpr unsigned long kRunning = 1UL << TASKLET_STATE_RUN;
    Bytes data_;
    int written_ = 0;
    std::thread writer_;
  };
};

// The record of a stick that went is not the record of the stick that comes on its
// numbers: it is taken anew, undecided (nothing written) until its state is known, and
// then everything written to it is encrypted under the removable-media key.
TEST_P(StickMedia, APluggedAgainStickIsTakenAnewAndGetsNothingPlain) {
  build(kStickMachine, kRdEncryptedAtBoot);
  sim::Disk& first = plug();
  kvat_device* cdev = decided(first);
  ASSERT_NE(cdev, nullptr);
  EXPECT_EQ(cdev->encryption_status, KELVATRA_HD_CRYPTED);

  usb().unplug("a");
  EXPECT_EQ(pass(), 0);
  sim::Disk& stick = plug();
  EXPECT_EQ(pass(), 0);
  kvat_device* fresh = record(stick);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(hooked(stick)) << "the new stick's queue passes the driver";
  block_device* bdev = open(stick);
  ASSERT_NE(bdev, nullptr);
  const Bytes data = pattern(4096, 100);
  const Bytes before = raw(stick, 100, 8);
  if (!fresh->private_.usb.detection_ready) {
    // Undecided: refused, nothing reaches the medium.
    EXPECT_NE(write(bdev, 100, data), 0);
    EXPECT_EQ(raw(stick, 100, 8), before);
  }

  fresh = decided(stick);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->encryption_status, KELVATRA_HD_CRYPTED);
  ASSERT_EQ(write(bdev, 100, data), 0);
  kvat_test::expect_no_active_requests(machine_.get());
  const Bytes medium = raw(stick, 100, 8);
  EXPECT_EQ(medium, kvat_test::reference_cipher(algo_, key_, 100, data, true));
  EXPECT_EQ(std::search(medium.begin(), medium.end(), data.begin(), data.begin() + 64), medium.end());
  Bytes back(data.size());
  ASSERT_EQ(read(bdev, 100, back), 0);
  EXPECT_EQ(back, data);
}

// A write to an encrypted stick waits for its cipher while the stick is pulled and
// another one is plugged into its port: the write is for a medium that is gone.  It
// fails, and nothing of it reaches the new stick, which the driver has not even decided
// yet (and which gets numbers of its own while the first one's are still open).
TEST_P(StickMedia, AWriteWhoseStickGoesWhileItIsEncryptedReachesNoOtherStick) {
  build(std::string(kStickMachine) + "usb-storage name=b at=usb1:1 size=4096 plugged=no\n", kRdEncryptedAtBoot);
  sim::Disk& first = plug();
  ASSERT_NE(decided(first), nullptr);
  block_device* bdev = open(first);
  ASSERT_NE(bdev, nullptr);
  const dev_t numbers = first.devt();

  HeldWrite held(*this, bdev, pattern(4096, 77));

  usb().unplug("a");
  usb().plug("b");
  usb().settle();
  sim::Disk* second = usb().disk("b");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->devt(), numbers);
  const Bytes before = raw(*second, 96, 16);
  const int written = held.finish();

  EXPECT_NE(written, 0);
  EXPECT_EQ(raw(*second, 96, 16), before);
}

// The same in a card reader, which keeps its disk and queue while the cards change: a
// write for the encrypted card A waits for its cipher while A is taken out and the plain
// card B put in, and the next pass decides B.  The write fails, and B gets nothing.
TEST_P(StickMedia, AWriteWhoseCardIsChangedWhileItIsEncryptedReachesNoOtherCard) {
  sim::Disk* reader = plugCardReader();
  ASSERT_NE(reader, nullptr);
  kvat_device* cdev = decided(*reader);
  ASSERT_NE(cdev, nullptr);
  ASSERT_EQ(cdev->encryption_status, KELVATRA_HD_CRYPTED);
  block_device* bdev = open(*reader);
  ASSERT_NE(bdev, nullptr);

  HeldWrite held(*this, bdev, pattern(4096, 78));
  usb().eject("r", 0);
  usb().insert("r", 0, dir_ / "b.img");
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(cdev->encryption_status, KELVATRA_HD_PLAIN);
  const int written = held.finish();

  EXPECT_NE(written, 0);
  EXPECT_EQ(raw(*reader, 96, 16), Bytes(16 * 512, 0));
}

// A change told of while the card before is decided: the decision must not overwrite it.
TEST_P(StickMedia, ACardChangeToldWhileTheCardBeforeIsDecidedIsNotOverwritten) {
  changeCardJustAfterItsTableIsRead(true);
}

// Nobody has told of the change: the decision's own look at the disk must not make the
// disk forget it.
TEST_P(StickMedia, ACardChangeNobodyToldOfIsNotForgottenByTheDecision) { changeCardJustAfterItsTableIsRead(false); }

// The table a state switch writes is what the medium says when it comes again: the
// record's algorithm and the signature for encrypted, nothing for plain, and the rest
// of sector 1 as it was.
TEST_P(StickMedia, TheSwitchPutsTheTableThatDecidesTheMediumOnIt) {
  build(kStickMachine, kRdChangeAllowed);
  sim::Disk& stick = plug();
  Bytes sector = raw(stick, 1, 1);
  std::fill(sector.begin() + 128, sector.end(), 0x5A);
  stick.write(1, sector);
  kvat_device* cdev = decided(stick);
  ASSERT_NE(cdev, nullptr);
  ASSERT_EQ(cdev->encryption_status, KELVATRA_HD_PLAIN);

  ASSERT_EQ(kv_modifyRdSector(cdev, 0), 0);
  kvat_rm_table table;
  Bytes written = raw(stick, 1, 1);
  std::memcpy(&table, written.data(), sizeof(table));
  EXPECT_EQ(table.algorithm_id, algo_);
  EXPECT_EQ(table.table_signature[0], KVAT_RM_TABLE_SIGNATURE_0);
  EXPECT_EQ(table.table_signature[1], KVAT_RM_TABLE_SIGNATURE_1);
  EXPECT_TRUE(std::equal(written.begin() + 128, written.end(), sector.begin() + 128));

  ASSERT_EQ(kv_modifyRdSector(cdev, 1), 0);
  written = raw(stick, 1, 1);
  EXPECT_TRUE(std::all_of(written.begin(), written.begin() + 128, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(written.begin() + 128, written.end(), sector.begin() + 128));
}

// A stick's removable-media table and the passes that decide the stick from it.
class StickPasses : public kvat_test::UsbPassTest {
 protected:
  // Sector 1 holds the table with `algorithm`.
  static void writeTable(sim::Disk& stick, u8 algorithm) {
    Bytes sector(512, 0);
    sector[0] = algorithm;
    const u32 signature[2] = {KVAT_RM_TABLE_SIGNATURE_0, KVAT_RM_TABLE_SIGNATURE_1};
    std::memcpy(sector.data() + 120, signature, sizeof(signature));
    stick.write(1, sector);
  }

  // The stick's record once a pass has decided it (null, with a failure, when none does).
  kvat_device* decided(sim::Disk& stick) {
    kvat_test::reread_partitions(stick);
    kvat_device* cdev = nullptr;
    for (int i = 0; i < 10 && !(cdev && cdev->private_.usb.detection_ready); i++) {
      sim::advance_jiffies(50);
      EXPECT_EQ(kv_scanScsiRd(usb_buslist, block_subsys, algo_, context_, algo_, context_), 0);
      cdev = kv_selectHdFd(stick.gendisk()->major, stick.gendisk()->first_minor);
    }
    EXPECT_TRUE(cdev != nullptr && cdev->private_.usb.detection_ready);
    return cdev != nullptr && cdev->private_.usb.detection_ready ? cdev : nullptr;
  }
};

// The medium decides the state where the policy lets it: the table in sector 1 with
// the record's algorithm says encrypted, another algorithm or none says plain; without
// the right to change, the boot-time state holds.
struct Detection {
  const char* name;
  u32 policy;
  int table;  // -1: none; otherwise the algorithm id in it
  u8 status;
};

class StickDetection : public StickPasses,
                       public testing::WithParamInterface<std::tuple<sim::KernelVersion, Detection>> {};

TEST_P(StickDetection, FollowsTheMediumAndThePolicy) {
  const Detection& c = std::get<1>(GetParam());
  build(kStickMachine, c.policy);
  usb().plug("a");
  usb().settle();
  sim::Disk* stick = usb().disk("a");
  ASSERT_NE(stick, nullptr);
  kvat_test::write_partition_table(*stick, 0, {{0x0C, 32, 4000}});
  if (c.table >= 0) writeTable(*stick, static_cast<u8>(c.table));
  kvat_device* cdev = decided(*stick);
  ASSERT_NE(cdev, nullptr);
  EXPECT_TRUE(kv_getFlags(cdev).may_have_partitions);
  EXPECT_EQ(cdev->encryption_status, c.status);
  EXPECT_EQ(kv_getFlags(cdev).is_plain, c.status == KELVATRA_HD_PLAIN);
}

const Detection kDetections[] = {
    {"TableWithTheAlgorithm", kRdChangeAllowed, KELVATRA_ALGO_ID_AES_128, KELVATRA_HD_CRYPTED},
    {"NoTable", kRdChangeAllowed | kRdEncryptedAtBoot, -1, KELVATRA_HD_PLAIN},
    {"TableOfAnotherAlgorithm", kRdChangeAllowed, KELVATRA_ALGO_ID_EXT_DES, KELVATRA_HD_PLAIN},
    {"NoChangeEncryptedAtBoot", kRdEncryptedAtBoot, -1, KELVATRA_HD_CRYPTED},
    {"NoChangePlainAtBoot", 0, KELVATRA_ALGO_ID_AES_128, KELVATRA_HD_PLAIN},
};

INSTANTIATE_TEST_SUITE_P(Kernels, StickDetection,
                         testing::Combine(testing::ValuesIn(kvat_test::road_kernels()),
                                          testing::ValuesIn(kDetections)),
                         [](const auto& test) {
                           return kvat_test::kernel_name(std::get<0>(test.param)) +
                                  std::get<1>(test.param).name;
                         });

// Where a stick's partitions lie in its table decides on both kernel series alike
// whether the table in sector 1 counts: a stick switched to encrypted on one is read
// and written encrypted on the other, not as plain.
class StickLayouts : public StickPasses, public testing::WithParamInterface<sim::KernelVersion> {};

TEST_P(StickLayouts, EveryKernelReadsTheTableOfTheSameLayouts) {
  const struct {
    const char* what;
    std::vector<kvat_test::PartitionEntry> entries;
    bool partitioned;
  } layouts[] = {
      {"first entry", {{0x0C, 32, 4000}}, true},
      {"second entry only", {{0, 0, 0}, {0x0C, 32, 4000}}, true},
      {"third entry only", {{0, 0, 0}, {0, 0, 0}, {0x83, 64, 2000}}, true},
      {"fourth entry only", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0x0C, 32, 4000}}, false},
  };
  build(kStickMachine, kRdChangeAllowed);
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    usb().plug("a");
    usb().settle();
    sim::Disk* stick = usb().disk("a");
    ASSERT_NE(stick, nullptr);
    kvat_test::write_partition_table(*stick, 0, layout.entries);
    writeTable(*stick, algo_);
    kvat_device* cdev = decided(*stick);
    ASSERT_NE(cdev, nullptr);
    EXPECT_EQ(kv_getFlags(cdev).may_have_partitions, layout.partitioned);
    EXPECT_EQ(cdev->encryption_status, layout.partitioned ? KELVATRA_HD_CRYPTED : KELVATRA_HD_PLAIN);
    kv_removeAllRd();
    usb().unplug("a");
  }
}

KVAT_ROAD_ON_EVERY_KERNEL(StickMedia);
KVAT_ROAD_ON_EVERY_KERNEL(StickLayouts);

}  // namespace
