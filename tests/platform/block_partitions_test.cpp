// The DOS partition table reader, on tables held in memory.
#include <gtest/gtest.h>

#include <map>

#include "block_support.h"
#include "platform/kernel/msdos_partitions.h"

namespace {

using kvat_test::block::TableEntry;
using sim::blk::FoundPartition;

// A sparse disk image. The read callback records each sector asked for and fails for any sector
// never written.
struct Image {
  std::map<std::uint64_t, std::array<std::uint8_t, 512>> sectors;
  std::vector<std::uint64_t> reads;

  void table(std::uint64_t at, std::vector<TableEntry> entries, bool mark = true) {
    kvat_test::block::fill_table(sectors[at], entries, mark);
  }
  std::vector<FoundPartition> parse(int max_partno = 63) {
    return sim::blk::read_msdos_partitions(
        [this](std::uint64_t sector, std::span<std::uint8_t, 512> data) {
          reads.push_back(sector);
          auto it = sectors.find(sector);
          // A sector not in the map makes the read fail.
          if (it == sectors.end()) return false;
          std::copy(it->second.begin(), it->second.end(), data.begin());
          return true;
        },
        max_partno);
  }
};

// partno, start, size
using Expected = std::vector<std::tuple<int, std::uint64_t, std::uint64_t>>;

Expected simplify(const std::vector<FoundPartition>& found) {
  Expected out;
  for (const auto& p : found) out.emplace_back(p.partno, p.start, p.size);
  return out;
}

TEST(MsdosPartitions, SectorZeroWithoutMarkHasNoPartitions) {
  Image image;
  image.table(0, {{0x83, 63, 1000}}, /*mark=*/false);
  EXPECT_TRUE(image.parse().empty());
}

TEST(MsdosPartitions, PrimariesKeepTheirSlots) {
  Image image;
  image.table(0, {{0x83, 63, 1000}, {0, 0, 0}, {0x07, 2000, 500}, {0x82, 5000, 0}});
  // Slot 2 is empty and slot 4 has zero size, so neither gives a partition, and slot 3 keeps
  // number 3.
  EXPECT_EQ(simplify(image.parse()), (Expected{{1, 63, 1000}, {3, 2000, 500}}));
}

TEST(MsdosPartitions, ExtendedChainGivesLogicalPartitionsFromFive) {
  for (std::uint8_t type : {0x05, 0x0F, 0x85}) {
    Image image;
    image.table(0, {{0x83, 63, 9000}, {type, 10000, 20000}});
    // Data entries count from their own record, links from the extended partition.
    image.table(10000, {{0x83, 63, 1000}, {type, 2000, 3000}});
    image.table(12000, {{0x0B, 63, 500}, {type, 5000, 100}});
    image.table(15000, {{0x83, 1, 50}});
    // Record 10000's data entry at 63 gives 10063. Its link at 2000 leads to 10000 + 2000 = 12000,
    // where 63 gives 12063. That record's link at 5000 leads to 15000. The extended entry itself
    // is listed with size 2.
    EXPECT_EQ(simplify(image.parse()),
              (Expected{{1, 63, 9000}, {2, 10000, 2}, {5, 10063, 1000}, {6, 12063, 500}, {7, 15001, 50}}))
        << "link type " << int(type);
  }
}

TEST(MsdosPartitions, ChainEndsAtRecordsSeenBeforeAndAtUnmarkedRecords) {
  Image loop;
  loop.table(0, {{0x05, 100, 1000}});
  // The link offset 0 points back to record 100 itself, which was already read.
  loop.table(100, {{0x83, 1, 10}, {0x05, 0, 1000}});  // links to itself
  EXPECT_EQ(simplify(loop.parse()), (Expected{{1, 100, 2}, {5, 101, 10}}));

  Image unmarked;
  unmarked.table(0, {{0x05, 100, 1000}});
  unmarked.table(100, {{0x83, 1, 10}, {0x05, 200, 100}});
  // The link leads to 100 + 200 = 300, which has no mark, so nothing there is used.
  unmarked.table(300, {{0x83, 1, 10}}, /*mark=*/false);
  EXPECT_EQ(simplify(unmarked.parse()), (Expected{{1, 100, 2}, {5, 101, 10}}));
}

TEST(MsdosPartitions, LongChainStopsAtTheDisksPartitionLimit) {
  Image image;
  image.table(0, {{0x05, 1000, 100000}});
  for (std::uint32_t i = 0; i < 20; i++) {
    image.table(1000 + i * 100, {{0x83, 1, 50}, {0x05, (i + 1) * 100, 100}});
  }
  // With 63 allowed numbers, the whole chain of 20 logicals fits.
  EXPECT_EQ(image.parse(63).size(), 21u);  // the extended entry and 20 logicals
  auto scsi = image.parse(15);              // a SCSI disk has minors for 15
  // With a limit of 15, the result is primary 1 plus logicals 5..15, that is 11 more, for 12 in
  // all.
  ASSERT_EQ(scsi.size(), 12u);
  EXPECT_EQ(scsi.back().partno, 15);
}

TEST(MsdosPartitions, StrayThirdAndFourthEntriesOfARecordAreIgnored) {
  Image image;
  image.table(0, {{0x05, 100, 1000}});
  image.table(100, {{0x83, 1, 10}, {0, 0, 0}, {0x83, 5000, 10}, {0x83, 20, 30}});
  // The third entry would start at 5100, past the extended partition's end at 1100, and the
  // expected list has nothing for it. The fourth, at 100 + 20, becomes partition 6.
  EXPECT_EQ(simplify(image.parse()), (Expected{{1, 100, 2}, {5, 101, 10}, {6, 120, 30}}));
}

TEST(MsdosPartitions, AnExtendedEntryOfOneSectorStaysOneSector) {
  Image image;
  image.table(0, {{0x05, 100, 1}});
  EXPECT_EQ(simplify(image.parse()), (Expected{{1, 100, 1}}));
}

}  // namespace
