// The whole way through with the real programs: install, encrypt through the loader,
// decrypt through the loader, uninstall.  Afterwards the disk image equals its copy
// from before the installation in every sector but a set computed from the file
// systems' own structures: the super blocks (mounted at every boot), the inodes made and
// removed, the removed names left in their directories' slack, and free blocks that
// still hold what the installation wrote and removed (the loader's files, the
// installation directory, the placement's temporary directory, the temporary user
// file).  Everything in use before, and every sector outside the file systems, is
// unchanged.  On the way the uninstallation is refused while the disk is encrypted,
// while its decryption is only requested, and while its table says a conversion is
// under way though the driver took the disk plain.  The administrator works on a
// diskette, so that the sector backups, the key backup and the log are no business of
// the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "console_fixture.h"
#include "ext2_image.h"

namespace {

namespace fs = std::filesystem;
using kvat_test::e2e::Ext2Image;
using Reasons = std::map<std::uint64_t, std::string>;  // sector -> why it may differ

constexpr const char* kRefused =
    "Unable to Uninstall Kelvatra because not all Hard disks are decrypted!\n(kvat_ctrl exit status 241)\n";
// Every boot mounts the administrator's diskette at /mnt, which holds the work
// directory, the log and the key backup.
constexpr const char* kWorkspace = "mount /dev/fd0 /mnt\ncd /mnt\n";
constexpr std::size_t kSuperBlockMountFields[] = {44, 48, 52};  // s_mtime, s_wtime, s_mnt_count

bool allZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// The removed inodes still hold their deletion time; a fresh machine's never-used
// inodes are all zero.
std::set<Ext2Image::Ino> removedInodes(const Ext2Image& before, const Ext2Image& after) {
  std::set<Ext2Image::Ino> removed;
  for (Ext2Image::Ino ino = 1; ino <= after.inodeCount(); ++ino) {
    if (!after.inodeInUse(ino) && after.deletionTime(ino) != 0 && allZero(before.inodeRecord(ino))) removed.insert(ino);
  }
  return removed;
}

// A removed name stays behind the live entry that took its space over: the sectors of
// every directory block in which an entry header for a removed inode sits in a live
// entry's slack.
void removedNames(const Ext2Image& after, Ext2Image::Ino dir, const std::set<Ext2Image::Ino>& removed, Reasons& why) {
  for (const std::uint64_t b : after.fileBlocks(dir)) {
    const std::string_view bytes = after.block(b);
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
      const std::size_t length = le32(bytes, at + 4) & 0xFFFF;
      const std::size_t used = (8 + static_cast<std::uint8_t>(bytes[at + 6]) + 3) & ~std::size_t{3};
      if (length < 8) break;
      for (std::size_t old = at + used; old + 8 <= std::min(at + length, bytes.size()); old += 4) {
        if (removed.contains(le32(bytes, old)) && (le32(bytes, old + 4) & 0xFFFF) >= 8) {
          why[after.sectorOfBlock(b) + old / 512] = "removed name in a directory";
        }
      }
      at += length;
    }
  }
  for (const auto& [name, ino] : after.entries(dir)) {
    if (after.isDirectory(ino)) removedNames(after, ino, removed, why);
  }
}

// The blocks of the installation directory and of the loader's files in it, each with
// what it holds.
std::map<std::uint64_t, std::string> loaderBlocks(const Ext2Image& installed) {
  std::map<std::uint64_t, std::string> blocks;
  const Ext2Image::Ino directory = installed.lookup("/.kelvatra");
  if (directory == 0) return blocks;
  for (const std::uint64_t b : installed.fileBlocks(directory)) blocks[b] = "the installation directory";
  for (const auto& [name, ino] : installed.entries(directory)) {
    for (const std::uint64_t b : installed.fileBlocks(ino)) blocks[b] = "loader file " + name;
  }
  return blocks;
}

