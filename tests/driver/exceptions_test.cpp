// Classification of sectors into exception codes, and the update window.
#include <gtest/gtest.h>

#include <functional>

#include "kvat/device.h"
#include "kvat/exceptions.h"
#include "kvat/kelvatra.h"

namespace {

// An installation disk with 63 sectors per track, two extended partition tables and
// the loader's files; cases change what they need.
kvat_device installation_disk() {
  // Value-initialised, so every field not set below, including is_plain, update_mode and the
  // update window, starts at zero, and each case changes only what it names.
  kvat_device d{};
  d.flags.may_have_partitions = 1;
  d.flags.is_installation_disk = 1;
  // Sixty-three sectors per track put the first track at sectors 0 to 62; the cases check 62 as
  // inside it and 63 as outside.
  d.geometry.sectors = 63;
  d.encryption_status = KELVATRA_HD_CRYPTED;
  // The two tables sit at 1000 and 6000; the case that lowers count to 1 shows that the table at
  // 6000 is then classified as an ordinary encrypted sector.
  d.exception_extended_partition.count = 2;
  d.exception_extended_partition.sector[0] = 1000;
  d.exception_extended_partition.sector[1] = 6000;
  // Each loader file covers its start through start plus length minus one: code 2000 to 2041, logo
  // 3000 to 3009, user 4000 to 4004, which the end and after-end cases check.
  d.exception_kvat_files.code_start_sector = 2000;
  d.exception_kvat_files.code_length = 42;
  d.exception_kvat_files.logo_start_sector = 3000;
  d.exception_kvat_files.logo_length = 10;
  d.exception_kvat_files.user_start_sector = 4000;
  d.exception_kvat_files.user_length = 5;
  return d;
}

// direct is passed as the third argument of kv_checkExceptionSector; an extended table is reported
// only with 1, the whole-disk case, and with 0 the same sector reads as encrypted.
struct Case {
  const char* name;
  std::function<void(kvat_device&)> setup;
  sector_t sector;
  int direct;
  int code;
};

// other_disk clears is_installation_disk, after which sector 1 becomes MBR_TABLE, the rest of the
// track FIRST_TRACK, and loader files no longer count.
void none(kvat_device&) {}
void other_disk(kvat_device& d) { d.flags.is_installation_disk = 0; }

// Besides the codes, the table fixes priorities: update window over first track, first track over
// loader file, background state over is_plain, loader file over is_plain, and loader and window
// ranges compared on 64 bits (2^32 + 2000 is not the code file; window 0xFFFFFFFF plus 2 covers
// 0x100000000).
const Case kCases[] = {
    {"installation track start", none, 0, 1, KVAT_SECTOR_INSTALL_TRACK},
    {"installation track table sector", none, 1, 1, KVAT_SECTOR_INSTALL_TRACK},
    {"installation track end", none, 62, 1, KVAT_SECTOR_INSTALL_TRACK},
    {"after the first track", none, 63, 1, KVAT_SECTOR_CRYPT},
    {"extended table, whole disk", none, 1000, 1, KVAT_SECTOR_EXTENDED_TABLE},
    {"extended table through a partition", none, 1000, 0, KVAT_SECTOR_CRYPT},
    {"second extended table", none, 6000, 1, KVAT_SECTOR_EXTENDED_TABLE},
    {"tables beyond count", [](kvat_device& d) { d.exception_extended_partition.count = 1; }, 6000,
     1, KVAT_SECTOR_CRYPT},
    {"before the code file", none, 1999, 1, KVAT_SECTOR_CRYPT},
    {"code file start", none, 2000, 1, KVAT_SECTOR_LOADER_FILE},
    {"code file end", none, 2041, 1, KVAT_SECTOR_LOADER_FILE},
    {"after the code file", none, 2042, 1, KVAT_SECTOR_CRYPT},
    {"logo file end", none, 3009, 0, KVAT_SECTOR_LOADER_FILE},
    {"after the logo file", none, 3010, 0, KVAT_SECTOR_CRYPT},
    {"user file", none, 4004, 0, KVAT_SECTOR_LOADER_FILE},
    {"after the user file", none, 4005, 0, KVAT_SECTOR_CRYPT},
    {"loader file compared on 64 bits", none, (sector_t{1} << 32) + 2000, 1, KVAT_SECTOR_CRYPT},
    {"first track wins over a loader file",
     [](kvat_device& d) { d.exception_kvat_files.code_start_sector = 10; }, 12, 1,
     KVAT_SECTOR_INSTALL_TRACK},
    {"other disk sector 0", other_disk, 0, 1, KVAT_SECTOR_FIRST_TRACK},
    {"other disk sector 1", other_disk, 1, 1, KVAT_SECTOR_MBR_TABLE},
    {"other disk sector 62", other_disk, 62, 1, KVAT_SECTOR_FIRST_TRACK},
    {"other disk: loader files do not count", other_disk, 2000, 1, KVAT_SECTOR_CRYPT},
    {"no partitions: sector 1 is encrypted",
     [](kvat_device& d) { d.flags.may_have_partitions = 0; }, 1, 1, KVAT_SECTOR_CRYPT},
    {"no geometry: no first track", [](kvat_device& d) { d.geometry.sectors = 0; }, 0, 1,
     KVAT_SECTOR_CRYPT},
    {"plain disk", [](kvat_device& d) { d.flags.is_plain = 1; }, 5000, 1,
     KVAT_SECTOR_PLAIN_DEVICE},
    {"plain disk keeps its loader files", [](kvat_device& d) { d.flags.is_plain = 1; }, 3000, 1,
     KVAT_SECTOR_LOADER_FILE},
    {"background encryption, before the border",
     [](kvat_device& d) {
       // With the border at 1500, sectors below it are encrypted and sectors from 1500 up are not
       // yet encrypted.
       d.encryption_status = KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS;
       d.exception_kvat_files.bg_encryption_border = 1500;
     },
     1499, 1, KVAT_SECTOR_CRYPT},
    {"background encryption, at the border",
     [](kvat_device& d) {
       d.encryption_status = KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS;
       d.exception_kvat_files.bg_encryption_border = 1500;
     },
     1500, 1, KVAT_SECTOR_NOT_YET_ENCRYPTED},
    {"background decryption, before the border",
     [](kvat_device& d) {
       // Decryption mirrors it: below the border already decrypted, from the border up still
       // encrypted.
       d.encryption_status = KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS;
       d.exception_kvat_files.bg_encryption_border = 1500;
     },
     1499, 1, KVAT_SECTOR_ALREADY_DECRYPTED},
    {"background decryption, at the border",
     [](kvat_device& d) {
       d.encryption_status = KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS;
       d.exception_kvat_files.bg_encryption_border = 1500;
     },
     1500, 1, KVAT_SECTOR_CRYPT},
    {"background state wins over plain",
     [](kvat_device& d) {
       // installation_disk leaves the border at zero, so sector 5000 is past it and reported not
       // yet encrypted although is_plain alone would give PLAIN_DEVICE.
       d.flags.is_plain = 1;
       d.encryption_status = KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS;
     },
     5000, 1, KVAT_SECTOR_NOT_YET_ENCRYPTED},
    {"update window on sector 0 wins over the first track",
     [](kvat_device& d) { kv_enableUpdateMode(&d, 0, 1); }, 0, 1, KVAT_SECTOR_UPDATE_AREA},
    {"update window ends before sector 1", [](kvat_device& d) { kv_enableUpdateMode(&d, 0, 1); },
     1, 1, KVAT_SECTOR_INSTALL_TRACK},
    {"update window over a loader file",
     [](kvat_device& d) { kv_enableUpdateMode(&d, 2040, 4); }, 2043, 0, KVAT_SECTOR_UPDATE_AREA},
    {"update window's end", [](kvat_device& d) { kv_enableUpdateMode(&d, 2040, 4); }, 2044, 0,
     KVAT_SECTOR_CRYPT},
    {"update window at the top of 32 bits",
     [](kvat_device& d) { kv_enableUpdateMode(&d, 0xFFFFFFFF, 2); }, 0x100000000ULL, 0,
     KVAT_SECTOR_UPDATE_AREA},
    {"closed window", [](kvat_device& d) {
       // After the window closes, sector 0 falls back to its first-track code.
       kv_enableUpdateMode(&d, 0, 1);
       kv_disableUpdateMode(&d);
     },
     0, 1, KVAT_SECTOR_INSTALL_TRACK},
};

TEST(ExceptionSectors, Classification) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh disk per case, so a window opened by one setup never reaches the next case.
    kvat_device d = installation_disk();
    c.setup(d);
    EXPECT_EQ(kv_checkExceptionSector(c.sector, &d, c.direct), c.code);
  }
}

