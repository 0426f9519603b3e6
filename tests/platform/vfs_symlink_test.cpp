// Symbolic links in the machine's file systems: resolution as on Linux (absolute and
// relative targets, links on the way, loops, dangling links), lstat and readlink,
// O_NOFOLLOW and O_DIRECTORY; and ext2 keeping short and long links so that e2fsck finds
// the file system clean.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/sys/system.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::vfs::kRootStart;
using kvat_test::vfs::runHostTool;

using SymlinkTest = kvat_test::vfs::PcFixture;

// Returns 0 on success after closing the descriptor, so repeated probes leave nothing open in the
// process; otherwise it returns the errno value.
int openError(const char* path, unsigned flags) {
  auto fd = sys::open(path, flags);
  if (!fd) return fd.error();
  (void)sys::close(*fd);
  return 0;
}

int statError(const char* path) {
  auto st = sys::stat(path);
  return st ? 0 : st.error();
}

// This is 108 characters, more than the 60 bytes ext2 keeps inside an inode, so this link needs a
// data block while "/etc" stays inline. The 100-character directory must exist for the ".." to
// resolve.
const std::string kLongTarget = "/d/" + std::string(100, 'n') + "/../f";

TEST_F(SymlinkTest, ResolutionFollowsLinuxRules) {
  auto result = run([] {
    EXPECT_TRUE(sys::mkdir("/d", 0755));
    EXPECT_TRUE(sys::mkdir("/d/" + std::string(100, 'n'), 0755));
    auto fd = sys::open("/d/f", sys::kWriteOnly | sys::kCreate, 0644);
    EXPECT_TRUE(fd && sys::writeAll(*fd, std::as_bytes(std::span("text", 4))));
    if (fd) (void)sys::close(*fd);

    EXPECT_TRUE(sys::symlink("/d/f", "/abs"));
    EXPECT_TRUE(sys::symlink("d/f", "/rel"));
    EXPECT_TRUE(sys::symlink("f", "/d/near"));  // relative to the link's own directory
    EXPECT_TRUE(sys::symlink("/d", "/dl"));
    // "/dl" names "/d", and the relative target is read from there, so "/d/../d/f" resolves to
    // "/d/f".
    EXPECT_TRUE(sys::symlink("../d/f", "/dl/up"));
    EXPECT_TRUE(sys::symlink(kLongTarget, "/long"));
    EXPECT_TRUE(sys::symlink("/none", "/dangling"));
    EXPECT_TRUE(sys::symlink("/loop2", "/loop1"));
    EXPECT_TRUE(sys::symlink("/loop1", "/loop2"));
    EXPECT_EQ(sys::symlink("/d", "/abs").error(), EEXIST);

    struct Case {
      const char* path;
      int statError;
    };
    // "/rel/x" fails with ENOTDIR because "/rel" resolves to a regular file and cannot be walked
    // into.
    for (const Case& c : {Case{"/abs", 0}, Case{"/rel", 0}, Case{"/d/near", 0}, Case{"/dl/f", 0},
                          Case{"/dl/up", 0}, Case{"/long", 0}, Case{"/dangling", ENOENT},
                          Case{"/loop1", ELOOP}, Case{"/rel/x", ENOTDIR}}) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(statError(c.path), c.statError);
      if (c.statError == 0) {
        // All resolved links end at "/d/f", which holds the 4 bytes of "text".
        EXPECT_EQ(sys::stat(c.path)->size, 4);
      }
    }
    auto link = sys::lstat("/abs");
    // A link's own size is its target's length: "/d/f" is 4 characters.
    EXPECT_TRUE(link && link->isSymlink() && link->size == 4 && link->permissions() == 0777);
    EXPECT_TRUE(sys::lstat("/dangling").ok());
    EXPECT_EQ(sys::readlink("/rel").valueOr(""), "d/f");
    EXPECT_EQ(sys::readlink("/long").valueOr(""), kLongTarget);
    // readlink on a file that is not a link fails with EINVAL.
    EXPECT_EQ(sys::readlink("/d/f").error(), EINVAL);
    EXPECT_EQ(sys::realpath("/dl/up").valueOr(""), "/d/f");

    // O_NOFOLLOW refuses a link only as the last component; O_DIRECTORY a non-directory.
    EXPECT_EQ(openError("/abs", sys::kReadOnly | sys::kNoFollow), ELOOP);
    // Here the link "/dl" is an inner component, so it is followed.
    EXPECT_EQ(openError("/dl/f", sys::kReadOnly | sys::kNoFollow), 0);
    EXPECT_EQ(openError("/abs", sys::kWriteOnly | sys::kCreate | sys::kNoFollow), ELOOP);
    // With O_EXCL, the existing link itself counts as the file, even though its target also
    // exists.
    EXPECT_EQ(openError("/abs", sys::kWriteOnly | sys::kCreate | sys::kExclusive), EEXIST);
    EXPECT_EQ(openError("/d/f", sys::kReadOnly | sys::kDirectory), ENOTDIR);
    EXPECT_EQ(openError("/dl", sys::kReadOnly | sys::kDirectory), 0);
    EXPECT_EQ(openError("/dl", sys::kReadOnly | sys::kDirectory | sys::kNoFollow), ELOOP);

    // Removing a link leaves what it names.
    EXPECT_TRUE(sys::unlink("/abs"));
    EXPECT_EQ(statError("/abs"), ENOENT);
    EXPECT_EQ(statError("/d/f"), 0);
    return 0;
  });
  ASSERT_EQ(result.exit.status, 0) << result.err;

  // An ordinary user may not put a link into root's directory.
  sim::pc::RunOptions user;
  // The root directory belongs to uid 0, so uid 1000 lacks write permission there.
  user.uid = 1000;
  auto refused = run([] { return sys::symlink("/d/f", "/mine").error() == EACCES ? 0 : 1; }, user);
  EXPECT_EQ(refused.exit.status, 0);
}

TEST_F(SymlinkTest, Ext2KeepsShortAndLongLinks) {
  ASSERT_EQ(run([] {
              if (!sys::mkdir("/d", 0755) || !sys::mkdir("/d/" + std::string(100, 'n'), 0755)) return 1;
              if (!sys::symlink("/etc", "/short") || !sys::symlink(kLongTarget, "/long")) return 2;
              return 0;
            }).exit.status,
            0);
  // The machine is powered off first, so the image on disk is complete before the host checks it.
  // -f forces a full check and -n keeps it read-only.
  pc->powerOff();
  auto fsck = runHostTool("e2fsck -fn '" + partitionImage(kRootStart) + "'");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // After the reboot the links are read back from disk, so both the inline storage and the block
  // storage are tested.
  reboot();
  auto result = run([] {
    EXPECT_EQ(sys::readlink("/short").valueOr(""), "/etc");
    EXPECT_EQ(sys::readlink("/long").valueOr(""), kLongTarget);
    return 0;
  });
  EXPECT_EQ(result.exit.status, 0) << result.err;
}

}  // namespace
