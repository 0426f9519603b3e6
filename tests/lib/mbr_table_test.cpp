/*
 * Tests the reading, writing and filling of the loader's table. The table is a fixed-size byte
 * image whose bytes 120 to 127 hold an 8-byte marker. Each file entry in it has a 32-bit start
 * sector, a high start word and a 16-bit length in sectors. The helpers build little-endian byte
 * images and copy tables to and from raw bytes so each test can compare whole images. The tests
 * cover initialisation, marker detection, sector round trips, an in-place update that must move no
 * other byte, entry arithmetic from a data-run start and a file size, refusals that leave the
 * table as it was, and a complete installation sector.
 */
#include "lib/mbr_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Sector = std::array<std::uint8_t, KVAT_SECTOR_SIZE>;
using TableImage = std::array<std::uint8_t, KELVATRA_MBR_TABLE_SIZE>;

constexpr std::array<std::uint8_t, 8> kMarker = {0x1C, 0x62, 0xD5, 0x3F, 0x87, 0x75, 0x28, 0x2D};

// Writes width bytes, low byte first; for example, 865 at width 4 becomes 61 03 00 00.
void putLe(std::uint8_t* at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TableImage imageOf(const KELVATRA_MBR_TABLE& table) {
  TableImage image;
  std::memcpy(image.data(), &table, image.size());
  return image;
}

KELVATRA_MBR_TABLE tableOf(const std::uint8_t* bytes) {
  KELVATRA_MBR_TABLE table;
  std::memcpy(&table, bytes, sizeof table);
  return table;
}

// Filling with 0xA5 first exposes any byte that initialisation fails to overwrite.
KELVATRA_MBR_TABLE freshTable() {
  KELVATRA_MBR_TABLE table;
  std::memset(&table, 0xA5, sizeof table);
  EXPECT_EQ(kvat_initMbrTable(&table), 0);
  return table;
}

TEST(MbrTableInit, ZeroesEverythingButTheMarker) {
  const TableImage image = imageOf(freshTable());
  for (std::size_t i = 0; i < image.size(); ++i) {
    const bool in_marker = i >= 120 && i < 128;
    EXPECT_EQ(image[i], in_marker ? kMarker[i - 120] : 0) << "byte " << i;
  }
  EXPECT_EQ(kvat_initMbrTable(nullptr), -1);
}

TEST(MbrTableSignature, OnlyTheEightMarkerBytesDecide) {
  Sector sector;
  // Filling with 0xFF outside the marker shows that no other byte affects detection.
  sector.fill(0xFF);
  std::memcpy(sector.data() + 120, kMarker.data(), kMarker.size());
  EXPECT_TRUE(kvat_hasMbrTableSignature(sector.data()));

  for (int i = 0; i < 8; ++i) {
    Sector damaged = sector;
    // Flipping the low bit of each marker byte in turn must break detection.
    damaged[120 + i] ^= 0x01;
    EXPECT_FALSE(kvat_hasMbrTableSignature(damaged.data())) << "byte " << 120 + i;
  }
  // The words in the other order are not the marker.
  Sector swapped = sector;
  // Writing the high constant at 120 and the low one at 124 must not be taken as the marker.
  putLe(swapped.data() + 120, KELVATRA_MBR_TABLE_SIGNATURE_HIGH, 4);
  putLe(swapped.data() + 124, KELVATRA_MBR_TABLE_SIGNATURE_LOW, 4);
  EXPECT_FALSE(kvat_hasMbrTableSignature(swapped.data()));
}

TEST(MbrTableSector, ReadsOnlyAMarkedSector) {
  Sector sector{};
  KELVATRA_MBR_TABLE table = freshTable();
  table.code_start_sector = 865;
  ASSERT_EQ(kvat_mbrTableToSector(&table, sector), 0);

  KELVATRA_MBR_TABLE read;
  std::memset(&read, 0, sizeof read);
  ASSERT_EQ(kvat_mbrTableFromSector(sector, &read), 0);
  EXPECT_EQ(imageOf(read), imageOf(table));

  // Clearing the last marker byte makes the sector unmarked: the read returns 1 and leaves the
  // destination as it was.
  sector[127] = 0;
  const TableImage before = imageOf(read);
  EXPECT_EQ(kvat_mbrTableFromSector(sector, &read), 1);
  EXPECT_EQ(imageOf(read), before);

  // A span shorter than the table, or a null table, returns -1 in either direction.
  EXPECT_EQ(kvat_mbrTableFromSector(std::span(sector).first(KELVATRA_MBR_TABLE_SIZE - 1), &read), -1);
  EXPECT_EQ(kvat_mbrTableFromSector(sector, nullptr), -1);
  EXPECT_EQ(kvat_mbrTableToSector(&table, std::span(sector).first(KELVATRA_MBR_TABLE_SIZE - 1)), -1);
  EXPECT_EQ(kvat_mbrTableToSector(nullptr, sector), -1);
}

// An update reads the whole sector 1, changes a few fields and writes all 512 bytes
// back: nothing else may move.
TEST(MbrTableSector, ChangeInPlaceKeepsEveryOtherByte) {
  Sector sector;
  // The pattern i*7+3 gives neighbouring bytes distinct values, so a shifted or rewritten byte
  // shows up.
  for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::memcpy(sector.data() + 120, kMarker.data(), kMarker.size());
  const Sector original = sector;

  KELVATRA_MBR_TABLE table;
  ASSERT_EQ(kvat_mbrTableFromSector(sector, &table), 0);
  table.product_release = 0x0412;
  // Run start 5000 gives start 5002, because code entries skip 2 sectors (1024 bytes). The
  // remaining 10000−1024 = 8976 bytes round up to 18 sectors. Only bytes 0 to 9 (the code entry)
  // and 69 to 70 (the release) may change.
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_CODE, 5000, 10000), 0);
  ASSERT_EQ(kvat_mbrTableToSector(&table, sector), 0);

  for (std::size_t i = 0; i < sector.size(); ++i) {
    const bool changed = i < 10 || i == 69 || i == 70;
    if (!changed) {
      EXPECT_EQ(sector[i], original[i]) << "byte " << i;
    }
  }
  const KELVATRA_MBR_TABLE back = tableOf(sector.data());
  EXPECT_EQ(back.code_start_sector, 5002u);
  EXPECT_EQ(back.code_start_sector_high, 0u);
  EXPECT_EQ(back.code_length_sectors, 18u);
  EXPECT_EQ(back.product_release, 0x0412u);
}

