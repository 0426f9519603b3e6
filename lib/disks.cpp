/*
 * Finds the disk and partition to install on and reads partition tables. The fixed list
 * kvat_disk_list is probed for the first disk that has a boot signature, or matched by device
 * number against the install device that the driver reports. The mount table is read into a
 * heap-allocated singly linked list of kvat_mount_entry. Callers then mark candidates on one disk
 * with kvat_markCandidatePartitions, pick one with kvat_selectPartition and release the list with
 * kvat_freeMountList. Returned disk names point into the static list and are never freed.
 */
#include "lib/disks.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lib/config.h"
#include "lib/driver_access.h"
#include "lib/log.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

// The empty string ends the list: each loop stops at the first entry whose first character is
// zero, so it must stay last.
const char* const kvat_disk_list[] = {
    "/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", "/dev/hde", "/dev/hdf", "/dev/sda",
    "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "",
};

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The field at `pos` (after blanks), which must be followed by a blank or tab.
bool nextField(std::string_view line, std::size_t& pos, std::string_view& field) {
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !isBlank(line[pos]) && line[pos] != '\n') ++pos;
  // A field must end in a blank or tab, so a line whose fourth field runs straight into '\n' or
  // the end of the text fails, as in "a b c d\n"; "/dev/sda1 / ext3 rw 0 0" passes.
  if (pos == start || pos >= line.size() || !isBlank(line[pos])) return false;
  field = line.substr(start, pos - start);
  return true;
}

char* copy(std::string_view text) { return ::strndup(text.data(), text.size()); }

// A mount is writable when its options carry the token "rw"; a letter 'w' elsewhere
// (as in "ro,showexec") does not make it so.
bool writableOptions(std::string_view options) {
  while (!options.empty()) {
    // With no comma, substr(0, npos) is the whole rest, so the last token is tested before the
    // break; "defaults,rw" gives true.
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == "rw") return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// The length must match exactly and case is ignored, so "VFAT" counts as FAT but "vfat32" does
// not.
bool isFatType(std::string_view type) {
  for (const char* fat : {"msdos", "fat", "vfat", "fat32"})
    if (type.size() == std::strlen(fat) && ::strncasecmp(type.data(), fat, type.size()) == 0) return true;
  return false;
}

}  // namespace

// A disk that cannot be opened read-write, or that yields fewer than a full sector, is skipped
// rather than failing the search; the descriptor closes when node leaves scope, also on return.
const char* kvat_findFirstMbrDisk() {
  for (const char* const* disk = kvat_disk_list; **disk != '\0'; ++disk) {
    auto fd = sys::open(*disk, sys::kReadWrite);
    if (!fd) continue;
    sys::UniqueFd node(*fd);
    std::uint8_t sector[KVAT_SECTOR_SIZE];
    auto got = sys::read(node.get(), std::as_writable_bytes(std::span(sector)));
    if (got && *got == sizeof sector && kvat_hasBootSignature(sector)) return *disk;
  }
  return nullptr;
}

const char* kvat_findInstallHd(const char* path) {
  std::uint32_t number = 0;
  {
    auto fd = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
    if (!fd) {
      kvat_logMessage("kvat_findInstallHd(): unable to open file %s!\n", KVAT_DEVICE_FILE);
      sys::perror(KVAT_DEVICE_FILE, fd.error());
      return nullptr;
    }
    // The inner block closes the control device before any disk node is examined.
    sys::UniqueFd ctl(*fd);
    if (!sys::kvatIoctlWord(ctl.get(), KVAT_IOC_GET_INSTALL_DEVICE, number)) {
      kvat_logMessage("kvat_findInstallHd(): ioctl to device file (%s) failed!\n", KVAT_DEVICE_FILE);
      return nullptr;
    }
  }
  // A zero device number is only accepted while the driver reports OK and is not in installation
  // mode; it is then matched like any other number.
  if (number == 0) {
    const std::uint32_t status = kvat_getDriverStatus();
    if (status & KVAT_STATUS_INSTALLATION_MODE) {
      kvat_logMessage("kvat_findInstallHd(): driver is in INSTALL MODE!\n");
      return nullptr;
    }
    if (!(status & KVAT_STATUS_OK)) {
      kvat_logMessage("kvat_findInstallHd(): invalid driver state!\n");
      return nullptr;
    }
  }
  auto matches = [number](const char* candidate) {
    auto st = sys::stat(candidate);
    return st && st->rdev == number;
  };
  // With a path given, only that path is tried and it is returned as passed, not as the matching
  // list entry.
  if (path != nullptr) return matches(path) ? path : nullptr;
  for (const char* const* disk = kvat_disk_list; **disk != '\0'; ++disk)
    if (matches(*disk)) return *disk;
  return nullptr;
}

