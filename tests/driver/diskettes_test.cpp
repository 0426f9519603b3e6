// Diskette drives taken over by the driver: what reaches the diskette in each state,
// the two switches and the policy behind them, bios through format minors and bios
// the driver has no drive for, memory shortage, and giving the shared queue back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diskette_fixture.h"
#include "kvat/bind26/bio_road.h"
#include "kvat/control_device.h"
#include "abi/control.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/diskettes.h"
#include "kvat/exceptions.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"

#include <sim/vfs.h>

namespace {

using kvat_test::diskette_cipher;
using kvat_test::pattern;
using Bytes = std::vector<std::uint8_t>;

constexpr u32 kFloppyBits = KVAT_STATUS_FLOPPY_PLAIN | KVAT_STATUS_FLOPPY_ENCRYPTED;

class Diskettes : public kvat_test::DisketteTest {
 protected:
  kvat_device* record(unsigned int minor) { return kv_selectFd(2, static_cast<int>(minor)); }

  // Writes through bdev and returns what the diskette then holds there.
  Bytes write_and_look(sim::Disk& disk, block_device* bdev, std::uint64_t sector,
                       const Bytes& data) {
    EXPECT_EQ(write(bdev, sector, data), 0);
    disk.drain();
    return raw(disk, sector, data.size() / 512);
  }

  Bytes read_back(block_device* bdev, std::uint64_t sector, std::size_t bytes) {
    Bytes data(bytes);
    EXPECT_EQ(read(bdev, sector, data), 0);
    return data;
  }

