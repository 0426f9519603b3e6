// Mounts and their errors, the mount table, super blocks as kernel code finds them,
// block-device nodes, /proc entries of kernel code and the read-only host folder.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "kernel/genhd.h"
#include "kernel/miscdevice.h"
#include "kernel/proc_fs.h"
#include "kernel/uaccess.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::vfs::kBootStart;

using MountTest = kvat_test::vfs::PcFixture;

// Returns the errno of a mount attempt, with ext2 as the default type.
int mountError(sim::Pc& pc, const char* source, const char* target, const char* type = "ext2") {
  return pc.mount(source, target, type).error();
}

TEST_F(MountTest, MountAndUmountAnswerWithTheKernelsErrors) {
  ASSERT_TRUE(pc->writeFile("/etc/file", "x"));
  EXPECT_EQ(mountError(*pc, "/dev/hda2", "/mnt"), EBUSY);      // mounted at /boot
  EXPECT_EQ(mountError(*pc, "/dev/hda1", "/mnt"), EBUSY);      // the root
  EXPECT_EQ(mountError(*pc, "/dev/hdb", "/mnt"), ENXIO);       // no disk there
  EXPECT_EQ(mountError(*pc, "/dev/hda", "/mnt"), EINVAL);      // no ext2 on the whole disk
  EXPECT_EQ(mountError(*pc, "/dev/null", "/mnt"), ENOTBLK);
  EXPECT_EQ(mountError(*pc, "/dev/fd9", "/mnt"), ENOENT);
  EXPECT_EQ(mountError(*pc, "/dev/hda2", "/mnt", "xfs"), ENODEV);
  EXPECT_EQ(mountError(*pc, "/dev/hda", "/mnt", "vfat"), EINVAL);  // no FAT there either
  EXPECT_EQ(mountError(*pc, "/dev/hda2", "/nowhere"), ENOENT);
  EXPECT_EQ(mountError(*pc, "/dev/hda2", "/etc/file"), ENOTDIR);
  EXPECT_EQ(mountError(*pc, "proc", "/boot", "proc"), EBUSY);  // already a mount point

  // /etc is a plain directory, not a mount point, so EINVAL; the root is in use, so EBUSY.
  EXPECT_EQ(pc->umount("/etc").error(), EINVAL);
  EXPECT_EQ(pc->umount("/").error(), EBUSY);
  EXPECT_EQ(pc->umount("/nowhere").error(), ENOENT);

  // Busy while a file is open, or while something is mounted below.
  std::promise<void> opened;
  pc->holdClock(true);  // the holder's sleep now waits for this thread
  // The holder keeps a file on /boot open while it sleeps; the promise makes sure the umount below
  // runs only after the open has happened.
  const int holder = spawn([&opened] {
    auto fd = sys::open("/boot/held", sys::kWriteOnly | sys::kCreate, 0644);
    if (!fd) return 1;
    opened.set_value();
    (void)sys::sleep(100);
    return 0;
  });
  opened.get_future().wait();
  EXPECT_EQ(pc->umount("/boot").error(), EBUSY);
  // Releasing the clock lets the sleep end; the holder exits and its descriptor closes, so /boot
  // is no longer busy for that reason.
  pc->holdClock(false);
  EXPECT_EQ(pc->wait(holder).status, 0);
  ASSERT_TRUE(pc->vfs().mkdir({}, "/", "/boot/inner", 0755));
  // A mount below /boot keeps /boot busy until the inner mount is removed first.
  ASSERT_TRUE(pc->mount("proc", "/boot/inner", "proc"));
  EXPECT_EQ(pc->umount("/boot").error(), EBUSY);
  EXPECT_TRUE(pc->umount("/boot/inner"));
  EXPECT_TRUE(pc->umount("/boot"));
  // /boot is no longer a mount point, so a second umount gets EINVAL.
  EXPECT_EQ(pc->umount("/boot").error(), EINVAL);

  // Only root may.
  auto user = run([] {
    // Runs as uid 1000; both calls must fail with EPERM for the exit status to be 0.
    const int m = sys::mount("/dev/hda2", "/mnt", "ext2", 0, nullptr).error();
    const int u = sys::umount("/").error();
    return m == EPERM && u == EPERM ? 0 : 1;
  }, kvat_test::vfs::asUser(1000));
  EXPECT_EQ(user.exit.status, 0);

  // Free again, the partition mounts elsewhere, and keeps what was written.
  ASSERT_TRUE(pc->mount("/dev/hda2", "/mnt"));
  // /boot/held was created on hda2, so it shows up as /mnt/held once hda2 is mounted there.
  EXPECT_TRUE(pc->cat("/mnt/held"));
}

