// The management program's dumps of a user file, an update file and the user table
// installed on the boot disk.  They print record identities (OWFs), never keys.
#pragma once

#include <cstddef>
#include <cstdint>

struct kvat_config;

// Command dump_user_file: prints the user file or update file named by user_file.  0; -10
// without a name; -16 when it cannot be opened; the verdict's or the reader's failure.
int kvat_dumpUserFile(kvat_config* config);

// Command dump_user_table: prints the user table installed on the software edition's
// installation disk, read through the driver.  0; -15 without a usable driver, disk or
// product table; -13 when the table's sectors cannot be read; -3.
int kvat_dumpUserTable(kvat_config* config);

// Reads sectors first .. first + count - 1 of a whole-disk node through the driver into
// buffer (count x 512 bytes).  0; -10 for a missing path or buffer; -13 at the first
// sector that cannot be read.
int kvat_readSectors(const char* path, std::uint32_t first, std::uint32_t count, std::uint8_t* buffer);

// Prints the commands of the update file open at fd.  0; -10 for a missing argument or a
// file that is not an update file; -16 when it cannot be read; -20 for a damaged file; -3.
int kvat_dumpUpdateFile(const kvat_config* config, int fd);

// Prints a user table: computer ID, creation date and the record lists.
void kvat_printUserTable(const std::uint8_t* buffer, std::size_t length);

// Prints the OWF lists of the user and password-reset records and tells of a Trevomi
// key.  Always 0.
int kvat_swDumpUserRecords(const std::uint8_t* buffer, std::size_t length);

// Prints the OWF of the record at firstOffset and of every further record with the tag
// bytes (tag0, tag1).
void kvat_swPrintOwfList(const std::uint8_t* buffer, std::size_t length, std::uint8_t tag0,
                         std::uint8_t tag1, std::size_t firstOffset);
