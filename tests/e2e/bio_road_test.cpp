// The driver's road through simulated disks whose queues it has taken over: what
// reaches the medium, what a reader gets back, and how failures end a request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/exceptions.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "road.h"

namespace {

using kvat_test::kDiskSectors;
using kvat_test::kPartitionStart;
using kvat_test::pattern;
using kvat_test::reference_cipher;
using Bytes = std::vector<std::uint8_t>;

Bytes slice(const Bytes& data, std::size_t first_sector, std::size_t count) {
  return Bytes(data.begin() + first_sector * 512, data.begin() + (first_sector + count) * 512);
}

class BioRoad : public kvat_test::RoadTest,
                public testing::WithParamInterface<std::tuple<sim::KernelVersion, std::uint8_t>> {
 protected:
  std::uint8_t algo() const { return std::get<1>(GetParam()); }
};

// Every algorithm: ciphertext on the medium as an independent implementation makes it,
// plaintext back to the reader, whether the bio comes through the whole disk or a
// partition, starts in the middle of a page or has segments already done.
TEST_P(BioRoad, EncryptsOnTheMediumAndDecryptsForTheReader) {
  sim::Disk& hdb = add_encrypted_disk("hdb");
  ASSERT_EQ(start_driver(algo()), 1);
  block_device* whole = open(hdb);
  block_device* part = open(hdb, 1);

  const Bytes data = pattern(64 * 1024, 1);
  ASSERT_EQ(write(whole, 2000, data), 0);
  EXPECT_EQ(raw(hdb, 2000, 128), reference_cipher(algo(), key_, 2000, data, true));
  Bytes back(data.size());
  ASSERT_EQ(read(whole, 2000, back), 0);
  EXPECT_EQ(back, data);

  // Partition bios reach the driver with absolute sectors: the IV is the disk's.
  const Bytes small = pattern(3 * 512, 2);
  ASSERT_EQ(write(part, 4000 - kPartitionStart, small), 0);
  EXPECT_EQ(raw(hdb, 4000, 3), reference_cipher(algo(), key_, 4000, small, true));
  Bytes small_back(small.size());
  ASSERT_EQ(read(part, 4000 - kPartitionStart, small_back), 0);
  EXPECT_EQ(small_back, small);

  // Odd in-page offset, two segments already done.
  Bytes odd = pattern(9 * 512, 3);
  ASSERT_EQ(submit(whole, {WRITE, 3000, odd.size(), 1536, 2}, odd), 0);
  EXPECT_EQ(raw(hdb, 3000, 9), reference_cipher(algo(), key_, 3000, odd, true));
  Bytes odd_back(odd.size());
  ASSERT_EQ(submit(whole, {READ, 3000, odd.size(), 3584, 1}, odd_back), 0);
  EXPECT_EQ(odd_back, odd);
  expect_reserves_full();
}

// Every kernel of the table with every algorithm.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, BioRoad,
    testing::Combine(testing::ValuesIn(kvat_test::road_kernels()),
                     testing::Values(KELVATRA_ALGO_ID_AES_128, KELVATRA_ALGO_ID_AES_256,
                                     KELVATRA_ALGO_ID_EXT_DES)),
    [](const testing::TestParamInfo<std::tuple<sim::KernelVersion, std::uint8_t>>& param) {
      std::string name = kvat_test::kernel_name(std::get<0>(param.param));
      switch (std::get<1>(param.param)) {
        case KELVATRA_ALGO_ID_AES_128: return name.append("Aes128");
        case KELVATRA_ALGO_ID_AES_256: return name.append("Aes256");
        default: return name.append("ExtendedDes");
      }
    });

class Road : public kvat_test::KernelRoadTest {};

