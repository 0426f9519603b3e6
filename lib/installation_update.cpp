#include "lib/installation_update.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "abi/control.h"
#include "abi/ids.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "lib/boot_sectors.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/install.h"
#include "lib/installation_lock.h"
#include "lib/loader_files.h"
#include "lib/log.h"
#include "lib/questions.h"
#include "lib/status_report.h"
#include "lib/user_file_import.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

struct MountList {
  kvat_mount_entry* list = nullptr;
  ~MountList() { kvat_freeMountList(list); }
};

int invalidFile(const char* path) {
  return path == nullptr ? 0 : kvat_requireReadableFile(path);
}

// The code file of the machine's USB controller, when the token edition's update names
// none itself; a controller whose file is not given leaves the code as it is.
int chooseTokenCodeFile(kvat_config* config) {
  const std::uint32_t flags = config->driver_info.generic_flags;
  const bool uhci = (flags & KVAT_GENERIC_USB_CONTROLLER_UHCI) != 0;
  const bool ohci = (flags & KVAT_GENERIC_USB_CONTROLLER_OHCI) != 0;
  if (!uhci && !ohci) {
    std::fputs("Error: No USB controller found!\n", sys::err());
    return -1;
  }
  const char* chosen = nullptr;
  if (uhci && config->code_file_uhci != nullptr) {
    chosen = config->code_file_uhci;
  } else if (ohci && config->code_file_ohci != nullptr) {
    chosen = config->code_file_ohci;
  }
  if (chosen == nullptr) return 0;
  if (kvat_setString(&config->code_file, chosen) != 0) return -1;
  kvat_logMessage("kvat_checkUpdateSettings(): use file \"%s\" as Kelvatra code file.\n", config->code_file);
  return 0;
}

// The installation directory of the disk's candidates: first among those on the
// configured partition, then among all.  Only a directory of root's own counts.
kvat_mount_entry* findInstallDirectory(const kvat_config* config, kvat_mount_entry* list, std::string& directory) {
  auto usable = [&](kvat_mount_entry* e) {
    directory = kvat_usableInstallDirectory(e);
    return !directory.empty();
  };
  if (config->install_partition != nullptr) {
    for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
      if (e->device != nullptr && std::strcmp(e->device, config->install_partition) == 0 && usable(e)) return e;
    }
  }
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    if (usable(e)) return e;
  }
  directory.clear();
  return nullptr;
}

// The administrator's user file comes back into the configuration however the update
// ends; a table made from it on the way is removed when the update failed.
struct KeptUserFile {
  kvat_config* config;
  kvat_kept_user_file kept;
  bool failed = true;
  ~KeptUserFile() {
    sys::SignalsHeld held;
    if (config->user_file != nullptr) kvat_restoreUserFile(config, kept, failed);
  }
};

// A user file goes onto the disk as the import would put it there: judged for this
// installation and, in the software edition, made this computer's table (a central file
// without this computer's record, an update file applied to the installed table).
int prepareUserFile(kvat_config* config, const char* disk) {
  int fd = -1;
  int result = kvat_openImportedUserFile(config, &fd, true);
  if (result == 0) {
    std::uint8_t tableSector[KVAT_SECTOR_SIZE];
    result = kvat_prepareUserTable(config, disk, tableSector, &fd, true);
  }
  if (fd >= 0) (void)sys::close(fd);
  return result;
}

// A boot sector and then its copy; `written` tells whether the sector itself went in.
int writeBoth(const char* disk, std::uint32_t sector, std::uint32_t copy, const std::uint8_t* data, bool verbose,
              bool* written = nullptr) {
  if (written != nullptr) *written = false;
  if (kvat_writeSector(disk, sector, data) != 0) {
    std::fprintf(sys::err(), "unable to write to (%s)!\n", disk);
    return -1;
  }
  if (written != nullptr) *written = true;
  if (verbose) std::fprintf(sys::out(), "Sector %u of \"%s\" updated.\n", sector, disk);
  if (kvat_writeSector(disk, copy, data) != 0) {
    std::fprintf(sys::err(), "unable to write to (%s)!\n", disk);
    return -1;
  }
  if (verbose) std::fprintf(sys::out(), "Sector %u (backup) of \"%s\" updated.\n", copy, disk);
  return 0;
}

// Whether the installation still holds what the update read (sector 1, with `users` the
// user table too); else the refusal, at every verbosity.
bool asRead(const char* disk, const kvat_installed_state& read, bool users) {
  if (kvat_installationAsRead(disk, read, users)) return true;
  std::fprintf(sys::err(),
               "The Kelvatra installation on %s changed during the update (another program uninstalled it or changed "
               "its tables): nothing updated, run the update again!\n",
               disk);
  kvat_logMessage("kvat_update(): the installation on %s changed during the update: nothing written.\n", disk);
  return false;
}

}  // namespace

