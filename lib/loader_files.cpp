#include "lib/loader_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "abi/control.h"
#include "abi/sector.h"
#include "lib/disks.h"
#include "lib/mbr_table.h"
#include "lib/driver_access.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr long kUserFileRoom = 500000;  // bytes a user table may grow to in place
constexpr int kUserFileLargeReserve = 20;
constexpr int kReserve = 10;

// What the table and the driver know of each installed file.
struct InstalledFile {
  int which;
  const char* name;
  char* kvat_config::*source;
  std::uint32_t skip;  // sectors of the data before the entry's start
  std::uint32_t request;  // 0: the driver is not told
};

constexpr InstalledFile kFiles[] = {
    {KVAT_LOADER_FILE_CODE, KVAT_CODE_FILE_NAME, &kvat_config::code_file, KVAT_CODE_KEY_BLOCK_SECTORS,
     KVAT_IOC_SET_CODE_FILE_LOCATION},
    {KVAT_LOADER_FILE_LOGO, KVAT_LOGO_FILE_NAME, &kvat_config::logo_file, 0, KVAT_IOC_SET_LOGO_FILE_LOCATION},
    {KVAT_LOADER_FILE_USER, KVAT_USER_FILE_NAME, &kvat_config::user_file, 0, KVAT_IOC_SET_USER_FILE_LOCATION},
    {KVAT_LOADER_FILE_AUDIT, KVAT_AUDIT_FILE_NAME, &kvat_config::audit_file, 0, 0},
};

const InstalledFile* fileByWhich(int which) {
  for (const auto& f : kFiles) {
    if (f.which == which) return &f;
  }
  return nullptr;
}

std::string joinPath(const std::string& directory, const char* name) {
  return directory + (!directory.empty() && directory.back() == '/' ? "" : "/") + name;
}

// The source from its sector `from` on, compared with `count` sectors of the disk.
int compareRaw(const char* source, const char* disk, std::uint32_t first, std::uint32_t count, std::uint32_t from) {
  auto opened = sys::open(source, sys::kReadOnly);
  if (!opened) return -1;
  sys::UniqueFd file(*opened);
  if (from != 0 && !sys::lseek(file.get(), std::int64_t{from} * KVAT_SECTOR_SIZE, sys::Whence::Set)) return -1;
  unsigned char expected[KVAT_SECTOR_SIZE], onDisk[KVAT_SECTOR_SIZE];
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memset(expected, 0, sizeof expected);
    auto n = sys::read(file.get(), std::as_writable_bytes(std::span(expected)));
    if (!n || *n == 0) break;
    if (kvat_readSector(disk, first + i, onDisk) != 0 || std::memcmp(expected, onDisk, sizeof onDisk) != 0) {
      kvat_logMessage("kvat_updateKelvatraFile(): sector %u of \"%s\" differs from its source!\n", first + i, disk);
      return -1;
    }
  }
  return 0;
}

// The reserve of the user file, capped where ext2's limit on the placed blocks would
// refuse it: every block beyond B / 4 needs an indirect block among the data.
int cappedUserReserve(const char* source, const std::string& directory, int& reserve) {
  auto st = sys::stat(source);
  if (!st) {
    std::fprintf(sys::err(), "kvat_installKelvatraFile(): unable to access user file %s!\n", source);
    sys::perror(source, st.error());
    return -1;
  }
  if (st->size <= 0) {
    std::fprintf(sys::err(), "kvat_installKelvatraFile(): user file %s is empty!\n", source);
    return -1;
  }
  reserve = kvat_userFileReserve(static_cast<long>(st->size));
  auto fs = sys::statfs(directory);
  if (!fs || fs->type != KVAT_EXT2_MAGIC || fs->bsize <= 0) return 0;
  const std::int64_t maxBytes = (fs->bsize / 4) * fs->bsize;
  if (st->size > maxBytes) {
    std::fprintf(sys::err(),
                 "kvat_installKelvatraFile(): user file %s (%ld bytes) too big for ext2/ext3 with "
                 "%ld-byte blocks, maximum is %ld bytes!\n",
                 source, static_cast<long>(st->size), static_cast<long>(fs->bsize), static_cast<long>(maxBytes));
    return -1;
  }
  const std::int64_t maxReserve = (maxBytes - st->size) * 100 / st->size;
  if (reserve > maxReserve) {
    kvat_logMessage("kvat_installKelvatraFile(): reserve of the user file capped at %ld%% (block size %ld)\n",
                    static_cast<long>(maxReserve), static_cast<long>(fs->bsize));
    reserve = static_cast<int>(maxReserve);
  }
  return 0;
}

}  // namespace

