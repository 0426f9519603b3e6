// ext2 through libext2fs on a simulated disk: what the VFS writes is what the host's
// e2fsprogs find, block maps agree, attribute flags and space accounting hold.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/sys/system.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::vfs::kBootStart;
using kvat_test::vfs::kRootStart;
using kvat_test::vfs::runHostTool;

using kvat_test::vfs::bytes;
using kvat_test::vfs::pattern;

using Ext2Test = kvat_test::vfs::PcFixture;

TEST_F(Ext2Test, HostToolsFindTheFileCleanWithTheBlocksFibmapReported) {
  // Large enough for an indirect block: the map must skip it as debugfs does.
  const std::string content = pattern(70000, 1);
  std::vector<int> mapped;
  int blockSize = 0;
  auto result = run([&] {
    if (!sys::mkdir("/etc/kelvatra", 0755)) return 1;
    auto fd = sys::open("/etc/kelvatra/data.bin", sys::kWriteOnly | sys::kCreate | sys::kExclusive, 0600);
    if (!fd) return 2;
    if (!sys::writeAll(*fd, bytes(content))) return 3;
    // The blocks are there as soon as write returns, before any fsync.
    blockSize = sys::figetbsz(*fd).valueOr(-1);
    // Each fibmap call maps one logical block to a disk block. The 70000 bytes make 18 blocks,
    // because (70000 + 4095) / 4096 = 18, so index 18 is past the end and returns 0. A failed call
    // ends the process with status 4.
    for (int i = 0;; ++i) {
      auto block = sys::fibmap(*fd, i);
      if (!block) return 4;
      // The file is written in one go with no holes, so the first 0 can only mean the end of the
      // file.
      if (*block == 0) break;
      mapped.push_back(*block);
    }
    if (!sys::fsync(*fd) || !sys::close(*fd)) return 5;
    return 0;
  });
  ASSERT_EQ(result.exit.status, 0) << result.err;
  EXPECT_EQ(blockSize, 4096);
  // The block count is the content size rounded up to whole 4096-byte blocks. Each block from
  // index 0 up to the end must have given a nonzero number.
  ASSERT_EQ(mapped.size(), (content.size() + 4095) / 4096);

  pc->powerOff();
  const std::string root = partitionImage(kRootStart);
  // e2fsck's -f forces a full check even on a clean file system, and -n opens it read-only and
  // answers no to every repair. Exit status 0 means no errors were found.
  auto fsck = runHostTool("e2fsck -fn '" + root + "'");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  auto boot = runHostTool("e2fsck -fn '" + partitionImage(kBootStart) + "'");
  EXPECT_EQ(boot.status, 0) << boot.output;

  auto cat = runHostTool("debugfs -R 'cat /etc/kelvatra/data.bin' '" + root + "'", false);
  EXPECT_TRUE(cat.output == content) << "content differs";
  // debugfs lists the indirect block among the file's blocks; its stat names it.
  auto blocks = runHostTool("debugfs -R 'blocks /etc/kelvatra/data.bin' '" + root + "'", false);
  auto stat = runHostTool("debugfs -R 'stat /etc/kelvatra/data.bin' '" + root + "'", false);
  // The stat output names the indirect block after "(IND):". The offset of 6 skips exactly those
  // six characters, and stoi skips the blank that follows and stops at the first non-digit.
  const auto ind = stat.output.find("(IND):");
  ASSERT_NE(ind, std::string::npos) << stat.output;
  const int indirect = std::stoi(stat.output.substr(ind + 6));
  std::istringstream listed(blocks.output);
  std::vector<int> dataBlocks;
  // ext2 keeps 12 direct blocks, so 70000 bytes need one indirect block for blocks 12 to 17. Once
  // that block is dropped from debugfs's list, what remains must match fibmap's order block for
  // block.
  for (int b; listed >> b;) {
    if (b != indirect) dataBlocks.push_back(b);
  }
  EXPECT_EQ(dataBlocks, mapped);
}

