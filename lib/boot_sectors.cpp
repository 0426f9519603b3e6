#include "lib/boot_sectors.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/install.h"
#include "lib/installation_lock.h"
#include "lib/key_backup.h"
#include "lib/loader_files.h"
#include "lib/log.h"
#include "lib/mbr_table.h"
#include "lib/placement.h"
#include "lib/status_report.h"
#include "lib/uninstall.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

using Sector = std::array<std::uint8_t, KVAT_SECTOR_SIZE>;

struct MountList {
  kvat_mount_entry* list = nullptr;
  ~MountList() { kvat_freeMountList(list); }
};

bool sameFile(const std::string& path, const std::uint8_t* data) {
  int openError = 0;
  const int opened = kvat_openBackupFile(path.c_str(), &openError);
  if (opened < 0) return false;
  sys::UniqueFd fd(opened);
  auto st = sys::fstat(fd.get());
  if (!st || st->size != static_cast<std::int64_t>(KVAT_SECTOR_SIZE)) return false;
  Sector held{};
  auto n = sys::read(fd.get(), std::as_writable_bytes(std::span(held)));
  return n && *n == held.size() && std::memcmp(held.data(), data, held.size()) == 0;
}

// 0, or -1 when the entry cannot describe the placed file (the table would send the
// loader to the wrong sectors or to none).  A file not installed keeps its zero entry.
int fillEntry(KELVATRA_MBR_TABLE* table, int which, const kvat_file_location& location) {
  if (location.file_size == 0) return 0;
  const std::uint64_t start = std::uint64_t{location.partition_start_high} << 32 | location.partition_start_low;
  const std::uint64_t run = kvat_dataRunStartSector(start, static_cast<std::uint32_t>(location.first_block),
                                                    static_cast<std::uint32_t>(location.block_size));
  return kvat_setMbrTableFileEntry(table, which, run, static_cast<std::uint64_t>(location.file_size));
}

// A refused or ended installation takes its directory away again without asking: this
// very attempt made it, and one left behind (mode 000, immutable files) would be the
// operator's to pick apart by hand.  One that cannot be removed is named by the removal;
// the installation fails in any case.
void removeOwnDirectories(kvat_config* config, kvat_mount_entry* list) {
  const std::uint8_t force = config->force;
  config->force = 1;
  (void)kvat_removeInstallDirectories(config, list);
  config->force = force;
}

enum class MbrImage { Read, NotOpened, Short };

// The MBR image's code, whole, or why not (`error`: the system's, 0 for a short file).
MbrImage readMbrCode(const char* path, std::uint8_t code[KVAT_MBR_CODE_LENGTH], int& error) {
  error = 0;
  auto opened = sys::open(path != nullptr ? path : "", sys::kReadOnly);
  if (!opened) {
    error = opened.error();
    return MbrImage::NotOpened;
  }
  sys::UniqueFd fd(*opened);
  for (std::size_t got = 0; got < KVAT_MBR_CODE_LENGTH;) {
    auto n = sys::read(fd.get(), std::as_writable_bytes(std::span(code + got, KVAT_MBR_CODE_LENGTH - got)));
    if (!n || *n == 0) {
      if (!n) error = n.error();
      return MbrImage::Short;
    }
    got += *n;
  }
  return MbrImage::Read;
}

}  // namespace

int kvat_readMbrImage(const char* path, std::uint8_t code[KVAT_MBR_CODE_LENGTH]) {
  // The whole code must be there: a short image would put half a boot loader in sector 0.
  int error = 0;
  switch (readMbrCode(path, code, error)) {
    case MbrImage::Read:
      return 0;
    case MbrImage::NotOpened:
      std::fputs("unable to open MBR file!\n", sys::err());
      sys::perror(path != nullptr ? path : "", error);
      return -1;
    case MbrImage::Short:
      std::fputs("unable to read 0x1be bytes from MBR file!\n", sys::err());
      if (error != 0) sys::perror(path, error);
      return -1;
  }
  return -1;
}

namespace {

// Why a backup file may not stand for its sector, or nothing when it may.
const char* unusableBackup(const sys::Stat& st) {
  if (st.isSymlink()) return "is a symbolic link";
  if (!st.isRegular()) return "is not a regular file";
  if (st.uid != sys::geteuid()) return "belongs to another user";
  if ((st.permissions() & 0022) != 0) return "can be written by group or others";
  return nullptr;
}

int refuseBackup(const char* what, const char* path, const char* why) {
  std::fprintf(sys::err(), "The %s \"%s\" %s: it is not used!\n", what, path, why);
  kvat_logMessage("kvat_openBackupFile(): \"%s\" %s: not used!\n", path, why);
  return -1;
}

}  // namespace

