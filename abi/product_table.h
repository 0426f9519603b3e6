// The reserved sectors at the start of an installed boot disk and the product table
// in its sector 1.  The administration library writes them, the module reads them at
// start-up, and the pre-boot loader reads them before any operating system runs, so
// every byte of the table is fixed: packed, little-endian, checked below field by
// field.  Nothing beyond the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/ids.h"
#include "abi/sector.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the product table is read in place as little-endian words");

// Sector map of an installed disk, in absolute sectors.  Sectors 4 and 5 are not used.
enum kvat_boot_sector : std::uint32_t {
  KVAT_BOOT_SECTOR_MBR = 0,                // loader MBR code over the disk's partition table
  KVAT_BOOT_SECTOR_TABLE = 1,              // product table at byte 0
  KVAT_BOOT_SECTOR_MBR_COPY = 2,           // copy of sector 0
  KVAT_BOOT_SECTOR_TABLE_COPY = 3,         // copy of sector 1, written right after it
  KVAT_BOOT_SECTOR_ORIGINAL_MBR = 6,       // the MBR the disk had before installation
  KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY = 7,  // second copy of it
};

// Sector 0: the first 446 bytes come from the loader's MBR image, the rest (partition
// table and boot signature) stays as the disk had it.
inline constexpr std::size_t KVAT_MBR_CODE_LENGTH = 446;
inline constexpr std::size_t KVAT_MBR_BOOT_SIGNATURE_OFFSET = 510;
inline constexpr std::uint8_t KVAT_MBR_BOOT_SIGNATURE_0 = 0x55;
inline constexpr std::uint8_t KVAT_MBR_BOOT_SIGNATURE_1 = 0xAA;

// The partition table between the MBR code and the boot signature, in sector 0 and in
// the sector of each extended table: four entries, little-endian.
struct KVAT_PARTITION_ENTRY {
  std::uint8_t boot_flag;      // 0x80 the active partition, 0x00 any other
  std::uint8_t first_chs[3];
  std::uint8_t type;           // 0: the entry is unused
  std::uint8_t last_chs[3];
  std::uint32_t first_sector;  // counted from the table's base
  std::uint32_t sector_count;
} __attribute__((packed));

inline constexpr std::size_t KVAT_PARTITION_ENTRIES = 4;
static_assert(sizeof(KVAT_PARTITION_ENTRY) == 16);
static_assert(offsetof(KVAT_PARTITION_ENTRY, type) == 4);
static_assert(offsetof(KVAT_PARTITION_ENTRY, first_sector) == 8);
static_assert(offsetof(KVAT_PARTITION_ENTRY, sector_count) == 12);
static_assert(KVAT_MBR_CODE_LENGTH + KVAT_PARTITION_ENTRIES * sizeof(KVAT_PARTITION_ENTRY) ==
              KVAT_MBR_BOOT_SIGNATURE_OFFSET);

// Whether a sector ends in the boot signature that marks an MBR or a partition table.
inline bool kvat_hasBootSignature(const std::uint8_t* sector) {
  return sector[KVAT_MBR_BOOT_SIGNATURE_OFFSET] == KVAT_MBR_BOOT_SIGNATURE_0 &&
         sector[KVAT_MBR_BOOT_SIGNATURE_OFFSET + 1] == KVAT_MBR_BOOT_SIGNATURE_1;
}

// Entry `index` (0 to 3) of the partition table in `sector`, whatever it holds.
inline KVAT_PARTITION_ENTRY kvat_partitionEntry(const std::uint8_t* sector, std::size_t index) {
  KVAT_PARTITION_ENTRY entry;
  __builtin_memcpy(&entry, sector + KVAT_MBR_CODE_LENGTH + index * sizeof entry, sizeof entry);
  return entry;
}

