// Key backups: the 528-byte record that keeps a single-user installation's keys, user
// settings and password reset code, written to a diskette or into a backup directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/keys.h"

struct kvat_config;

inline constexpr std::uint16_t KVAT_KEY_BACKUP_MARKER = 0x0402;
inline constexpr std::size_t KVAT_KEY_BACKUP_SIZE = 528;
// A file must reach past the removable-media key to count as a key backup.
inline constexpr std::size_t KVAT_KEY_BACKUP_MIN_SIZE = 153;
// How a refusal of a key backup file names it.
inline constexpr const char* KVAT_KEY_BACKUP_KIND = "key backup file";
// Shown when a backup is made without a configured user ID.
inline constexpr const char* KVAT_KEY_BACKUP_DEFAULT_USER = "Demo User";

struct __attribute__((packed)) kvat_key_backup_entry {
  std::uint8_t companion[KVAT_COMPANION_LENGTH];
  std::uint8_t key[KVAT_KEY_LENGTH];
};

// Little-endian, no padding, no checksum.
struct __attribute__((packed)) kvat_key_backup_record {
  std::uint16_t marker;  // KVAT_KEY_BACKUP_MARKER
  std::uint8_t installation_id[KVAT_INSTALLATION_ID_LENGTH];
  std::uint8_t backup_number;  // 1 or 2; not read back
  char user_id[16];            // zero-padded, unterminated at 16 characters
  std::uint8_t password_flags;
  std::int16_t password_usage_count;
  std::int16_t password_lifetime;
  kvat_key_backup_entry entries[4];  // entries 1 to 4 of the key record
  std::uint8_t key_18[KVAT_KEY_LENGTH];
  std::uint8_t key_17[KVAT_KEY_LENGTH];
  std::uint8_t key_7[KVAT_KEY_LENGTH];
  std::uint8_t key_15[KVAT_KEY_LENGTH];
  std::uint8_t key_11[KVAT_KEY_LENGTH];
  std::uint8_t words_b[16];
  std::uint8_t reset_code[16];  // the reset code (or initial password) repeated to 16 bytes
  std::uint8_t keys_a_2[KVAT_KEY_LENGTH];
  std::uint8_t words_a[16];
  std::uint8_t key_21[KVAT_KEY_LENGTH];
  std::uint8_t keys_b_2[KVAT_KEY_LENGTH];
  std::uint8_t keys_b_6[KVAT_KEY_LENGTH];
};

static_assert(sizeof(kvat_key_backup_entry) == 40);
static_assert(sizeof(kvat_key_backup_record) == KVAT_KEY_BACKUP_SIZE);
static_assert(offsetof(kvat_key_backup_record, installation_id) == 2);
static_assert(offsetof(kvat_key_backup_record, backup_number) == 10);
static_assert(offsetof(kvat_key_backup_record, user_id) == 11);
static_assert(offsetof(kvat_key_backup_record, password_flags) == 27);
static_assert(offsetof(kvat_key_backup_record, password_usage_count) == 28);
static_assert(offsetof(kvat_key_backup_record, password_lifetime) == 30);
static_assert(offsetof(kvat_key_backup_record, entries) == 32);
static_assert(offsetof(kvat_key_backup_record, key_18) == 192);
static_assert(offsetof(kvat_key_backup_record, key_17) == 224);
static_assert(offsetof(kvat_key_backup_record, key_7) == 256);
static_assert(offsetof(kvat_key_backup_record, key_15) == 288);
static_assert(offsetof(kvat_key_backup_record, key_11) == 320);
static_assert(offsetof(kvat_key_backup_record, words_b) == 352);
static_assert(offsetof(kvat_key_backup_record, reset_code) == 368);
static_assert(offsetof(kvat_key_backup_record, keys_a_2) == 384);
static_assert(offsetof(kvat_key_backup_record, words_a) == 416);
static_assert(offsetof(kvat_key_backup_record, key_21) == 432);
static_assert(offsetof(kvat_key_backup_record, keys_b_2) == 464);
static_assert(offsetof(kvat_key_backup_record, keys_b_6) == 496);

// Builds the record of `record` and the configuration's user settings and writes it with
// one write.  0; -1 (logged) for a key record without installation ID or a short write.
int kvat_writeKeyBackup(kvat_config* config, int fd, std::uint8_t number,
                        const kvat_global_data* record);

// Reads one key backup into the record and the configuration's user settings.  Fields that
// a short file (at least KVAT_KEY_BACKUP_MIN_SIZE bytes) does not reach keep their value.
// 0 or -1 (logged).
int kvat_readKeyBackup(kvat_config* config, int fd, kvat_global_data* record);

// Creates backup file `number` in backup_path, or on backup_device mounted at
// backup_mountpoint, with mode 0600, and writes the process's key record into it.  0 or -1.
// A backup it replaces (always in backup_path, with force on the medium) is kept aside
// until kvat_settleKeyBackup.
int kvat_createKeyBackup(kvat_config* config, std::uint8_t number);
// Once the boot sectors name the new installation (`installed`), keeps the backup set
// aside under a name of its own (said on stdout) unless the new one is the same; otherwise
// puts it back in place of the new one, or removes the new one where none was set aside,
// so that a failed installation leaves the backups as they were.  0, or -1 said on stderr.
int kvat_settleKeyBackup(kvat_config* config, bool installed);

// Puts a file just written on its medium for good: its data, its own metadata and the
// directory entry that names it (`path`), so that a power cut from here on keeps it and a
// later write of the file system cannot take its blocks.  0, or -1 with errno's reason
// left to the caller.
int kvat_flushNewFile(int fd, const char* path);

// Reads the backup file from the same place into the process's key record.  0 or -1.
int kvat_restoreKeysFromBackup(kvat_config* config);

// After a failed kvat_createKeyBackup() or kvat_restoreKeysFromBackup() that could not
// mount the backup device: says on stderr what stands in the way and names backup_path
// (for `reading` as the place to read the backup from).  Nothing when the mount was not
// what failed.  -1 when the machine has no such device at all, else 0.
int kvat_explainBackupFailure(const kvat_config* config, bool reading);

// The installation's dialogue: the first backup, repeated until it succeeds, and an
// optional second one.  A failure on the backup device says what stands in the way and
// names backup_path.  0; -1 when standard input ends before the first backup exists, or
// when the backup device does not exist at all.
int kvat_createKeyBackups(kvat_config* config);
