// The mount table and the choice of the partition for the loader's files: one table of
// mount tables, each with the disk, the configured partition and the expected outcome.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/disks.h"

namespace {

// The parse's return code and flags, with the three fields copied into strings so that the entry's
// own strings can be freed before the values are compared.
struct Parsed {
  int result;
  std::string device, mountPoint, type;
  unsigned flags;
};

Parsed parseLine(const char* line) {
  kvat_mount_entry entry{};
  // Braced initializers are evaluated left to right, so entry.flags is read only after
  // kvat_parseMountLine has filled it in. The flags are kept even when the parse fails, and each
  // failing case expects 0.
  Parsed p{kvat_parseMountLine(line, &entry), "", "", "", entry.flags};
  if (p.result == 0) {
    p.device = entry.device;
    p.mountPoint = entry.mount_point;
    p.type = entry.fs_type;
  }
  // The strings are freed whether the parse succeeded or not. Any field the parse never set is
  // still null from entry{}, and free(nullptr) does nothing.
  std::free(entry.device);
  std::free(entry.mount_point);
  std::free(entry.fs_type);
  return p;
}

TEST(MountLine, FieldsAndFlags) {
  struct Case {
    const char* line;
    Parsed expected;
  };
  // These lines cover several cases: tabs, repeated spaces and leading blanks between fields; a
  // VFAT type in capitals still getting the FAT flag; msdos counting as FAT; and "rw" found after
  // another option. A line missing the options or the two trailing numbers is refused with -1.
  const Case cases[] = {
      {"/dev/hda1 / ext3 rw 0 0\n", {0, "/dev/hda1", "/", "ext3", KVAT_MOUNT_WRITABLE}},
      {"/dev/hda5\t/win  vfat ro 0 0\n", {0, "/dev/hda5", "/win", "vfat", KVAT_MOUNT_FAT}},
      {"  /dev/hda6 /w VFAT rw,noatime 0 0\n", {0, "/dev/hda6", "/w", "VFAT", KVAT_MOUNT_WRITABLE | KVAT_MOUNT_FAT}},
      // Only the token "rw" makes a mount writable, not a 'w' inside another option.
      {"/dev/hda7 /m vfat ro,showexec 0 0\n", {0, "/dev/hda7", "/m", "vfat", KVAT_MOUNT_FAT}},
      {"/dev/hda8 /n msdos nowarn,rw 0 0\n", {0, "/dev/hda8", "/n", "msdos", KVAT_MOUNT_WRITABLE | KVAT_MOUNT_FAT}},
      {"/dev/hda1 / ext3\n", {-1, "", "", "", 0}},
      {"/dev/hda1 / ext3 rw\n", {-1, "", "", "", 0}},
      {"\n", {-1, "", "", "", 0}},
  };
  for (const Case& c : cases) {
    // All cases run inside one test, so the trace names the line that failed.
    SCOPED_TRACE(c.line);
    const Parsed p = parseLine(c.line);
    EXPECT_EQ(p.result, c.expected.result);
    EXPECT_EQ(p.device, c.expected.device);
    EXPECT_EQ(p.mountPoint, c.expected.mountPoint);
    EXPECT_EQ(p.type, c.expected.type);
    EXPECT_EQ(p.flags, c.expected.flags);
  }
}

// A mount list built as the scan builds it: from the table's last line to its first.
kvat_mount_entry* listOf(const std::vector<std::string>& table) {
  kvat_mount_entry* list = nullptr;
  for (const std::string& line : table) {
    // calloc zeroes the entry, so next and flags start empty. kvat_freeMountList later frees the
    // entries and their strings.
    auto* entry = static_cast<kvat_mount_entry*>(std::calloc(1, sizeof(kvat_mount_entry)));
    EXPECT_EQ(kvat_parseMountLine(line.c_str(), entry), 0) << line;
    // Each entry is pushed at the head, so the list's first node is the table's last line.
    entry->next = list;
    list = entry;
  }
  return list;
}

TEST(TargetPartition, CandidatesAndChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> table;
    const char* disk;
    const char* installPartition;
    int candidates;
    const char* chosen;  // device, or null
  };
  // Because listOf reverses the table, the expected "nearest the table's start" entry in the third
  // case, hda2, is the last node of the list. The whole-disk case shows that a device equal to the
  // disk name is not counted, while any longer name beginning with it is.
  const Case cases[] = {
      {"root and boot: the one not on /",
       {"/dev/hda1 / ext3 rw 0 0\n", "/dev/hda2 /boot ext3 rw 0 0\n"}, "/dev/hda", nullptr, 2, "/dev/hda2"},
      {"the configured partition wins",
       {"/dev/hda1 / ext3 rw 0 0\n", "/dev/hda2 /boot ext3 rw 0 0\n"}, "/dev/hda", "/dev/hda1", 2, "/dev/hda1"},
      {"of several not on /, the one nearest the table's start",
       {"/dev/hda2 /boot ext2 rw 0 0\n", "/dev/hda1 / ext3 rw 0 0\n", "/dev/hda3 /data xfs rw 0 0\n"},
       "/dev/hda", nullptr, 3, "/dev/hda2"},
      {"/ only when nothing else",
       {"/dev/hda1 / ext3 rw 0 0\n", "proc /proc proc rw 0 0\n"}, "/dev/hda", nullptr, 1, "/dev/hda1"},
      {"prefix rule: hda12 is on hda, hdb1 is not",
       {"/dev/hdb1 /other ext2 rw 0 0\n", "/dev/hda12 /x ext2 rw 0 0\n"}, "/dev/hda", nullptr, 1, "/dev/hda12"},
      {"read-only, msdos and unsupported types never qualify",
       {"/dev/hda1 /a ext3 ro 0 0\n", "/dev/hda2 /b msdos rw 0 0\n", "/dev/hda3 /c ntfs rw 0 0\n",
        "/dev/hda4 /d vfat ro,showexec 0 0\n"},
       "/dev/hda", nullptr, 0, nullptr},
      {"the disk mounted whole is no partition",
       {"/dev/hdb /b ext2 rw 0 0\n", "/dev/hdb1 /c ext2 rw 0 0\n"}, "/dev/hdb", nullptr, 1, "/dev/hdb1"},
      {"a writable vfat partition qualifies", {"/dev/hda5 /win vfat rw 0 0\n"}, "/dev/hda", nullptr, 1, "/dev/hda5"},
      {"a configured partition that is no candidate is ignored",
       {"/dev/hda1 /a ext3 ro 0 0\n", "/dev/hda2 /b ext3 rw 0 0\n"}, "/dev/hda", "/dev/hda1", 1, "/dev/hda2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvat_mount_entry* list = listOf(c.table);
    kvat_config config{};
    // The config is never passed to kvat_freeConfig here, so pointing it at a literal leaves
    // nothing for the test to free.
    config.install_partition = const_cast<char*>(c.installPartition);
    // Marking runs before selection. The last case shows that a configured partition is chosen
    // only if it was marked, and otherwise the usual rule applies.
    EXPECT_EQ(kvat_markCandidatePartitions(list, c.disk), c.candidates);
    const kvat_mount_entry* chosen = kvat_selectPartition(&config, list);
    if (c.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      // ASSERT ends the case before a null result is dereferenced.
      ASSERT_NE(chosen, nullptr);
      EXPECT_STREQ(chosen->device, c.chosen);
    }
    kvat_freeMountList(list);
  }
  // A null list and disk give -1, which keeps them apart from a table that has no candidates (0).
  EXPECT_EQ(kvat_markCandidatePartitions(nullptr, nullptr), -1);
}

// Which entry in use begins among the sectors the loader keeps for itself.
TEST(TargetPartition, PartitionBeforeALimit) {
  struct Entry {
    std::uint8_t type;
    std::uint32_t first, count;
  };
  // The table starts at byte 446 and each entry takes 16 bytes. The type is at +4, and the first
  // sector and sector count are at +8 and +12, copied in host byte order. Unused entries stay
  // zero.
  const auto sector0 = [](std::initializer_list<Entry> entries, bool signature = true) {
    std::array<std::uint8_t, 512> s{};
    std::size_t at = 446;
    for (const Entry& e : entries) {
      s[at + 4] = e.type;
      std::memcpy(&s[at + 8], &e.first, 4);
      std::memcpy(&s[at + 12], &e.count, 4);
      at += 16;
    }
    // Without the 0x55, 0xAA pair at bytes 510 and 511, the sector carries no valid table.
    s[510] = signature ? 0x55 : 0;
    s[511] = signature ? 0xAA : 0;
    return s;
  };
  // The expected value is the 1-based index of the entry that begins before the limit, or 0. An
  // entry is skipped if its type is 0 or its count is 0.
  const struct {
    const char* what;
    std::array<std::uint8_t, 512> sector;
    int expected;
  } cases[] = {
      {"every partition from sector 63", sector0({{0x83, 63, 1000}, {0x83, 1063, 1000}}), 0},
      {"the second from sector 4", sector0({{0x83, 63, 1000}, {0x83, 4, 50}}), 2},
      {"an unused entry is no partition", sector0({{0, 1, 1000}, {0x83, 63, 1000}}), 0},
      {"an empty one neither", sector0({{0x83, 1, 0}}), 0},
      {"no boot signature, no table", sector0({{0x83, 1, 1000}}, false), 0},
      {"one from sector 7", sector0({{0x0B, 7, 1000}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With a limit of 8, a start at sector 7 counts, while starts at 63 or 1063 do not.
    EXPECT_EQ(kvat_partitionBefore(c.sector.data(), 8), c.expected);
  }
}

}  // namespace