int kvat_openBackupFile(const char* path, int* openError, const char* what) {
  if (path == nullptr || openError == nullptr || what == nullptr) return -2;
  // Judged before it is opened, too: a FIFO put under the name would hold the open.
  auto named = sys::lstat(path);
  if (!named) {
    *openError = named.error();
    return -2;
  }
  if (const char* why = unusableBackup(*named)) return refuseBackup(what, path, why);
  auto opened = sys::open(path, sys::kReadOnly | sys::kNoFollow);
  if (!opened) {
    if (opened.error() == ELOOP) return refuseBackup(what, path, "is a symbolic link");
    *openError = opened.error();
    return -2;
  }
  sys::UniqueFd fd(*opened);
  // The file opened is the one judged, whatever took the name in between.
  auto st = sys::fstat(fd.get());
  if (!st) {
    *openError = st.error();
    return -2;
  }
  if (const char* why = unusableBackup(*st)) return refuseBackup(what, path, why);
  return fd.release();
}

bool kvat_isCutShortSave(const char* path) {
  auto st = sys::lstat(path);
  return st && st->isRegular() && st->size == 0;
}

int kvat_backupToNewFile(const char* path, const void* data, long count, int* error) {
  int ignored = 0;
  int& why = error != nullptr ? *error : ignored;
  why = 0;
  if (path == nullptr || data == nullptr || count < 0) {
    kvat_logMessage("kvat_backupToNewFile(): invalid argument!\n");
    return -1;
  }
  // Exclusive and without following a link: a file planted under this name (or a link
  // to another file) must never receive or stand for the disk's sectors.
  auto opened = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kExclusive | sys::kNoFollow, 0600);
  if (!opened) {
    why = opened.error();
    return -1;
  }
  sys::UniqueFd fd(*opened);
  auto n = sys::write(fd.get(), std::as_bytes(std::span(static_cast<const std::uint8_t*>(data),
                                                        static_cast<std::size_t>(count))));
  // A write into a regular file stops short only where the file system has no room left.
  if (!n || *n != static_cast<std::size_t>(count)) why = n ? ENOSPC : n.error();
  // Flushed before the boot sectors change: a power cut must find the sector in the
  // file, not whatever a later write put into blocks the file system never saw taken.
  if (why != 0 || kvat_flushNewFile(fd.get(), path) != 0) {
    fd.reset();
    (void)sys::unlink(path);
    return -1;
  }
  kvat_logMessage("kvat_backupToNewFile(): file \"%s\" created and written.\n", path);
  return 0;
}

int kvat_backupSectorToFile(kvat_config* config, const char* disk, const char* base, std::uint32_t sector,
                            const char* name, const std::uint8_t* contents, bool keepAny) {
  if (config == nullptr || disk == nullptr || base == nullptr || name == nullptr) return -1;
  Sector buffer{};
  if (contents != nullptr) {
    std::memcpy(buffer.data(), contents, buffer.size());
  } else if (kvat_readSector(disk, sector, buffer.data()) != 0) {
    std::fprintf(sys::err(), "unable to read sector %lu from %s!\n", static_cast<unsigned long>(sector), disk);
    return -1;
  }
  std::string path = std::string(name) + "." + base;
  if (path.size() > 4095) return -1;
  if (kvat_isCutShortSave(path.c_str())) (void)sys::unlink(path);
  int error = 0;
  if (kvat_backupToNewFile(path.c_str(), buffer.data(), static_cast<long>(buffer.size()), &error) == 0) {
    if (config->verbose) {
      std::fprintf(sys::out(), "Backup of sector %lu created to file \"%s\"\n", static_cast<unsigned long>(sector),
                   path.c_str());
    }
    return 0;
  }
  // The backup of an earlier installation of this disk holds the same bytes; anything
  // else (a stale or planted file) would restore the wrong sector.
  if (keepAny || sameFile(path, buffer.data())) return 0;
  // A file that could not be made or filled (a full file system, say) is said with the
  // system's reason: the same words alone would point at a file that is not there.
  const std::string reason = error != 0 && error != EEXIST ? " (" + sys::errorText(error) + ")" : "";
  std::fprintf(sys::err(), "Unable to save sector %lu of %s: file \"%s\" exists with other contents "
                           "or cannot be created%s!\n",
               static_cast<unsigned long>(sector), disk, path.c_str(), reason.c_str());
  return -1;
}

