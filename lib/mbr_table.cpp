/*
 * Builds, edits and reads the product table in memory and copies it to and from a sector buffer,
 * with no disk access of its own. A table built from nothing starts with kvat_initMbrTable, then
 * gets kvat_setMbrTableInstallValues and one kvat_setMbrTableFileEntry per installed file, and
 * kvat_mbrTableToSector lays it over a sector buffer. Reading runs the other way:
 * kvat_mbrTableFromSector checks the signature before copying, and kvat_getMbrTableFileEntry joins
 * each entry's two start words.
 */
#include "lib/mbr_table.h"

#include <cstring>

#include "abi/sector.h"

namespace {


// Colours of the loader's screen and the number of its disk drivers on a new
// installation.
constexpr std::uint8_t kInstallForegroundColour = 0x87;
constexpr std::uint8_t kInstallBackgroundColour = 7;
constexpr std::uint8_t kInstallDiskDrivers = 1;

// The four file kinds the table has entries for; kvat_setMbrTableFileEntry refuses any other value
// before it touches the table.
bool isLoaderFile(int which_file) {
  return which_file == KVAT_LOADER_FILE_CODE || which_file == KVAT_LOADER_FILE_LOGO ||
         which_file == KVAT_LOADER_FILE_USER || which_file == KVAT_LOADER_FILE_AUDIT;
}

}  // namespace

int kvat_initMbrTable(KELVATRA_MBR_TABLE* table) {
  if (table == nullptr) return -1;
  // Clearing the whole table first leaves every field the setters do not write, such as the high
  // start words, at zero.
  std::memset(table, 0, sizeof *table);
  table->mbr_table_signature = KELVATRA_MBR_TABLE_SIGNATURE;
  return 0;
}

int kvat_setMbrTableInstallValues(KELVATRA_MBR_TABLE* table, std::uint8_t product_type,
                                  std::uint8_t installation_type, std::uint8_t keyboard_language,
                                  std::uint16_t product_release,
                                  std::span<const std::uint32_t, 2> installation_id) {
  if (table == nullptr) return -1;
  table->foreground_colour = kInstallForegroundColour;
  table->background_colour = kInstallBackgroundColour;
  table->product_type = product_type;
  table->installation_type = installation_type;
  // The loader numbers its keyboard layouts at twice the configured language.
  table->national_keyboard = static_cast<std::uint8_t>(2 * keyboard_language);
  table->product_release = product_release;
  table->installed_disk_drivers = kInstallDiskDrivers;
  table->installation_id[0] = installation_id[0];
  table->installation_id[1] = installation_id[1];
  return 0;
}

std::uint64_t kvat_dataRunStartSector(std::uint64_t partition_start, std::uint32_t first_block,
                                      std::uint32_t block_size) {
  // The block number is widened to 64 bits before multiplying, so a large block number cannot
  // wrap. Example: with 8 sectors per block, block 100 of a partition starting at sector 2048
  // begins at 2048 + 800 = 2848.
  return partition_start + std::uint64_t{first_block} * (block_size / KVAT_SECTOR_SIZE);
}

int kvat_setMbrTableFileEntry(KELVATRA_MBR_TABLE* table, int which_file, std::uint64_t run_start,
                              std::uint64_t file_size) {
  if (table == nullptr || !isLoaderFile(which_file)) return -1;

  const std::uint64_t skip = which_file == KVAT_LOADER_FILE_CODE ? KVAT_CODE_KEY_BLOCK_SECTORS : 0;
  // Rounds up to whole sectors, so a size one byte past a sector boundary counts one more sector.
  // A size of 0 gives 0 sectors, and with a run start of 0 the entry ends up all zero.
  const std::uint64_t sectors = file_size / KVAT_SECTOR_SIZE + (file_size % KVAT_SECTOR_SIZE != 0);
  // The loader would read a wrapped length as tens of thousands of sectors and a
  // truncated start as someone else's data: refuse what the entry cannot hold.
  if (skip != 0 && sectors <= skip) return -1;
  const std::uint64_t length = sectors - skip;
  const std::uint64_t start = run_start + skip;
  // The check start < run_start catches the addition of the key-block skip wrapping past 64 bits.
  if (length > UINT16_MAX || start > UINT32_MAX || start < run_start) return -1;

  const auto start32 = static_cast<std::uint32_t>(start);
  const auto length16 = static_cast<std::uint16_t>(length);
  switch (which_file) {
    case KVAT_LOADER_FILE_CODE:
      table->code_start_sector = start32;
      // The start was checked to fit in 32 bits, so the high word is always 0.
      table->code_start_sector_high = 0;
      table->code_length_sectors = length16;
      break;
    case KVAT_LOADER_FILE_LOGO:
      table->logo_start_sector = start32;
      table->logo_start_sector_high = 0;
      table->logo_length_sectors = length16;
      break;
    case KVAT_LOADER_FILE_USER:
      table->user_start_sector = start32;
      table->user_start_sector_high = 0;
      table->user_length_sectors = length16;
      break;
    case KVAT_LOADER_FILE_AUDIT:
      table->audit_start_sector = start32;
      table->audit_start_sector_high = 0;
      table->audit_length_sectors = length16;
      break;
  }
  return 0;
}

int kvat_getMbrTableFileEntry(const KELVATRA_MBR_TABLE* table, int which_file,
                              std::uint64_t* start_sector, std::uint16_t* length_sectors) {
  if (table == nullptr || start_sector == nullptr || length_sectors == nullptr) return -1;
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::uint16_t length = 0;
  switch (which_file) {
    case KVAT_LOADER_FILE_CODE:
      low = table->code_start_sector;
      high = table->code_start_sector_high;
      length = table->code_length_sectors;
      break;
    case KVAT_LOADER_FILE_LOGO:
      low = table->logo_start_sector;
      high = table->logo_start_sector_high;
      length = table->logo_length_sectors;
      break;
    case KVAT_LOADER_FILE_USER:
      low = table->user_start_sector;
      high = table->user_start_sector_high;
      length = table->user_length_sectors;
      break;
    case KVAT_LOADER_FILE_AUDIT:
      low = table->audit_start_sector;
      high = table->audit_start_sector_high;
      length = table->audit_length_sectors;
      break;
    default:
      return -1;
  }
  *start_sector = std::uint64_t{high} << 32 | low;
  *length_sectors = length;
  return 0;
}

int kvat_mbrTableFromSector(std::span<const std::uint8_t> sector, KELVATRA_MBR_TABLE* table) {
  if (table == nullptr || sector.size() < sizeof *table) return -1;
  // Returning 1 without copying lets a caller tell a sector with no table apart from a bad call.
  if (!kvat_hasMbrTableSignature(sector.data())) return 1;
  std::memcpy(table, sector.data(), sizeof *table);
  return 0;
}

int kvat_mbrTableToSector(const KELVATRA_MBR_TABLE* table, std::span<std::uint8_t> sector) {
  if (table == nullptr || sector.size() < sizeof *table) return -1;
  // Only the table's own bytes are copied, so the rest of a sector that was read and changed is
  // written back as it was.
  std::memcpy(sector.data(), table, sizeof *table);
  return 0;
}