std::string kvat_installDirectory(const kvat_mount_entry* entry) {
  const bool fat = (entry->flags & KVAT_MOUNT_FAT) != 0;
  return joinPath(entry->mount_point, fat ? KVAT_INSTALL_DIRECTORY_FAT : KVAT_INSTALL_DIRECTORY);
}

int kvat_checkInstallDirectory(const char* directory, const kvat_mount_entry* entry) {
  auto mountRoot = sys::stat(entry->mount_point);
  if (!mountRoot) {
    sys::perror(entry->mount_point, mountRoot.error());
    return -1;
  }
  if ((mountRoot->mode & 0002) != 0) {
    std::fprintf(sys::err(), "Partition %s is writable by everyone: no installation directory there!\n",
                 entry->mount_point);
    return -1;
  }
  auto st = sys::stat(directory);
  if (!st) return st.error() == ENOENT ? 0 : -1;
  auto real = sys::realpath(directory);
  std::string expected = directory;
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  const bool linked = !real || *real != expected;
  if (linked || !st->isDirectory() || st->uid != 0 || (st->mode & 0022) != 0 || st->dev != mountRoot->dev) {
    std::fprintf(sys::err(),
                 "Installation directory %s is not a directory of root's own on %s: refused!\n", directory,
                 entry->mount_point);
    return -1;
  }
  return 0;
}

std::string kvat_usableInstallDirectory(const kvat_mount_entry* entry) {
  if ((entry->flags & KVAT_MOUNT_CANDIDATE) == 0) return {};
  std::string directory = kvat_installDirectory(entry);
  if (!sys::readDir(directory) || kvat_checkInstallDirectory(directory.c_str(), entry) != 0) return {};
  return directory;
}

int kvat_userFileReserve(long size) {
  if (size <= 0) return 0;
  if (size > kUserFileRoom - 1) return kUserFileLargeReserve;
  return static_cast<int>((kUserFileRoom - size) * 100 / size);
}

int kvat_installKelvatraFile(kvat_config* config, const char* source, const char* name,
                             kvat_mount_entry* entry, kvat_file_location* location) {
  if (source == nullptr || name == nullptr || entry == nullptr || location == nullptr) {
    std::fputs("kvat_installKelvatraFile(): invalid parameter!\n", sys::err());
    return -1;
  }
  std::memset(location, 0, sizeof *location);
  if (entry->mount_point == nullptr || entry->fs_type == nullptr || entry->device == nullptr) {
    std::fputs("kvat_installKelvatraFile(): invalid parameter (mountpoint)!\n", sys::err());
    return -1;
  }
  const std::string directory = kvat_installDirectory(entry);
  kvat_logMessage("kvat_installKelvatraFile(): directory: %s\n", directory.c_str());
  // Someone else's directory (or a link to one) would take the loader's files elsewhere.
  if (kvat_checkInstallDirectory(directory.c_str(), entry) != 0) return -1;
  if (auto made = sys::mkdir(directory, 0700); !made && made.error() != EEXIST) {
    std::fprintf(sys::err(), "kvat_installKelvatraFile(): unable to create directory %s!\n", directory.c_str());
    sys::perror(directory.c_str(), made.error());
    return -1;
  }
  if (auto changed = sys::chmod(directory, 0700); !changed) {
    std::fputs("kvat_installKelvatraFile(): unable to change permissions!\n", sys::err());
    sys::perror(directory.c_str(), changed.error());
    return -1;
  }
  const bool code = std::strcmp(name, KVAT_CODE_FILE_NAME) == 0;
  int reserve = kReserve;
  if (std::strcmp(name, KVAT_USER_FILE_NAME) == 0 && cappedUserReserve(source, directory, reserve) != 0) {
    return -1;
  }
  const std::string installed = joinPath(directory, name);
  kvat_logMessage("kvat_installKelvatraFile(): file: %s\n", installed.c_str());
  if (sys::stat(installed)) (void)kvat_unprotect(installed.c_str());

  kvat_key_block_flag = code ? 1 : 0;
  const int placed = kvat_writeKelvatraFile(source, installed.c_str(), reserve, location);
  kvat_key_block_flag = 0;
  if (placed != 0) {
    std::fprintf(sys::err(), "kvat_installKelvatraFile(): unable to defragment file %s at partition %s!\n",
                 source, installed.c_str());
    return -1;
  }
  location->mount_entry = entry;
  (void)kvat_protect(installed.c_str());
  (void)sys::chmod(directory, 0);
  const std::uint64_t partitionStart =
      std::uint64_t{location->partition_start_high} << 32 | location->partition_start_low;
  kvat_logMessage("kvat_installKelvatraFile(): location: blocksize: %d, block: %ld, blocks: %ld"
                  ", first sector: %llu, filesize: %ld\n",
                  location->block_size, static_cast<long>(location->first_block),
                  static_cast<long>(location->block_count), static_cast<unsigned long long>(partitionStart),
                  static_cast<long>(location->file_size));
  if (config != nullptr && config->verbose) {
    std::fprintf(sys::out(), "Kelvatra file \"%s\" installed at \"%s\".\n", source, installed.c_str());
  }
  return 0;
}