  static bool logged(const std::string& text, int level) {
    const auto texts = kvat_test::klog_texts();
    const auto levels = kvat_test::klog_levels();
    for (std::size_t i = 0; i < texts.size(); i++) {
      if (texts[i] == text && levels[i] == level) return true;
    }
    return false;
  }
};

// Every shape of a write bio (both write directions, segments off the page start,
// segments before bi_idx already done) encrypts sector s with the IV made of s.
TEST_F(Diskettes, EncryptedDriveHoldsEachSectorUnderItsOwnIvAndReadsBackPlain) {
  sim::Disk& fd0 = add_drive(0);
  ASSERT_EQ(take_drives(true, true), 1);
  block_device* bdev = open_minor(0);
  struct Shape {
    int rw;
    std::uint64_t sector;
    std::size_t units;
    unsigned first_offset;
    unsigned skipped;
  };
  const Shape shapes[] = {
      {WRITE, 18, 8, 0, 0},             // one page: IV words 18 to 25
      {WRITE | READA, 40, 8, 0, 0},     // write-ahead takes the write road too
      {WRITE, 100, 12, 1536, 1},        // three segments behind a done one
      {WRITE, 0x1FF, 1, 3584, 0},       // a sector number over 8 bits
  };
  std::uint32_t seed = 1;
  for (const Shape& s : shapes) {
    SCOPED_TRACE("sector " + std::to_string(s.sector));
    Bytes data = pattern(s.units * 512, seed++);
    const Bytes plain = data;
    ASSERT_EQ(submit(bdev, {s.rw, s.sector, data.size(), s.first_offset, s.skipped}, data), 0);
    fd0.drain();
    EXPECT_EQ(raw(fd0, s.sector, s.units),
              diskette_cipher(key_, static_cast<std::uint32_t>(s.sector), plain, true));
    Bytes back(plain.size());
    ASSERT_EQ(submit(bdev, {READ, s.sector, back.size(), s.first_offset, s.skipped}, back), 0);
    EXPECT_EQ(back, plain);
  }
  // A read-ahead is decrypted like a read.
  Bytes ahead(8 * 512);
  ASSERT_EQ(submit(bdev, {READA, 18, ahead.size()}, ahead), 0);
  EXPECT_EQ(ahead, pattern(8 * 512, 1));
  expect_reserves_full();
}

TEST_F(Diskettes, SwitchesChangeWhatReachesTheDisketteFromTheNextBioOn) {
  sim::Disk& fd0 = add_drive(0);
  sim::Disk& fd1 = add_drive(1);
  ASSERT_EQ(take_drives(true, true), 2);
  block_device* bdev = open_minor(1);
  const Bytes data = pattern(4096, 7);

  EXPECT_EQ(kv_disableFloppyEncryption(), 2);
  EXPECT_TRUE(kv_getFlags(record(0)).is_plain);
  EXPECT_EQ(kv_getDriverStatus() & kFloppyBits, KVAT_STATUS_FLOPPY_PLAIN);
  EXPECT_TRUE(kvat_generic.flags.crypt_mode_diskette_changed);
  EXPECT_TRUE(kvat_generic.flags.crypt_mode_diskette_plain);
  EXPECT_EQ(write_and_look(fd1, bdev, 300, data), data);
  EXPECT_EQ(read_back(bdev, 300, data.size()), data);

  EXPECT_EQ(kv_enableFloppyEncryption(), 2);
  EXPECT_EQ(kv_getDriverStatus() & kFloppyBits, KVAT_STATUS_FLOPPY_ENCRYPTED);
  EXPECT_TRUE(kvat_generic.flags.crypt_mode_diskette_changed);
  EXPECT_FALSE(kvat_generic.flags.crypt_mode_diskette_plain);
  EXPECT_EQ(write_and_look(fd1, bdev, 300, data), diskette_cipher(key_, 300, data, true));
  // What was written in plain now reads through the decryption: the diskettes are not
  // converted, only handled in the new state.
  fd1.write(600, data);
  EXPECT_EQ(read_back(bdev, 600, data.size()), diskette_cipher(key_, 600, data, false));
  (void)fd0;
}

TEST_F(Diskettes, PolicyWithoutSwitchesRefusesBothAndTheControlRequests) {
  add_drive(0);
  ASSERT_EQ(take_drives(false, true), 1);
  EXPECT_EQ(kv_enableFloppyEncryption(), -1);
  EXPECT_EQ(kv_disableFloppyEncryption(), -1);
  EXPECT_EQ(kv_ioctl(nullptr, nullptr, KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION, 0), -EINVAL);
  EXPECT_EQ(kv_ioctl(nullptr, nullptr, KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION, 0), -EINVAL);
  EXPECT_FALSE(kv_getFlags(record(0)).is_plain);
  EXPECT_FALSE(kvat_generic.flags.crypt_mode_diskette_changed);

  kvat_generic.flags.change_diskette_encryption_allowed = 1;
  EXPECT_EQ(kv_ioctl(nullptr, nullptr, KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION, 0), 0);
  EXPECT_TRUE(kv_getFlags(record(0)).is_plain);
  EXPECT_EQ(kv_ioctl(nullptr, nullptr, KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION, 0), 0);
  EXPECT_FALSE(kv_getFlags(record(0)).is_plain);
}

TEST_F(Diskettes, SwitchesWithoutDrivesCountNothingAndLeaveTheModeAlone) {
  ASSERT_EQ(take_drives(true, true), 0);
  EXPECT_EQ(kv_disableFloppyEncryption(), 0);
  EXPECT_EQ(kv_ioctl(nullptr, nullptr, KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION, 0), 0);
  EXPECT_FALSE(kvat_generic.flags.crypt_mode_diskette_changed);
  EXPECT_EQ(kv_getDriverStatus() & kFloppyBits, 0u);
}

class StartState : public Diskettes, public testing::WithParamInterface<bool> {};

TEST_P(StartState, PolicyBitTwoDecidesEveryDrive) {
  const bool encrypted = GetParam();
  sim::Disk& fd0 = add_drive(0);
  add_drive(3);
  add_drive(4);
  ASSERT_EQ(take_drives(true, encrypted), 3);
  for (unsigned int minor : {0u, 3u, 128u}) {
    kvat_device* cdev = record(minor);
    ASSERT_NE(cdev, nullptr) << minor;
    EXPECT_EQ(kv_getFlags(cdev).is_plain, !encrypted);
    EXPECT_EQ(cdev->type, KVAT_DEV_TYPE_FLOPPY);
    EXPECT_EQ(cdev->hd_minor_mask, 0x83u);
    EXPECT_EQ(cdev->sector_size, 512);
    EXPECT_EQ(cdev->crypt.algorithm_id, KELVATRA_ALGO_ID_AES_256);
  }
  EXPECT_EQ(kv_getDriverStatus() & kFloppyBits,
            encrypted ? KVAT_STATUS_FLOPPY_ENCRYPTED : KVAT_STATUS_FLOPPY_PLAIN);
  const Bytes data = pattern(1024, 9);
  const Bytes held = write_and_look(fd0, open_minor(0), 50, data);
  EXPECT_EQ(held, encrypted ? diskette_cipher(key_, 50, data, true) : data);
  EXPECT_FALSE(kvat_generic.flags.crypt_mode_diskette_changed);
}

INSTANTIATE_TEST_SUITE_P(Policy, StartState, testing::Bool(),
                         [](const auto& param) { return param.param ? "Encrypted" : "Plain"; });

TEST_F(Diskettes, EnableLeavesAMountedDrivePlainButCountsIt) {
  sim::Disk& fd0 = add_drive(0);
  sim::Disk& fd1 = add_drive(1);
  ASSERT_EQ(take_drives(true, false), 2);
  // A file system on fd1 through its 1.44 MB format node.
  struct block_device* mounted_on = bdget(MKDEV(2, 29));
  ASSERT_NE(mounted_on, nullptr);
  super_block sb{};
  sb.s_bdev = mounted_on;
  sb.s_dev = mounted_on->bd_dev;
  sim::register_super(&sb);

  EXPECT_EQ(kv_isMounted(record(1)), 1);
  EXPECT_EQ(kv_enableFloppyEncryption(), 2);
  EXPECT_FALSE(kv_getFlags(record(0)).is_plain);
  EXPECT_TRUE(kv_getFlags(record(1)).is_plain);
  EXPECT_EQ(kv_getDriverStatus() & kFloppyBits, kFloppyBits);
  EXPECT_TRUE(kvat_generic.flags.crypt_mode_diskette_changed);
  EXPECT_FALSE(kvat_generic.flags.crypt_mode_diskette_plain);

  const Bytes data = pattern(2048, 11);
  EXPECT_EQ(write_and_look(fd1, open_minor(1), 70, data), data);
  EXPECT_EQ(write_and_look(fd0, open_minor(0), 70, data), diskette_cipher(key_, 70, data, true));

  sim::unregister_super(&sb);
  bdput(mounted_on);
  EXPECT_EQ(kv_enableFloppyEncryption(), 2);
  EXPECT_EQ(kv_getDriverStatus() & kFloppyBits, KVAT_STATUS_FLOPPY_ENCRYPTED);
}

// Without a diskette key (an algorithm the driver does not support) the drives are
// taken all the same: an encrypted drive passes nothing at all rather than plaintext,
// a plain one works as ever.
TEST_F(Diskettes, WithoutDisketteKeyAnEncryptedDriveRefusesItsIo) {
  sim::Disk& fd0 = add_drive(0);
  start_driver(KELVATRA_ALGO_ID_AES_256);
  kvat_generic.flags.change_diskette_encryption_allowed = 1;
  kvat_generic.flags.diskette_is_encrypted_at_boot_time = 1;
  ASSERT_EQ(kv_scanAvailableFd(KELVATRA_ALGO_ID_AES_256, nullptr), 1);
  block_device* bdev = open_minor(0);
  const Bytes before = raw(fd0, 10, 1);
  Bytes data = pattern(512, 3);
  EXPECT_EQ(write(bdev, 10, data), -EIO);
  EXPECT_EQ(read(bdev, 10, data), -EIO);
  fd0.drain();
  EXPECT_EQ(raw(fd0, 10, 1), before);

  EXPECT_EQ(kv_disableFloppyEncryption(), 1);
  data = pattern(512, 4);
  EXPECT_EQ(write_and_look(fd0, bdev, 10, data), data);
}

// A raw access to an encrypted diskette opens a window on its own sector only: a file
// system's writes and reads of the other sectors stay encrypted meanwhile.
TEST_F(Diskettes, RawWindowPassesOnlyItsOwnSectorPlain) {
  sim::Disk& fd0 = add_drive(0);
  ASSERT_EQ(take_drives(true, true), 1);
  block_device* bdev = open_minor(0);
  ASSERT_EQ(kv_enableUpdateMode(record(0), 40, 1), 0);

  const Bytes data = pattern(3 * 512, 9);  // sectors 39, 40, 41
  Bytes expected = diskette_cipher(key_, 39, data, true);
  std::copy(data.begin() + 512, data.begin() + 1024, expected.begin() + 512);
  EXPECT_EQ(write_and_look(fd0, bdev, 39, data), expected);
  EXPECT_EQ(read_back(bdev, 39, data.size()), data);

  ASSERT_EQ(kv_disableUpdateMode(record(0)), 0);
  EXPECT_EQ(write_and_look(fd0, bdev, 39, data), diskette_cipher(key_, 39, data, true));
}

TEST_F(Diskettes, AbsentDrivesAreSkippedAndTheOthersTaken) {
  add_drive(1);
  add_drive(5);
  ASSERT_EQ(take_drives(true, true), 2);
  EXPECT_EQ(record(0), nullptr);
  ASSERT_NE(record(1), nullptr);
  ASSERT_NE(record(129), nullptr);
  EXPECT_EQ(kv_nextFd(kv_firstFd()), record(129));  // in the order of the minors
}

// Whichever allocation of the scan fails, the drives taken are the first ones in minor
// order, each with its queue diverted, and nothing of the others is left behind.
TEST_F(Diskettes, ScanStopsAtTheFirstDriveWithoutMemoryAndKeepsThoseTaken) {
  sim::Disk& fd0 = add_drive(0);
  add_drive(1);
  add_drive(2);
  start_driver(KELVATRA_ALGO_ID_AES_256);
  make_request_fn* own = fd0.queue()->make_request_fn.load();
  std::vector<int> counts;
  for (int skip = 0; skip < 12; skip++) {
    SCOPED_TRACE("allocation " + std::to_string(skip));
    kvat_test::fail_allocations(sim::AllocKind::Kmalloc, {}, 1, skip);
    const int taken = kv_scanAvailableFd(KELVATRA_ALGO_ID_AES_256, context_);
    sim::clear_alloc_failures();
    counts.push_back(taken);
    int listed = 0;
    for (kvat_device* cdev = kv_firstFd(); cdev; cdev = kv_nextFd(cdev)) {
      EXPECT_EQ(cdev->hd_minor, static_cast<unsigned int>(listed));
      listed++;
    }
    EXPECT_EQ(listed, taken);
    EXPECT_EQ(fd0.queue()->make_request_fn.load(), taken ? kv_requestFunctionFloppy : own);
    while (kvat_device* cdev = kv_firstFd()) {
      kv_releaseCryptDevice(cdev);
      kv_unlinkDevice(cdev);
      kv_freeDevice(cdev);
    }
    EXPECT_EQ(fd0.queue()->make_request_fn.load(), own);
  }
  for (int taken : {0, 1, 2, 3}) {
    EXPECT_NE(std::find(counts.begin(), counts.end(), taken), counts.end()) << taken;
  }
}

// Format nodes (fd0u1440 is minor 28, fd1u720 minor 17) are not in the major table;
// their bios find their drive's record all the same.
TEST_F(Diskettes, FormatMinorBiosAreHandledAsTheirDrivesBios) {
  sim::Disk& fd0 = add_drive(0);
  sim::Disk& fd1 = add_drive(1);
  sim::Disk& fd4 = add_drive(4);
  ASSERT_EQ(take_drives(true, true), 3);
  struct Node {
    sim::Disk* disk;
    unsigned int format_minor;
    unsigned int drive_minor;
  };
  for (const Node& node : {Node{&fd0, 28, 0}, Node{&fd1, 17, 1}, Node{&fd4, 128 + 28, 128}}) {
    SCOPED_TRACE("minor " + std::to_string(node.format_minor));
    const Bytes data = pattern(4096, node.format_minor);
    EXPECT_EQ(write_and_look(*node.disk, open_minor(node.format_minor), 200, data),
              diskette_cipher(key_, 200, data, true));
    EXPECT_EQ(read_back(open_minor(node.drive_minor), 200, data.size()), data);
    EXPECT_EQ(read_back(open_minor(node.format_minor), 200, data.size()), data);
  }
  // Switched plain, the format nodes follow their drive.
  ASSERT_EQ(kv_disableFloppyEncryption(), 3);
  const Bytes data = pattern(512, 99);
  EXPECT_EQ(write_and_look(fd0, open_minor(28), 300, data), data);
  for (const std::string& line : kvat_test::klog_texts()) {
    EXPECT_EQ(line.find("SERIOUS ERROR"), std::string::npos) << line;
  }
}

TEST_F(Diskettes, BioWithoutRecordEndsWithIoErrorAndLeavesTheDisketteAlone) {
  add_drive(0);
  sim::Disk& fd1 = add_drive(1);
  ASSERT_EQ(take_drives(true, true), 2);
  // Drive 1 shares the diverted queue but has lost its place in the major table.
  cdev_major* floppies = kv_getCMajor(2);
  ASSERT_EQ(kv_removeCdevfromCMajor(floppies, 1), 0);

  const Bytes before = raw(fd1, 0, 16);
  for (unsigned int minor : {1u, 29u}) {
    Bytes data = pattern(4096, minor);
    EXPECT_EQ(write(open_minor(minor), 8, data), -EIO);
    Bytes back(4096);
    EXPECT_EQ(read(open_minor(minor), 8, back), -EIO);
  }
  fd1.drain();
  EXPECT_EQ(raw(fd1, 0, 16), before);
  EXPECT_TRUE(logged("kv_requestFunctionFloppy(): SERIOUS ERROR: no crypto device found!", 0));

  // A bio that names no block device at all.
  struct bio* bio = bio_alloc(GFP_KERNEL, 1);
  struct page* page = alloc_page(GFP_KERNEL);
  bio->bi_io_vec[0] = {page, 512, 0};
  bio->bi_vcnt = 1;
  bio->bi_size = 512;
  bio->bi_rw = WRITE;
  EXPECT_EQ(kv_requestFunctionFloppy(fd1.queue(), bio), 0);
  EXPECT_EQ(bio->bi_size, 0u);
  EXPECT_FALSE(test_bit(BIO_UPTODATE, &bio->bi_flags));
  EXPECT_TRUE(logged("kv_requestFunctionFloppy() missing information", 0));
  bio_put(bio);
  __free_page(page);

  ASSERT_EQ(kv_insertCdevIntoCMajor(floppies, 1, record(1)), 0);
}

sim::FaultRule every(sim::AllocKind kind, std::string site = {}, bool atomic_only = false) {
  sim::FaultRule rule;
  rule.kind = kind;
  rule.site = std::move(site);
  rule.atomic_only = atomic_only;
  rule.count = -1;
  return rule;
}

// A request that cannot be built ends its bio with -ENOMEM and leaves the diskette as
// it was; one that the reserves can still serve goes through.
TEST_F(Diskettes, CryptRequestThatCannotBeBuiltEndsTheBioWithNoMemory) {
  sim::Disk& fd0 = add_drive(0);
  ASSERT_EQ(take_drives(true, true), 1);
  block_device* bdev = open_minor(0);
  Bytes plain = pattern(136 * 512, 5);
  ASSERT_EQ(write(bdev, 400, plain), 0);
  std::vector<struct page*> spare;
  for (int i = 0; i < 20; i++) spare.push_back(alloc_page(GFP_KERNEL));

  struct Case {
    const char* name;
    std::vector<sim::FaultRule> rules;
    int rw;
    std::size_t units;  // from sector 400
    int result;
  };
  // A copy of 136 sectors needs 17 pages, one more than the page reserve holds.
  const Case cases[] = {
      {"pages", {every(sim::AllocKind::Page)}, WRITE, 136, -ENOMEM},
      {"pages and the pools' own allocator",
       {every(sim::AllocKind::Page), every(sim::AllocKind::Mempool)}, WRITE | READA, 136, -ENOMEM},
      {"pages, for a copy the reserve holds", {every(sim::AllocKind::Page)}, WRITE, 64, 0},
      {"bios without sleeping", {every(sim::AllocKind::Bio, {}, true)}, WRITE, 8, 0},
      {"bios without sleeping, read", {every(sim::AllocKind::Bio, {}, true)}, READ, 8, 0},
      {"crypt requests from the cache",
       {every(sim::AllocKind::Cache, "kvat_request")}, WRITE, 8, 0},
  };
  std::uint32_t seed = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fd0.drain();
    const Bytes before = raw(fd0, 380, 200);
    Bytes data = c.rw == READ ? Bytes(c.units * 512) : pattern(c.units * 512, seed++);
    const Bytes sent = data;
    EXPECT_EQ(submit(bdev, {c.rw, 400, data.size()}, data,
                     [&] {
                       for (const auto& rule : c.rules) sim::inject_alloc_failure(rule);
                     },
                     &spare),
              c.result);
    sim::clear_alloc_failures();
    fd0.drain();
    if (c.result != 0) {
      EXPECT_EQ(raw(fd0, 380, 200), before);
    } else if (c.rw == READ) {
      EXPECT_EQ(data, Bytes(plain.begin(), plain.begin() + static_cast<long>(data.size())));
    } else {
      EXPECT_EQ(raw(fd0, 400, c.units), diskette_cipher(key_, 400, sent, true));
      std::copy(sent.begin(), sent.end(), plain.begin());
    }
  }
  expect_reserves_full();
  EXPECT_EQ(read_back(bdev, 400, plain.size()), plain);
  for (struct page* page : spare) __free_page(page);
}