namespace {
// The six sectors an installation changes, each with the base of its backup file's name.
struct SavedSector {
  std::uint32_t sector;
  const char* name;
};
std::array<SavedSector, 6> savedSectors(const kvat_config* config) {
  return {{{0, config->sector_0}, {1, config->sector_1}, {2, config->sector_2},
           {3, config->sector_3}, {6, config->sector_6}, {7, config->sector_7}}};
}

// Whether a disk with a product table is installed: sector 0 holds the loader's code and
// sector 6 the disk's own MBR, read into `saved`.  The table alone does not say so: a
// disk marked for encryption before any installation has one, its own MBR still in
// sector 0 and none in sector 6, which taken for the MBR would put an empty partition
// table on the disk.  1, 0, or -1 (said) when sector 6 cannot be read.
int readSavedMbr(const char* disk, Sector& saved) {
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_ORIGINAL_MBR, saved.data()) != 0) {
    std::fprintf(sys::err(), "unable to read sector %lu from %s!\n", 6UL, disk);
    return -1;
  }
  return kvat_hasBootSignature(saved.data()) ? 1 : 0;
}

// Whether sector 0 holds the code of the loader's MBR image: read quietly, since only an
// installation's own image can say so and a missing one is told where it is written.
bool loaderCodeInSector0(const kvat_config* config, const char* disk) {
  std::array<std::uint8_t, KVAT_MBR_CODE_LENGTH> code{};
  int error = 0;
  if (config->mbr_file == nullptr || readMbrCode(config->mbr_file, code.data(), error) != MbrImage::Read) return false;
  Sector first{};
  return kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, first.data()) == 0 &&
         std::memcmp(first.data(), code.data(), code.size()) == 0;
}

// Whether a reserved sector of a disk without a product table in sector 1 holds what an
// installation writes there: the table's copy in sector 3, or the copy of sector 0 in
// sectors 6 and 7.  An installation or an uninstallation cut short (Ctrl-C, a power cut)
// leaves such a sector; the backup file saved before that write holds what the disk had
// there, and refusing it for the sector's new bytes would refuse every later run.
bool holdsInstallationWrite(const char* disk, std::uint32_t sector) {
  if (sector != KVAT_BOOT_SECTOR_TABLE_COPY && sector != KVAT_BOOT_SECTOR_ORIGINAL_MBR &&
      sector != KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY) {
    return false;
  }
  Sector held{};
  if (kvat_readSector(disk, sector, held.data()) != 0) return false;
  if (sector == KVAT_BOOT_SECTOR_TABLE_COPY) {
    return kvat_hasMbrTableSignature(held.data());
  }
  Sector first{};
  return kvat_hasBootSignature(held.data()) && kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, first.data()) == 0 &&
         held == first;
}

// readSavedMbr for a disk that is installed: one with a product table, or one whose
// sector 0 still holds the loader's code when the table is lost.  Taken for the disk's
// own MBR, that code would go into sector 6 over the MBR kept there, and an
// uninstallation or a restore would write the loader back in its place.
int readInstalledMbr(const kvat_config* config, const char* disk, bool tabled, Sector& saved) {
  if (!tabled && !loaderCodeInSector0(config, disk)) return 0;
  return readSavedMbr(disk, saved);
}
}  // namespace

int kvat_backupBootSectors(kvat_config* config, const char* disk, const char* base) {
  if (config == nullptr || disk == nullptr) return -1;
  // On an installed disk sector 0 holds the loader's code; the disk's own MBR is the one
  // kept in sector 6 since the first installation.
  Sector original{};
  const bool tabled = kvat_checkInstallSignature(disk) == 0;
  const int savedMbr = readInstalledMbr(config, disk, tabled, original);
  if (savedMbr < 0) return -1;
  const auto saved = savedSectors(config);
  for (const auto& s : saved) {
    // The other reserved sectors of a disk with a product table, or with the loader's code
    // in sector 0 over a table that was lost, hold its values: their files from the first
    // installation (or the request that put the table there) keep what was there before.
    const bool first = s.sector == 0;
    const std::uint8_t* contents = savedMbr == 1 && first ? original.data() : nullptr;
    const bool keep = !first && (tabled || savedMbr == 1 || holdsInstallationWrite(disk, s.sector));
    if (kvat_backupSectorToFile(config, disk, base, s.sector, s.name, contents, keep) != 0) return -1;
  }
  return 0;
}

