// The top levels of the commands that take an installation off the boot disk: the
// uninstallation with its refusals and key-backup dialogue, and the restore of the
// saved boot sectors from their backup files.
#pragma once

struct kvat_config;

// Uninstalls once every disk is decrypted and, for a single-user installation, the
// installation's own key backup has been presented.  0 uninstalled; -15 a disk is not
// decrypted or the installation is not a software one; -1 driver information missing
// (without force) or the disk work failed.
int kvat_uninstall(kvat_config* config);

// Writes the saved boot sectors back from their backup files, on the configured disk or
// on every listed disk with a product table.  0 restored, declined or nothing found;
// -1 no driver answers (the sectors go through it), uninstallation not allowed, a disk
// encrypted or converting (by the driver's word or a table), or the restore of a disk
// failed.
int kvat_uninstallUsingBackupFiles(kvat_config* config);
