#include "lib/uninstall.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "abi/control.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "lib/boot_sectors.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/installation_lock.h"
#include "lib/loader_files.h"
#include "lib/log.h"
#include "lib/mbr_table.h"
#include "lib/placement.h"
#include "lib/questions.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr std::uint32_t kSavedMbrSector = 6;
// A disk encrypted, decryption requested, or a background conversion under way.
constexpr std::uint32_t kRefuseStates = KVAT_STATUS_HD_CRYPTED | KVAT_STATUS_HD_DECRYPTION_REQUESTED |
                                        KVAT_STATUS_HD_BACKGROUND_ENCRYPTION | KVAT_STATUS_HD_BACKGROUND_DECRYPTION;

bool yes(char answer) { return answer == 'y' || answer == 'Y' || answer == '\n'; }

struct MountList {
  kvat_mount_entry* list = nullptr;
  ~MountList() { kvat_freeMountList(list); }
};

int writeZeroSector(const char* disk, std::uint32_t sector) {
  const std::uint8_t zero[KVAT_SECTOR_SIZE] = {};
  return kvat_writeSector(disk, sector, zero);
}

// A driver that keeps the disk goes on redirecting sector 0 to sector 6 and dropping
// writes to the loader's sectors until the next boot: whatever is written to the disk
// before then is lost without an error.  Without a driver (no control device, or none
// behind it) nothing holds the disk.  False, with the reason, when the driver keeps it.
bool releaseFromDriver(const char* disk) {
  const std::uint32_t status = kvat_getDriverStatus();
  if (status == KVAT_STATUS_NO_DEVICE_FILE || status == KVAT_STATUS_NO_DRIVER) return true;
  if (kvat_disableProtection(disk) == 0) return true;
  std::fprintf(sys::err(),
               "Unable to release \"%s\" from the Kelvatra driver: please reboot before writing to this disk!\n", disk);
  return false;
}

}  // namespace

int kvat_disableProtection(const char* disk) {
  if (disk == nullptr) return -1;
  auto ctl = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (!ctl) {
    std::fputs("open: ", sys::err());
    sys::perror(KVAT_DEVICE_FILE, ctl.error());
    return -1;
  }
  sys::UniqueFd control(*ctl);
  auto opened = sys::open(disk, sys::kReadOnly);
  if (!opened) return -1;
  sys::UniqueFd fd(*opened);
  std::uint32_t word = static_cast<std::uint32_t>(fd.get());
  if (!sys::kvatIoctlWord(control.get(), KVAT_IOC_DISABLE_PROTECTION, word)) {
    kvat_logMessage("kvat_disableProtection(): ioctl to device file (%s) failed!\n", KVAT_DEVICE_FILE);
    return -1;
  }
  kvat_logMessage("kvat_disableProtection(): disk protection for device \"%s\" disabled.\n", disk);
  return 0;
}

int kvat_uninstallKelvatraSectors(kvat_config* config, const char* disk) {
  int result = 0;
  auto clear = [&](const char* d) {
    kvat_logMessage("kvat_uninstallKelvatraSectors(): uninstall kelvatra table on device %s\n", d);
    // A table left behind would still make the loader take the disk: a failed write
    // fails the uninstallation.
    const bool written = writeZeroSector(d, 1) == 0 && writeZeroSector(d, 3) == 0;
    if (!releaseFromDriver(d)) result = -1;
    if (!written) {
      std::fprintf(sys::err(), "Unable to clean the Kelvatra table of \"%s\"!\n", d);
      result = -1;
      return;
    }
    if (config != nullptr && config->verbose > 1) {
      std::fprintf(sys::out(), "Sector 1 and 3 of \"%s\" cleaned.\n", d);
    }
  };
  if (disk != nullptr) {
    if (kvat_checkInstallSignature(disk) == 0) clear(disk);
    return result;
  }
  for (int i = 0; kvat_disk_list[i][0] != '\0'; ++i) {
    if (kvat_checkInstallSignature(kvat_disk_list[i]) == 0) clear(kvat_disk_list[i]);
  }
  return result;
}

namespace {

std::string unreadable(const char* disk) { return std::string("Unable to read sector from ") + disk + "!\n"; }

// -1 when a file of the directory keeps its protection.
int unprotectFiles(const std::string& directory) {
  auto entries = sys::readDir(directory);
  if (!entries) return -1;
  int result = 0;
  for (const auto& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    if (kvat_unprotect((directory + "/" + e.name).c_str()) != 0) result = -1;
  }
  return result;
}

// What unprotectFiles does for each loader directory that kvat_removeInstallDirectories
// would look at; one that stays protected is said there.
void unprotectLoaderDirectories(kvat_mount_entry* list) {
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    if ((e->flags & KVAT_MOUNT_CANDIDATE) == 0) continue;
    const std::string directory = kvat_installDirectory(e);
    if (sys::readDir(directory) && kvat_checkInstallDirectory(directory.c_str(), e) == 0) {
      (void)unprotectFiles(directory);
    }
  }
}

}  // namespace

