// The update of an installation while the driver runs: the loader's files replaced in
// their runs or as new placements, the product table and, with an MBR image, the loader's
// MBR code rewritten in place; the checks made before anything is touched and the
// confirmation screen.
#pragma once

struct kvat_config;
struct kvat_mount_entry;

// Driver information present, at least one file to update, each given file readable and
// the code file signed.  In the token edition without a code file, the code file of the
// machine's USB controller (UHCI before OHCI) becomes config->code_file when it is given.
// 0, or -1 with the reason on standard error.
int kvat_checkUpdateSettings(kvat_config* config);

// The settings screen and its question.  0 confirmed (or force set); 1 not confirmed,
// also at the end of the input.
int kvat_confirmUpdateSettings(kvat_config* config, const kvat_mount_entry* entry, const char* disk);

// Updates the installation on install_device, else on the disk the driver reports as its
// installation disk.  A user file is judged and made this computer's table as the import
// does.  0 updated; -1 on every failure (reported once).
int kvat_update(kvat_config* config);
