// This computer's record in a user file of the central administration: it carries the
// computer's hard-disk key under a key made from the host name and the computer ID.  The
// library takes the key out and rebuilds the file without the record before the file goes
// onto the boot disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/user_file.h"

struct kvat_config;

// The host name folded to the 16 bytes that stand for the computer's user ID: blanks
// after it, lower case, the characters past 16 XORed in (at most 64 characters count).
void kvat_swFoldHostname(const char* hostname, std::uint8_t folded[16]);

// The OWF and record key of the computer record: the folded host name as user ID and the
// computer ID as password.  0; -10 when an argument, the host name or the computer ID is
// missing.
int kvat_swCalculateMachineKeys(const kvat_config* config, std::uint8_t owf[16],
                                std::uint8_t key[16]);

// Deciphers a computer record's user part in place and, when it is this computer's,
// copies its hard-disk key into the process's key record.  0; -10 for a missing argument
// or key record; -20 for a wrong inner tag or OWF.
int kvat_swCheckOwnUserTag(const kvat_config* config, std::uint8_t part[KVAT_USER_PART_LENGTH],
                           const std::uint8_t owf[16], const std::uint8_t key[16]);

// Writes from offset 0: the TBS header with the length less the left-out record, the
// value without the bytes [recordOffset, recordOffset + recordLength), and 7 zero bytes.
// 0; -10 for a bad argument or a record past the value; -16 for a short write.
int kvat_swWriteRebuiltPrfFile(const kvat_config* config, int fd, const std::uint8_t* value,
                               std::size_t length, std::size_t recordOffset,
                               std::size_t recordLength);

// The same into a new temporary file, which replaces *fd (left at its end) and
// config->user_file (marked for removal); a previous user file marked for removal is
// unlinked, or stamped when that fails.  0; -10, -3, -16 with nothing changed.
int kvat_swRebuildPrfFile(kvat_config* config, int* fd, const std::uint8_t* value,
                          std::size_t length, std::size_t recordOffset, std::size_t recordLength);

// Finds this computer's record in the user file open at *fd, takes its hard-disk key and
// rebuilds the file without it (see kvat_swRebuildPrfFile).  0; the failing step's result.
int kvat_swUpdateUserFile(kvat_config* config, int* fd);

// Says on standard error, for the user file of `config`, why kvat_swUpdateUserFile gave
// `rc` when no computer record of this host opened (-10: none found, -20: the computer
// ID does not open it); the computer ID itself, which guards the key, stays unsaid.
// Whether it said so.
bool kvat_swSayNoComputerRecord(const kvat_config* config, int rc);
