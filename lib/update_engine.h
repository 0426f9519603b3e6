// The update engine: the central administration's incremental update files (add or
// replace a user, delete a user, delete every user but a list, set the Trevomi key)
// applied to the user table installed on the boot disk.  The byte format is in
// abi/user_file.h.
//
// A table in memory is a byte vector whose size is its used length: the TBS record at its
// start and every record inside it.  Records that commands add go to the end, inside the
// TBS; the TBS length and the used length grow and shrink together.  A failing command
// abandons the whole file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/memory_wipe.h"

struct kvat_config;

using kvat_user_table = kvat_wiped_bytes;

// Reads the command block of the update file open at fd: block holds the bytes read of
// the declared length.  0; -10 for a negative descriptor or a missing block; -16 when the
// header or no byte of the block can be read (a declared length of 0 included); -20 when
// the file is not an update file; -3 when memory runs out.
int kvat_readUpdateData(int fd, kvat_wiped_bytes* block);

// The offset of the first record of the kind (tag bytes 0x2B or 0x2D, then 0xB1) whose
// first 16 value bytes are the OWF.  0; -10 for bad arguments; -15 for a record of the
// kind with a value shorter than 16 bytes; -20 when none matches.
int kvat_findUserRecord(const std::uint8_t* table, std::size_t length, const std::uint8_t owf[16],
                        std::uint8_t tag0, std::uint8_t tag1, std::size_t* offset);

// Puts the first record of the kind found in the record area into the table: over the
// record with the same OWF when that has the same length, otherwise at the end (a record
// of another length with that OWF is taken out first).  Further records of the kind with
// that OWF are taken out.  0; -10; -20 for an area without a usable record of the kind (a
// value of at least 400 bytes that ends inside the area); -3.
int kvat_addUserRecord(const kvat_config* config, std::uint16_t version, kvat_user_table& table,
                       const std::uint8_t* area, std::size_t length, std::uint8_t tag0,
                       std::uint8_t tag1);

// Takes the record at the offset out of the table and the TBS.  0; -20 when it does not
// end inside the table; -3.
int kvat_removeTlv(kvat_user_table& table, std::size_t offset);

// Removes every record of the kind whose OWF is not in the list of `count` OWFs.  0; -10;
// -15 for a record of the kind with a value shorter than 16 bytes; the removal's result.
int kvat_deleteRecordsExcept(const kvat_config* config, std::uint16_t version,
                             kvat_user_table& table, const std::uint8_t* owfs, std::size_t count,
                             std::uint8_t tag0, std::uint8_t tag1);

// Appends a Trevomi key record with the key.  0; -10; -3.
int kvat_appendKeyRecord(const kvat_config* config, kvat_user_table& table,
                         const std::uint8_t* key, std::size_t length);

// The commands, each on the payload behind its version.  0 or the command's failure.  A
// deletion takes every user and password-reset record with the OWF.
int kvat_cmdAddUser(const kvat_config* config, std::uint16_t version, kvat_user_table& table,
                    const std::uint8_t* payload, std::size_t length);
int kvat_cmdDeleteUser(const kvat_config* config, std::uint16_t version, kvat_user_table& table,
                       const std::uint8_t* payload, std::size_t length);
int kvat_cmdDeleteAllExcept(const kvat_config* config, std::uint16_t version,
                            kvat_user_table& table, const std::uint8_t* payload,
                            std::size_t length);
int kvat_cmdAddTrevomiKey(const kvat_config* config, std::uint16_t version,
                          kvat_user_table& table, const std::uint8_t* payload,
                          std::size_t length);

// Runs one command by its tag.  The command's result; -20 for an unknown tag.
int kvat_executeUpdateCommand(const kvat_config* config, std::uint16_t tag, std::uint16_t version,
                              kvat_user_table& table, const std::uint8_t* payload,
                              std::size_t length);

// Runs every command of the block in order on a copy of the table; the table changes only
// when all succeed.  0; -20 for a malformed command, a failing one or a block without a
// command; -3.
int kvat_applyUpdateData(const kvat_config* config, kvat_user_table& table,
                         const std::uint8_t* block, std::size_t length);

// The used part of a table read from its reserved sectors: the TBS at its start and its
// value, never bytes behind it that an earlier, longer table left there.  0; -10.
int kvat_getUsedTableLength(const std::uint8_t* sectors, std::size_t size, std::size_t* used);

// Applies the update file open at *fd to the user table installed in `count` sectors from
// `first` on the disk, and writes the changed table to a new temporary file, which
// replaces *fd (left at its end) and config->user_file (marked for removal); an update
// file marked for removal is unlinked, or stamped when that fails.  0; the failing step's
// result with nothing changed.
int kvat_updateUserTable(kvat_config* config, const char* disk, std::uint32_t first,
                         std::uint32_t firstHigh, std::uint32_t count, int* fd);