int kvat_parseMountLine(const char* line, kvat_mount_entry* entry) {
  if (line == nullptr || entry == nullptr) return -1;
  const std::string_view text(line);
  std::size_t pos = 0;
  std::string_view device, mountPoint, type, options;
  if (!nextField(text, pos, device) || !nextField(text, pos, mountPoint) ||
      !nextField(text, pos, type) || !nextField(text, pos, options))
    return -1;
  // Only device, mount point, type and options are read; the fields after them are ignored.
  entry->device = copy(device);
  entry->mount_point = copy(mountPoint);
  entry->fs_type = copy(type);
  // free(nullptr) does nothing, so all three strings are released and nulled whichever copy
  // failed.
  if (entry->device == nullptr || entry->mount_point == nullptr || entry->fs_type == nullptr) {
    std::free(entry->device);
    std::free(entry->mount_point);
    std::free(entry->fs_type);
    entry->device = entry->mount_point = entry->fs_type = nullptr;
    return -1;
  }
  entry->flags = 0;
  if (isFatType(type)) entry->flags |= KVAT_MOUNT_FAT;
  if (writableOptions(options)) entry->flags |= KVAT_MOUNT_WRITABLE;
  return 0;
}

kvat_mount_entry* kvat_scanMountPoints(bool* failed) {
  // failed stays true unless the table is both read and parsed, so a null result with failed false
  // means an empty table.
  if (failed != nullptr) *failed = true;
  auto content = sys::readFile("/etc/mtab");
  if (!content) content = sys::readFile("/proc/mounts");
  if (!content) {
    std::fprintf(sys::err(), "unable to open mtab file\n");
    sys::perror(nullptr, content.error());
    return nullptr;
  }
  return kvat_parseMountTable(*content, failed);
}

kvat_mount_entry* kvat_parseMountTable(std::string_view text, bool* failed) {
  if (failed != nullptr) *failed = true;
  kvat_mount_entry* list = nullptr;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    // Each line, with its newline, is copied to a std::string so that kvat_parseMountLine gets a
    // zero-terminated text.
    const std::string line(text.substr(pos, next - pos));
    pos = next;
    auto* entry = static_cast<kvat_mount_entry*>(std::calloc(1, sizeof(kvat_mount_entry)));
    if (entry == nullptr) {
      kvat_freeMountList(list);
      return nullptr;
    }
    // A single unparsable line, an empty one included, discards the whole list.
    if (kvat_parseMountLine(line.c_str(), entry) != 0) {
      kvat_logMessage("kvat_scanMountPoints(): error during line scan: %s", line.c_str());
      std::free(entry);
      kvat_freeMountList(list);
      return nullptr;
    }
    // Entries are prepended, so the list runs in the reverse of the file's order.
    entry->next = list;
    list = entry;
  }
  if (failed != nullptr) *failed = false;
  return list;
}

// Devices are compared by the device number of their node, so two names for one node match.
// Without flags the first match answers; otherwise the flags of all matching mounts are ORed.
bool kvat_mountsDevice(const kvat_mount_entry* list, std::uint64_t rdev, std::uint8_t* flags) {
  bool mounted = false;
  std::uint8_t together = 0;
  // A device mounted twice, once read-only, is still written through the other mount.
  for (const kvat_mount_entry* entry = list; entry != nullptr; entry = entry->next) {
    auto st = sys::stat(entry->device);
    if (!st || !st->isBlockDevice() || st->rdev != rdev) continue;
    if (flags == nullptr) return true;
    mounted = true;
    together |= entry->flags;
  }
  if (mounted) *flags = together;
  return mounted;
}