int kvat_checkUpdateSettings(kvat_config* config) {
  if (config == nullptr) return -1;
  if (config->driver_info_valid == 0) {
    std::fputs("Could not get driver information!\n", sys::err());
    return -1;
  }
  if (config->code_file == nullptr) {
    if (config->logo_file == nullptr && config->user_file == nullptr && config->mbr_file == nullptr &&
        config->code_file_ohci == nullptr && config->code_file_uhci == nullptr && config->audit_file == nullptr) {
      std::fputs("Missing argument: no update file given!\n", sys::err());
      return -1;
    }
    if (config->driver_info.product_type == KELVATRA_PRODUCT_TYPE_HARDWARE && chooseTokenCodeFile(config) != 0) {
      return -1;
    }
  }
  if (config->code_file != nullptr) {
    if (invalidFile(config->code_file) != 0) return -1;
    if (kvat_getLoaderVersion(config) == KVAT_NOT_A_CODE_FILE) {
      kvat_logMessage("kvat_checkUpdateSettings(): invalid code file \"%s\" (signature wrong)!\n", config->code_file);
      // Refused with a log line alone the administrator would see only the exit status.
      std::fprintf(sys::err(), "Invalid code file \"%s\" (signature wrong)!\n", config->code_file);
      return -1;
    }
  }
  for (const char* file : {config->mbr_file, config->logo_file, config->user_file, config->audit_file}) {
    if (invalidFile(file) != 0) return -1;
  }
  return 0;
}

int kvat_confirmUpdateSettings(kvat_config* config, const kvat_mount_entry* entry, const char* disk) {
  if (config->force) return 0;
  FILE* out = sys::out();
  const auto s = [](const char* t) { return t != nullptr ? t : ""; };
  std::fprintf(out, "%s\n", std::string(96, '*').c_str());
  std::fputs("Please confirm the following settings for Kelvatra update:\n\n", out);
  std::fprintf(out, " Installation Device: ......................................... %s\n", s(disk));
  std::fprintf(out, " Kelvatra Files Path: ......................................... %s (%s)\n",
               entry != nullptr ? s(entry->mount_point) : "", entry != nullptr ? s(entry->device) : "");
  if (config->code_file != nullptr)
    std::fprintf(out, " Source of Kelvatra code file: ................................ %s\n", config->code_file);
  if (config->logo_file != nullptr)
    std::fprintf(out, " Source of Kelvatra logo file: ................................ %s\n", config->logo_file);
  if (config->mbr_file != nullptr)
    std::fprintf(out, " Source of Kelvatra MBR  file: ................................ %s\n", config->mbr_file);
  if (config->audit_file != nullptr)
    std::fprintf(out, " Source of Kelvatra audit file: ............................... %s\n", config->audit_file);
  // Only a "y" confirms; the end of the input confirms nothing.
  const char answer = kvat_askUser("\nIs that correct (y/N)? ");
  return answer == 'y' || answer == 'Y' ? 0 : 1;
}