int kvat_removeInstallDirectories(kvat_config* config, kvat_mount_entry* list) {
  bool removedOne = false;
  bool failed = false;
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    if ((e->flags & KVAT_MOUNT_CANDIDATE) == 0) continue;
    const std::string directory = kvat_installDirectory(e);
    if (!sys::readDir(directory)) continue;
    // Files under someone else's directory (or a link) are not the loader's to remove.
    if (kvat_checkInstallDirectory(directory.c_str(), e) != 0) continue;
    if (config->verbose && !config->force) {
      const std::string question = "remove " + directory + " (Y/n) ";
      if (!yes(kvat_askUser(question.c_str()))) {
        // With the tables cleared no later uninstallation finds the directory again: its
        // files lose their protection now, or nobody could remove them afterwards.
        if (unprotectFiles(directory) != 0) {
          std::fprintf(sys::err(), "Directory \"%s\" kept: the loader's files in it stay immutable, and the "
                                   "uninstallation is not finished!\n", directory.c_str());
          failed = true;
        } else {
          std::fprintf(sys::out(), "Directory \"%s\" kept; its files are no longer protected.\n",
                       directory.c_str());
        }
        continue;
      }
    }
    char path[KVAT_PATH_BUFFER];
    std::snprintf(path, sizeof path, "%s", directory.c_str());
    // A signal waits until the directory is gone: cut short, the rest of it would stay
    // with no installation left that finds it.
    int removedHere = 0;
    {
      const sys::SignalsHeld whole;
      removedHere = kvat_removeTempDir(path, sizeof path);
    }
    if (removedHere != 0) {
      std::fprintf(sys::err(), "Unable to remove the Kelvatra directory \"%s\": please remove it by hand!\n",
                   directory.c_str());
      failed = true;
      continue;
    }
    if (config->verbose) std::fprintf(sys::out(), "Directory \"%s\" removed.\n", directory.c_str());
    removedOne = true;
  }
  if (failed) return -1;
  return removedOne ? 0 : 1;
}

