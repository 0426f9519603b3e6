// What is encrypted: a hard disk's request for the next boot, kept in its product table
// for the pre-boot loader to carry out, and the immediate switches of diskettes and
// removable media through the driver.
#pragma once

#include <cstdint>

struct kvat_config;

// Moves the product table of config->device to `state` (a kelvatra_hd_encryption_status)
// along the transitions the loader can carry out; a disk without a table gets a fresh
// one for an encryption request, once both sectors the table overwrites are saved.
// 0 changed, nothing to change or already there; -1 refused or failed.
int kvat_changeHdEncryptionStatus(kvat_config* config, int state);

// The hard-disk commands: cancel a pending opposite request, else request the conversion
// for the next boot.  0 or -1.
int kvat_hdEncrypted(kvat_config* config);
int kvat_hdPlain(kvat_config* config);

// A diskette or removable medium switched at once to KELVATRA_HD_PLAIN or
// KELVATRA_HD_CRYPTED; a hard disk falls back to the commands above.  0 or -1.
int kvat_changeDeviceEncryptionStatus(kvat_config* config, std::uint8_t state);
int kvat_devicePlain(kvat_config* config);
int kvat_deviceEncrypted(kvat_config* config);

// All diskette drives switched (plain != 0: plain).  0 only when the driver's status word
// afterwards shows every drive in the asked mode.
int kvat_setFloppyMode(kvat_config* config, int plain);
int kvat_floppyEncrypted(kvat_config* config);
int kvat_floppyPlain(kvat_config* config);