// Whether a disk's sector 0 holds a partition table whose first entry is in use: the
// running system takes an encrypted hard disk by its first partition, so the loader
// converts no other disk.
inline bool kvat_hasFirstPartition(const std::uint8_t* sector) {
  if (!kvat_hasBootSignature(sector)) return false;
  const KVAT_PARTITION_ENTRY first = kvat_partitionEntry(sector, 0);
  return first.type != 0 && first.sector_count != 0;
}

// The loader's files as the table, the library and the module's location requests
// number them.
enum kvat_loader_file {
  KVAT_LOADER_FILE_CODE = 1,
  KVAT_LOADER_FILE_LOGO = 2,
  KVAT_LOADER_FILE_USER = 4,
  KVAT_LOADER_FILE_AUDIT = 8,
};

// The code file's data begins with the two sectors of the wrapped key block; the
// table's code entry starts behind them and leaves them out of its length.
inline constexpr std::uint32_t KVAT_CODE_KEY_BLOCK_SECTORS = 2;

// Kind marker at byte 120: the bytes 1C 62 D5 3F 87 75 28 2D, read as two
// little-endian words or as one 64-bit word.
inline constexpr std::uint32_t KELVATRA_MBR_TABLE_SIGNATURE_LOW = 0x3FD5621C;
inline constexpr std::uint32_t KELVATRA_MBR_TABLE_SIGNATURE_HIGH = 0x2D287587;
inline constexpr std::uint64_t KELVATRA_MBR_TABLE_SIGNATURE =
    static_cast<std::uint64_t>(KELVATRA_MBR_TABLE_SIGNATURE_HIGH) << 32 |
    KELVATRA_MBR_TABLE_SIGNATURE_LOW;
inline constexpr std::size_t KELVATRA_MBR_TABLE_SIGNATURE_OFFSET = 120;

// Written as zeros and read by no part of this system; kept for the loader.
struct MBR_TABLE_AUTOSTART {
  std::uint8_t hd_algorithm_id;
  std::uint8_t hd_key[32];
  std::uint8_t boot_count;
  std::uint8_t expiration_date[8];
  std::uint8_t user_id[16];
  std::uint8_t application_key[16];
  std::uint16_t active;
  std::uint8_t wait_time;
  std::uint8_t expiration_time[4];
} __attribute__((packed));

// Start sectors are absolute; each has a high word, which the library writes as 0.
// Lengths count sectors.
struct _kelvatra_mbr_table {
  std::uint32_t code_start_sector;  // behind the two key-block sectors
  std::uint32_t code_start_sector_high;
  std::uint16_t code_length_sectors;  // key-block sectors not counted
  std::uint32_t logo_start_sector;
  std::uint32_t logo_start_sector_high;
  std::uint16_t logo_length_sectors;
  std::uint32_t user_start_sector;  // also where the loader reads its user table
  std::uint32_t user_start_sector_high;
  std::uint16_t user_length_sectors;
  std::uint8_t hd_encryption_status;  // kelvatra_hd_encryption_status
  std::uint8_t foreground_colour;
  std::uint8_t background_colour;
  std::uint32_t user_signature[4];
  std::uint32_t supervisor_signature[4];
  std::uint8_t product_type;       // 0 token edition, 1 software edition
  std::uint8_t installation_type;  // kelvatra_installation_type
  std::uint8_t national_keyboard;
  std::uint8_t no_user_dialog;
  std::uint16_t product_release;  // loader version of the installed code file
  std::uint8_t encrypted_virtual_disks;
  std::uint8_t installed_disk_drivers;
  std::uint32_t installation_id[2];
  std::uint8_t force_password_change;
  std::uint32_t remaining_sectors_to_crypt;  // background conversion, kept by the loader
  std::uint32_t next_sector_to_crypt;        // border of a background conversion
  std::uint32_t audit_start_sector;
  std::uint32_t audit_start_sector_high;
  std::uint16_t audit_length_sectors;
  std::uint8_t shutdown_mode;
  std::uint8_t reserved_mbr_table[19];
  std::uint64_t mbr_table_signature;  // KELVATRA_MBR_TABLE_SIGNATURE when a table is present
  MBR_TABLE_AUTOSTART autostart;
} __attribute__((packed));

