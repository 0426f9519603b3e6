// The in-memory immutable flag, set the way the driver sets it (fget of the caller's
// descriptor, S_IMMUTABLE, mark_inode_dirty), stops every change of the file, for root
// too.
#include <gtest/gtest.h>

#include <functional>

#include "kernel/miscdevice.h"
#include "platform/sys/system.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;

// Any command other than kSetImmutable clears the flag in immutableIoctl, so kClearImmutable is
// only the value the tests pass for clearing.
constexpr unsigned kSetImmutable = 1;
constexpr unsigned kClearImmutable = 2;

// A control device that flips the flag of the file behind a descriptor of the caller.
int immutableIoctl(struct inode*, struct file*, unsigned int cmd, unsigned long arg) {
  // The argument is a descriptor number of the calling process, not a path; fget takes a reference
  // on its file, which fput drops at the end, and an unknown descriptor returns -EBADF before any
  // inode is touched.
  struct file* f = fget(static_cast<unsigned int>(arg));
  if (f == nullptr) return -EBADF;
  // The flag is set on the inode, so every descriptor and path of the same file sees it, including
  // descriptors opened earlier.
  struct inode* inode = f->f_dentry->d_inode;
  if (cmd == kSetImmutable) {
    inode->i_flags |= S_IMMUTABLE;
  } else {
    inode->i_flags &= ~static_cast<unsigned>(S_IMMUTABLE);
  }
  // Dirtying the inode queues it for writeback; without this the flag would stay in memory only,
  // and TheDriversFlagReachesTheDiskAtSync would find it gone after the reboot.
  mark_inode_dirty(inode);
  fput(f);
  return 0;
}

// Registers misc device 77 as "immut" for each test, so processes reach immutableIoctl by opening
// /dev/immut.
class ImmutableTest : public kvat_test::vfs::PcFixture {
 protected:
  void SetUp() override {
    PcFixture::SetUp();
    // fops_ is a member because the registered device keeps pointing at it until deregistration.
    fops_.ioctl = immutableIoctl;
    device_ = miscdevice{77, "immut", &fops_};
    ASSERT_EQ(misc_register(&device_), 0);
  }
  void TearDown() override {
    // A test that reboots sets registered_ to false, and then the deregistration is skipped.
    if (registered_) {
      EXPECT_EQ(misc_deregister(&device_), 0);
    }
    PcFixture::TearDown();
  }

  // Sets or clears the flag of `path` through the device, as root.
  void flag(const std::string& path, unsigned cmd) {
    // The process opens the control device and the target read-only and passes the target's
    // descriptor as the ioctl argument; it exits with 1 if an open fails and 2 if the ioctl fails.
    // A read-only open still works on a flagged file, so the flag can also be cleared this way.
    auto result = run([&] {
      auto ctl = sys::open("/dev/immut", sys::kReadOnly);
      auto fd = sys::open(path, sys::kReadOnly);
      if (!ctl || !fd) return 1;
      return sys::kvatIoctlValue(*ctl, cmd, static_cast<std::uint32_t>(*fd)) ? 0 : 2;
    });
    ASSERT_EQ(result.exit.status, 0);
  }

  file_operations fops_{};
  miscdevice device_{};
  bool registered_ = true;  // until the kernel is rebooted
};

TEST_F(ImmutableTest, EveryChangeFailsWithEpermForRoot) {
  struct Case {
    const char* what;
    std::function<int()> attempt;  // errno of the attempt, 0 on success
  };
  const std::string file = "/etc/protected";
  const std::vector<Case> cases = {
      {"open for writing", [&] { return sys::open(file, sys::kWriteOnly).error(); }},
      {"open for reading and writing", [&] { return sys::open(file, sys::kReadWrite).error(); }},
      {"open with truncation", [&] { return sys::open(file, sys::kReadOnly | sys::kTruncate).error(); }},
      {"unlink", [&] { return sys::unlink(file).error(); }},
      {"rename", [&] { return sys::rename(file, "/etc/moved").error(); }},
      {"rename over it", [&] {
         // The source file is created first, so the rename can fail only because of the flag on
         // its target.
         auto fd = sys::open("/etc/other", sys::kWriteOnly | sys::kCreate, 0644);
         if (fd) (void)sys::close(*fd);
         return sys::rename("/etc/other", file).error();
       }},
      {"chmod", [&] { return sys::chmod(file, 0600).error(); }},
      {"fchmod", [&] {
         auto fd = sys::open(file, sys::kReadOnly);
         // If the open fails, its errno is returned instead, and that is not EPERM.
         return fd ? sys::fchmod(*fd, 0600).error() : fd.error();
       }},
      {"link", [&] { return pc->vfs().link({}, "/", file, "/etc/second").error(); }},
  };

  // Mode 0644 and root's process: without the flag, every case below would succeed and return 0.
  ASSERT_TRUE(pc->writeFile(file, "loader data", 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag is set before each case and cleared after it, so each case starts from the same
    // state and the content check that follows can read the file.
    flag(file, kSetImmutable);
    auto result = run([&] {
      // Exit status 100 tells a refused read-only open apart from the EPERM expected of the
      // attempt.
      if (!sys::open(file, sys::kReadOnly)) return 100;  // reading stays allowed
      return c.attempt();
    });
    EXPECT_EQ(result.exit.status, EPERM);
    flag(file, kClearImmutable);
    // The unchanged text shows that a refused attempt left the file as it was, for example that
    // the truncating open did not empty it.
    auto content = pc->cat(file);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "loader data");
  }
}

TEST_F(ImmutableTest, AWriterOpenedBeforeTheFlagCannotTruncate) {
  ASSERT_TRUE(pc->writeFile("/tmp/f", "12345"));
  auto result = run([&] {
    auto writer = sys::open("/tmp/f", sys::kWriteOnly);
    auto ctl = sys::open("/dev/immut", sys::kReadOnly);
    if (!writer || !ctl) return 1;
    // The writer's own descriptor names the file to flag, so the check has to happen in ftruncate
    // because the open was already done.
    if (!sys::kvatIoctlValue(*ctl, kSetImmutable, static_cast<std::uint32_t>(*writer))) return 2;
    const int refused = sys::ftruncate(*writer, 0).error();
    if (!sys::kvatIoctlValue(*ctl, kClearImmutable, static_cast<std::uint32_t>(*writer))) return 3;
    if (!sys::ftruncate(*writer, 0)) return 4;
    return refused;
  });
  EXPECT_EQ(result.exit.status, EPERM);
}

TEST_F(ImmutableTest, TheDriversFlagReachesTheDiskAtSync) {
  ASSERT_TRUE(pc->writeFile("/boot/kv_code.bin", "code"));
  flag("/boot/kv_code.bin", kSetImmutable);
  // The unlink below still gets EPERM only if the flag was written to the inode on disk before the
  // reboot.
  reboot();
  // The reboot drops the device registration, so TearDown must not deregister it.
  registered_ = false;
  auto result = run([] { return sys::unlink("/boot/kv_code.bin").error(); });
  EXPECT_EQ(result.exit.status, EPERM);
}

}  // namespace
