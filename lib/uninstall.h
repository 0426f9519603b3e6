// Undoing an installation on the boot disk: the saved MBR back into sector 0, the
// reserved sectors and the product tables cleared, the driver's hold on the disk
// released and the installation directories removed; and the way back from the sector
// backup files written at installation.
#pragma once

#include "lib/config.h"
#include "lib/disks.h"

// Uninstalls from the configured disk, or the first with a master boot record.  0 or -1.
int kvat_uninstallMbr(kvat_config* config);

// Clears sectors 1 and 3 (the product table) of `disk`, or of every listed disk that
// carries a table, and has the driver release each.  0 when every write and release
// succeeded, -1 (with the reason on standard error) when one failed.
int kvat_uninstallKelvatraSectors(kvat_config* config, const char* disk);

// Has the driver give up the disk: no more encryption, protection or redirection.  0, -1.
int kvat_disableProtection(const char* disk);

// Removes the installation directories of the list's candidates.  0 when at least one
// was removed and none failed; 1 when there was none to remove (or each was declined);
// -1 when one could not be removed, said on standard error with its path.
int kvat_removeInstallDirectories(kvat_config* config, kvat_mount_entry* list);

// Writes sectors 0, 1, 2, 3, 6 and 7 of `disk` back from their backup files and has the
// driver let go of the disk.  The disk that carries the loader gets all of them or none
// (a declined one aside); another needs the backups of sectors 1 and 3 and takes the
// others that were made.  0 when they came back or were declined; -1, with the reason,
// otherwise.
int kvat_doUninstallUsingBackupFiles(kvat_config* config, const char* disk);

// One sector from its backup file, the disk's own ("<name>.<base>") before the plain
// name, which only a restore of the configured disk takes.  0 written or declined; -1.
int kvat_restoreBackupSector(kvat_config* config, long sector, const char* disk, const char* name,
                             const char* base);