int kvat_update(kvat_config* config) {
  if (config == nullptr) return -1;
  if (kvat_checkUpdateSettings(config) != 0) return -1;
  FILE* err = sys::err();
  const bool verbose = config->verbose != 0;
  const char* disk = config->install_device != nullptr ? config->install_device : kvat_findInstallHd(nullptr);
  if (disk == nullptr) {
    std::fputs("Unable to find HD device where Kelvatra is installed!\n", err);
    return -1;
  }
  if (kvat_sayWhyDiskUnusable(disk, "the update")) return -1;
  if (kvat_checkInstallSignature(disk) != 0) {
    std::fprintf(err, "Kelvatra seems to be NOT installed on this device (%s)!\n", disk);
    return -1;
  }
  kvat_logMessage("install device: %s\n", disk);
  if (verbose) std::fprintf(sys::out(), "Install device: %s\n", disk);

  bool failed = false;
  MountList mounts{kvat_scanMountPoints(&failed)};
  if (failed) {
    std::fputs("Unable to get mounted HD partitions!\n", err);
    return -1;
  }
  if (kvat_markCandidatePartitions(mounts.list, disk) <= 0) {
    std::fprintf(err, "Unable to find mounted HD partition on device %s for installation!\n", disk);
    return -1;
  }
  std::string directory;
  kvat_mount_entry* entry = findInstallDirectory(config, mounts.list, directory);
  if (entry == nullptr) {
    // Found, but not writable: the reason is the mount, which the administrator can change.
    int partition = 0;
    const kvat_partition_mount mounted = kvat_loaderFilesMount(disk, mounts.list, &partition);
    if (mounted == kvat_partition_mount::read_only) {
      kvat_sayLoaderFilesMount(mounted, partition, disk);
      return -1;
    }
    std::fputs("Unable to find directory with installed Kelvatra files (may be not mounted)!\n", err);
    return -1;
  }
  kvat_logMessage("kvat_update(): Installation directory is \"%s\"\n", directory.c_str());
  if (verbose) std::fprintf(sys::out(), "Installation directory is \"%s\"\n", directory.c_str());
  if (kvat_confirmUpdateSettings(config, entry, disk) != 0) {
    std::fputs("Update not confirmed: nothing changed!\n", err);
    return -1;
  }
  // Taken once the operator has confirmed: kvatd does not wait on that question.
  kvat_installation_lock lock;
  if (lock.take(disk) != 0) return -1;
  // The program the lock waited for may have been an uninstallation: the look above is
  // no longer the disk's state.
  if (kvat_checkInstallSignature(disk) != 0) {
    std::fprintf(err, "Kelvatra seems to be NOT installed on this device (%s)!\n", disk);
    return -1;
  }
  // An update or import cut short before is finished or undone first, so that the runs
  // below are judged against what the table on the disk names.
  (void)kvat_settleReplacedFiles(disk, directory.c_str());

  union {
    KELVATRA_MBR_TABLE table;
    std::uint8_t sector[KVAT_SECTOR_SIZE];
  } mbr{};
  kvat_installed_state read;
  if (kvat_readInstalledState(disk, read) != 0) {
    std::fprintf(err, "unable to read Kelvatra sector (%s)!\n", disk);
    return -1;
  }
  std::memcpy(mbr.sector, read.table, sizeof mbr.sector);
  if (!kvat_hasMbrTableSignature(mbr.sector)) {
    std::fprintf(err, "Kelvatra table on disk invalid (%s)!\n", disk);
    return -1;
  }
  // Read before the first write: a missing or short image must leave the disk as it was,
  // not with new files and table behind the old boot code.
  std::uint8_t mbrCode[KVAT_MBR_CODE_LENGTH];
  if (config->mbr_file != nullptr && kvat_readMbrImage(config->mbr_file, mbrCode) != 0) return -1;
  KeptUserFile userFile{config, kvat_keepUserFile(config)};
  if (config->user_file != nullptr && prepareUserFile(config, disk) != 0) return -1;

  const struct {
    int which;
    const char* source;
  } files[] = {{KVAT_LOADER_FILE_CODE, config->code_file},
               {KVAT_LOADER_FILE_LOGO, config->logo_file},
               {KVAT_LOADER_FILE_USER, config->user_file},
               {KVAT_LOADER_FILE_AUDIT, config->audit_file}};
  // From the first file written over its run until the table names it (or the old bytes
  // are back) the loader would read new files by the old table, and a cut there (Ctrl-C,
  // a kill) leaves no one to put them back.  The signal waits until the update is done and
  // said so: the loader code and its MBR go in together.
  sys::SignalsHeld uncut;
  if (!asRead(disk, read, true)) return -1;
  int tableWritten = 0;
  {
    // The files written over their own runs, whose old bytes nothing else keeps.
    kvat_overwritten_runs overwritten;
    for (const auto& f : files) {
      if (f.source == nullptr) continue;
      if (kvat_updateKelvatraFile(config, f.which, entry, directory.c_str(), disk, &mbr.table, &overwritten) != 0) {
        // The administrator's file, not the table made of it on the way.
        const bool user = f.which == KVAT_LOADER_FILE_USER;
        std::fprintf(err, "Failed to update file \"%s\"!\n", user ? userFile.kept.name.c_str() : f.source);
        // The files updated before this one go back: the table on the disk still names them
        // as they were.
        (void)kvat_settleReplacedFiles(disk, directory.c_str());
        (void)kvat_putBackOverwritten(disk, overwritten, true);
        return -1;
      }
      if (f.which == KVAT_LOADER_FILE_CODE) mbr.table.product_release = kvat_getLoaderVersion(config);
    }
    // Sector 1 as read, written over another program's, would take its change back.
    if (!asRead(disk, read, false)) {
      (void)kvat_settleReplacedFiles(disk, directory.c_str());
      (void)kvat_putBackOverwritten(disk, overwritten, true);
      return -1;
    }
    bool tableInSectorOne = false;
    tableWritten =
        writeBoth(disk, KVAT_BOOT_SECTOR_TABLE, KVAT_BOOT_SECTOR_TABLE_COPY, mbr.sector, verbose, &tableInSectorOne);
    // The table sector 1 now holds decides which of the two runs of each replaced file stays.
    (void)kvat_settleReplacedFiles(disk, directory.c_str());
    // The loader reads sector 1 alone: once it names the new files a failed copy keeps them.
    if (!tableInSectorOne) (void)kvat_putBackOverwritten(disk, overwritten, true);
  }
  if (tableWritten != 0) return -1;
  if (config->mbr_file != nullptr) {
    std::uint8_t sector0[KVAT_SECTOR_SIZE];
    if (kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, sector0) != 0) {
      std::fprintf(err, "unable to read MBR of (%s)!\n", disk);
      return -1;
    }
    std::memcpy(sector0, mbrCode, sizeof mbrCode);
    if (writeBoth(disk, KVAT_BOOT_SECTOR_MBR, KVAT_BOOT_SECTOR_MBR_COPY, sector0, verbose) != 0) return -1;
    kvat_logMessage("Kelvatra MBR updated.\n");
  }
  if (config->user_file != nullptr) kvat_consumeUserFile(config, userFile.kept);
  userFile.failed = false;
  sys::sync();
  kvat_logMessage("Update successful.\n");
  std::fputs("Update successful.\n", sys::out());
  std::fflush(sys::out());  // said before a signal that waited for the update ends the program
  return 0;
}