TEST(MbrTableEntry, DataRunStartCountsBlocksInSectors) {
  // The start is the partition sector plus block × (block size / 512): 63 + 100×8 = 863, and 63 +
  // 100×2 = 263.
  EXPECT_EQ(kvat_dataRunStartSector(63, 100, 4096), 863u);
  EXPECT_EQ(kvat_dataRunStartSector(63, 100, 1024), 263u);
  EXPECT_EQ(kvat_dataRunStartSector(2048, 0, 4096), 2048u);
  // Starts above 32 bits pass through unchanged.
  EXPECT_EQ(kvat_dataRunStartSector(0x100000000ull, 1, 512), 0x100000001ull);
}

TEST(MbrTableEntry, EntriesFromDataRunAndFileSize) {
  struct Case {
    int which_file;
    std::uint64_t run_start;
    std::uint64_t file_size;
    std::uint32_t start;
    std::uint16_t length;
  };
  // A code entry starts at run+2, and its length is (size−1024) rounded up to sectors: 3000 gives
  // 1976 bytes, so 4 sectors. Other entries start at the run, and their length is size rounded up
  // to sectors: 513 gives 2, 1263 gives 3.
  const Case cases[] = {
      // 3000-byte code file at block 100 of a partition at sector 63, 4 KiB blocks.
      {KVAT_LOADER_FILE_CODE, 863, 3000, 865, 4},
      {KVAT_LOADER_FILE_CODE, 863, 1025, 865, 1},
      {KVAT_LOADER_FILE_CODE, 100, (65535 + 2) * 512ull, 102, 65535},
      {KVAT_LOADER_FILE_LOGO, 1000, 512, 1000, 1},
      {KVAT_LOADER_FILE_LOGO, 1000, 513, 1000, 2},
      {KVAT_LOADER_FILE_USER, 0xFFFFFFFF, 1263, 0xFFFFFFFF, 3},
      {KVAT_LOADER_FILE_USER, 7000, 65535 * 512ull, 7000, 65535},
      {KVAT_LOADER_FILE_AUDIT, 4242, 1, 4242, 1},
  };
  for (const Case& c : cases) {
    KELVATRA_MBR_TABLE table = freshTable();
    SCOPED_TRACE(testing::Message() << "file " << c.which_file << " size " << c.file_size);
    ASSERT_EQ(kvat_setMbrTableFileEntry(&table, c.which_file, c.run_start, c.file_size), 0);
    std::uint64_t start = 0;
    std::uint16_t length = 0;
    ASSERT_EQ(kvat_getMbrTableFileEntry(&table, c.which_file, &start, &length), 0);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(length, c.length);
  }
}

