// The import of a user file or an update file onto the installed boot disk: checked,
// turned into this computer's table or applied to the installed one, and written where
// the loader reads it.
#pragma once

#include <cstdint>
#include <string>

#include "abi/sector.h"
#include "lib/memory_wipe.h"

struct kvat_config;

// Imports config->user_file.  0 when the new table is on the disk; -10, -15, -16, -19,
// -20 or the failing step's result otherwise.  The file is removed (when marked) only
// once the new table is on the disk: after a failure it stays where it was, unchanged,
// for the next try.  config->user_file and its removal mark are the same afterwards as
// before, whatever the outcome.
int kvat_updateUserFile(kvat_config* config);

// The steps of the import that any command bringing a user file onto the installation
// runs, so that every such file is judged and transformed alike.  `loud` false keeps the
// messages back (the daemon's quiet rule).

// The user file's name and removal mark as the administrator gave them.
struct kvat_kept_user_file {
  std::string name;
  bool remove;
};
kvat_kept_user_file kvat_keepUserFile(const kvat_config* config);
// Once the new table is on the disk, and only then: removes the temporary table made on
// the way and the administrator's file when it was marked for removal (each stamped when
// it cannot be unlinked), and clears the mark.
void kvat_consumeUserFile(kvat_config* config, const kvat_kept_user_file& kept);
// Puts name and mark back; after a failure a temporary file made on the way is removed
// first, so that it is never mistaken for the administrator's file, and the
// administrator's file stays as it was.
void kvat_restoreUserFile(kvat_config* config, const kvat_kept_user_file& kept, bool failed);

// Refuses a driver without information and a single-user installation, then opens
// config->user_file read-only (never through a link) into *fd.  0; -15 or -16 with
// the import's message.
int kvat_openImportedUserFile(kvat_config* config, int* fd, bool loud);

// Judges the file open at *fd for `disk`, refuses a product table whose user entry lies
// in front of the disk's first partition and, in the software edition, turns a central
// user file into this computer's table or applies an update file to the table installed
// there; `tableSector` receives sector 1 of the disk as read.  Afterwards *fd and config->user_file
// refer to the table to install (a temporary file marked for removal when one was made).
// 0; the import's codes with its messages.
int kvat_prepareUserTable(kvat_config* config, const char* disk, std::uint8_t tableSector[KVAT_SECTOR_SIZE], int* fd,
                          bool loud);

// Sector 1 and the user table it names, as a command read them before it made its new
// tables.  kvatd and kvat_ctrl keep apart by the installation's lock; whatever a program
// that takes none wrote meanwhile would be written over with tables made from the older
// state, or the loader's files it removed written into blocks the file system gave back.
struct kvat_installed_state {
  std::uint8_t table[KVAT_SECTOR_SIZE] = {};
  kvat_wiped_bytes users;  // empty when there is none, or it cannot be read
};
// 0; -1 when sector 1 cannot be read.
int kvat_readInstalledState(const char* disk, kvat_installed_state& state);
// Whether sector 1, and with `users` the user table too, still hold what `read` holds.
bool kvat_installationAsRead(const char* disk, const kvat_installed_state& read, bool users);
