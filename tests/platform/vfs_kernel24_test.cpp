// The file systems on either kernel series: on a 2.4 machine every sector they move
// reaches the disks as buffer heads of at most a page through the queues' 2.4 entry;
// on a 2.6 machine as bios.  Either way the host's tools find the result clean.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/blkdev.h"
#include "kernel/buffer_head.h"
#include "platform/machine/floppy.h"
#include "platform/sys/system.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::vfs::bytes;
using kvat_test::vfs::kRootStart;
using kvat_test::vfs::pattern;
using kvat_test::vfs::runHostTool;

// What reaches a queue through either entry.  One queue hooked at a time.
std::atomic<int> bios{0};
// These counters are reset by each Hook and read by expectRoad.
std::atomic<int> bhs{0};
// Counts buffer heads whose b_size is above PAGE_SIZE; expectRoad requires zero on both kernel
// series.
std::atomic<int> oversized{0};  // buffer heads larger than a page
// The queue's own entries, saved by Hook; the counting functions forward to them so the I/O still
// completes.
make_request_fn* own_bio_fn = nullptr;
make_request_bh_fn* own_bh_fn = nullptr;

// Counts the bio, then returns whatever the queue's saved function returns.
int count_bio(request_queue_t* q, struct bio* bio) {
  bios++;
  return own_bio_fn(q, bio);
}
int count_bh(request_queue_t* q, int rw, struct buffer_head* bh) {
  bhs++;
  if (bh->b_size > PAGE_SIZE) oversized++;
  return own_bh_fn(q, rw, bh);
}

// Swaps both entries of one queue for the counting functions and puts the saved ones back on
// destruction; the saved pointers are globals, so only one Hook may exist at a time, and copying
// is deleted so the restore happens once.
class Hook {
 public:
  explicit Hook(request_queue_t* q) : q_(q) {
    // Reset first so that the counts cover only I/O done while this hook is installed.
    bios = bhs = oversized = 0;
    own_bio_fn = q->make_request_fn.exchange(count_bio);
    own_bh_fn = q->make_request_bh_fn.exchange(count_bh);
  }
  ~Hook() {
    q_->make_request_fn.store(own_bio_fn);
    q_->make_request_bh_fn.store(own_bh_fn);
  }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

 private:
  request_queue_t* q_;
};

// Reads at most 1 MiB in a single read call; an open failure or a read error gives an empty
// string, which never equals the test contents.
std::string readFile(const std::string& path) {
  auto fd = sys::open(path, sys::kReadOnly);
  if (!fd) return {};
  std::string s(1 << 20, '\0');
  auto n = sys::read(*fd, std::as_writable_bytes(std::span(s.data(), s.size())));
  (void)sys::close(*fd);
  s.resize(n.valueOr(0));
  return s;
}

// Returns 0 on success, 1 if the open fails, 2 if the write or fsync fails and 3 if the close
// fails; the fsync makes the data pass through the hooked queue before the hook goes away.
int writeFile(const std::string& path, const std::string& content) {
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kTruncate, 0644);
  if (!fd) return 1;
  if (!sys::writeAll(*fd, bytes(content)) || !sys::fsync(*fd)) return 2;
  return sys::close(*fd) ? 0 : 3;
}

class KernelSeriesVfsTest : public kvat_test::vfs::PcFixture,
                            public ::testing::WithParamInterface<sim::KernelVersion> {
 protected:
  // One CPU and a deterministic schedule, with the kernel series taken from the test parameter.
  sim::KernelConfig kernelConfig() const override {
    return {.cpus = 1, .schedule = sim::Schedule::Deterministic, .version = GetParam()};
  }
  // On 2.4, buffer heads must arrive and no bios; on 2.6, the other way round.
  void expectRoad() {
    const bool v24 = GetParam() == sim::KernelVersion::Linux24;
    EXPECT_EQ(bhs.load() > 0, v24);
    EXPECT_EQ(bios.load() > 0, !v24);
    EXPECT_EQ(oversized.load(), 0);
  }
};

INSTANTIATE_TEST_SUITE_P(Series, KernelSeriesVfsTest,
                         ::testing::Values(sim::KernelVersion::Linux26, sim::KernelVersion::Linux24),
                         [](const auto& param) {
                           return param.param == sim::KernelVersion::Linux24 ? std::string("Linux24")
                                                                              : std::string("Linux26");
                         });

TEST_P(KernelSeriesVfsTest, Ext2FilesAndTheDeviceNodeTakeTheSeriesRoad) {
  // 70000 bytes span several pages, so a single write cannot cover the file in one piece.
  const std::string content = pattern(70000, 6);
  {
    Hook hook(pc->hardware().disk("hda")->queue());
    auto result = run([&] {
      if (writeFile("/data.bin", content) != 0) return 1;
      if (readFile("/data.bin") != content) return 2;
      // Byte-granular through the node: a read-modify-write of a partly covered sector.
      auto disk = sys::open("/dev/hda", sys::kReadWrite);
      // 30000 * 512 + 100 = 15360100 is 100 bytes into sector 30000, so the 4-byte write covers
      // part of one sector only.
      if (!disk || !sys::lseek(*disk, 30000 * 512 + 100, sys::Whence::Set)) return 3;
      if (!sys::writeAll(*disk, bytes(std::string("node")))) return 4;
      return sys::close(*disk) ? 0 : 5;
    });
    ASSERT_EQ(result.exit.status, 0) << result.err;
    expectRoad();
  }
  reboot();
  // After the reboot the file is read back from the disk through a fresh kernel.
  auto again = run([&] { return readFile("/data.bin") == content ? 0 : 1; });
  EXPECT_EQ(again.exit.status, 0);
  // Power off first, so that the host tool checks the final image; -fn forces a full check and
  // changes nothing.
  pc->powerOff();
  auto fsck = runHostTool("e2fsck -fn '" + partitionImage(kRootStart) + "'");
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_P(KernelSeriesVfsTest, AFatDisketteTakesTheSeriesRoad) {
  const std::string diskette = (temp.path() / "fd0.img").string();
  // mkfs.fat -C creates a new 1440 KiB image file with an empty FAT file system on it.
  ASSERT_EQ(runHostTool("mkfs.fat -C '" + diskette + "' 1440").status, 0);
  sim::FloppyDrives floppies(pc->hardware());
  sim::FloppySpec drive;
  drive.medium = true;
  drive.image = diskette;
  floppies.add_drive(drive);
  const std::string content = pattern(9000, 7);
  {
    Hook hook(pc->hardware().disk("fd0")->queue());
    auto result = run([&] {
      if (!sys::mount("/dev/fd0", "/mnt", "vfat", 0, nullptr)) return 1;
      if (writeFile("/mnt/BACKUP.DAT", content) != 0) return 2;
      // Unmounting and mounting again makes the read-back go through a fresh mount of the
      // diskette.
      if (!sys::umount("/mnt") || !sys::mount("/dev/fd0", "/mnt", "vfat", 0, nullptr)) return 3;
      if (readFile("/mnt/BACKUP.DAT") != content) return 4;
      return sys::umount("/mnt") ? 0 : 5;
    });
    ASSERT_EQ(result.exit.status, 0) << result.err;
    expectRoad();
  }
  // fsck.fat -n checks the image without changing it.
  EXPECT_EQ(runHostTool("fsck.fat -n '" + diskette + "'").status, 0);
}

}  // namespace