TEST_P(Road, InstallationDiskKeepsTheLoaderSectorsAndRedirectsSectorZero) {
  sim::Disk& hda = add_installation_disk("hda");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* whole = open(hda);
  const Bytes before = raw(hda, 0, 2048);

  // Sectors 0 to 7: sector 0 lands plain on sector 6, the rest of the track is dropped,
  // and the writer is told all of it was done.
  const Bytes head = pattern(8 * 512, 10);
  ASSERT_EQ(write(whole, 0, head), 0);
  Bytes now = raw(hda, 0, 2048);
  EXPECT_EQ(slice(now, 6, 1), slice(head, 0, 1));
  for (std::size_t s : {0, 1, 2, 3, 4, 5, 7}) EXPECT_EQ(slice(now, s, 1), slice(before, s, 1)) << s;

  // Reading sector 0 gives what is stored at sector 6; the track's other sectors as
  // stored.
  Bytes head_back(8 * 512);
  ASSERT_EQ(read(whole, 0, head_back), 0);
  EXPECT_EQ(slice(head_back, 0, 1), slice(head, 0, 1));
  EXPECT_EQ(slice(head_back, 1, 7), slice(now, 1, 7));

  // Across the code file (998 to 1039 with its key block): the sectors in front are
  // encrypted, the file's are dropped; reading them gives zeros.
  const Bytes across = pattern(16 * 512, 11);
  ASSERT_EQ(write(whole, 990, across), 0);
  now = raw(hda, 0, 2048);
  EXPECT_EQ(slice(now, 990, 8), reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, 990, slice(across, 0, 8), true));
  EXPECT_EQ(slice(now, 998, 8), slice(before, 998, 8));
  Bytes across_back(16 * 512);
  ASSERT_EQ(read(whole, 990, across_back), 0);
  EXPECT_EQ(slice(across_back, 0, 8), slice(across, 0, 8));
  EXPECT_EQ(slice(across_back, 8, 8), Bytes(8 * 512, 0));

  // Two dropped stretches (logo 1100..1107, user 1200..1203) with encrypted sectors
  // between them, in one write.
  const Bytes two = pattern(120 * 512, 12);
  ASSERT_EQ(write(whole, 1096, two), 0);
  now = raw(hda, 0, 2048);
  EXPECT_EQ(slice(now, 1096, 4), reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, 1096, slice(two, 0, 4), true));
  EXPECT_EQ(slice(now, 1100, 8), slice(before, 1100, 8));
  EXPECT_EQ(slice(now, 1108, 92), reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, 1108, slice(two, 12, 92), true));
  EXPECT_EQ(slice(now, 1200, 4), slice(before, 1200, 4));
  EXPECT_EQ(slice(now, 1204, 12), reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, 1204, slice(two, 108, 12), true));

  // Wholly dropped: no I/O, done at once.
  hda.take_trace();
  ASSERT_EQ(write(whole, 1001, pattern(4 * 512, 13)), 0);
  for (const auto& record : hda.take_trace()) EXPECT_NE(record.op, sim::IoRecord::Op::Write);

  // An update window on sector 0 lets a raw access reach sector 0 itself.
  kvat_device* cdev = kv_selectCdev(3, 0);
  ASSERT_NE(cdev, nullptr);
  kv_enableUpdateMode(cdev, 0, 1);
  const Bytes loader = pattern(512, 14);
  ASSERT_EQ(write(whole, 0, loader), 0);
  Bytes loader_back(512);
  ASSERT_EQ(read(whole, 0, loader_back), 0);
  kv_disableUpdateMode(cdev);
  EXPECT_EQ(raw(hda, 0, 1), loader);
  EXPECT_EQ(loader_back, loader);
  expect_reserves_full();
}