TEST(MbrTableEntry, MissingUserAndAuditFilesLeaveZeroEntries) {
  KELVATRA_MBR_TABLE table = freshTable();
  // Together with the bytes at 90, this covers the user and audit entries, so clearing both can be
  // seen.
  std::memset(&table, 0xFF, 30);  // stale code, logo and user entries
  std::memset(reinterpret_cast<std::uint8_t*>(&table) + 90, 0xFF, 10);
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_USER, 0, 0), 0);
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_AUDIT, 0, 0), 0);
  EXPECT_EQ(table.user_start_sector, 0u);
  EXPECT_EQ(table.user_start_sector_high, 0u);
  EXPECT_EQ(table.user_length_sectors, 0u);
  EXPECT_EQ(table.audit_start_sector, 0u);
  EXPECT_EQ(table.audit_start_sector_high, 0u);
  EXPECT_EQ(table.audit_length_sectors, 0u);
  EXPECT_EQ(table.logo_length_sectors, 0xFFFFu);  // other entries untouched
}

// Refused cases: code files of 1024 bytes or less, lengths over 65535 sectors, starts that do not
// fit 32 bits (including 0xFFFFFFFE+2 for code), and file numbers 0, 3 and 16.
TEST(MbrTableEntry, RefusesWhatTheEntryCannotDescribe) {
  struct Case {
    int which_file;
    std::uint64_t run_start;
    std::uint64_t file_size;
  };
  const Case cases[] = {
      {KVAT_LOADER_FILE_CODE, 863, 1024},  // nothing behind the key block
      {KVAT_LOADER_FILE_CODE, 863, 500},
      {KVAT_LOADER_FILE_CODE, 863, 0},
      {KVAT_LOADER_FILE_CODE, 100, (65535 + 2) * 512ull + 1},
      {KVAT_LOADER_FILE_CODE, 0xFFFFFFFE, 4096},  // start behind the key block overflows
      {KVAT_LOADER_FILE_LOGO, 100, 65535 * 512ull + 1},
      {KVAT_LOADER_FILE_USER, 0x100000000ull, 512},
      {KVAT_LOADER_FILE_AUDIT, 0x100000000ull + 63, 512},
      {3, 100, 512},
      {0, 100, 512},
      {16, 100, 512},
  };
  for (const Case& c : cases) {
    KELVATRA_MBR_TABLE table = freshTable();
    // Filling the first 120 bytes with 0x5A makes any partial write before a refusal visible.
    std::memset(&table, 0x5A, 120);
    const TableImage before = imageOf(table);
    SCOPED_TRACE(testing::Message() << "file " << c.which_file << " run " << c.run_start
                                    << " size " << c.file_size);
    EXPECT_EQ(kvat_setMbrTableFileEntry(&table, c.which_file, c.run_start, c.file_size), -1);
    EXPECT_EQ(imageOf(table), before);
  }
  EXPECT_EQ(kvat_setMbrTableFileEntry(nullptr, KVAT_LOADER_FILE_LOGO, 100, 512), -1);
}