bool kvat_isMounted(const char* device) {
  auto target = sys::stat(device);
  if (!target || !target->isBlockDevice()) return false;
  bool failed = false;
  kvat_mount_entry* list = kvat_scanMountPoints(&failed);
  // A mount table that cannot be read counts as mounted, so the device is treated as in use.
  const bool mounted = failed || kvat_mountsDevice(list, target->rdev);
  kvat_freeMountList(list);
  return mounted;
}

void kvat_freeMountList(kvat_mount_entry* list) {
  while (list != nullptr) {
    kvat_mount_entry* next = list->next;
    std::free(list->device);
    std::free(list->mount_point);
    std::free(list->fs_type);
    std::free(list);
    list = next;
  }
}

int kvat_isSupportedFs(const char* type) {
  if (type == nullptr) return 0;
  for (const char* supported : {"ext2", "ext3", "reiserfs", "jfs", "xfs", "vfat"})
    if (::strcasecmp(type, supported) == 0) return 1;
  return 0;
}

int kvat_markCandidatePartitions(kvat_mount_entry* list, const char* disk) {
  if (disk == nullptr) return -1;
  const std::size_t length = std::strlen(disk);
  int count = 0;
  // A device matches when its name starts with the disk's name and goes on, as "/dev/hda1" for
  // "/dev/hda". Other entries have the mark cleared, so a new call reflects only this disk.
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    // The disk itself, mounted whole, is no partition: the loader's sectors would go over
    // its file system's first sectors.
    const bool candidate = std::strncmp(e->device, disk, length) == 0 && e->device[length] != '\0' &&
                           (e->flags & KVAT_MOUNT_WRITABLE) && kvat_isSupportedFs(e->fs_type);
    if (candidate) {
      e->flags |= KVAT_MOUNT_CANDIDATE;
      ++count;
    } else {
      e->flags &= static_cast<std::uint8_t>(~KVAT_MOUNT_CANDIDATE);
    }
  }
  return count;
}

kvat_mount_entry* kvat_selectPartition(const kvat_config* config, kvat_mount_entry* list) {
  const char* wanted = config != nullptr ? config->install_partition : nullptr;
  kvat_mount_entry* taken = nullptr;
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    if (!(e->flags & KVAT_MOUNT_CANDIDATE)) continue;
    if (wanted != nullptr && std::strcmp(e->device, wanted) == 0) return e;
    // The last non-root candidate wins, which is the first one in the file because the list is
    // reversed; "/" is taken only when no other candidate exists.
    if (taken == nullptr || std::strcmp(e->mount_point, "/") != 0) taken = e;
  }
  return taken;
}

bool kvat_readPartitionTable(const std::uint8_t* sector,
                             std::array<KVAT_PARTITION_ENTRY, KVAT_PARTITION_ENTRIES>& entries) {
  // Without a boot signature, entries are left as they were.
  if (sector == nullptr || !kvat_hasBootSignature(sector)) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = kvat_partitionEntry(sector, i);
  return true;
}

kvat_track_partition kvat_partitionInFirstTrack(const char* disk, const std::uint8_t* sector,
                                                std::uint32_t minimum) {
  kvat_track_partition found{0, 0, minimum};
  // A disk that cannot be opened or reports no geometry keeps the initial value; the sectors per
  // track replace it only when they exceed minimum.
  if (auto fd = sys::open(disk, sys::kReadOnly)) {
    sys::UniqueFd node(*fd);
    auto geometry = sys::diskGeometry(node.get());
    if (geometry && geometry->sectors > minimum) found.track = geometry->sectors;
  }
  found.number = kvat_partitionBefore(sector, found.track);
  // number is 1-based, and 0 leaves first_sector at its initial value.
  if (found.number != 0) {
    found.first_sector = kvat_partitionEntry(sector, static_cast<std::size_t>(found.number - 1)).first_sector;
  }
  return found;
}

// The 1-based index of the first entry with a type, a non-zero size and a start below limit. For
// example, with limit 63, an empty entry 1 and entry 2 starting at 32, the result is 2. It is 0
// without a signature or a match.
int kvat_partitionBefore(const std::uint8_t* sector, std::uint32_t limit) {
  std::array<KVAT_PARTITION_ENTRY, KVAT_PARTITION_ENTRIES> entries{};
  if (!kvat_readPartitionTable(sector, entries)) return 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type != 0 && entries[i].sector_count != 0 && entries[i].first_sector < limit) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}
