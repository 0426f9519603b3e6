// What a user file is before it is used: an update file, a user file of the software or
// the token edition, for this computer or another; and the stamp that marks a consumed
// user file which could not be deleted.
#pragma once

#include <cstdint>

struct kvat_config;

// The verdict on the file open at fd.  0 for a usable file, with KVAT_CFG_UPDATE_FILE in
// flags_c set exactly for an update file and *version the file-structure version of a user
// file; -10 for a negative descriptor; -19 when the file names another computer than
// computerId (no comparison when computerId is null); -20 for a wrong or unusable file,
// also one shorter than its own header declares or whose last record is cut (said on
// standard error at every verbosity); -16 or -3 when it cannot be read.  The
// descriptor's position is left undefined.
int kvat_checkPrfFile(kvat_config* config, const char* computerId, std::uint16_t* version, int fd);

// 1 when the file begins with the update-file magic, 0 when not (the descriptor is then
// back at offset 0); -16 when two bytes cannot be read.
int kvat_swCheckForUpdateFile(const kvat_config* config, int fd);

// Writes the 26-byte used-file stamp (the computer ID and the local time) over the start
// of the file, which is not truncated and never followed through a symbolic link.  0; -10
// for a missing argument; -16 when the file cannot be opened or written.
int kvat_stampUserFile(const kvat_config* config, const char* path);