// A raw access opens the update window on the disk's record for its own one-sector
// I/O.  Another task's I/O of the same sector meanwhile (a library call that rewrites
// byte 0 of the disk, say) takes its ordinary road: had the window served it, its
// write of sector 0 would have replaced the loader's MBR, and nobody could log on.
TEST_P(Road, AnUpdateWindowServesOnlyTheTaskThatOpenedIt) {
  sim::Disk& hda = add_installation_disk("hda");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* whole = open(hda);
  kvat_device* cdev = kv_selectCdev(3, 0);
  ASSERT_NE(cdev, nullptr);

  enum class Lands { at_sector_six, dropped, encrypted };
  enum class Reads { sector_six, as_stored, zeros, decrypted };
  const struct {
    const char* what;
    std::uint32_t sector;
    Lands lands;
    Reads reads;
  } cases[] = {
      {"the loader's MBR", 0, Lands::at_sector_six, Reads::sector_six},
      {"the product table", 1, Lands::dropped, Reads::as_stored},
      {"the user file", 1200, Lands::dropped, Reads::zeros},
      {"a data sector", 2000, Lands::encrypted, Reads::decrypted},
  };
  std::uint32_t seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes stored = raw(hda, c.sector, 1);
    const Bytes six = raw(hda, 6, 1);
    const Bytes data = pattern(512, seed++);
    ASSERT_EQ(kv_enableUpdateMode(cdev, c.sector, 1), 0);
    int wrote = -1, read_back = -1;
    Bytes other(512);
    std::thread([&] {
      sim::AttachedTask task("other");
      wrote = write(whole, c.sector, data);
      read_back = read(whole, c.sector, other);
    }).join();
    // The window's own task still reaches the sector as stored.
    const Bytes now = raw(hda, c.sector, 1);
    Bytes own(512);
    EXPECT_EQ(read(whole, c.sector, own), 0);
    ASSERT_EQ(kv_disableUpdateMode(cdev), 0);
    EXPECT_EQ(own, now);

    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(read_back, 0);
    switch (c.lands) {
      case Lands::at_sector_six:
        EXPECT_EQ(now, stored);
        EXPECT_EQ(raw(hda, 6, 1), data);
        break;
      case Lands::dropped:
        EXPECT_EQ(now, stored);
        EXPECT_EQ(raw(hda, 6, 1), six);
        break;
      case Lands::encrypted:
        EXPECT_EQ(now, reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, c.sector, data, true));
        break;
    }
    switch (c.reads) {
      case Reads::sector_six:
        EXPECT_EQ(other, raw(hda, 6, 1));
        break;
      case Reads::as_stored:
        EXPECT_EQ(other, now);
        break;
      case Reads::zeros:
        EXPECT_EQ(other, Bytes(512, 0));
        break;
      case Reads::decrypted:
        EXPECT_EQ(other, data);
        break;
    }
  }
  expect_reserves_full();
}

// Only the whole disk's sector 0 is the loader's: sector 0 of a partition is a data
// sector like any other, read where it is, whichever device a read names it through.
TEST_P(Road, OnlyTheWholeDisksSectorZeroIsReadFromSectorSix) {
  sim::Disk& hda = add_installation_disk("hda");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* whole = open(hda);
  block_device* first = open(hda, 1);
  const Bytes data = pattern(8 * 512, 15);
  ASSERT_EQ(write(first, 0, data), 0);
  const Bytes own_mbr = raw(hda, 6, 1);
  const struct {
    const char* what;
    block_device* bdev;
    std::uint64_t sector;
    Bytes expected;
  } cases[] = {
      {"whole disk, sector 0", whole, 0, own_mbr},
      {"partition, its sector 0", first, 0, slice(data, 0, 1)},
      {"partition, a page from its sector 0", first, 0, data},
      {"whole disk, the partition's first sector", whole, kPartitionStart, slice(data, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes back(c.expected.size());
    ASSERT_EQ(read(c.bdev, c.sector, back), 0);
    EXPECT_EQ(back, c.expected);
  }
  expect_reserves_full();
}

TEST_P(Road, DataDiskKeepsItsPartitionSectorsPlainAndPlainDisksPassUnchanged) {
  sim::Disk& hdb = add_encrypted_disk("hdb");
  sim::Disk& hdc = add_plain_disk("hdc");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_256), 1);
  block_device* data_disk = open(hdb);
  block_device* plain_disk = open(hdc);
  const Bytes table = raw(hdb, 1, 1);

  const Bytes track = pattern(8 * 512, 20);
  ASSERT_EQ(write(data_disk, 0, track), 0);
  EXPECT_EQ(raw(hdb, 0, 1), slice(track, 0, 1));
  EXPECT_EQ(raw(hdb, 1, 1), table);  // the product table is not written
  EXPECT_EQ(raw(hdb, 2, 6), slice(track, 2, 6));
  Bytes track_back(8 * 512);
  ASSERT_EQ(read(data_disk, 0, track_back), 0);
  EXPECT_EQ(slice(track_back, 1, 1), Bytes(512, 0));
  EXPECT_EQ(slice(track_back, 2, 6), slice(track, 2, 6));

  // A write-ahead is a write: encrypted like any other.
  const Bytes ahead = pattern(4 * 512, 21);
  Bytes copy = ahead;
  ASSERT_EQ(submit(data_disk, {WRITE | READA, 500, ahead.size()}, copy), 0);
  EXPECT_EQ(raw(hdb, 500, 4), reference_cipher(KELVATRA_ALGO_ID_AES_256, key_, 500, ahead, true));

  const Bytes plain = pattern(32 * 512, 22);
  ASSERT_EQ(write(plain_disk, 0, plain), 0);
  EXPECT_EQ(raw(hdc, 0, 32), plain);
  expect_reserves_full();
}