class UninstallRoundTrip : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "user_id=alice\npassword_reset_code=reset123\nlogfile=/mnt/kvat_install.log\nbackup_path=/mnt\n"));
    std::ofstream(machine / kvatpc::kHostFolder / "yes") << "\n";
    startConsole();
  }

  std::string image() { return kvat_test::e2e::readHost(machine / "hda.img"); }

  // What a file system shows of the run: its super block, the removed inodes and
  // names, and every free block that still holds something it did not hold before.
  // `installed` is the file system as the installation left it, `userFile` the first
  // sector of the single-user file.
  void expectFileSystem(const Ext2Image& before, const Ext2Image& installed, const Ext2Image& after,
                        std::string_view userFile, Reasons& why) {
    const std::uint64_t super = after.superBlockSector();
    why[super] = "super block: mount count and times";
    for (std::size_t i = 0; i < 512; ++i) {
      if (before.sector(super)[i] == after.sector(super)[i]) continue;
      bool mountField = false;
      for (std::size_t field : kSuperBlockMountFields) mountField = mountField || (i >= field && i < field + 4);
      EXPECT_TRUE(mountField) << "super block byte " << i;
    }
    // Every block and inode the run took is given back: descriptors and bitmaps as before.
    for (const std::uint64_t b : after.allocationBlocks()) EXPECT_EQ(after.block(b), before.block(b)) << "block " << b;
    const std::set<Ext2Image::Ino> removed = removedInodes(before, after);
    for (const Ext2Image::Ino ino : removed)
      why[after.inodeSector(ino)] = "inode " + std::to_string(ino) + " made and removed";
    removedNames(after, Ext2Image::kRoot, removed, why);

    // The loader's files and their directory as the installation left them.
    const std::map<std::uint64_t, std::string> installedBlocks = loaderBlocks(installed);
    for (std::uint64_t b = 1; b < after.blockCount(); ++b) {
      const std::string_view now = after.block(b);
      if (after.blockInUse(b) || now == before.block(b)) continue;
      EXPECT_FALSE(before.blockInUse(b)) << "block " << b << " was in use before and changed";
      std::string reason;
      if (const auto found = installedBlocks.find(b); found != installedBlocks.end()) {
        reason = found->second;
        if (reason.starts_with("loader file")) {
          EXPECT_EQ(now, installed.block(b)) << reason;
        }
      } else if (removed.contains(le32(now, 0)) && now.substr(8, 1) == ".") {
        reason = "a removed temporary directory";
      } else if (!userFile.empty() && now.starts_with(userFile)) {
        reason = "the removed temporary user file";
      } else {
        ADD_FAILURE() << "block " << b << " holds something unexplained";
        continue;
      }
      for (std::uint32_t s = 0; s < after.sectorsPerBlock(); ++s) {
        const std::uint64_t sector = after.sectorOfBlock(b) + s;
        if (after.sector(sector) != before.sector(sector)) why[sector] = reason;
      }
    }
  }
};

