#include "lib/mbr_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Sector = std::array<std::uint8_t, KVAT_SECTOR_SIZE>;
using TableImage = std::array<std::uint8_t, KELVATRA_MBR_TABLE_SIZE>;

constexpr std::array<std::uint8_t, 8> kMarker = {0x1C, 0x62, 0xD5, 0x3F, 0x87, 0x75, 0x28, 0x2D};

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

KELVATRA_MBR_TABLE freshTable() {
  KELVATRA_MBR_TABLE table;
  std::memset(&table, 0xA5, sizeof table);
  EXPECT_EQ(kvat_initMbrTable(&table), 0);
  return table;
}

// The loader reads the table by byte offset: a hand-made image with a distinct value
// in every field must come out field by field, and go back byte for byte.
TEST(MbrTableLayout, EveryFieldSitsAtItsByteOffset) {
  struct Field {
    int offset;
    int width;
    std::uint64_t value;
  };
  const Field fields[] = {
      {0, 4, 0x11121314},  {4, 4, 0x21222324},  {8, 2, 0x3132},     {10, 4, 0x41424344},
      {14, 4, 0x51525354}, {18, 2, 0x6162},     {20, 4, 0x71727374}, {24, 4, 0x81828384},
      {28, 2, 0x9192},     {30, 1, 0x07},       {31, 1, 0x87},       {32, 1, 0x33},
      {65, 1, 0x01},       {66, 1, 0x02},       {67, 1, 0x14},       {68, 1, 0x05},
      {69, 2, 0xA1A2},     {71, 1, 0x0B},       {72, 1, 0x0C},       {81, 1, 0x0D},
      {82, 4, 0xB1B2B3B4}, {86, 4, 0xC1C2C3C4}, {90, 4, 0xD1D2D3D4}, {94, 4, 0xE1E2E3E4},
      {98, 2, 0xF1F2},     {100, 1, 0x0E},
  };
  TableImage image{};
  for (const Field& f : fields) putLe(image.data() + f.offset, f.value, f.width);
  for (int i = 0; i < 16; ++i) image[33 + i] = static_cast<std::uint8_t>(0x40 + i);  // user
  for (int i = 0; i < 16; ++i) image[49 + i] = static_cast<std::uint8_t>(0x60 + i);  // supervisor
  for (int i = 0; i < 8; ++i) image[73 + i] = static_cast<std::uint8_t>(0x80 + i);   // ID
  for (int i = 0; i < 19; ++i) image[101 + i] = static_cast<std::uint8_t>(0x90 + i);
  std::memcpy(image.data() + 120, kMarker.data(), kMarker.size());
  for (int i = 0; i < 81; ++i) image[128 + i] = static_cast<std::uint8_t>(0xB0 + i);

  const KELVATRA_MBR_TABLE t = tableOf(image.data());
  EXPECT_EQ(t.code_start_sector, 0x11121314u);
  EXPECT_EQ(t.code_start_sector_high, 0x21222324u);
  EXPECT_EQ(t.code_length_sectors, 0x3132u);
  EXPECT_EQ(t.logo_start_sector, 0x41424344u);
  EXPECT_EQ(t.logo_start_sector_high, 0x51525354u);
  EXPECT_EQ(t.logo_length_sectors, 0x6162u);
  EXPECT_EQ(t.user_start_sector, 0x71727374u);
  EXPECT_EQ(t.user_start_sector_high, 0x81828384u);
  EXPECT_EQ(t.user_length_sectors, 0x9192u);
  EXPECT_EQ(t.hd_encryption_status, 0x07u);
  EXPECT_EQ(t.foreground_colour, 0x87u);
  EXPECT_EQ(t.background_colour, 0x33u);
  EXPECT_EQ(t.user_signature[0], 0x43424140u);
  EXPECT_EQ(t.user_signature[3], 0x4F4E4D4Cu);
  EXPECT_EQ(t.supervisor_signature[0], 0x63626160u);
  EXPECT_EQ(t.supervisor_signature[3], 0x6F6E6D6Cu);
  EXPECT_EQ(t.product_type, 0x01u);
  EXPECT_EQ(t.installation_type, 0x02u);
  EXPECT_EQ(t.national_keyboard, 0x14u);
  EXPECT_EQ(t.no_user_dialog, 0x05u);
  EXPECT_EQ(t.product_release, 0xA1A2u);
  EXPECT_EQ(t.encrypted_virtual_disks, 0x0Bu);
  EXPECT_EQ(t.installed_disk_drivers, 0x0Cu);
  EXPECT_EQ(t.installation_id[0], 0x83828180u);
  EXPECT_EQ(t.installation_id[1], 0x87868584u);
  EXPECT_EQ(t.force_password_change, 0x0Du);
  EXPECT_EQ(t.remaining_sectors_to_crypt, 0xB1B2B3B4u);
  EXPECT_EQ(t.next_sector_to_crypt, 0xC1C2C3C4u);
  EXPECT_EQ(t.audit_start_sector, 0xD1D2D3D4u);
  EXPECT_EQ(t.audit_start_sector_high, 0xE1E2E3E4u);
  EXPECT_EQ(t.audit_length_sectors, 0xF1F2u);
  EXPECT_EQ(t.shutdown_mode, 0x0Eu);
  EXPECT_EQ(t.reserved_mbr_table[0], 0x90u);
  EXPECT_EQ(t.reserved_mbr_table[18], 0xA2u);
  EXPECT_EQ(t.mbr_table_signature, KELVATRA_MBR_TABLE_SIGNATURE);

  const MBR_TABLE_AUTOSTART& a = t.autostart;
  EXPECT_EQ(a.hd_algorithm_id, 0xB0u);
  EXPECT_EQ(a.hd_key[0], 0xB1u);
  EXPECT_EQ(a.hd_key[31], 0xD0u);
  EXPECT_EQ(a.boot_count, 0xD1u);
  EXPECT_EQ(a.expiration_date[0], 0xD2u);
  EXPECT_EQ(a.user_id[0], 0xDAu);
  EXPECT_EQ(a.application_key[0], 0xEAu);
  EXPECT_EQ(a.active, 0xFBFAu);
  EXPECT_EQ(a.wait_time, 0xFCu);
  EXPECT_EQ(a.expiration_time[3], 0x00u);  // byte 208 = 0xB0 + 80, wrapped

  EXPECT_EQ(imageOf(t), image);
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
  sector.fill(0xFF);
  std::memcpy(sector.data() + 120, kMarker.data(), kMarker.size());
  EXPECT_TRUE(kvat_hasMbrTableSignature(sector.data()));

  for (int i = 0; i < 8; ++i) {
    Sector damaged = sector;
    damaged[120 + i] ^= 0x01;
    EXPECT_FALSE(kvat_hasMbrTableSignature(damaged.data())) << "byte " << 120 + i;
  }
  // The words in the other order are not the marker.
  Sector swapped = sector;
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

  sector[127] = 0;
  const TableImage before = imageOf(read);
  EXPECT_EQ(kvat_mbrTableFromSector(sector, &read), 1);
  EXPECT_EQ(imageOf(read), before);

  EXPECT_EQ(kvat_mbrTableFromSector(std::span(sector).first(KELVATRA_MBR_TABLE_SIZE - 1), &read), -1);
  EXPECT_EQ(kvat_mbrTableFromSector(sector, nullptr), -1);
  EXPECT_EQ(kvat_mbrTableToSector(&table, std::span(sector).first(KELVATRA_MBR_TABLE_SIZE - 1)), -1);
  EXPECT_EQ(kvat_mbrTableToSector(nullptr, sector), -1);
}

// An update reads the whole sector 1, changes a few fields and writes all 512 bytes
// back: nothing else may move.
TEST(MbrTableSector, ChangeInPlaceKeepsEveryOtherByte) {
  Sector sector;
  for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::memcpy(sector.data() + 120, kMarker.data(), kMarker.size());
  const Sector original = sector;

  KELVATRA_MBR_TABLE table;
  ASSERT_EQ(kvat_mbrTableFromSector(sector, &table), 0);
  table.product_release = 0x0412;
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
  EXPECT_EQ(kvat_dataRunStartSector(63, 100, 4096), 863u);
  EXPECT_EQ(kvat_dataRunStartSector(63, 100, 1024), 263u);
  EXPECT_EQ(kvat_dataRunStartSector(2048, 0, 4096), 2048u);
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

  EXPECT_EQ(kvat_setMbrTableInstallValues(nullptr, 1, 0, 0, 0, id), -1);
}

}  // namespace