typedef _kelvatra_mbr_table KELVATRA_MBR_TABLE;

// Whether the table names loader files (the audit file does not count): the disk that
// carries the loader, as the running system and the loader tell it.
inline bool kvat_tableNamesLoaderFiles(const KELVATRA_MBR_TABLE& table) {
  return table.code_length_sectors || table.logo_length_sectors || table.user_length_sectors;
}

inline constexpr std::size_t KELVATRA_MBR_TABLE_SIZE = 209;

static_assert(sizeof(MBR_TABLE_AUTOSTART) == 81);
static_assert(offsetof(MBR_TABLE_AUTOSTART, hd_algorithm_id) == 0);
static_assert(offsetof(MBR_TABLE_AUTOSTART, hd_key) == 1);
static_assert(offsetof(MBR_TABLE_AUTOSTART, boot_count) == 33);
static_assert(offsetof(MBR_TABLE_AUTOSTART, expiration_date) == 34);
static_assert(offsetof(MBR_TABLE_AUTOSTART, user_id) == 42);
static_assert(offsetof(MBR_TABLE_AUTOSTART, application_key) == 58);
static_assert(offsetof(MBR_TABLE_AUTOSTART, active) == 74);
static_assert(offsetof(MBR_TABLE_AUTOSTART, wait_time) == 76);
static_assert(offsetof(MBR_TABLE_AUTOSTART, expiration_time) == 77);

static_assert(sizeof(KELVATRA_MBR_TABLE) == KELVATRA_MBR_TABLE_SIZE);
static_assert(alignof(KELVATRA_MBR_TABLE) == 1);
static_assert(offsetof(KELVATRA_MBR_TABLE, code_start_sector) == 0);
static_assert(offsetof(KELVATRA_MBR_TABLE, code_start_sector_high) == 4);
static_assert(offsetof(KELVATRA_MBR_TABLE, code_length_sectors) == 8);
static_assert(offsetof(KELVATRA_MBR_TABLE, logo_start_sector) == 10);
static_assert(offsetof(KELVATRA_MBR_TABLE, logo_start_sector_high) == 14);
static_assert(offsetof(KELVATRA_MBR_TABLE, logo_length_sectors) == 18);
static_assert(offsetof(KELVATRA_MBR_TABLE, user_start_sector) == 20);
static_assert(offsetof(KELVATRA_MBR_TABLE, user_start_sector_high) == 24);
static_assert(offsetof(KELVATRA_MBR_TABLE, user_length_sectors) == 28);
static_assert(offsetof(KELVATRA_MBR_TABLE, hd_encryption_status) == 30);
static_assert(offsetof(KELVATRA_MBR_TABLE, foreground_colour) == 31);
static_assert(offsetof(KELVATRA_MBR_TABLE, background_colour) == 32);
static_assert(offsetof(KELVATRA_MBR_TABLE, user_signature) == 33);
static_assert(offsetof(KELVATRA_MBR_TABLE, supervisor_signature) == 49);
static_assert(offsetof(KELVATRA_MBR_TABLE, product_type) == 65);
static_assert(offsetof(KELVATRA_MBR_TABLE, installation_type) == 66);
static_assert(offsetof(KELVATRA_MBR_TABLE, national_keyboard) == 67);
static_assert(offsetof(KELVATRA_MBR_TABLE, no_user_dialog) == 68);
static_assert(offsetof(KELVATRA_MBR_TABLE, product_release) == 69);
static_assert(offsetof(KELVATRA_MBR_TABLE, encrypted_virtual_disks) == 71);
static_assert(offsetof(KELVATRA_MBR_TABLE, installed_disk_drivers) == 72);
static_assert(offsetof(KELVATRA_MBR_TABLE, installation_id) == 73);
static_assert(offsetof(KELVATRA_MBR_TABLE, force_password_change) == 81);
static_assert(offsetof(KELVATRA_MBR_TABLE, remaining_sectors_to_crypt) == 82);
static_assert(offsetof(KELVATRA_MBR_TABLE, next_sector_to_crypt) == 86);
static_assert(offsetof(KELVATRA_MBR_TABLE, audit_start_sector) == 90);
static_assert(offsetof(KELVATRA_MBR_TABLE, audit_start_sector_high) == 94);
static_assert(offsetof(KELVATRA_MBR_TABLE, audit_length_sectors) == 98);
static_assert(offsetof(KELVATRA_MBR_TABLE, shutdown_mode) == 100);
static_assert(offsetof(KELVATRA_MBR_TABLE, reserved_mbr_table) == 101);
static_assert(offsetof(KELVATRA_MBR_TABLE, mbr_table_signature) == KELVATRA_MBR_TABLE_SIGNATURE_OFFSET);
static_assert(offsetof(KELVATRA_MBR_TABLE, autostart) == 128);
static_assert(KELVATRA_MBR_TABLE_SIZE <= KVAT_SECTOR_SIZE);

