#include "lib/user_file_import.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "abi/control.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "lib/computer_record.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/installation_lock.h"
#include "lib/loader_files.h"
#include "lib/log.h"
#include "lib/update_engine.h"
#include "lib/user_file.h"
#include "lib/user_file_checks.h"
#include "lib/user_file_dumps.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr int kUserFile = 4;  // the installed file's number for the driver and the table

struct MountList {
  kvat_mount_entry* list = nullptr;
  ~MountList() { kvat_freeMountList(list); }
};

bool singleUserInstallation(const kvat_config* config) {
  const std::uint32_t state = config->driver_info.state;
  return ((state & KVAT_STATUS_OK) != 0 && config->driver_info.installation_type == 0) ||
         ((state & KVAT_STATUS_INSTALLATION_MODE) != 0 && (config->flags_a & KVAT_CFG_SINGLE) != 0);
}

// The candidate partition whose installation directory holds the installed user file
// the table names (its data run starts at `start`); null when none does.
kvat_mount_entry* partitionOfUserFile(kvat_mount_entry* list, std::uint32_t start) {
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    if ((e->flags & KVAT_MOUNT_CANDIDATE) == 0) continue;
    const std::string path = kvat_installDirectory(e) + "/" + KVAT_USER_FILE_NAME;
    if (!sys::lstat(path)) continue;
    std::uint16_t length = 0;
    if (kvat_getFileExtent(path.c_str(), &length) == start) return e;
  }
  return nullptr;
}

// What an import or update cut short left in the installation directories of the disk's
// candidate partitions is settled before the user file is looked for there.
void settleCandidates(const char* disk, kvat_mount_entry* list) {
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    const std::string directory = kvat_usableInstallDirectory(e);
    if (!directory.empty()) (void)kvat_settleReplacedFiles(disk, directory.c_str());
  }
}

// Said at every verbosity: the import fails although its file was good, and kvatd keeps
// quiet about most reasons.
bool stillAsRead(const char* disk, const kvat_installed_state& read, bool users, const kvat_kept_user_file& kept) {
  if (kvat_installationAsRead(disk, read, users)) return true;
  std::fprintf(sys::err(),
               "The Kelvatra installation on %s changed while \"%s\" was imported (another program uninstalled it "
               "or changed its tables): the user table is not written, the file stays for the next import!\n",
               disk, kept.name.c_str());
  kvat_logMessage("kvat_updateUserFile(): the installation on %s changed during the import: nothing written.\n",
                  disk);
  return false;
}