int kvat_checkBootSectorBackups(kvat_config* config, const char* disk, const char* base) {
  if (config == nullptr || disk == nullptr || base == nullptr) return -1;
  // The same sectors and the same rule as the backups themselves: only a file that
  // would be kept yet holds other bytes refuses.
  Sector original{};
  const bool tabled = kvat_checkInstallSignature(disk) == 0;
  const int savedMbr = readInstalledMbr(config, disk, tabled, original);
  if (savedMbr < 0) return -1;
  const auto saved = savedSectors(config);
  for (const auto& s : saved) {
    if (s.name == nullptr) continue;
    if (s.sector != 0 && (tabled || savedMbr == 1 || holdsInstallationWrite(disk, s.sector))) continue;
    const std::string path = std::string(s.name) + "." + base;
    if (auto st = sys::lstat(path); (!st && st.error() == ENOENT) || kvat_isCutShortSave(path.c_str())) continue;
    Sector contents{};
    const std::uint32_t from =
        savedMbr == 1 && s.sector == 0 ? std::uint32_t{KVAT_BOOT_SECTOR_ORIGINAL_MBR} : s.sector;
    if (kvat_readSector(disk, from, contents.data()) != 0) {
      std::fprintf(sys::err(), "unable to read sector %lu from %s!\n", static_cast<unsigned long>(from), disk);
      return -1;
    }
    if (sameFile(path, contents.data())) continue;
    std::fprintf(sys::err(), "Unable to save sector %lu of %s: file \"%s\" exists with other contents "
                             "or cannot be created!\n",
                 static_cast<unsigned long>(s.sector), disk, path.c_str());
    return -1;
  }
  return 0;
}

int kvat_writeBootSectors(kvat_config* config, const char* disk, const KELVATRA_MBR_TABLE* table) {
  if (config == nullptr || disk == nullptr || table == nullptr) return -1;
  std::uint8_t code[KVAT_MBR_CODE_LENGTH];
  // Read before the first write: a missing or short image must leave the disk as it was.
  if (kvat_readMbrImage(config->mbr_file, code) != 0) return -1;

  Sector mbr{};
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, mbr.data()) != 0) {
    std::fprintf(sys::err(), "unable to read MBR (%s)!\n", disk);
    return -1;
  }
  // A forced re-installation finds the loader's code in sector 0: the disk's own MBR is
  // the one in sector 6, which must survive for the uninstallation.
  Sector saved{};
  const int savedMbr = readInstalledMbr(config, disk, kvat_checkInstallSignature(disk) == 0, saved);
  if (savedMbr < 0) return -1;
  const bool installed = savedMbr == 1;
  if (installed) mbr = saved;
  Sector tableSector{};
  (void)kvat_mbrTableToSector(table, tableSector);
  Sector loaderMbr = mbr;
  std::memcpy(loaderMbr.data(), code, sizeof code);

  const struct {
    std::uint32_t sector;
    const std::uint8_t* data;
    bool skip;
  } writes[] = {{KVAT_BOOT_SECTOR_ORIGINAL_MBR, mbr.data(), installed},
                {KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY, mbr.data(), installed},
                {KVAT_BOOT_SECTOR_TABLE, tableSector.data(), false},
                {KVAT_BOOT_SECTOR_TABLE_COPY, tableSector.data(), false},
                {KVAT_BOOT_SECTOR_MBR, loaderMbr.data(), false},
                {KVAT_BOOT_SECTOR_MBR_COPY, loaderMbr.data(), false}};
  for (const auto& w : writes) {
    if (w.skip) continue;
    if (kvat_writeSector(disk, w.sector, w.data) != 0) {
      std::fprintf(sys::err(), "unable to write to (%s)!\n", disk);
      return -1;
    }
    if (config->verbose > 1) std::fprintf(sys::out(), "Sector %u of \"%s\" replaced.\n", w.sector, disk);
  }
  return 0;
}

