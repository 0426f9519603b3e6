// The single-user file that a single-user installation makes for the pre-boot loader,
// the derivation of a record's one-way value and key from a user ID and a password, and
// the names of temporary user files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "abi/user_file.h"

struct kvat_config;
struct kvat_global_data;

inline constexpr std::size_t KVAT_SINGLE_USER_FILE_SIZE = 1263;
inline constexpr std::uint32_t KVAT_SINGLE_USER_TBS_LENGTH = 1257;
inline constexpr std::uint8_t KVAT_SINGLE_USER_RIGHTS = 5;
// The computer ID record of every single-user file.
inline constexpr std::uint8_t KVAT_SINGLE_USER_COMPUTER_ID[8] = {0x47, 0x89, 0x38, 0x82,
                                                                 0x68, 0x29, 0x88, 0x97};
inline constexpr const char* KVAT_SERVICE_USER_ID = "Service";

// A new malloc'ed "/tmp/kvat_XXXXXX" for mkstemp; null when memory runs out.
char* kvat_swGetTempfileName();

// Creates a new temporary user file (mode 0600) by that name.  0 with *fd open on it and
// `path` naming it; -3 when no name can be made (logged for `caller`); -16 when it cannot
// be created (`path` then holds the template; said with kvat_swTempfileFailed).
int kvat_swCreateTempfile(const char* caller, std::string& path, int* fd);

// A temporary file that cannot be made or filled (a full /tmp, say) ends the operation
// that needed it: `doing` ("create" or "write") and the system's reason go to standard
// error and the log.  -16.
int kvat_swTempfileFailed(const char* caller, const char* doing, const std::string& path, int error);

// Makes the written temporary file at `path` (open at `created`) the user file: *fd is
// closed and replaced, and config->user_file names the new file, marked for removal.
// The previous user file is left where it is, marked or not (kvat_consumeUserFile
// removes it once the table is on the disk).
void kvat_swAdoptTempfile(kvat_config* config, int* fd, int created, const std::string& path);

// The OWF of the user ID (zero-padded or cut to 16 bytes) and the record key of the user ID
// and the password (cut to 16 bytes or repeated to fill them).  0; -10 when an argument is
// missing.
int kvat_swCalculateKeysFromPassword(const char* userId, const char* password,
                                     std::uint8_t owf[16], std::uint8_t key[16]);

// The plain user part of a record for the given keys: the constant fields, random bytes,
// the rights value in each of its three bytes, the three disk keys and the words of the
// key record, the password settings and the policy of the configuration.  The inner tag
// and user OWF are left for kvat_swSealUserRecord.  0; -10 for a missing argument; the
// result of kvat_setPolicy; -1 when the random source fails.
int kvat_swFillUserPart(const kvat_config* config, std::uint8_t rights,
                        const kvat_global_data* keys, kvat_prf_user_data* part);

// Completes a record from a plain part: the inner tag, the OWF of the user ID in the record
// and in the part, and the part enciphered under the key of the user ID and the password.
// `part` is left as it was.  0; -10 for a missing argument.
int kvat_swSealUserRecord(const kvat_prf_user_data* part, std::uint16_t outerTag,
                          std::uint16_t innerTag, const char* userId, const char* password,
                          kvat_prf_user_record* record);

// Writes the 1263-byte single-user file for config->user_id and password_reset_code with
// the keys of the process's key record.  0; -10 without a key record or user ID or reset
// code; the failing derivation's or kvat_setPolicy's result; -16 for a short write.
int kvat_swWritePrfFile(kvat_config* config, std::uint8_t rights, int fd);

// Writes the single-user file into a new temporary file (mode 0600) and names it in
// config->user_file with KVAT_CFG_REMOVE_USER_FILE set.  0; -3, -16 or the writer's
// result, with no file left behind and the configuration unchanged.
int kvat_swBuildPrfFile(kvat_config* config);