int kvat_uninstallMbr(kvat_config* config) {
  const char* disk = config->install_device != nullptr ? config->install_device : kvat_findFirstMbrDisk();
  if (disk == nullptr) {
    std::fputs("Unable to get HD device for deinstallation!\n", sys::err());
    return -1;
  }
  // A wrong device name is said as such, before the driver is asked about it.
  if (kvat_sayWhyDiskUnusable(disk, "deinstallation")) return -1;
  const int present = kvat_checkInstallSignature(disk);
  if (present < 0) {
    kvat_sayWhySectorUnreadable(disk, unreadable(disk));
    return -1;
  }
  if (present != 0) {
    std::fprintf(sys::err(), "Kelvatra is not installed on device %s!\n", disk);
    return -1;
  }
  const std::uint32_t status = kvat_getDriverStatus();
  if ((status & kRefuseStates) != 0) {
    std::fprintf(sys::err(), "Unable to uninstall Kelvatra: please decrypt all disks first (status: 0x%08X)!\n",
                 status);
    return -1;
  }
  if ((status & KVAT_STATUS_OK) != 0 && (status & KVAT_STATUS_DEINSTALLATION_ALLOWED) == 0) {
    std::fputs("Unable to uninstall Kelvatra: user is not allowed to uninstall!\n", sys::err());
    return -1;
  }
  // The loader's files are removed last, from the mounted partitions: on one that is not
  // mounted, or mounted read-only, they would stay behind, immutable, with no
  // installation left to remove them.
  bool failed = false;
  MountList mounts;
  mounts.list = kvat_scanMountPoints(&failed);
  if (failed) {
    std::fputs("Unable to get mounted HD partitions!\n", sys::err());
    return -1;
  }
  int partition = 0;
  const kvat_partition_mount mounted = kvat_loaderFilesMount(disk, mounts.list, &partition);
  if (mounted != kvat_partition_mount::writable) {
    kvat_sayLoaderFilesMount(mounted, partition, disk);
    return -1;
  }
  if (!config->force && !yes(kvat_askUser("Really uninstall Kelvatra? (Y/n) "))) {
    std::fputs("Uninstallation not confirmed: nothing changed!\n", sys::err());
    return -1;
  }
  // Asked before anything is written: the writes below are not to be left half done.
  const char* only = nullptr;
  if (config->install_device != nullptr) {
    only = config->install_device;
    if (!config->force) {
      const std::string question = std::string("Only uninstall Kelvatra on ") + config->install_device + " ? (Y/n) ";
      if (!yes(kvat_askUser(question.c_str()))) only = nullptr;
    }
  }
  // Taken once the operator has confirmed: kvatd does not wait on that question.
  kvat_installation_lock lock;
  if (lock.take(disk) != 0) return -1;
  // The program the lock waited for may have uninstalled it already: the saved MBR is
  // gone then, and its absence would be taken for the reason.
  if (const int still = kvat_checkInstallSignature(disk); still != 0) {
    if (still < 0) {
      kvat_sayWhySectorUnreadable(disk, unreadable(disk));
    } else {
      std::fprintf(sys::err(), "Kelvatra is not installed on device %s!\n", disk);
    }
    return -1;
  }
  kvat_logMessage("kvat_uninstallMbr(): install device: %s\n", disk);
  if (config->verbose) std::fprintf(sys::out(), "Install device: %s\n", disk);

  std::uint8_t saved[KVAT_SECTOR_SIZE];
  if (kvat_readSector(disk, kSavedMbrSector, saved) != 0) {
    kvat_sayWhySectorUnreadable(disk, unreadable(disk));
    return -1;
  }
  if (!kvat_hasBootSignature(saved)) {
    std::fputs("Unable to find original MBR!\n", sys::err());
    // What an uninstallation cut short after it cleared sector 6 leaves; the restore
    // knows the disk by its table and writes every sector back from the backup files.
    std::fprintf(sys::err(), "Sector 6 of %s holds no MBR: \"kvat_ctrl --restore\" writes the boot sectors back "
                             "from their backup files.\n", disk);
    return -1;
  }
  const int candidates = kvat_markCandidatePartitions(mounts.list, disk);
  if (candidates <= 0) {
    std::fprintf(sys::err(), "Unable to find mounted HD partition on device %s for uninstallation!\n", disk);
    return -1;
  }
  // From the first sector written until the tables are cleared a signal waits: ended in
  // between, the disk would be neither installed nor uninstalled.  The loader's files lose
  // their protection before anything is written: with the tables cleared no later command
  // finds their directory again, and a power cut or a signal at the question whether to
  // remove it would leave them immutable for good.  A cut before the tables are cleared
  // leaves the installation whole, its files merely unprotected.  Without a question about
  // the directory its removal joins the stretch: a signal that came during the writes
  // would otherwise end the command before it, the directory left where no later command
  // finds it.
  const bool asksForDirectories = config->verbose && !config->force;
  int cleared = 0;
  int removed = 0;
  {
    std::optional<sys::SignalsHeld> uncut(std::in_place);
    unprotectLoaderDirectories(mounts.list);
    for (const std::uint32_t sector : {0u, 2u, 6u, 7u}) {
      const int written = sector == 0 ? kvat_writeSector(disk, 0, saved) : writeZeroSector(disk, sector);
      if (written != 0) {
        std::fprintf(sys::err(), "unable to write to (%s)!\n", disk);
        // The installation still stands, its tables and saved MBR in place, so that it can
        // be taken down once the disk takes the writes.
        std::fprintf(sys::err(), "The uninstallation stopped before its end and the loader's files are no longer "
                                 "protected: please uninstall again!\n");
        return -1;
      }
      if (config->verbose > 1) {
        std::fprintf(sys::out(), "Sector %u of \"%s\" %s.\n", sector, disk, sector == 0 ? "replaced" : "cleaned");
      }
    }
    cleared = kvat_uninstallKelvatraSectors(config, only);
    if (asksForDirectories) uncut.reset();
    // A directory that stays with the loader's files immutable leaves the uninstallation
    // unfinished, and the operator is told which one it is.
    removed = kvat_removeInstallDirectories(config, mounts.list);
  }
  if (removed > 0) {
    kvat_logMessage("kvat_uninstallMbr(): No Kelvatra files removed (none on mounted partitions, or declined).\n");
  }
  sys::sync();
  if (cleared != 0 || removed < 0) return -1;
  kvat_logMessage("Uninstallation finished.\n");
  return 0;
}

