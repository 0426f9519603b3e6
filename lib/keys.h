// The key record of a process: the disk keys with their companions, the spare key slots
// that only key backups and the wrapped key block carry, and the installation ID.
#pragma once

#include <cstddef>
#include <cstdint>

struct kvat_config;

inline constexpr int KVAT_KEY_LENGTH = 32;
inline constexpr int KVAT_COMPANION_LENGTH = 8;
inline constexpr int KVAT_KEY_ENTRIES = 23;
inline constexpr int KVAT_INSTALLATION_ID_LENGTH = 8;

// Entries whose keys the rest of the system uses.
inline constexpr int KVAT_ENTRY_WRAPPED_ONLY = 0;  // carried only by the wrapped key block
inline constexpr int KVAT_ENTRY_HARD_DISK = 1;
inline constexpr int KVAT_ENTRY_FLOPPY = 2;
inline constexpr int KVAT_ENTRY_MEDIA = 3;

struct kvat_key_entry {
  std::uint8_t key[KVAT_KEY_LENGTH];
  std::uint8_t companion[KVAT_COMPANION_LENGTH];  // renewed whenever the key is replaced
};

struct kvat_global_data {
  kvat_key_entry entries[KVAT_KEY_ENTRIES];
  std::uint32_t words_a[4];
  std::uint8_t keys_a[4][KVAT_KEY_LENGTH];
  std::uint32_t words_b[4];  // never generated; kept through key backups
  std::uint8_t keys_b[8][KVAT_KEY_LENGTH];
  std::uint8_t installation_id[KVAT_INSTALLATION_ID_LENGTH];
};

static_assert(sizeof(kvat_key_entry) == 40);
static_assert(offsetof(kvat_key_entry, companion) == 32);
static_assert(offsetof(kvat_global_data, entries) == 0);
static_assert(offsetof(kvat_global_data, words_a) == 920);
static_assert(offsetof(kvat_global_data, keys_a) == 936);
static_assert(offsetof(kvat_global_data, words_b) == 1064);
static_assert(offsetof(kvat_global_data, keys_b) == 1080);
static_assert(offsetof(kvat_global_data, installation_id) == 1336);
static_assert(sizeof(kvat_global_data) == 1344);

// Allocates the calling process's key record, all zero (a leftover record is wiped and
// freed first).  0; -1 (logged) when memory runs out.
int kvat_initGlobalData();

// Wipes and frees the process's key record; nothing happens when there is none.
void kvat_freeGlobalData();

// The process's key record, or null before kvat_initGlobalData.
kvat_global_data* kvat_getGlobalData();

// Fills the buffer from the system's cryptographically secure random source.  A null
// buffer does nothing.  0; -1 when the source fails, with the buffer zeroed.
int kvat_fillRandom(void* buffer, std::size_t length);

// Generates a complete key set into the record.  0; -10 without a record; -16 when the key
// backup named by keys_from_backup cannot be opened or is not valid; -1 when the random
// source fails.
int kvat_initKeys(kvat_config* config, kvat_global_data* record);