// Completions in parts and out of order: the pieces of a cut write and a redirected
// read still end the submitter's bio once, with all its bytes.
TEST_P(Road, PartialCompletionsOfPieces) {
  sim::Disk& hda = add_installation_disk("hda");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* whole = open(hda);
  hda.set_completion(sim::Completion::Interrupt, 3);

  const Bytes data = pattern(80 * 512, 30);
  ASSERT_EQ(write(whole, 0, data), 0);
  EXPECT_EQ(raw(hda, 6, 1), slice(data, 0, 1));
  EXPECT_EQ(raw(hda, 63, 17), reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, 63, slice(data, 63, 17), true));
  Bytes back(data.size());
  ASSERT_EQ(read(whole, 0, back), 0);
  EXPECT_EQ(slice(back, 0, 1), slice(data, 0, 1));
  EXPECT_EQ(slice(back, 63, 17), slice(data, 63, 17));
  expect_reserves_full();
}

TEST_P(Road, DiskErrorsReachTheSubmitter) {
  sim::Disk& hda = add_installation_disk("hda");
  sim::Disk& hdb = add_encrypted_disk("hdb");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 2);
  block_device* install = open(hda);
  block_device* data_disk = open(hdb);

  hdb.inject_error({.first = 2010, .count = 1, .reads = true, .writes = true});
  EXPECT_EQ(write(data_disk, 2000, pattern(16 * 512, 40)), -EIO);
  Bytes back(16 * 512);
  EXPECT_EQ(read(data_disk, 2000, back), -EIO);
  hdb.clear_errors();

  // A cut write whose two written pieces both fail reports the error, not a sum of
  // errors; one failing piece of a redirected read fails the read.
  hda.inject_error({.first = 6, .count = 1, .reads = true, .writes = true});
  hda.inject_error({.first = 100, .count = 1, .reads = true, .writes = true});
  EXPECT_EQ(write(install, 0, pattern(128 * 512, 41)), -EIO);
  Bytes head(128 * 512);
  EXPECT_EQ(read(install, 0, head), -EIO);
  hda.clear_errors();

  // Failing after the transfer counts as well.
  hdb.inject_error({.first = 0, .count = kDiskSectors, .reads = false, .writes = true,
                    .when = sim::ErrorRule::When::AfterTransfer});
  EXPECT_EQ(write(data_disk, 3000, pattern(512, 42)), -EIO);
  hdb.clear_errors();
  expect_reserves_full();
}

// A bio whose record is gone is failed, not handed back for ever nor written plain.
TEST_P(Road, BioWithoutRecordFails) {
  sim::Disk& hdb = add_encrypted_disk("hdb");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* whole = open(hdb);
  kvat_device* cdev = kv_selectCdev(3, 64);
  ASSERT_NE(cdev, nullptr);
  kv_removeCdevfromCMajor(kv_getCMajor(3), 64);
  const Bytes before = raw(hdb, 2000, 4);
  EXPECT_EQ(write(whole, 2000, pattern(4 * 512, 50)), -EIO);
  EXPECT_EQ(raw(hdb, 2000, 4), before);
  EXPECT_TRUE(sim::klog_contains("kv_requestFunction(): SERIOUS ERROR: no crypto device found!"));
  kv_insertCdevIntoCMajor(kv_getCMajor(3), 64, cdev);
  expect_reserves_full();
}

KVAT_ROAD_ON_EVERY_KERNEL(Road);

}  // namespace