TEST_F(Diskettes, SharedQueueGetsItsOwnFunctionBackWithTheLastDrive) {
  sim::Disk& fd0 = add_drive(0);
  add_drive(1);
  add_drive(2);
  request_queue_t* q = fd0.queue();
  make_request_fn* own = q->make_request_fn.load();
  ASSERT_EQ(take_drives(true, true), 3);
  EXPECT_EQ(q->make_request_fn.load(), kv_requestFunctionFloppy);
  for (unsigned int minor : {0u, 1u, 2u}) {
    EXPECT_EQ(record(minor)->orig_request_fn, own) << minor;
    EXPECT_EQ(record(minor)->queue, q);
  }

  // In list order, as the unload does: the queue stays diverted while a drive needs it.
  for (unsigned int minor : {0u, 1u}) {
    EXPECT_EQ(kv_releaseCryptDevice(record(minor)), 0);
    EXPECT_EQ(q->make_request_fn.load(), kv_requestFunctionFloppy);
  }
  EXPECT_EQ(kv_releaseCryptDevice(record(2)), 0);
  EXPECT_EQ(q->make_request_fn.load(), own);
  const Bytes data = pattern(512, 4);
  EXPECT_EQ(write_and_look(fd0, open_minor(0), 5, data), data);

  // A bio that was already on its way into the driver when the queue was given back
  // goes back to be submitted to the queue's own function.
  struct bio* late = bio_alloc(GFP_KERNEL, 1);
  struct page* page = alloc_page(GFP_KERNEL);
  late->bi_bdev = open_minor(0);
  late->bi_io_vec[0] = {page, 512, 0};
  late->bi_vcnt = 1;
  late->bi_size = 512;
  late->bi_rw = WRITE;
  EXPECT_NE(kv_requestFunctionFloppy(q, late), 0);
  EXPECT_EQ(late->bi_size, 512u);
  bio_put(late);
  __free_page(page);
}

}  // namespace
