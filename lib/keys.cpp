#include "lib/keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "lib/boot_sectors.h"
#include "lib/config.h"
#include "lib/key_backup.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

struct WipingFree {
  void operator()(kvat_global_data* record) const { kvat_wipeFree(record); }
};

// One record per process; a process that ends without freeing it still gets it wiped.
thread_local std::unique_ptr<kvat_global_data, WipingFree> processRecord;

int fillKeyEntry(kvat_key_entry& entry) {
  if (kvat_fillRandom(entry.key, sizeof entry.key) != 0) return -1;
  return kvat_fillRandom(entry.companion, sizeof entry.companion);
}

// A key option replaces the start of an entry's key; the entry's companion is renewed.
int applyKeyOption(const std::uint8_t* option, std::int32_t keyLength, kvat_key_entry& entry) {
  if (option == nullptr) return 0;
  const std::size_t length =
      keyLength < 0 || keyLength > KVAT_KEY_LENGTH ? KVAT_KEY_LENGTH : std::size_t(keyLength);
  std::memcpy(entry.key, option, length);
  return kvat_fillRandom(entry.companion, sizeof entry.companion);
}

// Entries 1 to 4 from the key backup named by keys_from_backup; the backup also carries
// the old user's settings into the configuration.  0 or -16.
int importEntriesFromBackup(kvat_config* config, kvat_global_data* record) {
  const char* path = config->keys_from_backup;
  // The disks get these keys: a file that someone else put there or may change (in /tmp,
  // say) would encrypt them with keys he knows.  The refusal names the file and why.
  int openError = 0;
  const int fd = kvat_openBackupFile(path, &openError, KVAT_KEY_BACKUP_KIND);
  if (fd == -1) {
    kvat_logMessage("kvat_initKeys(): key file \"%s\" refused!\n", path);
    return -16;
  }
  if (fd < 0) {
    kvat_logMessage("kvat_initKeys(): unable to open key file \"%s\" (errno=%d)!\n", path, openError);
    // The errno alone does not say that the file was the key backup to take the keys from.
    std::fprintf(sys::err(), "Error: unable to open key file (%s)!\n", path);
    sys::perror(path, openError);
    return -16;
  }
  sys::UniqueFd file(fd);

  auto scratch = std::unique_ptr<kvat_global_data, WipingFree>(
      static_cast<kvat_global_data*>(std::calloc(1, sizeof(kvat_global_data))));
  if (scratch == nullptr || kvat_readKeyBackup(config, file.get(), scratch.get()) != 0) {
    kvat_logMessage("kvat_initKeys(): unable to import keys from file \"%s\"!\n", path);
    std::fprintf(sys::err(), "Error: invalid key file (%s)!\n", path);
    if (config->verbose != 0) {
      std::fprintf(sys::err(),
                   "The file must be a key backup, created by a Kelvatra installation.\n");
    }
    return -16;
  }
  for (int i = KVAT_ENTRY_HARD_DISK; i <= 4; ++i) record->entries[i] = scratch->entries[i];
  return 0;
}

}  // namespace

int kvat_initGlobalData() {
  processRecord.reset();
  // Zeroed: parts of the record that no key generation fills must not carry heap leftovers
  // into the wrapped key block or a backup.
  auto* record = static_cast<kvat_global_data*>(std::calloc(1, sizeof(kvat_global_data)));
  if (record == nullptr) {
    kvat_logMessage("kvat_initGlobalData(): unable to malloc(1)\n");
    return -1;
  }
  processRecord.reset(record);
  return 0;
}

void kvat_freeGlobalData() { processRecord.reset(); }

kvat_global_data* kvat_getGlobalData() { return processRecord.get(); }

int kvat_fillRandom(void* buffer, std::size_t length) {
  if (buffer == nullptr) return 0;
  auto bytes = std::span(static_cast<std::byte*>(buffer), length);
  auto filled = sys::getRandom(bytes);
  if (!filled) {
    kvat_wipe(buffer, length);
    kvat_logMessage("kvat_fillRandom(): no random data available (errno=%d)!\n", filled.error());
    return -1;
  }
  return 0;
}

int kvat_initKeys(kvat_config* config, kvat_global_data* record) {
  if (record == nullptr || config == nullptr) return -10;

  if (config->keys_from_backup != nullptr) {
    if (const int rc = importEntriesFromBackup(config, record); rc != 0) return rc;
  } else {
    for (int i = KVAT_ENTRY_HARD_DISK; i <= 4; ++i) {
      if (fillKeyEntry(record->entries[i]) != 0) return -1;
    }
  }

  if (applyKeyOption(config->disk_key, config->key_length, record->entries[KVAT_ENTRY_HARD_DISK]) !=
          0 ||
      applyKeyOption(config->floppy_key, config->key_length, record->entries[KVAT_ENTRY_FLOPPY]) !=
          0 ||
      applyKeyOption(config->media_key, config->key_length, record->entries[KVAT_ENTRY_MEDIA]) !=
          0) {
    return -1;
  }

  for (int i = 5; i < KVAT_KEY_ENTRIES; ++i) {
    if (fillKeyEntry(record->entries[i]) != 0) return -1;
  }
  if (kvat_fillRandom(record->words_a, sizeof record->words_a) != 0 ||
      fillKeyEntry(record->entries[KVAT_ENTRY_WRAPPED_ONLY]) != 0 ||
      kvat_fillRandom(record->keys_a, sizeof record->keys_a) != 0 ||
      kvat_fillRandom(record->keys_b, sizeof record->keys_b) != 0 ||
      kvat_fillRandom(record->installation_id, sizeof record->installation_id) != 0) {
    return -1;
  }
  return 0;
}