TEST(ExceptionSectors, UpdateWindowLengthCountsItsLowSixteenBits) {
  kvat_device d = installation_disk();
  // Only the low 16 bits of the length count: 65536 has them all zero, so no window opens and the
  // call still returns 0.
  EXPECT_EQ(kv_enableUpdateMode(&d, 100, 65536), 0);
  EXPECT_EQ(d.flags.update_mode, 0u);

  // 0x10002 keeps 2 as its low 16 bits, so the window is sectors 100 and 101.
  EXPECT_EQ(kv_enableUpdateMode(&d, 100, 0x10002), 0);
  EXPECT_EQ(d.flags.update_mode, 1u);
  EXPECT_EQ(d.exception_kvat_files.update_start_sector, 100u);
  EXPECT_EQ(d.exception_kvat_files.update_length, 2);

  // A length of 0 leaves the open window as it is; a new window replaces it.
  EXPECT_EQ(kv_enableUpdateMode(&d, 500, 0), 0);
  EXPECT_EQ(d.exception_kvat_files.update_start_sector, 100u);
  // The new window at 500 replaces the old one, so sector 100 reads as encrypted again.
  EXPECT_EQ(kv_enableUpdateMode(&d, 500, 1), 0);
  EXPECT_EQ(kv_checkExceptionSector(100, &d, 1), KVAT_SECTOR_CRYPT);
  EXPECT_EQ(kv_checkExceptionSector(500, &d, 1), KVAT_SECTOR_UPDATE_AREA);
}

TEST(ExceptionSectors, ClosingTheWindowKeepsItsStart) {
  kvat_device d = installation_disk();
  // Closing with no window open still returns 0.
  EXPECT_EQ(kv_disableUpdateMode(&d), 0);  // no window open
  kv_enableUpdateMode(&d, 7, 3);
  EXPECT_EQ(kv_disableUpdateMode(&d), 0);
  EXPECT_EQ(d.flags.update_mode, 0u);
  EXPECT_EQ(d.exception_kvat_files.update_length, 0);
  // Closing clears update_mode and the length but keeps the start sector at 7.
  EXPECT_EQ(d.exception_kvat_files.update_start_sector, 7u);

  // A null device gives -1 from both calls.
  EXPECT_EQ(kv_enableUpdateMode(nullptr, 0, 1), -1);
  EXPECT_EQ(kv_disableUpdateMode(nullptr), -1);
}

}  // namespace