namespace {

// One sector's backup, read before anything is written.
struct LoadedBackup {
  std::string used;  // the file it came from
  std::uint8_t data[KVAT_SECTOR_SIZE];
};

enum class Load { Loaded, Absent, Failed };

// The disk's own backup file ("<name>.<base>") before the plain name, which only a
// restore of the configured disk takes.  Failed, with the reason, when neither holds a
// whole sector; Absent, said in the log only, when a backup that is not `required` was
// never made.
Load loadBackupSector(const kvat_config* config, const char* disk, const char* name, const char* base,
                      bool required, LoadedBackup& loaded) {
  char suffixed[KVAT_PATH_BUFFER];
  std::snprintf(suffixed, sizeof suffixed, "%s.%s", name, base);
  // A name without the disk's suffix may have been left by any installation.
  const bool namedDisk = config->install_device != nullptr && std::strcmp(config->install_device, disk) == 0;
  // A file that is there but refused is said and ends the restore of the disk: the
  // plain name does not stand in for it.
  const char* used = suffixed;
  int openError = 0;
  int opened = kvat_openBackupFile(suffixed, &openError);
  if (opened == -2 && namedDisk) {
    used = name;
    opened = kvat_openBackupFile(name, &openError);
  }
  if (opened == -1) return Load::Failed;
  if (opened < 0) {
    kvat_logMessage("kvat_restoreBackupSector(): unable to open file \"%s\" or \"%s\"!\n", suffixed, name);
    if (!required && openError == ENOENT) return Load::Absent;
    std::fprintf(sys::err(), "Unable to open the sector backup file \"%s\"!\n", suffixed);
    return Load::Failed;
  }
  sys::UniqueFd file(opened);
  kvat_logMessage("kvat_restoreBackupSector(): use backup file \"%s\"\n", used);
  std::size_t got = 0;
  while (got < sizeof loaded.data) {
    auto n = sys::read(file.get(), std::as_writable_bytes(std::span(loaded.data + got, sizeof loaded.data - got)));
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got < sizeof loaded.data) {
    std::fprintf(sys::err(), "The sector backup file \"%s\" holds less than a sector!\n", used);
    kvat_logMessage("kvat_restoreBackupSector(): unable to read sector from file!\n");
    return Load::Failed;
  }
  loaded.used = used;
  return Load::Loaded;
}

// A sector 0 saved from another disk, or changed since, carries another partition table:
// written back it would move the partitions over each other's data.  The disk's own
// table is the one its sector 0 holds now; a sector 0 without the boot signature holds
// none that a backup could contradict.
bool fitsPartitionTable(const char* disk, const LoadedBackup& loaded) {
  std::uint8_t now[KVAT_SECTOR_SIZE];
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, now) != 0 || !kvat_hasBootSignature(now)) return true;
  if (std::memcmp(now + KVAT_MBR_CODE_LENGTH, loaded.data + KVAT_MBR_CODE_LENGTH,
                  KVAT_SECTOR_SIZE - KVAT_MBR_CODE_LENGTH) == 0) {
    return true;
  }
  std::fprintf(sys::err(), "The sector backup file \"%s\" holds another partition table than \"%s\" has: it is "
                           "not this disk's backup of sector 0!\n", loaded.used.c_str(), disk);
  kvat_logMessage("kvat_restoreBackupSector(): \"%s\" does not hold the partition table of \"%s\"!\n",
                  loaded.used.c_str(), disk);
  return false;
}

// Whether the disk's product table names loader files: the disk whose sector 0 holds the
// loader's MBR.  A table that cannot be read counts as one.
bool carriesLoader(const char* disk) {
  KELVATRA_MBR_TABLE table;
  const int found = kvat_readMbrTable(disk, &table);
  if (found != 0) return found < 0;
  return kvat_tableNamesLoaderFiles(table);
}

// 1 written, 0 declined, -1 when the write failed.
int writeBackupSector(const kvat_config* config, long sector, const char* disk, const LoadedBackup& loaded) {
  const char* used = loaded.used.c_str();
  if (!config->force) {
    char question[KVAT_PATH_BUFFER + 128];
    std::snprintf(question, sizeof question, "Write sector from file \"%s\" to sector %ld of \"%s\"? (Y/n) ", used,
                  sector, disk);
    if (!yes(kvat_askUser(question))) {
      kvat_logMessage("kvat_restoreBackupSector(): skip restore of sector %li on \"%s\".\n", sector, disk);
      return 0;
    }
  }
  if (kvat_writeSector(disk, static_cast<std::uint32_t>(sector), loaded.data) != 0) {
    std::fprintf(sys::err(), "unable to write to (%s)!\n", disk);
    kvat_logMessage("kvat_restoreBackupSector(): unable to write to \"%s\"!\n", disk);
    return -1;
  }
  kvat_logMessage("kvat_restoreBackupSector(): backup of sector %li (%s) restored on \"%s\".\n", sector, used, disk);
  if (config->verbose) {
    std::fprintf(sys::out(), "Backup of sector %li (from file %s) restored on \"%s\".\n", sector, used, disk);
  }
  return 1;
}

}  // namespace