TEST_F(MountTest, TheMountTableListsEveryMountAsProcShowsIt) {
  ASSERT_TRUE(pc->umount("/boot"));
  // The final true mounts read-only, which is why the table shows ro for this mount and the write
  // below gets EROFS.
  ASSERT_TRUE(pc->mount("/dev/hda2", "/mnt", "ext3", true));
  EXPECT_EQ(pc->cat("/proc/mounts").valueOr(""),
            "/dev/hda1 / ext2 rw 0 0\n"
            "devfs /dev devfs rw 0 0\n"
            "proc /proc proc rw 0 0\n"
            "host /host hostfs ro 0 0\n"
            "/dev/hda2 /mnt ext3 ro 0 0\n");
  EXPECT_EQ(pc->writeFile("/mnt/x", "x").error(), EROFS);
  // The mount table is kept only in /proc/mounts; /etc/mtab exists only once something writes it.
  EXPECT_EQ(pc->vfs().stat({}, "/", "/etc/mtab").error(), ENOENT);  // only when written
}

// The pieces the control device uses: the super block of a mounted partition, found
// from its block device or from an open file's mount.
int sectorOffsetIoctl(struct inode*, struct file*, unsigned int, unsigned long arg) {
  struct file* f = fget(static_cast<unsigned int>(arg));
  if (f == nullptr) return -EINVAL;
  // Goes from the file's mount to its super block and then to the block device that holds it.
  struct block_device* bdev = f->f_vfsmnt->mnt_sb->s_bdev;
  // A partition's block device differs from bd_contains, the whole disk, and yields its start
  // sector; a whole disk or a super block without a device yields 0.
  const long start = bdev != nullptr && bdev != bdev->bd_contains ? static_cast<long>(get_start_sect(bdev)) : 0;
  fput(f);
  return static_cast<int>(start);
}

TEST_F(MountTest, KernelCodeFindsSuperBlocksOfMountedDevices) {
  // get_start_sect equal to kBootStart shows that this device number is the partition mounted at
  // /boot; get_super takes a reference that drop_super gives back, and bdget's reference is
  // dropped by bdput at the end.
  block_device* boot = bdget(MKDEV(3, 2));
  super_block* sb = get_super(boot);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->s_blocksize, 4096u);
  EXPECT_EQ(sb->s_magic, 0xEF53u);
  EXPECT_EQ(get_start_sect(sb->s_bdev), kBootStart);
  drop_super(sb);
  block_device* none = bdget(MKDEV(3, 3));
  // No file system is mounted from this device, so there is no super block to find.
  EXPECT_EQ(get_super(none), nullptr);
  bdput(none);

  file_operations fops{};
  fops.ioctl = sectorOffsetIoctl;
  miscdevice device{201, "offset", &fops};
  ASSERT_EQ(misc_register(&device), 0);
  auto result = run([] {
    auto ctl = sys::open("/dev/offset", sys::kReadOnly);
    // Directories opened read-only give descriptors on the /boot mount and on the root mount; the
    // ioctl ignores the command number.
    auto onBoot = sys::open("/boot", sys::kReadOnly);
    auto onRoot = sys::open("/etc", sys::kReadOnly);
    if (!ctl || !onBoot || !onRoot) return 1;
    // valueOr(-1) turns a failed ioctl into a value that cannot match any start sector.
    const int bootStart = sys::kvatIoctlValue(*ctl, 0, static_cast<std::uint32_t>(*onBoot)).valueOr(-1);
    const int rootStart = sys::kvatIoctlValue(*ctl, 0, static_cast<std::uint32_t>(*onRoot)).valueOr(-1);
    return bootStart == static_cast<int>(kBootStart) && rootStart == static_cast<int>(kvat_test::vfs::kRootStart)
               ? 0
               : 2;
  });
  EXPECT_EQ(result.exit.status, 0);
  EXPECT_EQ(misc_deregister(&device), 0);

  ASSERT_TRUE(pc->umount("/boot"));
  // After the umount the super block is gone, so get_super finds nothing.
  EXPECT_EQ(get_super(boot), nullptr);
  bdput(boot);
}