TEST(MbrTableEntry, ReadsBothWordsOfTheStart) {
  KELVATRA_MBR_TABLE table = freshTable();
  table.logo_start_sector = 0x10;
  table.logo_start_sector_high = 0x2;
  table.logo_length_sectors = 9;
  std::uint64_t start = 0;
  std::uint16_t length = 0;
  ASSERT_EQ(kvat_getMbrTableFileEntry(&table, KVAT_LOADER_FILE_LOGO, &start, &length), 0);
  // The getter combines both words: 0x2 shifted left by 32 plus 0x10 gives 0x200000010.
  EXPECT_EQ(start, 0x200000010ull);
  EXPECT_EQ(length, 9u);

  EXPECT_EQ(kvat_getMbrTableFileEntry(&table, 3, &start, &length), -1);
  EXPECT_EQ(kvat_getMbrTableFileEntry(nullptr, KVAT_LOADER_FILE_LOGO, &start, &length), -1);
  EXPECT_EQ(kvat_getMbrTableFileEntry(&table, KVAT_LOADER_FILE_LOGO, nullptr, &length), -1);
  EXPECT_EQ(kvat_getMbrTableFileEntry(&table, KVAT_LOADER_FILE_LOGO, &start, nullptr), -1);
}

// A whole installation table: the values of a new installation over an initialised
// table, then the four entries; compared against a hand-made sector image.
TEST(MbrTableInstall, InstallationTableByteImage) {
  KELVATRA_MBR_TABLE table = freshTable();
  // The two 32-bit words are stored little-endian, which gives the bytes 11 through 88 at offset
  // 73.
  const std::uint32_t id[2] = {0x44332211, 0x88776655};
  ASSERT_EQ(kvat_setMbrTableInstallValues(&table, 1, KELVATRA_INSTALLATION_TYPE_LOCAL, 10, 0x0105,
                                          id),
            0);
  const std::uint64_t partition = 63;
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_CODE,
                                      kvat_dataRunStartSector(partition, 100, 4096), 3000),
            0);
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_LOGO,
                                      kvat_dataRunStartSector(partition, 120, 4096), 20000),
            0);
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_USER,
                                      kvat_dataRunStartSector(partition, 200, 4096), 1263),
            0);
  ASSERT_EQ(kvat_setMbrTableFileEntry(&table, KVAT_LOADER_FILE_AUDIT, 0, 0), 0);
  Sector sector{};
  ASSERT_EQ(kvat_mbrTableToSector(&table, sector), 0);

  Sector expected{};
  putLe(&expected[0], 865, 4);
  putLe(&expected[8], 4, 2);
  // Logo: 63 + 120×8 = 1023, and 20000 bytes round up to 40 sectors. User: 63 + 200×8 = 1663, 3
  // sectors. Code: 863+2 = 865, 4 sectors.
  putLe(&expected[10], 63 + 120 * 8, 4);
  putLe(&expected[18], 40, 2);
  putLe(&expected[20], 63 + 200 * 8, 4);
  putLe(&expected[28], 3, 2);
  expected[30] = KELVATRA_HD_PLAIN;
  expected[31] = 0x87;
  expected[32] = 7;
  expected[65] = 1;
  expected[66] = 0;
  expected[67] = 20;  // keyboard language 10
  putLe(&expected[69], 0x0105, 2);
  expected[72] = 1;
  const std::uint8_t id_bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::memcpy(&expected[73], id_bytes, 8);
  std::memcpy(&expected[120], kMarker.data(), kMarker.size());
  EXPECT_EQ(sector, expected);

  // A null table is refused with -1.
  EXPECT_EQ(kvat_setMbrTableInstallValues(nullptr, 1, 0, 0, 0, id), -1);
}

}  // namespace