int kvat_restoreBackupSector(kvat_config* config, long sector, const char* disk, const char* name,
                             const char* base) {
  if (config == nullptr || disk == nullptr || name == nullptr || base == nullptr) return -1;
  LoadedBackup loaded;
  if (loadBackupSector(config, disk, name, base, true, loaded) != Load::Loaded) return -1;
  if (sector == KVAT_BOOT_SECTOR_MBR && !fitsPartitionTable(disk, loaded)) return -1;
  return writeBackupSector(config, sector, disk, loaded) < 0 ? -1 : 0;
}

int kvat_doUninstallUsingBackupFiles(kvat_config* config, const char* disk) {
  if (config == nullptr || disk == nullptr) return -1;
  const char* slash = std::strrchr(disk, '/');
  if (slash == nullptr) {
    std::fprintf(sys::err(), "Install device name (%s) must be an absolute path!\n", disk);
    return -1;
  }
  const char* base = slash + 1;
  kvat_installation_lock lock;
  if (lock.take(disk) != 0) return -1;
  struct Backup {
    long sector;
    char* kvat_config::*name;
  };
  static constexpr Backup kBackups[] = {{0, &kvat_config::sector_0}, {1, &kvat_config::sector_1},
                                        {2, &kvat_config::sector_2}, {3, &kvat_config::sector_3},
                                        {6, &kvat_config::sector_6}, {7, &kvat_config::sector_7}};
  // Every backup is read before a sector is written, and the disk that carries the
  // loader gets them back all together: its table's sectors without its own MBR would
  // leave the loader's MBR looking for a table that is gone.  A disk that only got a
  // product table (an encryption request) kept sectors 1 and 3 alone.
  const bool loaderDisk = carriesLoader(disk);
  LoadedBackup loaded[std::size(kBackups)];
  bool have[std::size(kBackups)] = {};
  bool complete = true;
  bool foreign = false;
  for (std::size_t i = 0; i < std::size(kBackups); ++i) {
    const char* name = config->*(kBackups[i].name);
    if (name == nullptr) {
      kvat_logMessage("kvat_doUninstallUsingBackupFiles(): no backup file for sector %ld (%s) defined!\n",
                      kBackups[i].sector, disk);
      continue;
    }
    const long sector = kBackups[i].sector;
    const bool required = loaderDisk || sector == KVAT_BOOT_SECTOR_TABLE || sector == KVAT_BOOT_SECTOR_TABLE_COPY;
    const Load load = loadBackupSector(config, disk, name, base, required, loaded[i]);
    have[i] = load == Load::Loaded;
    complete = complete && load != Load::Failed;
    if (have[i] && sector == KVAT_BOOT_SECTOR_MBR && !fitsPartitionTable(disk, loaded[i])) foreign = true;
  }
  if (!complete) {
    std::fprintf(sys::err(), "No sector of \"%s\" written: its sectors go back only when every backup file is "
                             "there!\n", disk);
    return -1;
  }
  if (foreign) {
    std::fprintf(sys::err(), "No sector of \"%s\" written!\n", disk);
    return -1;
  }
  int result = -1;
  bool written = false;
  for (std::size_t i = 0; i < std::size(kBackups); ++i) {
    int put = 0;
    if (have[i]) {
      put = writeBackupSector(config, kBackups[i].sector, disk, loaded[i]);
      // The sectors go back in their order, the MBR first: after a failed write the rest
      // stay as they are, so that the disk still boots one way or the other.
      if (put < 0) return -1;
      written = written || put > 0;
      result = 0;
    }
    // The loader's MBR, while it stays in sector 0, reads its table in sectors 1 and 3
    // and the disk's own MBR in sector 6: the sectors from before the installation would
    // leave the disk without a way to boot.
    if (loaderDisk && kBackups[i].sector == KVAT_BOOT_SECTOR_MBR && put == 0) {
      std::fprintf(sys::err(), "Sector 0 of \"%s\" keeps the Kelvatra MBR, which needs the other sectors as they are: "
                               "none of them written!\n", disk);
      return -1;
    }
  }
  if (written && !releaseFromDriver(disk)) return -1;
  return result;
}