int kvat_writeFileSectorwise(const char* path, const char* disk, std::uint32_t first, std::uint32_t count,
                             std::uint32_t from) {
  auto opened = sys::open(path, sys::kReadOnly);
  if (!opened) {
    kvat_logMessage("kvat_writeFileSectorwise(): unable to open \"%s\"\n", path);
    return -1;
  }
  sys::UniqueFd file(*opened);
  if (from != 0 && !sys::lseek(file.get(), std::int64_t{from} * KVAT_SECTOR_SIZE, sys::Whence::Set)) return -1;
  unsigned char sector[KVAT_SECTOR_SIZE];
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memset(sector, 0, sizeof sector);
    std::size_t got = 0;
    while (got < sizeof sector) {
      auto n = sys::read(file.get(), std::as_writable_bytes(std::span(sector + got, sizeof sector - got)));
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got == 0) return -1;
    if (kvat_writeSector(disk, first + i, sector) != 0) {
      kvat_logMessage("kvat_writeFileSectorwise(): unable to write sector to device \"%s\"\n", disk);
      return -1;
    }
    if (got < sizeof sector) return 0;
  }
  return 0;
}

int kvat_rewriteFileRaw(const char* source, const char* disk, std::uint32_t first, std::uint32_t count,
                        std::uint32_t from, kvat_wiped_bytes* kept) {
  // What the loader reads there now is kept first: a write or a check that fails half-way
  // must not leave it a table (or code) that is half old and half new.
  kvat_wiped_bytes before(std::size_t{count} * KVAT_SECTOR_SIZE);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (kvat_readSector(disk, first + i, before.data() + std::size_t{i} * KVAT_SECTOR_SIZE) != 0) {
      kvat_logMessage("kvat_updateKelvatraFile(): unable to read sector %u of \"%s\"!\n", first + i, disk);
      return -1;
    }
  }
  const bool written = kvat_writeFileSectorwise(source, disk, first, count, from) == 0;
  if (!written) kvat_logMessage("kvat_updateKelvatraFile(): kvat_writeFileSectorwise() failed!\n");
  if (written && compareRaw(source, disk, first, count, from) == 0) {
    if (kept != nullptr) kept->swap(before);
    return 0;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (kvat_writeSector(disk, first + i, before.data() + std::size_t{i} * KVAT_SECTOR_SIZE) != 0) {
      kvat_logMessage("kvat_updateKelvatraFile(): unable to restore sector %u of \"%s\"!\n", first + i, disk);
    }
  }
  return -1;
}

bool kvat_behindFirstTrack(const char* disk, std::uint64_t start) {
  std::uint8_t sector[KVAT_SECTOR_SIZE];
  std::array<KVAT_PARTITION_ENTRY, KVAT_PARTITION_ENTRIES> entries{};
  if (disk == nullptr || kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, sector) != 0 ||
      !kvat_readPartitionTable(sector, entries)) {
    return false;
  }
  std::uint64_t firstPartition = 0;
  for (const KVAT_PARTITION_ENTRY& entry : entries) {
    if (entry.type == 0 || entry.first_sector == 0 || entry.sector_count == 0) continue;
    if (firstPartition == 0 || entry.first_sector < firstPartition) firstPartition = entry.first_sector;
  }
  return firstPartition != 0 && start > KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY && start >= firstPartition;
}

