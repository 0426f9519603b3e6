// Building and reading the product table of the boot disk.  Pure functions over
// tables and sector buffers: the sector I/O belongs to the driver-access functions.
#pragma once

#include <cstdint>
#include <span>

#include "abi/product_table.h"

// Zeroes all 209 bytes and stores the kind marker.  Every table built from nothing
// starts here.  0, or -1 without a table.
int kvat_initMbrTable(KELVATRA_MBR_TABLE* table);

// The values an installation writes besides the file entries: colours 0x87 on 7,
// one installed disk driver, the keyboard layout (twice the configured language),
// and the edition, installation type, loader version and installation ID it was
// prepared with.  Every other field keeps its value.  0, or -1 without a table.
int kvat_setMbrTableInstallValues(KELVATRA_MBR_TABLE* table, std::uint8_t product_type,
                                  std::uint8_t installation_type, std::uint8_t keyboard_language,
                                  std::uint16_t product_release,
                                  std::span<const std::uint32_t, 2> installation_id);

// Absolute first sector of a placed file's data: the partition's start sector plus the
// run's first block in sectors.
std::uint64_t kvat_dataRunStartSector(std::uint64_t partition_start, std::uint32_t first_block,
                                      std::uint32_t block_size);

// Points the entry of `which_file` (a kvat_loader_file) at a file of `file_size` bytes
// whose data begins at `run_start`.  The code entry leaves out the key-block sectors
// at the front of its data.  A file that was not installed has run start and size 0
// and gets an all-zero entry.  0; -1 without a table, for another `which_file`, or
// when the entry cannot describe the file (start beyond 32 bits, more than 65535
// sectors, a code file without code behind its key block); the entry is then left
// as it was.
int kvat_setMbrTableFileEntry(KELVATRA_MBR_TABLE* table, int which_file, std::uint64_t run_start,
                              std::uint64_t file_size);

// Start (both words) and length of the entry of `which_file`.  0; -1 without a table
// or an output, or for another `which_file`.
int kvat_getMbrTableFileEntry(const KELVATRA_MBR_TABLE* table, int which_file,
                              std::uint64_t* start_sector, std::uint16_t* length_sectors);

// Takes the table out of a sector 1 read from a disk.  0 with the table copied; 1 when
// the sector carries no table (the table is left alone); -1 for a missing table or a
// buffer shorter than the table.
int kvat_mbrTableFromSector(std::span<const std::uint8_t> sector, KELVATRA_MBR_TABLE* table);

// Puts the table at the start of a sector buffer; the bytes behind it keep their
// value, so a sector read, changed and written back loses nothing.  0; -1 for a
// missing table or a buffer shorter than the table.
int kvat_mbrTableToSector(const KELVATRA_MBR_TABLE* table, std::span<std::uint8_t> sector);
