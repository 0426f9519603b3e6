// One-sector I/O of the 2.4 build through the block device's page cache: the page of
// eight sectors around the sector is read and written back whole, and failures of the
// disk reach the caller.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kvat/binding.h"
#include "road.h"

namespace {

using kvat_test::pattern;
using Bytes = std::vector<std::uint8_t>;

class PageCacheIo : public kvat_test::RoadTest {};

// The sectors a trace's writes covered.
std::set<std::uint64_t> written(sim::Disk& disk) {
  std::set<std::uint64_t> sectors;
  for (const sim::IoRecord& io : disk.take_trace()) {
    if (io.op != sim::IoRecord::Op::Write) continue;
    for (std::uint32_t i = 0; i < io.count; i++) sectors.insert(io.sector + i);
  }
  return sectors;
}

TEST_F(PageCacheIo, SectorNineGoesBackWithItsPage) {
  sim::Disk& hdc = add_plain_disk("hdc");
  block_device* whole = open(hdc);
  const Bytes around = raw(hdc, 8, 8);

  struct page* page = nullptr;
  const auto* data = static_cast<const std::uint8_t*>(kv_readSector(whole, 9, &page));
  ASSERT_NE(data, nullptr);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Bytes(data, data + 512), Bytes(around.begin() + 512, around.begin() + 1024));
  EXPECT_EQ(data, static_cast<const std::uint8_t*>(page_address(page)) + 512);
  kv_releaseSectorPage(page);

  hdc.take_trace();
  const Bytes sector = pattern(512, 9);
  ASSERT_EQ(kv_writeSector(whole, 9, sector.data(), 512), 0);
  std::set<std::uint64_t> expected;
  for (std::uint64_t s = 8; s < 16; s++) expected.insert(s);
  EXPECT_EQ(written(hdc), expected);
  Bytes now = raw(hdc, 8, 8);
  EXPECT_EQ(Bytes(now.begin() + 512, now.begin() + 1024), sector);
  now.erase(now.begin() + 512, now.begin() + 1024);
  Bytes others = around;
  others.erase(others.begin() + 512, others.begin() + 1024);
  EXPECT_EQ(now, others);

  // A buffer shorter than a sector writes the page back as it was read.
  const Bytes shorter = pattern(100, 10);
  ASSERT_EQ(kv_writeSector(whole, 9, shorter.data(), 100), 0);
  EXPECT_EQ(raw(hdc, 9, 1), sector);
}

// A failed read hands no page over; a write that fails on the disk is reported.
TEST_F(PageCacheIo, DiskFailuresReachTheCaller) {
  sim::Disk& hdc = add_plain_disk("hdc");
  block_device* whole = open(hdc);
  const Bytes sector = pattern(512, 11);

  hdc.inject_error({.first = 200, .count = 1, .reads = true, .writes = false});
  struct page* page = reinterpret_cast<struct page*>(this);
  EXPECT_EQ(kv_readSector(whole, 203, &page), nullptr);
  EXPECT_EQ(page, nullptr);
  EXPECT_EQ(kv_writeSector(whole, 203, sector.data(), 512), -1);
  hdc.clear_errors();

  hdc.inject_error({.first = 300, .count = 1, .reads = false, .writes = true});
  EXPECT_EQ(kv_writeSector(whole, 301, sector.data(), 512), -1);
  hdc.clear_errors();
  EXPECT_EQ(kv_writeSector(whole, 301, sector.data(), 512), 0);
  EXPECT_EQ(raw(hdc, 301, 1), sector);
}

}  // namespace
