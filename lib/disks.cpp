#include "lib/disks.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "abi/sector.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

const char* const kvat_disk_list[] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", "/dev/hde", "/dev/hdf",
                                      "/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", ""};

const char* kvat_findFirstMbrDisk() {
  for (int i = 0; kvat_disk_list[i][0] != '\0'; ++i) {
    auto fd = sys::open(kvat_disk_list[i], sys::kReadWrite);
    if (!fd) continue;
    sys::UniqueFd disk(*fd);
    std::byte sector[KVAT_SECTOR_SIZE];
    auto n = sys::read(disk.get(), sector);
    if (n && *n == sizeof sector && sector[510] == std::byte{0x55} && sector[511] == std::byte{0xAA}) {
      return kvat_disk_list[i];
    }
  }
  return nullptr;
}

namespace {

// One blank-separated field that must be followed by a blank or tab.
char* field(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
  if (p == start || (*p != ' ' && *p != '\t')) return nullptr;
  return strndup(start, static_cast<std::size_t>(p - start));
}

}  // namespace

int kvat_parseMountLine(const char* line, kvat_mount_entry* entry) {
  if (line == nullptr || entry == nullptr) return -1;
  const char* p = line;
  entry->device = field(p);
  entry->mount_point = entry->device != nullptr ? field(p) : nullptr;
  entry->fs_type = entry->mount_point != nullptr ? field(p) : nullptr;
  char* options = entry->fs_type != nullptr ? field(p) : nullptr;
  if (options == nullptr) {
    std::free(entry->device);
    std::free(entry->mount_point);
    std::free(entry->fs_type);
    entry->device = entry->mount_point = entry->fs_type = nullptr;
    return -1;
  }
  entry->flags = 0;
  if (std::strchr(options, 'w') != nullptr) entry->flags |= KVAT_MOUNT_WRITABLE;
  for (const char* fat : {"msdos", "fat", "vfat", "fat32"}) {
    if (strcasecmp(entry->fs_type, fat) == 0) entry->flags |= KVAT_MOUNT_FAT;
  }
  std::free(options);
  return 0;
}

kvat_mount_entry* kvat_scanMountPoints(bool* failed) {
  if (failed != nullptr) *failed = false;
  auto text = sys::readFile("/etc/mtab");
  if (!text) text = sys::readFile("/proc/mounts");
  if (!text) {
    if (failed != nullptr) *failed = true;
    return nullptr;
  }
  kvat_mount_entry* list = nullptr;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto* entry = static_cast<kvat_mount_entry*>(std::calloc(1, sizeof(kvat_mount_entry)));
    if (entry == nullptr || kvat_parseMountLine(line.c_str(), entry) != 0) {
      std::free(entry);
      kvat_freeMountList(list);
      if (failed != nullptr) *failed = true;
      return nullptr;
    }
    entry->next = list;  // the last line comes first
    list = entry;
  }
  return list;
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
  for (const char* supported : {"ext2", "ext3", "reiserfs", "jfs", "xfs", "vfat"}) {
    if (strcasecmp(type, supported) == 0) return 1;
  }
  return 0;
}

int kvat_markCandidatePartitions(kvat_mount_entry* list, const char* disk) {
  if (disk == nullptr) return -1;
  int count = 0;
  for (kvat_mount_entry* e = list; e != nullptr; e = e->next) {
    const bool candidate = std::strncmp(e->device, disk, std::strlen(disk)) == 0 &&
                           (e->flags & KVAT_MOUNT_WRITABLE) != 0 && kvat_isSupportedFs(e->fs_type) != 0;
    e->flags = static_cast<std::uint8_t>(candidate ? e->flags | KVAT_MOUNT_CANDIDATE : e->flags & ~KVAT_MOUNT_CANDIDATE);
    count += candidate ? 1 : 0;
  }
  return count;
}