int kvat_setFileLocation(const char* disk, int which_file, std::uint32_t start, std::uint32_t high,
                         std::uint16_t length) {
  const InstalledFile* file = fileByWhich(which_file);
  if (file == nullptr || file->request == 0) return -1;
  auto opened = sys::open(disk, sys::kReadOnly);
  if (!opened) {
    sys::perror(disk, opened.error());
    return -1;
  }
  sys::UniqueFd fd(*opened);
  kvat_ioctl_buffer request{};
  request.size = high;
  request.arg1 = static_cast<std::uint32_t>(fd.get());
  request.arg2 = start;
  request.arg3 = length;
  return kvat_driverIoctl(request, file->request);
}

std::uint64_t kvat_getFileExtent(const char* path, std::uint16_t* length) {
  auto opened = sys::open(path, sys::kReadOnly);
  if (!opened) {
    std::fprintf(sys::err(), "unable to open file %s!\n", path);
    sys::perror(path, opened.error());
    return 0;
  }
  sys::UniqueFd fd(*opened);
  const std::uint64_t partitionStart = kvat_getSectorOffset(fd.get());
  if (partitionStart == 0) {
    std::fprintf(sys::err(), "unable to request sector offset of partition (%s)!\n", path);
    return 0;
  }
  const long blockSize = kvat_getBlocksize(fd.get());
  int runs = 0;
  std::int32_t longest = 0, physical = 0, logical = 0;
  if (kvat_longestRun(fd.get(), &runs, &longest, &physical, &logical) != 0 || blockSize <= 0) return 0;
  const std::uint64_t perBlock = static_cast<std::uint64_t>(blockSize) / KVAT_SECTOR_SIZE;
  if (length != nullptr) *length = static_cast<std::uint16_t>(perBlock * static_cast<std::uint64_t>(longest));
  return partitionStart + perBlock * static_cast<std::uint64_t>(physical);
}

namespace {

// The sectors in front of an entry's start (the code file's wrapped key block), raw.
struct KeptSectors {
  unsigned char bytes[KVAT_CODE_KEY_BLOCK_SECTORS][KVAT_SECTOR_SIZE];
  std::uint32_t count = 0;
  ~KeptSectors() { kvat_wipe(bytes, sizeof bytes); }
};

int readKept(const char* disk, std::uint32_t first, KeptSectors& kept, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (kvat_readSector(disk, first + i, kept.bytes[i]) != 0) return -1;
  }
  kept.count = count;
  return 0;
}

int writeKept(const char* disk, std::uint32_t first, const KeptSectors& kept) {
  for (std::uint32_t i = 0; i < kept.count; ++i) {
    if (kvat_writeSector(disk, first + i, kept.bytes[i]) != 0) {
      kvat_logMessage("kvat_updateKelvatraFile(): unable to write sector to device \"%s\"\n", disk);
      return -1;
    }
  }
  return 0;
}

// The driver guards a file's run from the moment it learns the location.  Its range of
// the code file reaches back over the key-block sectors, as it takes the range from the
// table at start-up: told the same now, it guards the new run as it will after the next
// boot, and the key block is no ordinary sector meanwhile.  In installation mode the
// driver keeps no disk to guard, and would refuse the request.
void tellDriver(const char* disk, const InstalledFile& file, std::uint64_t entryStart, std::uint16_t entryLength) {
  if ((kvat_getDriverStatus() & KVAT_STATUS_INSTALLATION_MODE) != 0) return;
  const std::uint64_t start = entryStart - file.skip;
  (void)kvat_setFileLocation(disk, file.which, static_cast<std::uint32_t>(start),
                             static_cast<std::uint32_t>(start >> 32),
                             static_cast<std::uint16_t>(entryLength + file.skip));
}

std::string replacedPath(const std::string& installed) { return installed + KVAT_REPLACED_FILE_SUFFIX; }