TEST_F(MountTest, BlockNodesReadAndWriteAnyByteRange) {
  auto result = run([] {
    auto disk = sys::open("/dev/hda", sys::kReadWrite);
    if (!disk) return 1;
    // The installer's probe: one byte read and written back at offset 0.
    std::byte first[1];
    // A one-byte read, a seek back and a one-byte write: both are smaller than a sector.
    if (sys::read(*disk, first).valueOr(0) != 1 || !sys::lseek(*disk, 0, sys::Whence::Set)) return 2;
    if (sys::write(*disk, first).valueOr(0) != 1) return 3;
    // Across the boundary of sectors 1 and 2, in the gap before the first partition.
    const std::string text = "spans two sectors";
    // Offset 1019 plus 17 bytes ends at 1035, crossing the 1024 boundary between sector 1
    // (512..1023) and sector 2.
    if (!sys::lseek(*disk, 1024 - 5, sys::Whence::Set)) return 4;
    if (!sys::writeAll(*disk, std::as_bytes(std::span(text.data(), text.size())))) return 5;
    if (sys::lseek(*disk, 0, sys::Whence::End).valueOr(0) != 32 * 1024 * 1024) return 6;
    std::byte tail[8];
    // A read at the end of the disk returns 0 bytes, while a write there fails with ENOSPC.
    if (sys::read(*disk, tail).valueOr(1) != 0) return 7;
    if (sys::write(*disk, tail).error() != ENOSPC) return 8;
    // A partition's node starts at the partition.
    auto part = sys::open("/dev/hda2", sys::kReadOnly);
    // The ext2 super block starts 1024 bytes into the partition, and its magic sits at offsets 56
    // and 57 of it, stored low byte first.
    std::array<std::byte, 1024 + 58> super{};  // up to the super block's magic
    if (!part || sys::read(*part, super).valueOr(0) != super.size()) return 9;
    if (super[1024 + 56] != std::byte{0x53} || super[1024 + 57] != std::byte{0xEF}) return 10;
    // The partition was opened read-only, so the write fails with EBADF.
    return sys::write(*part, tail).error() == EBADF ? 0 : 11;
  });
  EXPECT_EQ(result.exit.status, 0);

  std::vector<std::uint8_t> sectors(1024);
  pc->hardware().disk("hda")->read(1, sectors);
  // Disk offset 1019 is offset 507, that is 512 - 5, in a buffer that starts at sector 1.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sectors.data()) + 512 - 5, 17), "spans two sectors");
  // The bytes just before (506) and after (524, which is 512 + 12) are still zero, so the partly
  // covered sectors kept their other bytes.
  EXPECT_EQ(sectors[512 - 6], 0);
  EXPECT_EQ(sectors[512 + 12], 0);
  auto mbr = pc->readSectors("/dev/hda", 0);
  ASSERT_TRUE(mbr);
  ASSERT_EQ(mbr->size(), 512u);
  EXPECT_EQ((*mbr)[510], 0x55);
  EXPECT_EQ((*mbr)[511], 0xAA);
}

// A /proc text longer than one read: "line NNN\n" for 0..399.
int longText(char* page, char** start, off_t off, int count, int* eof, void* data) {
  // data points at the test's call counter, so the test can count each call the proc layer makes.
  ++*static_cast<int*>(data);
  int n = 0;
  // 400 lines of 9 bytes give 3600 bytes; off and count are ignored and eof is always set, so the
  // proc layer itself must cut out the part each read asks for.
  for (int i = 0; i < 400; ++i) n += std::snprintf(page + n, PAGE_SIZE - static_cast<std::size_t>(n), "line %03d\n", i);
  (void)start;
  (void)off;
  (void)count;
  *eof = 1;
  return n;
}