// The partition of the installed user file is not mounted (or not writable): the table
// can only go over the sectors the product table gives it, which stays as it is.
int writeOverListedSectors(const kvat_config* config, const char* disk, const KELVATRA_MBR_TABLE* table,
                           const kvat_kept_user_file& kept, bool loud) {
  auto st = sys::stat(config->user_file);
  if (!st) return -16;
  const auto sectors = static_cast<std::uint32_t>((st->size + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE);
  if (sectors > table->user_length_sectors) {
    std::fprintf(sys::err(),
                 "Unable to find the mounted partition of the installed user file on %s (sector %u): a table of "
                 "%u sectors does not fit into its %u sectors!\n",
                 disk, table->user_start_sector, sectors, table->user_length_sectors);
    return -15;
  }
  if (kvat_rewriteFileRaw(config->user_file, disk, table->user_start_sector, sectors) != 0) {
    if (loud) std::fprintf(sys::err(), "unable to write to (%s)!\n", disk);
    return -15;
  }
  if (loud) {
    kvat_logMessage("kvat_updateUserFile(): %i sectors written to HD (source file: %s).\n", static_cast<int>(sectors),
                    kept.name.c_str());
  }
  return 0;
}

// Writes the table held by config->user_file into the installed "kv_user.bin": over its
// run when the run (with its growth reserve) has room, else as a new placed file.  Either
// way the sectors are written raw, so that the loader reads them as they are on an
// encrypted disk too, and the driver learns the location.  The product table follows.
// Messages name the administrator's file (`kept`), not the table made of it.
int installTable(kvat_config* config, const char* disk, KELVATRA_MBR_TABLE* table, const kvat_kept_user_file& kept,
                 const kvat_installed_state& read, bool loud) {
  bool failed = false;
  MountList mounts;
  mounts.list = kvat_scanMountPoints(&failed);
  if (failed || mounts.list == nullptr) {
    if (loud) std::fputs("Unable to get mounted HD partitions!\n", sys::err());
    return -15;
  }
  const bool listed = table->user_start_sector != 0 || table->user_length_sectors != 0;
  kvat_mount_entry* entry = nullptr;
  if (kvat_markCandidatePartitions(mounts.list, disk) > 0) {
    settleCandidates(disk, mounts.list);
    // A table that is installed stays on the partition of its file: another partition's
    // installation directory is not where the loader reads it.
    entry = listed ? partitionOfUserFile(mounts.list, table->user_start_sector)
                   : kvat_selectPartition(config, mounts.list);
  }
  if (!stillAsRead(disk, read, true, kept)) return -15;
  if (entry == nullptr && listed) return writeOverListedSectors(config, disk, table, kept, loud);
  if (entry == nullptr) {
    if (loud) {
      std::fprintf(sys::err(), "Unable to find mounted HD partition on device %s for user file!\n", disk);
    }
    return -15;
  }
  const std::string directory = kvat_installDirectory(entry);
  if (kvat_checkInstallDirectory(directory.c_str(), entry) != 0) return -15;
  const KELVATRA_MBR_TABLE before = *table;
  // A table written over its run is kept from nowhere else: it goes back unless sector 1
  // takes the entry that names it.
  kvat_overwritten_runs overwritten;
  if (kvat_updateKelvatraFile(config, kUserFile, entry, directory.c_str(), disk, table, &overwritten) != 0) {
    if (loud) std::fprintf(sys::err(), "Unable to install Kelvatra user file %s!\n", kept.name.c_str());
    (void)kvat_putBackOverwritten(disk, overwritten, loud);
    return -15;
  }
  // Kept on purpose: a table written over its run with another length changes the user
  // entry, so sectors 1 and 3 are written although the run stayed where it was; the
  // loader then reads exactly the new table and nothing of its predecessor's tail.
  if (std::memcmp(&before, table, sizeof before) == 0) return 0;
  // Another program's sector 1 written over would be its change lost, or an uninstalled
  // disk given back a table that names freed blocks.
  if (!stillAsRead(disk, read, false, kept)) {
    (void)kvat_putBackOverwritten(disk, overwritten, loud);
    (void)kvat_settleReplacedFiles(disk, directory.c_str());
    return -15;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(table);
  const bool inSectorOne = kvat_writeSector(disk, KVAT_BOOT_SECTOR_TABLE, bytes) == 0;
  const bool written = inSectorOne && kvat_writeSector(disk, KVAT_BOOT_SECTOR_TABLE_COPY, bytes) == 0;
  // The table sector 1 now holds decides which of the two runs stays.
  (void)kvat_settleReplacedFiles(disk, directory.c_str());
  if (!written) {
    if (loud) std::fprintf(sys::err(), "unable to write to (%s)!\n", disk);
    // The loader reads sector 1 alone: once it names the new table a failed copy keeps it.
    if (!inSectorOne) (void)kvat_putBackOverwritten(disk, overwritten, loud);
    return -15;
  }
  const bool daemon = (config->flags_a & KVAT_CFG_DAEMON_MODE) != 0;
  if ((!daemon && config->verbose > 0) || (daemon && config->verbose > 2)) {
    std::fprintf(sys::out(), "Sector 1 of \"%s\" modified.\n", disk);
  }
  return 0;
}

int importOpen(kvat_config* config, int* fd, const kvat_kept_user_file& kept, bool loud) {
  const char* disk = config->install_device != nullptr ? config->install_device : kvat_findFirstMbrDisk();
  if (disk == nullptr) {
    if (loud) std::fputs("Unable to get HD device for user file installation!\n", sys::err());
    return -15;
  }
  if (loud && kvat_sayWhyDiskUnusable(disk, "user file installation")) return -15;
  kvat_installation_lock lock;
  if (lock.take(disk) != 0) return -15;
  if (kvat_checkInstallSignature(disk) != 0) {
    if (loud) std::fprintf(sys::err(), "Kelvatra seems to be NOT installed on this device (%s)!\n", disk);
    return -15;
  }
  if (loud) kvat_logMessage("kvat_updateUserFile(): install device: %s\n", disk);
  kvat_installed_state read;
  if (kvat_readInstalledState(disk, read) != 0) {
    if (loud) std::fprintf(sys::err(), "Unable to read Kelvatra MBR on  %s!\n", disk);
    return -15;
  }
  union {
    KELVATRA_MBR_TABLE table;
    std::uint8_t sector[KVAT_SECTOR_SIZE];
  } mbr{};
  if (const int rc = kvat_prepareUserTable(config, disk, mbr.sector, fd, loud); rc != 0) return rc;
  (void)sys::close(*fd);
  *fd = -1;
  // From the table written over its run until sector 1 names it the loader would read it
  // by the old entry (a user found in neither table), and a cut there (Ctrl-C, a kill)
  // leaves no one to put it back; a cut after it would leave the imported file to be
  // applied a second time.  The signal waits until the import is done.
  sys::SignalsHeld uncut;
  if (const int rc = installTable(config, disk, &mbr.table, kept, read, loud); rc != 0) return rc;
  kvat_consumeUserFile(config, kept);
  sys::sync();
  std::fflush(sys::out());  // said before a signal that waited for the import ends the program
  return 0;
}

// A consumed file that can be neither removed nor stamped (one on a read-only medium,
// say) would be taken again by the next import: the administrator must hear of it.
void removeOrStamp(const kvat_config* config, const char* path) {
  const auto removed = sys::unlink(path);
  if (removed || kvat_stampUserFile(config, path) == 0) return;
  const std::string why = sys::errorText(removed.error());
  if (!kvat_quietBelow(config, 2)) {
    std::fprintf(sys::err(), "Unable to remove or stamp the imported file \"%s\" (%s): remove it by hand!\n", path,
                 why.c_str());
  }
  kvat_logMessage("kvat_consumeUserFile(): unable to remove or stamp \"%s\" (%s).\n", path, why.c_str());
}

}  // namespace

int kvat_updateUserFile(kvat_config* config) {
  if (config == nullptr) return -10;
  const bool loud = !kvat_quietBelow(config, 2);
  if (config->user_file == nullptr) {
    if (loud) std::fputs("No user file defined.\n", sys::err());
    return -15;
  }
  const kvat_kept_user_file kept = kvat_keepUserFile(config);
  int fd = -1;
  int result = kvat_openImportedUserFile(config, &fd, loud);
  if (result == 0) {
    result = importOpen(config, &fd, kept, loud);
    if (fd >= 0) (void)sys::close(fd);
  }
  // Kept on purpose: the removal mark comes back after a successful import as well, so
  // that in the daemon every new central file dropped at the configured path is
  // consumed, not only the first one after the start.
  kvat_restoreUserFile(config, kept, result != 0);
  if ((config->flags_a & KVAT_CFG_DAEMON_MODE) != 0 && config->verbose > 0) {
    kvat_logMessage("Update of user file \"%s\" %ssuccessful (returncode %i).\n", kept.name.c_str(),
                    result != 0 ? "un" : "", result);
  }
  return result;
}

kvat_kept_user_file kvat_keepUserFile(const kvat_config* config) {
  return {config->user_file != nullptr ? config->user_file : "", (config->flags_c & KVAT_CFG_REMOVE_USER_FILE) != 0};
}

void kvat_consumeUserFile(kvat_config* config, const kvat_kept_user_file& kept) {
  const bool marked = (config->flags_c & KVAT_CFG_REMOVE_USER_FILE) != 0;
  if (marked && config->user_file != nullptr && kept.name != config->user_file) {
    removeOrStamp(config, config->user_file);
  }
  if (kept.remove && !kept.name.empty()) removeOrStamp(config, kept.name.c_str());
  config->flags_c &= static_cast<std::uint8_t>(~KVAT_CFG_REMOVE_USER_FILE);
}

void kvat_restoreUserFile(kvat_config* config, const kvat_kept_user_file& kept, bool failed) {
  if (failed && config->user_file != nullptr && kept.name != config->user_file) (void)sys::unlink(config->user_file);
  kvat_setString(&config->user_file, kept.name.c_str());
  config->flags_c = static_cast<std::uint8_t>((config->flags_c & ~KVAT_CFG_REMOVE_USER_FILE) |
                                              (kept.remove ? KVAT_CFG_REMOVE_USER_FILE : 0));
}

int kvat_openImportedUserFile(kvat_config* config, int* fd, bool loud) {
  *fd = -1;
  if (config->driver_info_valid == 0) {
    if (loud) std::fputs("Invalid Kelvatra driver state -> unable to update file!\n", sys::err());
    return -15;
  }
  if (singleUserInstallation(config)) {
    if (loud) std::fputs("Single User Installation of Kelvatra detected -> file update prohibited!\n", sys::err());
    return -15;
  }
  // Never through a link: the file may be consumed (unlinked or stamped) afterwards.
  auto opened = sys::open(config->user_file, sys::kReadOnly | sys::kNoFollow);
  if (!opened) {
    if (loud) {
      std::fprintf(sys::err(), "Error: unable to open user file \"%s\"\n", config->user_file);
      std::fprintf(sys::err(), "%s: %s\n", config->user_file, sys::errorText(opened.error()).c_str());
    }
    return -16;
  }
  *fd = *opened;
  return 0;
}

int kvat_prepareUserTable(kvat_config* config, const char* disk, std::uint8_t tableSector[KVAT_SECTOR_SIZE], int* fd,
                          bool loud) {
  std::uint16_t version = 0;
  if (const int rc = kvat_checkPrfFile(config, config->computer_id, &version, *fd); rc != 0) {
    if (!loud) return rc;
    if (rc == -19) {
      // Not the ID itself: it protects the key of the computer record, and the daemon's
      // standard error is its world-readable log.
      std::fputs("Error: the configured computer ID differs from the computer ID in user file!\n", sys::err());
    } else {
      std::fprintf(sys::err(), "Error: the user file \"%s\" is invalid!\n", config->user_file);
    }
    return rc;
  }
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_TABLE, tableSector) != 0) {
    if (loud) std::fprintf(sys::err(), "Unable to read Kelvatra MBR on  %s!\n", disk);
    return -15;
  }
  KELVATRA_MBR_TABLE table;
  std::memcpy(&table, tableSector, sizeof table);
  // A user entry in front of the first partition (a start of 0 with a length, a damaged
  // or forged table) would have the new table written over the MBR and the product
  // table, and an update file applied to them as if they were the installed table.
  if ((table.user_start_sector != 0 || table.user_length_sectors != 0) &&
      !kvat_behindFirstTrack(disk, table.user_start_sector)) {
    std::fprintf(sys::err(),
                 "The product table on %s places the user table at sector %u, in front of the first partition: "
                 "user file refused!\n",
                 disk, table.user_start_sector);
    return -15;
  }
  if (config->driver_info.product_type == KELVATRA_PRODUCT_TYPE_SOFTWARE) {
    if ((config->flags_c & KVAT_CFG_UPDATE_FILE) != 0) {
      const int rc = kvat_updateUserTable(config, disk, table.user_start_sector,
                                          table.user_start_sector_high,
                                          table.user_length_sectors, fd);
      if (rc != 0) {
        // Only a file at fault is called invalid; a full file system or a table on the
        // disk that cannot be read has said its own reason.
        if (loud) {
          std::fprintf(sys::err(), rc == -20 ? "Error: the user update file \"%s\" is invalid!\n"
                                             : "Error: the user update file \"%s\" could not be applied!\n",
                       config->user_file);
        }
        return rc;
      }
    } else {
      if (config->hostname == nullptr || config->hostname[0] == '\0') {
        if (loud) std::fprintf(sys::err(), "Undefined hostname (use option --%s)!\n", "hostname");
        return -10;
      }
      if (config->computer_id == nullptr || config->computer_id[0] == '\0') {
        if (loud) std::fprintf(sys::err(), "Undefined Computer ID (use option --%s)!\n", "computer_id");
        return -10;
      }
      if (const int rc = kvat_swUpdateUserFile(config, fd); rc != 0) {
        if (loud && !kvat_swSayNoComputerRecord(config, rc)) {
          std::fprintf(sys::err(), "Unable to handle software version user file \"%s\"!\n", config->user_file);
        }
        return rc;
      }
    }
  }
  if (!sys::fstat(*fd)) {
    if (loud) std::fprintf(sys::err(), "Unable to access user file \"%s\"!\n", config->user_file);
    return -16;
  }
  return 0;
}

int kvat_readInstalledState(const char* disk, kvat_installed_state& state) {
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_TABLE, state.table) != 0) return -1;
  KELVATRA_MBR_TABLE table;
  std::memcpy(&table, state.table, sizeof table);
  state.users.clear();
  if (table.user_start_sector == 0 || table.user_length_sectors == 0) return 0;
  // A table that cannot be read counts as none: the command says why when it comes to
  // it, and a second look finds none either.
  try {
    state.users.assign(std::size_t{table.user_length_sectors} * KVAT_SECTOR_SIZE, 0);
  } catch (const std::bad_alloc&) {
    state.users.clear();
    return 0;
  }
  if (kvat_readSectors(disk, table.user_start_sector, table.user_length_sectors, state.users.data()) != 0) {
    state.users.clear();
  }
  return 0;
}

bool kvat_installationAsRead(const char* disk, const kvat_installed_state& read, bool users) {
  kvat_installed_state now;
  const bool same = users ? kvat_readInstalledState(disk, now) == 0 && now.users == read.users
                          : kvat_readSector(disk, KVAT_BOOT_SECTOR_TABLE, now.table) == 0;
  return same && std::memcmp(now.table, read.table, sizeof now.table) == 0;
}