int kvat_installMbr(kvat_config* config, std::optional<sys::SignalsHeld>& uncut) {
  if (config == nullptr) return -1;
  const char* disk = config->install_device != nullptr ? config->install_device : kvat_findFirstMbrDisk();
  if (disk == nullptr) {
    std::fputs("Unable to get HD device for installation!\n", sys::err());
    return -1;
  }
  // A wrong device name is said as such, before the driver is asked about it.
  if (kvat_sayWhyDiskUnusable(disk, "installation")) return -1;
  kvat_installation_lock lock;
  if (lock.take(disk) != 0) return -1;
  const bool overInstallation = kvat_checkInstallSignature(disk) == 0;
  if (overInstallation && config->force == 0) {
    std::fprintf(sys::err(), "Kelvatra seems to be installed on this device (%s)!\n", disk);
    // A table that an encryption request wrote onto a disk never installed (no loader
    // code in sector 0, no MBR saved in sector 6): the administrator needs the way past it.
    Sector saved{};
    if (!loaderCodeInSector0(config, disk)) {
      // With the disk's MBR saved, an installation was cut short before it wrote the
      // loader's: the disk still starts its own system, and the way on is the same.
      if (const int savedMbr = readSavedMbr(disk, saved); savedMbr == 0) {
        std::fprintf(sys::err(), "Its product table is not a loader's: --force installs over it.\n");
      } else if (savedMbr > 0) {
        std::fprintf(sys::err(), "Its sector 0 holds no loader code, as when an installation was cut short before "
                                 "it wrote the loader's MBR: --force installs over it.\n");
      }
    }
    return -1;
  }
  // The first track is the loader's: its sectors 0 to 7 hold the tables and the saved MBR,
  // and the driver drops every write to the track of the installation disk.  A partition
  // that begins there would lose its first sectors (an ext2 superblock, say).
  {
    Sector first{};
    if (kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, first.data()) != 0) {
      kvat_sayWhySectorUnreadable(disk, std::string("Unable to read sector from ") + disk + "!\n");
      return -1;
    }
    const kvat_track_partition early =
        kvat_partitionInFirstTrack(disk, first.data(), KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY + 1);
    if (early.number != 0) {
      std::fprintf(sys::err(),
                   "Partition %d of %s begins at sector %u, among the first %u sectors of the disk, which Kelvatra "
                   "keeps for itself: nothing written!\n",
                   early.number, disk, static_cast<unsigned>(early.first_sector), static_cast<unsigned>(early.track));
      return -1;
    }
  }
  kvat_logMessage("kvat_installMbr(): install device: %s\n", disk);
  if (config->verbose) std::fprintf(sys::out(), "Install device: %s\n", disk);

  bool failed = false;
  MountList mounts{kvat_scanMountPoints(&failed)};
  if (failed) {
    std::fputs("Unable to get mounted HD partitions!\n", sys::err());
    return -1;
  }
  kvat_mount_entry* entry = nullptr;
  if (kvat_markCandidatePartitions(mounts.list, disk) > 0) entry = kvat_selectPartition(config, mounts.list);
  if (entry == nullptr) {
    std::fprintf(sys::err(), "Unable to find mounted HD partition on device %s for installation!\n", disk);
    return -1;
  }
  const char* slash = std::strrchr(disk, '/');
  if (slash == nullptr) {
    std::fprintf(sys::err(), "Install device name (%s) must be an absolute path!\n", disk);
    return -1;
  }
  const char* base = slash + 1;
  kvat_logMessage("kvat_installMbr(): selected place for installation: %s (device %s, fstype: %s)\n",
                  entry->mount_point, entry->device, entry->fs_type);
  // A backup file that would refuse the sector backups must do so before the loader's
  // files and the key backups are written, not after.
  if (kvat_checkBootSectorBackups(config, disk, base) != 0) {
    std::fputs("Unable to save the boot sectors: nothing written to the disk!\n", sys::err());
    return -1;
  }

  // Asked before anything is placed: the loader's files are immutable once placed, and a
  // program ended at the question (Ctrl-C) would leave them where nothing removes them.
  // A declined question (or no answer at all) must not look like a failure without a cause.
  if (kvat_confirmInstallSettings(config, entry, disk) != 0) {
    std::fputs("Installation not confirmed: nothing written to the boot sectors!\n", sys::err());
    return -1;
  }

  // Over an installation the table on the disk names the files in the directory until
  // this run writes its own: each one replaced keeps its run aside until then, and a
  // failure gives it its name back and takes away what the run placed.  Without an
  // installation the directory is this run's own.
  const std::string directory = kvat_installDirectory(entry);
  bool keysBackedUp = false;  // and the backup they replace kept aside
  const auto giveUp = [&] {
    // The installation that stays keeps its own key backup.
    if (keysBackedUp) (void)kvat_settleKeyBackup(config, false);
    if (!overInstallation) {
      removeOwnDirectories(config, mounts.list);
    } else if (kvat_settleInstalledFiles(disk, directory.c_str()) == 0) {
      std::fprintf(sys::err(), "The Kelvatra installation already on %s is kept as it was.\n", disk);
    } else {
      std::fprintf(sys::err(),
                   "The files of the Kelvatra installation already on %s could not all be put back in %s!\n", disk,
                   directory.c_str());
    }
  };
  // One cut short before (an update, an import, this very installation) is finished or
  // undone first, so that what stands in the directory is what the table names.
  if (overInstallation) (void)kvat_settleReplacedFiles(disk, directory.c_str());

  kvat_file_location code{}, logo{}, user{}, audit{};
  const struct {
    const char* source;
    const char* name;
    const char* what;
    kvat_file_location* location;
    int which;
  } files[] = {{config->code_file, KVAT_CODE_FILE_NAME, "code", &code, KVAT_LOADER_FILE_CODE},
               {config->logo_file, KVAT_LOGO_FILE_NAME, "logo", &logo, KVAT_LOADER_FILE_LOGO},
               {config->user_file, KVAT_USER_FILE_NAME, "user", &user, KVAT_LOADER_FILE_USER},
               {config->audit_file, KVAT_AUDIT_FILE_NAME, "audit", &audit, KVAT_LOADER_FILE_AUDIT}};
  for (const auto& f : files) {
    if (f.source == nullptr) continue;
    if ((overInstallation && kvat_keepReplacedFile(directory.c_str(), f.name) != 0) ||
        kvat_installKelvatraFile(config, f.source, f.name, entry, f.location) != 0) {
      std::fprintf(sys::err(), "Unable to install Kelvatra %s file %s!\n", f.what, f.source);
      giveUp();
      return -1;
    }
  }

  KELVATRA_MBR_TABLE table;
  (void)kvat_initMbrTable(&table);
  std::uint32_t id[2];
  std::memcpy(id, config->driver_info.installation_id, sizeof id);
  (void)kvat_setMbrTableInstallValues(&table, config->driver_info.product_type, config->driver_info.installation_type,
                                      config->keyboard_language, kvat_getLoaderVersion(config),
                                      std::span<const std::uint32_t, 2>(id));
  for (const auto& f : files) {
    if (f.source != nullptr && fillEntry(&table, f.which, *f.location) != 0) {
      std::fprintf(sys::err(), "Unable to enter Kelvatra %s file %s in the table: "
                               "nothing written to the boot sectors!\n",
                   f.what, f.source);
      giveUp();
      return -1;
    }
  }

  // Over an installation the key backup takes the place of the one that installation has
  // (with force, on the diskette; always in backup_path), and that installation stays
  // until sector 1 names the new one.  Ended in between (Ctrl-C, a hang-up) it would be
  // left with a backup of keys that nothing uses, which its uninstallation then refuses.
  if (overInstallation) uncut.emplace();
  if ((config->flags_a & KVAT_CFG_SINGLE) != 0) {
    if (kvat_createKeyBackups(config) != 0) {
      // Each failed attempt said why; the dialogue's last question must not be the last word.
      std::fputs("No key backup created: nothing written to the boot sectors!\n", sys::err());
      giveUp();
      return -1;
    }
    keysBackedUp = true;
  }
  // Without a backup of each sector a cut during the writes below could not be undone.
  // Between the first backup and the last write a signal waits: ended there, a first
  // installation would leave a disk that is neither installed nor as it was.
  if (!uncut) uncut.emplace();
  if (kvat_backupBootSectors(config, disk, base) != 0) {
    std::fputs("Unable to save the boot sectors: nothing written to the disk!\n", sys::err());
    giveUp();
    return -1;
  }
  const int written = kvat_writeBootSectors(config, disk, &table);
  // The table sector 1 holds now decides which files and which key backup stay: the new
  // ones once it is written, the old ones while it still names them.
  KELVATRA_MBR_TABLE onDisk;
  const bool installed =
      written == 0 || (kvat_readMbrTable(disk, &onDisk) == 0 && std::memcmp(&onDisk, &table, sizeof table) == 0);
  if (overInstallation && !installed) {
    giveUp();
  } else {
    if (overInstallation && kvat_settleInstalledFiles(disk, directory.c_str()) != 0) {
      kvat_logMessage("kvat_installMbr(): the replaced files in \"%s\" could not all be settled.\n", directory.c_str());
      std::fprintf(sys::err(), "Not all files of the previous installation could be removed from %s!\n",
                   directory.c_str());
    }
    if (keysBackedUp) (void)kvat_settleKeyBackup(config, installed);
  }
  if (written != 0) return -1;
  sys::sync();
  return 0;
}