TEST_F(UninstallRoundTrip, DiskEqualsItsCopyFromBeforeTheInstallationOutsideTheFileSystemsOwnRecords) {
  script("boot\ncopy-in " + (machine / "kelvatra.conf").string() +
         " /etc/kelvatra.conf\nchmod 0600 /etc/kelvatra.conf\nwrite /root/note hello\npoweroff\n");
  const std::string before = image();

  const std::string installed =
      script(std::string("boot\nmodprobe kvat install=1\n") + kWorkspace + "kvat_ctrl -i < /host/answers\npoweroff\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const std::string atInstallation = image();
  KELVATRA_MBR_TABLE table;
  std::memcpy(&table, atInstallation.data() + KVAT_BOOT_SECTOR_TABLE * KVAT_SECTOR_SIZE, sizeof table);

  // Encrypted through the loader: no uninstallation now, nor while the decryption is
  // only asked for.
  std::string out = script(std::string("boot --login alice:glade947\n") + kWorkspace +
                           "kvat_ctrl --hd_encrypted /dev/hda\nreboot --login alice:glade947\n" + kWorkspace +
                           "kvat_ctrl --status=/dev/hda\npoweroff\n");
  ASSERT_NE(out.find("device /dev/hda status: KELVATRA_HD_CRYPTED"), std::string::npos) << out;
  const std::string encrypted = image();
  EXPECT_NE(encrypted.substr(63 * KVAT_SECTOR_SIZE + 1024 + 56, 2), std::string("\x53\xEF"));  // hda1's magic hidden

  out = script(std::string("boot --login alice:glade947\n") + kWorkspace + "kvat_ctrl -d < /host/yes\n");
  EXPECT_NE(out.find(kRefused), std::string::npos) << out;
  out = script("kvat_ctrl --hd_plain /dev/hda\nkvat_ctrl -d < /host/yes\n");
  EXPECT_NE(out.find("Please reboot to decrypt the disk.\n"), std::string::npos) << out;
  EXPECT_NE(out.find(kRefused), std::string::npos) << out;

  out = script(std::string("reboot --login alice:glade947\n") + kWorkspace + "kvat_ctrl --status=/dev/hda\n");
  EXPECT_NE(out.find("device /dev/hda status: KELVATRA_HD_PLAIN"), std::string::npos) << out;
  // The driver took the disk plain; a table that says a conversion is under way still
  // guards what clearing it would make unreadable.
  out = script(
      "table hda hd_encryption_status=7 next_sector_to_crypt=100\nkvat_ctrl -d < /host/yes\n"
      "table hda hd_encryption_status=0 next_sector_to_crypt=0\n");
  EXPECT_NE(out.find(kRefused), std::string::npos) << out;

  // Not confirmed (here no answer at all): said, and the disk is left for the next try.
  out = script("kvat_ctrl -d < /dev/null\n");
  EXPECT_NE(out.find("Really uninstall Kelvatra? (Y/n) \nUninstallation not confirmed: nothing changed!\n"),
            std::string::npos)
      << out;
  out = script("kvat_ctrl -d < /host/yes\ncat /root/note\npoweroff\n");
  EXPECT_NE(out.find("Uninstallation of Kelvatra finished.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hello\n"), std::string::npos) << out;
  const std::string after = image();
  ASSERT_EQ(after.size(), before.size());

  // The boot sectors and the loader's reserved track are as they were.
  EXPECT_EQ(after.substr(0, 63 * KVAT_SECTOR_SIZE), before.substr(0, 63 * KVAT_SECTOR_SIZE));

  // The sectors that may differ, with the reason, file system by file system.
  Reasons why;
  std::vector<std::uint64_t> starts;
  for (int p = 0; p < 4; ++p) {
    const std::uint32_t start = le32(before, 446 + 16 * p + 8);
    if (before[446 + 16 * p + 4] == '\x83' && start != 0) starts.push_back(start);
  }
  ASSERT_EQ(starts.size(), 2u);
  // The single-user file as installed: its first sector is where the loader reads it.
  const std::string userFile =
      atInstallation.substr(std::uint64_t{table.user_start_sector} * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE);
  std::set<std::uint64_t> loaderRunSectors;
  const struct {
    std::uint32_t start;
    std::uint32_t length;
  } runs[] = {{table.code_start_sector, table.code_length_sectors},
              {table.logo_start_sector, table.logo_length_sectors},
              {table.user_start_sector, table.user_length_sectors},
              {table.audit_start_sector, table.audit_length_sectors}};
  for (const auto& run : runs) {
    for (std::uint32_t s = 0; s < run.length; ++s) loaderRunSectors.insert(run.start + s);
  }
  std::set<std::uint64_t> loaderFileSectors;
  for (const std::uint64_t start : starts) {
    SCOPED_TRACE("file system at sector " + std::to_string(start));
    const Ext2Image b(before, start), i(atInstallation, start), a(after, start);
    expectFileSystem(b, i, a, userFile, why);
    for (const auto& [block, what] : loaderBlocks(i)) {
      for (std::uint32_t s = 0; s < i.sectorsPerBlock(); ++s) loaderFileSectors.insert(i.sectorOfBlock(block) + s);
    }
  }
  // The product table's runs are the loader's files.
  for (const std::uint64_t s : loaderRunSectors) EXPECT_TRUE(loaderFileSectors.contains(s)) << "run sector " << s;

  std::map<std::string, int> counts;
  for (std::uint64_t s = 0; s < after.size() / KVAT_SECTOR_SIZE; ++s) {
    const bool differs =
        after.compare(s * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE, before, s * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE) != 0;
    const auto reason = why.find(s);
    if (differs && reason == why.end()) ADD_FAILURE() << "sector " << s << " differs unexplained";
    if (!differs && reason != why.end()) ADD_FAILURE() << "sector " << s << " (" << reason->second << ") is unchanged";
    if (differs && reason != why.end())
      ++counts[reason->second.starts_with("inode") ? "inode made and removed" : reason->second];
  }
  for (const auto& [reason, count] : counts) RecordProperty(reason, count);
}

}  // namespace
