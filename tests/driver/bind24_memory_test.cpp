// The 2.4 road with the kernel out of pages, buffer heads and crypt requests: writes
// and reads still go through, on the reserve lists alone, and every element comes back.
#include <gtest/gtest.h>

#include <vector>

#include "kvat/crypt_request.h"
#include "kvat/kelvatra.h"
#include "road.h"

namespace {

using kvat_test::pattern;
using kvat_test::reference_cipher;
using Bytes = std::vector<std::uint8_t>;

// The fixture adds nothing to the road's own setup; the disk, driver and reserve lists come from
// RoadTest.
class MemoryShortage24 : public kvat_test::RoadTest {};

TEST_F(MemoryShortage24, ReserveListsCarryTheRoad) {
  sim::Disk& hda = add_installation_disk("hda");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* whole = open(hda);
  std::vector<struct page*> spare;
  for (int i = 0; i < 16; i++) spare.push_back(alloc_page(GFP_KERNEL));
  // Sector 0 as it stood before any write, so the sector-0 case can show that sector 0 itself is
  // never overwritten.
  const Bytes before = raw(hda, 0, 8);

  struct Case {
    const char* what;
    std::uint64_t sector;
    std::size_t sectors;
  };
  const Case cases[] = {
      {"whole pages of encrypted sectors", 2000, 40},
      {"the track with sector 0, cut into a redirected piece and dropped runs", 0, 8},
      {"encrypted sectors against the code file, cut", 990, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(c.sectors * 512, static_cast<std::uint32_t>(c.sector));
    // The write is given a copy, so the checks below compare against the untouched pattern.
    Bytes copy = data;
    auto shortage = [] {
      for (const char* cache : {"kvat_request", "buffer_head"}) {
        kvat_test::fail_allocations(sim::AllocKind::Cache, cache, -1);
      }
      kvat_test::fail_allocations(sim::AllocKind::Page, {}, -1);
    };
    ASSERT_EQ(submit(whole, {WRITE, c.sector, copy.size()}, copy, shortage, &spare), 0);
    Bytes back(data.size());
    const int read = submit(whole, {READ, c.sector, back.size()}, back, {}, &spare);
    // Failures are cleared before the ASSERT below, so that a failed read cannot leave them set
    // for the next case or the reserve check.
    sim::clear_alloc_failures();
    ASSERT_EQ(read, 0);
    if (c.sector == 2000) {
      // Sectors 2000 to 2039 hold the reference ciphertext of the pattern for that sector.
      EXPECT_EQ(raw(hda, c.sector, c.sectors), reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, c.sector, data, true));
      EXPECT_EQ(back, data);
    } else if (c.sector == 0) {
      // The first 512 bytes land in the clear at sector 6 while sector 0 keeps its old content;
      // the read of sector 0 returns them from there.
      EXPECT_EQ(raw(hda, 6, 1), Bytes(data.begin(), data.begin() + 512));
      EXPECT_EQ(raw(hda, 0, 1), Bytes(before.begin(), before.begin() + 512));
      EXPECT_EQ(Bytes(back.begin(), back.begin() + 512), Bytes(data.begin(), data.begin() + 512));
    } else {
      // Only sectors 990 to 997 are written, encrypted; the eight sectors after them are dropped
      // and read back as zeros.
      EXPECT_EQ(raw(hda, 990, 8),
                reference_cipher(KELVATRA_ALGO_ID_AES_128, key_, 990, Bytes(data.begin(), data.begin() + 8 * 512),
                                 true));
      EXPECT_EQ(Bytes(back.begin() + 8 * 512, back.end()), Bytes(8 * 512, 0));
    }
  }
  // Over the three cases, each reserve list was drawn on at least once.
  EXPECT_GT(atomic_read(&emergency_pages_used), 0);
  EXPECT_GT(atomic_read(&emergency_reqs_used), 0);
  EXPECT_GT(atomic_read(&emergency_bhs_used), 0);
  // The lists never ran empty: no call had to wait.
  EXPECT_EQ(atomic_read(&emergency_pages_failed), 0);
  expect_reserves_full();
  for (struct page* page : spare) __free_page(page);
}

}  // namespace