TEST_F(Ext2Test, StatfsAndBlockSizeAreExt2s) {
  auto result = run([] {
    auto fs = sys::statfs("/boot");
    // 0xEF53 is the type number statfs reports for ext2. A 4096 block size must agree with what
    // fstat and FIGETBSZ report on the open file below.
    if (!fs || fs->type != 0xEF53 || fs->bsize != 4096) return 1;
    auto fd = sys::open("/boot/x", sys::kReadWrite | sys::kCreate, 0644);
    if (!fd) return 2;
    auto viaFd = sys::fstatfs(*fd);
    auto st = sys::fstat(*fd);
    if (!viaFd || viaFd->type != 0xEF53 || !st || st->blksize != 4096) return 3;
    if (sys::figetbsz(*fd).valueOr(0) != 4096) return 4;
    // Past the end and in a hole, the map gives 0.
    if (sys::fibmap(*fd, 0).valueOr(-1) != 0) return 5;
    return 0;
  });
  EXPECT_EQ(result.exit.status, 0);
  // /proc is not ext2, so its statfs type must differ. The process exits 0 only when it reports
  // 0x9fa0.
  auto proc = run([] { return sys::statfs("/proc")->type == 0x9fa0 ? 0 : 1; });
  EXPECT_EQ(proc.exit.status, 0);
}

TEST_F(Ext2Test, BlockMapNeedsRoot) {
  ASSERT_TRUE(pc->writeFile("/tmp/f", "data"));
  auto result = run([] {
    auto fd = sys::open("/tmp/f", sys::kReadOnly);
    if (!fd) return 1;
    auto block = sys::fibmap(*fd, 0);
    // The process runs as uid 1000. It succeeds only if fibmap fails, and fails with EPERM rather
    // than any other error.
    return !block && block.error() == EPERM ? 0 : 2;
  }, kvat_test::vfs::asUser(1000));
  EXPECT_EQ(result.exit.status, 0);
}

TEST_F(Ext2Test, AttributeFlagsPersistAndMapToTheImmutableBit) {
  ASSERT_TRUE(pc->writeFile("/boot/loader.bin", "loader"));
  auto set = run([] {
    auto fd = sys::open("/boot/loader.bin", sys::kReadOnly);
    if (!fd) return 1;
    // The flag value includes 0x10, the bit the next test sets alone. Once it is set, unlink must
    // fail with EPERM even for root.
    if (!sys::ext2SetFlags(*fd, 0x50)) return 2;
    return sys::unlink("/boot/loader.bin").error() == EPERM ? 0 : 3;
  });
  ASSERT_EQ(set.exit.status, 0);

  // Rebooting shows the flag was stored on disk, not only in the in-memory inode.
  reboot();
  auto after = run([] {
    if (sys::unlink("/boot/loader.bin").error() != EPERM) return 1;
    auto fd = sys::open("/boot/loader.bin", sys::kReadOnly);
    // Clearing all flags lifts the restriction, so the following unlink has to succeed.
    if (!fd || !sys::ext2SetFlags(*fd, 0)) return 2;
    return sys::unlink("/boot/loader.bin") ? 0 : 3;
  });
  EXPECT_EQ(after.exit.status, 0);

  pc->powerOff();
  // After power-off, debugfs reads the boot partition directly. The name being absent there proves
  // the unlink reached the disk.
  auto stat = runHostTool("debugfs -R 'ls /' '" + partitionImage(kBootStart) + "'", false);
  EXPECT_EQ(stat.output.find("loader.bin"), std::string::npos);
}

TEST_F(Ext2Test, OnlyRootChangesTheImmutableFlag) {
  ASSERT_TRUE(pc->writeFile("/tmp/mine", "x"));
  auto result = run([] {
    auto fd = sys::open("/tmp/mine", sys::kReadOnly);
    if (!fd) return 1;
    auto refused = sys::ext2SetFlags(*fd, 0x10);
    // The caller owns the file, yet EACCES is required: changing this flag is refused to any
    // non-root user.
    return !refused && refused.error() == EACCES ? 0 : 2;  // not even the owner here
  }, kvat_test::vfs::asUser(1000));
  EXPECT_EQ(result.exit.status, 0);
}

