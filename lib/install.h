// The installation's top level: the keys or the central user file, the checks of the
// driver's mode and of the input files, the single-user file, the disk work and the
// report; the confirmation screen the disk work shows.
#pragma once

struct kvat_config;
struct kvat_mount_entry;

// 0 installed; -1 settings refused or disk work failed; -16 the single-user file cannot be
// written; otherwise the code of the failed preparation.
int kvat_install(kvat_config* config);

// Fills the key record and takes its installation ID into the driver information.  0, or
// the code of kvat_initKeys.
int kvat_prepareSingleInstallation(kvat_config* config);

// Opens, checks and rebuilds the central user file when the driver information asks for
// it; 0 when nothing is to be done.
int kvat_prepareVCInstallation(kvat_config* config);

// 0; -10 missing setting; -16 the file does not open; -19 another computer ID; the code of
// the checks or of the rebuild.
int kvat_openUserFile(kvat_config* config);

// The driver in installation mode and every input file and setting present.  0 or -1.
int kvat_checkInstallSettings(kvat_config* config);

// 0 when the file exists, is not empty and opens read-only; -1 otherwise (logged).
int kvat_checkFileReadable(const char* path);
// kvat_checkFileReadable for a named file, saying "File ... is invalid" with the reason
// of a refusal: the system's words, or "empty".
int kvat_requireReadableFile(const char* path);

// 0 when the code file holds loader code behind the key-block sectors its first bytes go
// to; -1 said on stderr otherwise: the loader would have nothing to start.
int kvat_requireLoaderCode(const char* codeFile);

// The settings screen and its question.  0 confirmed (or force set); 1 not confirmed,
// also at the end of the input.
int kvat_confirmInstallSettings(kvat_config* config, const kvat_mount_entry* entry, const char* disk);
