// One-sector synchronous reads and writes: through the road on a taken disk, raw
// through an update window, and failures reported as failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvat/bind26/bio_road.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/exceptions.h"
#include "kvat/kelvatra.h"
#include "road.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class SectorIo : public kvat_test::RoadTest {};

// Reads one sector through kv_readSector, which returns a pointer into a page it hands back
// through `page`. The 512 bytes are copied before the page is freed, so the vector owns its data.
// On failure, `ok` is false and the result is empty.
Bytes read_sector(block_device* bdev, u32 sector, bool* ok) {
  struct page* page = nullptr;
  const auto* data = static_cast<const std::uint8_t*>(kv_readSector(bdev, sector, &page));
  *ok = data != nullptr;
  if (!data) return {};
  Bytes out(data, data + 512);
  kv_freePage(page);
  return out;
}

TEST_F(SectorIo, ReadsAndWritesThroughTheRoadAndRawThroughAWindow) {
  sim::Disk& hda = add_installation_disk("hda");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* bdev = open(hda);
  kvat_device* cdev = kv_selectCdev(3, 0);
  ASSERT_NE(cdev, nullptr);
  bool ok = false;

  const Bytes plain = kvat_test::pattern(1024, 1);
  // kv_writeSector returns 0 on success and -1 on failure.
  ASSERT_EQ(kv_writeSector(bdev, 2000, plain.data(), 1024), 0);  // the first 512 bytes only
  EXPECT_EQ(raw(hda, 2000, 1),
            kvat_test::reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, 2000,
                                        Bytes(plain.begin(), plain.begin() + 512), true));
  // Sector 2001 does not hold the pattern's second half as plain data.
  EXPECT_NE(raw(hda, 2001, 1), Bytes(plain.begin() + 512, plain.end()));
  // The road deciphers on the way back, so the plain bytes return.
  EXPECT_EQ(read_sector(bdev, 2000, &ok), Bytes(plain.begin(), plain.begin() + 512));
  EXPECT_TRUE(ok);
  // Fewer than 512 bytes, or no device, is refused before any I/O.
  EXPECT_EQ(kv_writeSector(bdev, 2002, plain.data(), 511), -1);
  EXPECT_EQ(kv_writeSector(nullptr, 2002, plain.data(), 512), -1);

  // Sector 0 reads as the disk's own MBR at sector 6, raw through a window.
  EXPECT_EQ(read_sector(bdev, 0, &ok), raw(hda, 6, 1));
  // A one-sector window at 0 lifts the redirection to sector 6, so sector 0 reads as it is stored.
  kv_enableUpdateMode(cdev, 0, 1);
  EXPECT_EQ(read_sector(bdev, 0, &ok), raw(hda, 0, 1));
  kv_disableUpdateMode(cdev);
  // Inside this window the write below bypasses the cipher and lands as given, which the raw check
  // confirms once the window is closed.
  kv_enableUpdateMode(cdev, 2000, 1);
  EXPECT_EQ(read_sector(bdev, 2000, &ok), raw(hda, 2000, 1));
  const Bytes table = kvat_test::pattern(512, 2);
  ASSERT_EQ(kv_writeSector(bdev, 2000, table.data(), 512), 0);
  kv_disableUpdateMode(cdev);
  EXPECT_EQ(raw(hda, 2000, 1), table);
  expect_reserves_full();
}

TEST_F(SectorIo, FailuresAreReportedAndHandBackNothing) {
  sim::Disk& hdb = add_plain_disk("hdb");  // not taken: raw I/O straight to the disk
  // Returns 0 here where the first test gets 1.
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 0);
  block_device* bdev = open(hdb);
  const Bytes data = kvat_test::pattern(512, 3);
  bool ok = true;

  // The error strikes before any data moves, so both directions fail.
  hdb.inject_error({.first = 100, .count = 1, .reads = true, .writes = true});
  EXPECT_EQ(kv_writeSector(bdev, 100, data.data(), 512), -1);
  EXPECT_TRUE(read_sector(bdev, 100, &ok).empty());
  EXPECT_FALSE(ok);
  hdb.clear_errors();
  // AfterTransfer reports the error after the data has moved, and that still counts as a failure.
  hdb.inject_error({.first = 100, .count = 1, .reads = true, .writes = true,
                    .when = sim::ErrorRule::When::AfterTransfer});
  EXPECT_EQ(kv_writeSector(bdev, 100, data.data(), 512), -1);
  read_sector(bdev, 100, &ok);
  EXPECT_FALSE(ok);
  hdb.clear_errors();

  // Beyond the end of the disk.
  EXPECT_EQ(kv_writeSector(bdev, static_cast<u32>(kvat_test::kDiskSectors), data.data(), 512), -1);
  read_sector(bdev, static_cast<u32>(kvat_test::kDiskSectors), &ok);
  EXPECT_FALSE(ok);

  // Once errors are cleared, sector 100 works again.
  ASSERT_EQ(kv_writeSector(bdev, 100, data.data(), 512), 0);
  EXPECT_EQ(read_sector(bdev, 100, &ok), data);
  EXPECT_TRUE(ok);
  expect_reserves_full();
}

}  // namespace