TEST_F(Ext2Test, AnUnlinkedOpenFileLivesUntilItsLastClose) {
  const std::string content = pattern(20000, 2);
  auto result = run([&] {
    auto fd = sys::open("/tmp/scratch", sys::kReadWrite | sys::kCreate, 0600);
    if (!fd || !sys::writeAll(*fd, bytes(content))) return 1;
    // Free blocks are sampled after the data is written and before the unlink, so the later
    // comparisons isolate the effect of unlink and close.
    const auto before = sys::statfs("/").value().bfree;
    if (!sys::unlink("/tmp/scratch")) return 2;
    if (sys::stat("/tmp/scratch").error() != ENOENT) return 3;
    std::string back(content.size(), '\0');
    if (!sys::lseek(*fd, 0, sys::Whence::Set)) return 4;
    auto n = sys::read(*fd, std::as_writable_bytes(std::span(back.data(), back.size())));
    if (!n || back != content) return 5;
    if (sys::statfs("/").value().bfree != before) return 6;  // still allocated
    if (!sys::close(*fd)) return 7;
    // 20000 bytes take (20000 + 4095) / 4096 = 5 blocks and need no indirect block. The last close
    // must therefore return exactly 5 blocks to the free count.
    return sys::statfs("/").value().bfree == before + 5 ? 0 : 8;
  });
  EXPECT_EQ(result.exit.status, 0);
  pc->powerOff();
  auto fsck = runHostTool("e2fsck -fn '" + partitionImage(kRootStart) + "'");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(Ext2Test, DirectoriesRenameAndRemoveAsOnLinux) {
  auto result = run([] {
    if (!sys::mkdir("/var/a", 0755) || !sys::mkdir("/var/a/b", 0755) || !sys::mkdir("/var/c", 0755)) return 1;
    auto fd = sys::open("/var/a/b/f", sys::kWriteOnly | sys::kCreate, 0644);
    if (!fd || !sys::close(*fd)) return 2;
    if (sys::rmdir("/var/a").error() != ENOTEMPTY) return 3;
    // Moving a directory into its own subtree is refused with EINVAL.
    if (sys::rename("/var/a", "/var/a/b/inside").error() != EINVAL) return 4;
    if (!sys::rename("/var/a/b", "/var/c/b")) return 5;  // a directory to another parent
    if (!sys::stat("/var/c/b/f")) return 6;
    if (sys::rename("/var/c/b/f", "/var/c").error() != EISDIR) return 7;
    // /boot is a mount point, so renaming it gives EBUSY.
    if (sys::rename("/boot", "/var/boot").error() != EBUSY) return 8;
    // Source and target lie on different file systems, which gives EXDEV.
    if (sys::rename("/var/c/b/f", "/boot/f").error() != EXDEV) return 9;
    if (sys::unlink("/var/c").error() != EISDIR) return 10;
    auto names = sys::readDir("/var/c/b");
    if (!names || names->size() != 3) return 11;  // ".", ".." and "f"
    // Both "." and ".." are resolved against real directories, and the result must be the
    // canonical path.
    if (sys::realpath("/var/./c/../c/b/f").valueOr("") != "/var/c/b/f") return 12;
    if (sys::realpath("/var/c/b/f/x").error() != ENOTDIR) return 13;
    if (!sys::unlink("/var/c/b/f") || !sys::rmdir("/var/c/b") || !sys::rmdir("/var/a")) return 14;
    return 0;
  });
  EXPECT_EQ(result.exit.status, 0);
  pc->powerOff();
  auto fsck = runHostTool("e2fsck -fn '" + partitionImage(kRootStart) + "'");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