// What the pre-boot loader keeps in `reserved_mbr_table` while it converts a disk in
// the background states: the run of sectors it is writing at that moment.  The run
// starts at `next_sector_to_crypt`; a cut in the middle of it leaves a converted head
// and an unconverted tail, and the digest of the run as it looks once converted tells
// after a restart where the one ends and the other begins, so that no sector is
// converted twice.  Outside a conversion the bytes are zero again.
struct KVAT_CONVERSION_JOURNAL {
  std::uint8_t state;                 // the in-progress state the run belongs to (6 or 7)
  std::uint32_t first_sector;         // the run's first sector, the table's border
  std::uint16_t sectors;              // the run's length
  std::uint8_t converted_digest[8];   // first bytes of SHA-256 of the converted run
  std::uint8_t check[4];              // first bytes of SHA-256 of the 15 bytes above
} __attribute__((packed));

static_assert(sizeof(KVAT_CONVERSION_JOURNAL) == sizeof(KELVATRA_MBR_TABLE::reserved_mbr_table));
static_assert(offsetof(KVAT_CONVERSION_JOURNAL, state) == 0);
static_assert(offsetof(KVAT_CONVERSION_JOURNAL, first_sector) == 1);
static_assert(offsetof(KVAT_CONVERSION_JOURNAL, sectors) == 5);
static_assert(offsetof(KVAT_CONVERSION_JOURNAL, converted_digest) == 7);
static_assert(offsetof(KVAT_CONVERSION_JOURNAL, check) == 15);

// Whether a sector 1 read from a disk carries a product table.  Only the eight marker
// bytes decide; every other byte may hold anything.  `sector` holds at least the
// table's 209 bytes.
inline bool kvat_hasMbrTableSignature(const std::uint8_t* sector) {
  const std::uint8_t* marker = sector + KELVATRA_MBR_TABLE_SIGNATURE_OFFSET;
  const std::uint32_t low = static_cast<std::uint32_t>(marker[0]) |
                            static_cast<std::uint32_t>(marker[1]) << 8 |
                            static_cast<std::uint32_t>(marker[2]) << 16 |
                            static_cast<std::uint32_t>(marker[3]) << 24;
  const std::uint32_t high = static_cast<std::uint32_t>(marker[4]) |
                             static_cast<std::uint32_t>(marker[5]) << 8 |
                             static_cast<std::uint32_t>(marker[6]) << 16 |
                             static_cast<std::uint32_t>(marker[7]) << 24;
  return low == KELVATRA_MBR_TABLE_SIGNATURE_LOW && high == KELVATRA_MBR_TABLE_SIGNATURE_HIGH;
}