// The replaced file takes its name back over whatever a failed placement left there.
void takeBack(const std::string& replaced, const std::string& installed) {
  if (auto back = sys::rename(replaced, installed); !back) {
    kvat_logMessage("kvat_updateKelvatraFile(): unable to rename \"%s\" back: %s!\n", replaced.c_str(),
                    sys::errorText(back.error()).c_str());
    return;
  }
  kvat_logMessage("kvat_updateKelvatraFile(): \"%s\" restored.\n", installed.c_str());
}

// The primary partition (1 to 4) of `disk` that holds the loader's code file, or 0 when
// the tables do not tell (a logical partition, say).
int partitionOfLoaderFiles(const char* disk) {
  KELVATRA_MBR_TABLE table;
  if (kvat_readMbrTable(disk, &table) != 0) return 0;
  std::uint64_t start = 0;
  std::uint16_t length = 0;
  if (kvat_getMbrTableFileEntry(&table, KVAT_LOADER_FILE_CODE, &start, &length) != 0 || length == 0) return 0;
  std::array<KVAT_PARTITION_ENTRY, KVAT_PARTITION_ENTRIES> entries{};
  std::uint8_t sector[KVAT_SECTOR_SIZE];
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_MBR, sector) != 0 || !kvat_readPartitionTable(sector, entries)) return 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const KVAT_PARTITION_ENTRY& e = entries[i];
    if (e.type != 0 && start >= e.first_sector && start < std::uint64_t{e.first_sector} + e.sector_count) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

}  // namespace