TEST_F(MountTest, ProcEntriesOfKernelCodeReadByTheReadProcContract) {
  int calls = 0;
  proc_dir_entry* kvt = proc_mkdir("kvt", proc_root_driver);
  ASSERT_NE(kvt, nullptr);
  ASSERT_NE(create_proc_read_entry("status", 0400, kvt, longText, &calls), nullptr);
  // A parent path that does not exist gives null without a violation, while a duplicate name at
  // 470 is reported as one.
  EXPECT_EQ(create_proc_entry("missing/x", 0, nullptr), nullptr);
  EXPECT_TRUE(sim::take_violations().empty());
  EXPECT_EQ(create_proc_read_entry("driver/kvt/status", 0400, nullptr, longText, &calls), nullptr);
  EXPECT_EQ(sim::take_violations().size(), 1u);  // a second entry of one name

  std::string expected;
  for (int i = 0; i < 400; ++i) {
    char line[24];
    std::snprintf(line, sizeof line, "line %03d\n", i);
    expected += line;
  }
  EXPECT_EQ(pc->cat("/proc/driver/kvt/status").valueOr(""), expected);

  auto chunks = run([] {
    auto fd = sys::open("/proc/driver/kvt/status", sys::kReadOnly);
    if (!fd) return 1;
    std::byte chunk[7];
    // 7-byte reads of 3600 bytes take 515 reads with data and one more that returns 0, and each
    // read calls longText again.
    for (;;) {
      auto n = sys::read(*fd, chunk);
      if (!n) return 2;
      if (*n == 0) return 0;
      std::fwrite(chunk, 1, *n, sys::out());
    }
  });
  EXPECT_EQ(chunks.exit.status, 0);
  EXPECT_EQ(chunks.out, expected);
  EXPECT_GT(calls, 400);  // a call for every small read

  // Mode 0400 lets only the owner read, so uid 1000 gets EACCES.
  auto user = run([] { return sys::open("/proc/driver/kvt/status", sys::kReadOnly).error(); },
                  kvat_test::vfs::asUser(1000));
  EXPECT_EQ(user.exit.status, EACCES);
  auto listing = pc->ls("/proc/driver");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "kvt");

  // The entry is removed before its directory.
  remove_proc_entry("status", kvt);
  remove_proc_entry("kvt", proc_root_driver);
  EXPECT_EQ(pc->cat("/proc/driver/kvt/status").error(), ENOENT);
  EXPECT_TRUE(sim::take_violations().empty());
  remove_proc_entry("kvt", proc_root_driver);  // a second removal is the kernel's warning
  const auto reports = sim::take_violations();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "proc");
}

TEST_F(MountTest, TheHostFolderIsReadOnlyAndKeepsToItself) {
  std::ofstream(hostFolder / "input.bin") << "from the host";
  std::filesystem::create_directory(hostFolder / "sub");
  // The link points at an absolute path; reading through it must not reach the machine's /etc, and
  // the listing leaves the link out.
  std::filesystem::create_symlink("/etc", hostFolder / "escape");
  EXPECT_EQ(pc->cat("/host/input.bin").valueOr(""), "from the host");
  EXPECT_EQ(pc->writeFile("/host/input.bin", "changed").error(), EROFS);
  EXPECT_EQ(pc->writeFile("/host/new", "x").error(), EROFS);
  EXPECT_EQ(pc->vfs().unlink({}, "/", "/host/input.bin").error(), EROFS);
  EXPECT_EQ(pc->cat("/host/escape/passwd").error(), ENOENT);
  auto listing = pc->ls("/host");
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& e : *listing) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"input.bin", "sub"}));

  // The file is copied into the machine's writable /tmp and then back out to the host, and both
  // copies keep the host's text.
  ASSERT_TRUE(pc->dd("/host/input.bin", "/tmp/copy", 4));
  EXPECT_EQ(pc->cat("/tmp/copy").valueOr(""), "from the host");
  ASSERT_TRUE(pc->copyOut("/tmp/copy", temp.path() / "out.bin"));
  std::ifstream out(temp.path() / "out.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "from the host");
}

}  // namespace
