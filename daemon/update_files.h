// The daemon's pass over its update directory: this computer's incremental update files,
// imported one after the other, oldest first.
#pragma once

#include <string>
#include <string_view>

struct kvat_config;

// "rc_", at most the first 8 characters of the computer ID, and ".".
std::string kvatd_updatePrefix(const char* computerId);

// Whether a directory entry's name is an update file for the prefix: 26 characters, the
// prefix, then decimal digits only.
bool kvatd_isUpdateFileName(std::string_view name, std::string_view prefix);

// Whether a file the daemon imports as root can be trusted: no symbolic link, a regular
// file (a directory when `directory`), owned by root and writable by nobody else.  Says
// why not on standard error, naming the path as the `kind` of source it is.
bool kvatd_isTrustedPath(const std::string& path, bool directory, const char* kind = "update file source");

// Whether the configured user file may be imported as root: the file and the directory
// it lies in pass kvatd_isTrustedPath.  A file that is not there is left to the import,
// which says so in its own words.
bool kvatd_mayImportUserFile(const char* path);

// Imports every update file of this computer from config->update_directory, oldest time
// stamp first so that a later file's changes win; each is removed after a successful
// import when the configuration asks for it.  The pass ends at the first file whose
// import fails, which the log says when later files wait for it; a file refused as
// untrusted is passed over.  `stop`, when given, is asked before each
// file: once it answers true the pass ends and leaves the rest.  config->user_file and
// its removal mark are the same afterwards.  0 after a pass; -1 when none was possible.
int kvatd_importUpdateFiles(kvat_config* config, bool (*stop)() = nullptr);
