// The disk side of an installation: the boot disk and its target partition, the loader's
// files, the product table, the confirmation, the key backups, the backups of the six
// reserved sectors and the new boot sectors, written in an order that keeps the disk
// bootable or restorable after a cut between any two writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "abi/product_table.h"
#include "platform/sys/system.h"

struct kvat_config;

// Installs the loader on install_device or the first disk with a master boot record.
// 0 installed; -1 (with the reason on standard error).  Over an installed disk the files
// its table names keep their runs until the new table is written; a failure before that
// puts them back under their names and removes what the attempt placed.  Over an
// installed disk `uncut` holds the signals from the key backups on: the caller keeps them
// held until it has said how the installation ended.
int kvat_installMbr(kvat_config* config, std::optional<kvat::sys::SignalsHeld>& uncut);

// Saves sectors 0, 1, 2, 3, 6 and 7 of `disk` into "<backup name>.<base>".  On a disk that
// already carries a table the saved sector 0 is the original MBR kept in sector 6, and the
// files of the other sectors are kept from the first installation.  0; -1 at
// the first sector that cannot be saved.
int kvat_backupBootSectors(kvat_config* config, const char* disk, const char* base);

// Whether kvat_backupBootSectors would keep a file that does not hold its sector (a stale
// or planted backup), without writing anything.  0 none; -1 with the reason on standard
// error.
int kvat_checkBootSectorBackups(kvat_config* config, const char* disk, const char* base);

// One sector (or `contents` in its place) into its backup file.  A file of that name that
// already holds these 512 bytes is kept and counts as saved; one with other contents is
// kept too but fails (it does not hold this disk's sector) unless `keepAny` is set.  0; -1.
int kvat_backupSectorToFile(kvat_config* config, const char* disk, const char* base, std::uint32_t sector,
                            const char* name, const std::uint8_t* contents = nullptr, bool keepAny = false);

// Opens a sector backup file that exists for reading, when it may stand for its sector: a
// regular file, no symbolic link, the caller's own and writable by nobody else.  Any other
// (one another user put there, or may change, as in /tmp) would put his bytes into the
// boot sectors, or, read as a key backup (`what` "key backup file"), his keys into the
// installation.  The descriptor, which the caller closes; -1 for a file refused, with the
// file and the reason on standard error; -2, with nothing said, when it does not open,
// and the error number in *openError.
int kvat_openBackupFile(const char* path, int* openError, const char* what = "sector backup file");

// An empty file under a backup's name holds no sector: it is a save cut short (the
// program killed between the file's creation and its write), not a backup to keep.
bool kvat_isCutShortSave(const char* path);

// Creates `path` exclusively with mode 0600, without following a link, and writes `count`
// bytes.  0; -1 for a missing argument, a file that exists or cannot be created, or a
// short write (the file is then removed).  *error, when given, receives the system's reason
// for a create or a write that failed (ENOSPC for a short one), else 0.
int kvat_backupToNewFile(const char* path, const void* data, long count, int* error = nullptr);

// The loader's MBR code: the first 446 bytes of the MBR image at `path`.  0; -1 with
// the reason on standard error when the image does not open or is shorter.
int kvat_readMbrImage(const char* path, std::uint8_t code[KVAT_MBR_CODE_LENGTH]);

// Writes the boot sectors in the order 6, 7 (the MBR found), 1, 3 (the table), 0, 2 (the
// loader's MBR over the found partition table).  The MBR image is read before anything is
// written.  On a disk that already carries a table, sectors 6 and 7 keep the original MBR
// and sector 0 is rebuilt from it.  0; -1 at the first failure.
int kvat_writeBootSectors(kvat_config* config, const char* disk, const KELVATRA_MBR_TABLE* table);