int kvat_updateKelvatraFile(kvat_config* config, int which_file, kvat_mount_entry* entry,
                            const char* directory, const char* disk, KELVATRA_MBR_TABLE* table,
                            kvat_overwritten_runs* overwritten) {
  const InstalledFile* file = fileByWhich(which_file);
  if (file == nullptr) {
    kvat_logMessage("kvat_updateKelvatraFile(): invalid parameter \"which_file\" (%d)!\n", which_file);
    return -1;
  }
  if (config == nullptr || entry == nullptr || directory == nullptr || disk == nullptr || table == nullptr) {
    return -1;
  }
  const char* source = config->*(file->source);
  if (source == nullptr) return -1;
  const std::string installed = joinPath(directory, file->name);
  const bool verbose = config->verbose != 0;
  if (verbose) std::fprintf(sys::out(), "Update file: source \"%s\", destination \"%s\"\n", source, installed.c_str());
  (void)kvat_unprotect(installed.c_str());
  // Every way out protects the installed file again.
  struct Reprotect {
    const std::string& path;
    ~Reprotect() {
      sys::SignalsHeld held;
      (void)kvat_protect(path.c_str());
    }
  } reprotect{installed};

  auto st = sys::stat(source);
  if (!st) {
    kvat_logMessage("kvat_updateKelvatraFile() %s\n", sys::errorText(st.error()).c_str());
    std::fprintf(sys::err(), "%s: %s\n", source, sys::errorText(st.error()).c_str());
    return -1;
  }
  // A directory or a device has no bytes to place: said here, before the caller's
  // "Failed to update file", which alone would not say why.
  if (!st->isRegular()) {
    kvat_logMessage("kvat_updateKelvatraFile(): \"%s\" is not a regular file!\n", source);
    std::fprintf(sys::err(), "\"%s\" is not a regular file!\n", source);
    return -1;
  }
  const auto sectors = static_cast<std::uint16_t>((st->size + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE);
  std::uint64_t entryStart = 0;
  std::uint16_t entryLength = 0;
  (void)kvat_getMbrTableFileEntry(table, which_file, &entryStart, &entryLength);
  const auto start = static_cast<std::uint32_t>(entryStart);
  const std::uint32_t skip = file->skip;
  // The sectors in front of the code entry hold the wrapped key block, the installation's
  // only recovery copy of its disk keys; this process does not hold the keys and cannot
  // make it again.  The loader reads the code from the entry's start on and never those
  // sectors, so the new source goes in from its third sector on and the block stays: in
  // place it is not written at all, with a new placement it moves along to the new run.
  const bool listed = start >= skip && (start != 0 || entryLength != 0);
  // An entry whose run begins in the sectors the loader reserves (a damaged or forged
  // table) would have the file written over the MBR and the product table.
  if (listed && start - skip <= KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY) {
    kvat_logMessage("kvat_updateKelvatraFile(): the table places file \"%s\" at sector %u: refused!\n",
                    installed.c_str(), start - skip);
    std::fprintf(sys::err(), "The product table places %s at sector %u, over the loader's reserved sectors: refused!\n",
                 file->name, start - skip);
    return -1;
  }
  const bool keepFront = skip != 0 && listed;
  // A file the entry cannot describe (a code file without code behind its first two
  // sectors, a run too long to count) is refused before anything is written.
  KELVATRA_MBR_TABLE probe = *table;
  if (kvat_setMbrTableFileEntry(&probe, which_file, skip, static_cast<std::uint64_t>(st->size)) != 0) {
    kvat_logMessage("kvat_updateKelvatraFile(): the table cannot describe file \"%s\"!\n", source);
    std::fprintf(sys::err(), "The product table cannot describe \"%s\" as %s: too short or too long!\n", source,
                 file->name);
    return -1;
  }
  const std::uint32_t from = keepFront ? skip : 0;
  bool inPlace = listed && sectors <= entryLength + skip;
  if (!inPlace && listed) {
    std::uint16_t runLength = 0;
    const std::uint64_t runStart = kvat_getFileExtent(installed.c_str(), &runLength);
    inPlace = runStart != 0 && runStart == std::uint64_t{start} - skip && runLength >= sectors;
  }
  if (inPlace) {
    // The loader reads the new bytes at once where the table on the disk sends it: unlike a
    // new placement, nothing else keeps the old file should the update fail later on.
    kvat_overwritten_run run{which_file, start - skip + from, static_cast<std::uint32_t>(sectors - from), entryStart,
                             entryLength, {}};
    if (kvat_rewriteFileRaw(source, disk, run.first, run.count, from, overwritten != nullptr ? &run.before : nullptr) !=
        0) {
      return -1;
    }
    if (overwritten != nullptr) overwritten->push_back(std::move(run));
    if (kvat_setMbrTableFileEntry(table, which_file, start - skip, static_cast<std::uint64_t>(st->size)) != 0) {
      return -1;
    }
    (void)kvat_getMbrTableFileEntry(table, which_file, &entryStart, &entryLength);
    tellDriver(disk, *file, entryStart, entryLength);
    kvat_logMessage("kvat_updateKelvatraFile(): existing file overwritten.\n");
    if (verbose) std::fprintf(sys::out(), "Existing file overwritten (%s).\n", installed.c_str());
    return 0;
  }

  KeptSectors front;
  if (keepFront && readKept(disk, start - skip, front, skip) != 0) {
    kvat_logMessage("kvat_updateKelvatraFile(): unable to read the key block from \"%s\"!\n", disk);
    return -1;
  }
  // The table on the disk names the old run until the caller writes the new one: the old
  // file keeps it under another name meanwhile, or the file system could hand its blocks
  // to anyone, and a cut before the table is written would leave the loader reading them.
  const std::string replaced = replacedPath(installed);
  if (sys::lstat(replaced)) {
    std::fprintf(sys::err(), "%s is left from an update that was cut short: nothing replaced!\n", replaced.c_str());
    return -1;
  }
  const bool kept = static_cast<bool>(sys::lstat(installed));
  if (kept) {
    if (auto moved = sys::rename(installed, replaced); !moved) {
      std::fprintf(sys::err(), "Unable to keep %s while its successor is placed: %s!\n", installed.c_str(),
                   sys::errorText(moved.error()).c_str());
      return -1;
    }
  }
  kvat_file_location location{};
  kvat_raw_rewrite_flag = 1;  // checked after the raw write below
  const int placed = kvat_writeKelvatraFile(source, installed.c_str(), kReserve, &location);
  kvat_raw_rewrite_flag = 0;
  if (placed != 0) {
    std::fprintf(sys::err(), "kvat_updateKelvatraFile(): unable to defragment file %s at partition %s!\n", source,
                 entry->device);
    if (kept) takeBack(replaced, installed);
    return -1;
  }
  const std::uint32_t runStart = location.partition_start_low +
                                 static_cast<std::uint32_t>(location.first_block) *
                                     static_cast<std::uint32_t>(location.block_size / KVAT_SECTOR_SIZE);
  if (writeKept(disk, runStart, front) != 0 ||
      kvat_rewriteFileRaw(source, disk, runStart + from, sectors - from, from) != 0) {
    if (kept) takeBack(replaced, installed);
    return -1;
  }
  if (kvat_setMbrTableFileEntry(table, which_file, runStart, static_cast<std::uint64_t>(st->size)) != 0) {
    if (kept) takeBack(replaced, installed);
    return -1;
  }
  (void)kvat_getMbrTableFileEntry(table, which_file, &entryStart, &entryLength);
  tellDriver(disk, *file, entryStart, entryLength);
  kvat_logMessage("kvat_updateKelvatraFile(): new file created.\n");
  if (verbose) std::fprintf(sys::out(), "New file created (%s).\n", installed.c_str());
  return 0;
}

int kvat_settleReplacedFiles(const char* disk, const char* directory) {
  if (disk == nullptr || directory == nullptr) return -1;
  KELVATRA_MBR_TABLE table;
  if (kvat_readMbrTable(disk, &table) != 0) return -1;
  int result = 0;
  for (const InstalledFile& f : kFiles) {
    const std::string installed = joinPath(directory, f.name);
    const std::string replaced = replacedPath(installed);
    if (!sys::lstat(replaced)) continue;
    std::uint64_t entryStart = 0;
    std::uint16_t entryLength = 0;
    (void)kvat_getMbrTableFileEntry(&table, f.which, &entryStart, &entryLength);
    const std::uint64_t named = entryStart >= f.skip ? entryStart - f.skip : 0;
    std::uint16_t length = 0;
    if (named != 0 && kvat_getFileExtent(replaced.c_str(), &length) == named) {
      // A placement that failed early may not have made the file at all.
      if (sys::lstat(installed)) (void)kvat_unprotect(installed.c_str());
      takeBack(replaced, installed);
      (void)kvat_protect(installed.c_str());
      tellDriver(disk, f, entryStart, entryLength);
    } else if (named != 0 && sys::lstat(installed) && kvat_getFileExtent(installed.c_str(), &length) == named) {
      (void)kvat_unprotect(replaced.c_str());
      if (auto gone = sys::unlink(replaced); !gone) {
        kvat_logMessage("kvat_settleReplacedFiles(): unable to remove \"%s\": %s!\n", replaced.c_str(),
                        sys::errorText(gone.error()).c_str());
        result = -1;
      }
    } else {
      // Neither run is the one the table names: nothing here may be given up.
      kvat_logMessage("kvat_settleReplacedFiles(): \"%s\" kept, the table names neither it nor \"%s\".\n",
                      replaced.c_str(), installed.c_str());
      result = -1;
    }
  }
  return result;
}

kvat_partition_mount kvat_loaderFilesMount(const char* disk, const kvat_mount_entry* list, int* partition) {
  *partition = partitionOfLoaderFiles(disk);
  const auto whole = sys::stat(disk);
  if (*partition == 0 || !whole || !whole->isBlockDevice()) return kvat_partition_mount::writable;
  // A partition's minor follows its disk's.
  std::uint8_t flags = 0;
  if (!kvat_mountsDevice(list, whole->rdev + static_cast<std::uint64_t>(*partition), &flags)) {
    return kvat_partition_mount::none;
  }
  return (flags & KVAT_MOUNT_WRITABLE) != 0 ? kvat_partition_mount::writable : kvat_partition_mount::read_only;
}

void kvat_sayLoaderFilesMount(kvat_partition_mount mount, int partition, const char* disk) {
  if (mount == kvat_partition_mount::none) {
    std::fprintf(sys::err(),
                 "The Kelvatra files lie on partition %d of %s, which is not mounted: mount it and try again!\n",
                 partition, disk);
  } else if (mount == kvat_partition_mount::read_only) {
    std::fprintf(sys::err(),
                 "The Kelvatra files lie on partition %d of %s, which is mounted read-only: mount it writable and "
                 "try again!\n",
                 partition, disk);
  }
}

int kvat_keepReplacedFile(const char* directory, const char* name) {
  if (directory == nullptr || name == nullptr) return -1;
  const std::string installed = joinPath(directory, name);
  if (!sys::lstat(installed)) return 0;
  const std::string replaced = replacedPath(installed);
  if (sys::lstat(replaced)) {
    std::fprintf(sys::err(), "%s is left from an update or installation that was cut short: nothing replaced!\n",
                 replaced.c_str());
    return -1;
  }
  (void)kvat_unprotect(installed.c_str());
  if (auto moved = sys::rename(installed, replaced); !moved) {
    std::fprintf(sys::err(), "Unable to keep %s while its successor is placed: %s!\n", installed.c_str(),
                 sys::errorText(moved.error()).c_str());
    (void)kvat_protect(installed.c_str());
    return -1;
  }
  return 0;
}

int kvat_settleInstalledFiles(const char* disk, const char* directory) {
  if (disk == nullptr || directory == nullptr) return -1;
  KELVATRA_MBR_TABLE table;
  if (kvat_readMbrTable(disk, &table) != 0) return -1;
  int result = kvat_settleReplacedFiles(disk, directory) == 0 ? 0 : -1;
  for (const InstalledFile& f : kFiles) {
    const std::string installed = joinPath(directory, f.name);
    // Both names still there: settling could not tell which one the loader reads.
    if (!sys::lstat(installed) || sys::lstat(replacedPath(installed))) continue;
    std::uint64_t entryStart = 0;
    std::uint16_t entryLength = 0;
    (void)kvat_getMbrTableFileEntry(&table, f.which, &entryStart, &entryLength);
    const std::uint64_t named = entryStart >= f.skip ? entryStart - f.skip : 0;
    std::uint16_t length = 0;
    if (named != 0 && kvat_getFileExtent(installed.c_str(), &length) == named) continue;
    // The loader does not read it: placed by an installation that failed, or left out of
    // the table of one that succeeded.
    (void)kvat_unprotect(installed.c_str());
    if (auto gone = sys::unlink(installed); !gone) {
      kvat_logMessage("kvat_settleInstalledFiles(): unable to remove \"%s\": %s!\n", installed.c_str(),
                      sys::errorText(gone.error()).c_str());
      result = -1;
    }
  }
  // A directory the failed run made for itself goes with its files.
  if (auto entries = sys::readDir(directory)) {
    const bool empty = std::all_of(entries->begin(), entries->end(),
                                   [](const auto& e) { return e.name == "." || e.name == ".."; });
    if (empty) (void)sys::rmdir(directory);
  }
  return result;
}

int kvat_putBackOverwritten(const char* disk, kvat_overwritten_runs& overwritten, bool loud) {
  int putBack = 0;
  bool failed = false;
  unsigned char onDisk[KVAT_SECTOR_SIZE];
  for (auto run = overwritten.rbegin(); run != overwritten.rend(); ++run) {
    const InstalledFile* file = fileByWhich(run->which_file);
    const char* name = file != nullptr ? file->name : "a loader file";
    const bool sized = run->before.size() == std::size_t{run->count} * KVAT_SECTOR_SIZE;
    bool whole = sized;
    // A sector that does not take its old bytes is no reason to leave the others new.
    for (std::uint32_t i = 0; sized && i < run->count; ++i) {
      const unsigned char* old = run->before.data() + std::size_t{i} * KVAT_SECTOR_SIZE;
      if (kvat_writeSector(disk, run->first + i, old) != 0 || kvat_readSector(disk, run->first + i, onDisk) != 0 ||
          std::memcmp(old, onDisk, sizeof onDisk) != 0) {
        kvat_logMessage("kvat_putBackOverwritten(): unable to put back sector %u of \"%s\" (%s)!\n", run->first + i,
                        disk, name);
        whole = false;
      }
    }
    // The driver guards the run the table on the disk names, not the one the new file had.
    if (file != nullptr && file->request != 0) tellDriver(disk, *file, run->entry_start, run->entry_length);
    if (!whole) {
      failed = true;
      continue;
    }
    ++putBack;
    kvat_logMessage("kvat_putBackOverwritten(): %s put back over sectors %u to %u of \"%s\".\n", name, run->first,
                    run->first + run->count - 1, disk);
  }
  kvat_wipe(onDisk, sizeof onDisk);
  const bool any = !overwritten.empty();
  overwritten.clear();
  if (loud && failed) {
    std::fputs("Not all files already rewritten could be put back as they were!\n", sys::err());
  } else if (loud && any) {
    std::fputs("The files already rewritten were put back as they were.\n", sys::err());
  }
  return failed ? -1 : putBack;
}
