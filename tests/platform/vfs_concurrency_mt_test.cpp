// The machine under concurrent use, on the threaded kernel (completions on interrupt
// threads): processes working on one file system at once, kernel code holding a
// descriptor's file while its process closes it, and an unmount waiting for a super
// block reference.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kernel/sched.h"
#include "sim/vfs.h"
#include "platform/sys/system.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;

class ConcurrencyTest : public kvat_test::vfs::PcFixture {
 protected:
  sim::KernelConfig kernelConfig() const override {
    return sim::KernelConfig{.cpus = 2, .schedule = sim::Schedule::Threads};
  }
};

TEST_F(ConcurrencyTest, ProcessesShareFileSystemsSafely) {
  constexpr int kProcesses = 4;
  constexpr int kFiles = 12;
  std::vector<int> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(spawn([p] {
      const std::string dir = (p % 2 == 0 ? "/tmp/p" : "/boot/p") + std::to_string(p);
      if (!sys::mkdir(dir, 0755)) return 1;
      for (int i = 0; i < kFiles; ++i) {
        const std::string path = dir + "/f" + std::to_string(i);
        const std::string content(1000 + 700 * i, static_cast<char>('a' + p));
        auto fd = sys::open(path, sys::kReadWrite | sys::kCreate | sys::kTruncate, 0644);
        if (!fd || !sys::writeAll(*fd, std::as_bytes(std::span(content.data(), content.size())))) return 2;
        if (!sys::fsync(*fd) || !sys::close(*fd)) return 3;
        auto back = sys::readFile(path);
        if (!back || *back != content) return 4;
        if (!sys::readDir("/tmp") || !sys::stat("/proc/mounts")) return 5;
        if (i % 3 == 0 && !sys::unlink(path)) return 6;
      }
      return 0;
    }));
  }
  for (int pid : pids) EXPECT_EQ(pc->wait(pid).status, 0) << "process " << pid;
  EXPECT_EQ(pc->ls("/tmp/p2")->size(), static_cast<std::size_t>(kFiles - 4));

  pc->powerOff();
  for (auto start : {kvat_test::vfs::kRootStart, kvat_test::vfs::kBootStart}) {
    auto fsck = kvat_test::vfs::runHostTool("e2fsck -fn '" + partitionImage(start) + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }
}

TEST_F(ConcurrencyTest, AFileStaysWhileKernelCodeHoldsItThoughItsDescriptorCloses) {
  ASSERT_TRUE(pc->writeFile("/tmp/held", "1234567"));
  auto opened = pc->vfs().open({}, "/", "/tmp/held", sys::kReadOnly, 0);
  ASSERT_TRUE(opened);
  files_struct* files = sim::files_alloc();
  const int fd = sim::files_install(files, *opened, 3);
  ASSERT_EQ(fd, 3);

  std::promise<void> held, release;
  auto letGo = release.get_future().share();
  long sizeSeen = -1;
  // Kernel code in a process's context takes the file behind the descriptor...
  std::thread kernel([&] {
    sim::AttachedTask task("ioctl");
    current->files = files;
    struct file* f = fget(static_cast<unsigned>(fd));
    held.set_value();
    letGo.wait();
    sizeSeen = f != nullptr ? static_cast<long>(f->f_dentry->d_inode->i_size) : -2;
    fput(f);
    current->files = nullptr;
  });
  held.get_future().wait();
  // ...while another thread of the process closes the descriptor and the name goes.
  fput(sim::files_remove(files, fd));
  EXPECT_EQ(sim::files_get(files, fd), nullptr);
  ASSERT_TRUE(pc->vfs().unlink({}, "/", "/tmp/held"));
  release.set_value();
  kernel.join();
  EXPECT_EQ(sizeSeen, 7);
  sim::files_release(files);
  EXPECT_TRUE(pc->umount("/boot"));  // nothing left open anywhere
}

TEST_F(ConcurrencyTest, UnmountWaitsForSuperBlockReferences) {
  block_device* bdev = bdget(MKDEV(3, 2));
  super_block* sb = get_super(bdev);
  ASSERT_NE(sb, nullptr);
  std::atomic<bool> unmounted{false};
  std::thread unmounter([&] {
    sim::AttachedTask task("umount");
    EXPECT_TRUE(pc->umount("/boot"));
    unmounted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unmounted);
  EXPECT_EQ(sb->s_blocksize, 4096u);  // still readable
  drop_super(sb);
  unmounter.join();
  EXPECT_TRUE(unmounted);
  EXPECT_EQ(get_super(bdev), nullptr);
  bdput(bdev);
}

}  // namespace
