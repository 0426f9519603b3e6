// The control requests that act on disks and files, sent by processes of a running
// machine: raw sectors past the protection of the installation disk, the loader files'
// locations, the immutable flag, the check of a file's sectors and its partition start,
// the state switch of a removable medium, and who may send which.
#include <kernel/slab.h>
#include <kernel/spinlock.h>
#include <sim/kernel.h>

#include <thread>

#include "control_requests_fixture.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/removable_media.h"

namespace kvat_test::e2e {
namespace {

// Each test boots a fresh machine with two CPUs; run executes its lambda as a process of that
// machine and returns the process's exit status, so every nonzero return inside a lambda names the
// step that went wrong.
class ControlRequests : public Machine {
 protected:
  void SetUp() override { boot(sim::KernelConfig{.cpus = 2}); }
};

TEST_F(ControlRequests, RawSectorsPassTheInstallationDisksProtectionOneAccessAtATime) {
  sim::Disk& hdb = disk("hdb");
  // Sector 0 of hdb holds the loader's boot record, and sector 6 the disk's own; ordinary reads of
  // sector 0 are served from sector 6, so only a raw read yields loader_mbr.
  const Sector loader_mbr = disk_sector(hdb, 0);
  const Sector own_mbr = disk_sector(hdb, 6);
  Sector table = disk_sector(hdb, 1);
  // Flipping one byte makes the table to be written differ from the one on the disk, so the check
  // that it landed cannot pass on the old contents.
  table[200] ^= 0xFF;
  const Sector before5 = disk_sector(hdb, 5);

  Sector raw0{}, ordinary0{}, ordinary1{};
  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto node = sys::open("/dev/hdb", sys::kReadWrite);
    if (!ctl || !node) return 1;
    // The raw read and the ordinary read right after it show that the window opened for one raw
    // request is shut again before the next ordinary access.
    if (raw_read(*ctl, *node, 0, raw0) != 0) return 2;
    if (!node_read(*node, 0, ordinary0)) return 3;  // redirected again
    if (raw_write(*ctl, *node, 1, table) != 0) return 4;
    // node_write reports success here, yet the disk keeps the table written raw, as the checks
    // below confirm: the ordinary write to a protected sector is dropped without an error.
    if (!node_write(*node, 1, pattern_sector(2))) return 5;  // dropped again
    if (!node_read(*node, 1, ordinary1)) return 6;
    return 0;
  }), 0);
  EXPECT_EQ(raw0, loader_mbr);
  EXPECT_EQ(ordinary0, own_mbr);
  EXPECT_EQ(disk_sector(hdb, 1), table);
  EXPECT_EQ(ordinary1, table);

  // A failed transfer is reported, and its window is closed all the same: the next
  // ordinary write to the protected track is dropped.
  hdb.inject_error({.first = 5, .count = 1, .reads = true, .writes = true});
  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto node = sys::open("/dev/hdb", sys::kReadWrite);
    if (!ctl || !node) return 1;
    Sector data{};
    // The disk fault reaches the caller as -EINVAL for the read and for the write alike.
    if (raw_read(*ctl, *node, 5, data) != -EINVAL) return 2;
    if (raw_write(*ctl, *node, 5, pattern_sector(3)) != -EINVAL) return 3;
    hdb.clear_errors();
    // With the fault cleared, the disk itself would take this write, so before5 still being there
    // afterwards proves that the failed raw requests left no window open.
    if (!node_write(*node, 5, pattern_sector(4))) return 4;
    return 0;
  }), 0);
  EXPECT_EQ(disk_sector(hdb, 5), before5);

  // Requests that cannot be carried out.
  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto node = sys::open("/dev/hdb", sys::kReadOnly);
    if (!ctl || !node) return 1;
    Sector data{};
    kvat_ioctl_buffer short_buffer{};
    // One byte short of a 512-byte sector; both directions refuse it before touching the disk.
    short_buffer.size = 511;
    short_buffer.arg1 = static_cast<std::uint32_t>(*node);
    short_buffer.data = data.data();
    if (answer(sys::kvatIoctlBuffer(*ctl, KVAT_IOC_READ_SECTOR, short_buffer)) != -EINVAL) return 2;
    if (answer(sys::kvatIoctlBuffer(*ctl, KVAT_IOC_WRITE_SECTOR, short_buffer)) != -EINVAL) return 3;
    // Descriptor 99 names no open file of this process.
    if (raw_read(*ctl, 99, 0, data) != -EINVAL) return 4;
    // A sector number equal to kSectors is refused, so valid numbers stop below it.
    if (raw_read(*ctl, *node, static_cast<std::uint32_t>(kSectors), data) != -EINVAL) return 5;
    return 0;
  }), 0);
}

TEST_F(ControlRequests, OnlyTheAdministratorChangesDisksFilesAndLocations) {
  sim::Disk& hdb = disk("hdb");
  ASSERT_TRUE(pc->writeFile("/mnt/public", "anyone may read this"));
  ASSERT_EQ(run([] {
    for (const char* node : {"/dev/kvat", "/dev/hdb"}) {
      // Done as root so the process below, run as user 1000, can open both nodes; without this its
      // opens fail and none of the EPERM checks would be reached.
      if (!sys::chmod(node, 0666)) return 1;
    }
    return 0;
  }), 0);
  const Sector table = disk_sector(hdb, 1);
  const Sector loader_mbr = disk_sector(hdb, 0);

  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto node = sys::open("/dev/hdb", sys::kReadWrite);
    auto file = sys::open("/mnt/public", sys::kReadOnly);
    if (!ctl || !node || !file) return 1;
    // Opening the node for writing is allowed by the mode, but the raw write still needs the
    // administrator.
    if (raw_write(*ctl, *node, 1, pattern_sector(5)) != -EPERM) return 2;
    const std::uint32_t fd = static_cast<std::uint32_t>(*file);
    for (std::uint32_t request : {KVAT_IOC_SET_FILE_IMMUTABLE, KVAT_IOC_CLEAR_FILE_IMMUTABLE}) {
      if (answer(sys::kvatIoctlValue(*ctl, request, fd)) != -EPERM) return 3;
    }
    for (std::uint32_t request : {KVAT_IOC_SET_CODE_FILE_LOCATION, KVAT_IOC_SET_LOGO_FILE_LOCATION,
                                  KVAT_IOC_SET_USER_FILE_LOCATION}) {
      kvat_ioctl_buffer buffer{};
      buffer.arg1 = static_cast<std::uint32_t>(*node);
      // Start 5000 and length 8 would move the protected ranges if accepted; the root-run write at
      // the end shows they did not move.
      buffer.arg2 = 5000;
      buffer.arg3 = 8;
      if (answer(sys::kvatIoctlBuffer(*ctl, request, buffer)) != -EPERM) return 4;
    }
    if (answer(sys::kvatIoctlNone(*ctl, KVAT_IOC_RESCAN_DISKS)) != -EPERM) return 5;
    // Its own file names only the file system: the blocks compared could be anyone's.
    char guess[] = "T";
    kvat_ioctl_buffer check{};
    check.arg1 = fd;
    check.arg2 = 0;
    check.arg3 = 1;
    // One byte, the letter without the string's terminating null.
    check.size = sizeof guess - 1;
    check.data = guess;
    if (answer(sys::kvatIoctlBuffer(*ctl, KVAT_IOC_CHECK_FILE_DATA, check)) != -EPERM) return 8;

    // What only reads stays open to whoever may open the node.
    Sector data{};
    // A raw read still passes the protection for this user and yields the loader's record, not the
    // redirected one.
    if (raw_read(*ctl, *node, 0, data) != 0 || data != loader_mbr) return 6;
    std::uint32_t word = 0;
    if (answer(sys::kvatIoctlWord(*ctl, KVAT_IOC_GET_DRIVER_STATUS, word)) != 0) return 7;
    return 0;
  }, 1000), 0);
  // The refused raw write left the table in sector 1 as it was.
  EXPECT_EQ(disk_sector(hdb, 1), table);
  // Nothing moved: the code file is still protected.
  const Sector code = disk_sector(hdb, kCodeStart + 2);
  EXPECT_EQ(run([] {
    auto node = sys::open("/dev/hdb", sys::kReadWrite);
    // node_write succeeds from the process's side; the unchanged sector checked next shows the
    // write was dropped because the code file's range is still protected.
    return node && node_write(*node, kCodeStart + 2, pattern_sector(6)) ? 0 : 1;
  }), 0);
  EXPECT_EQ(disk_sector(hdb, kCodeStart + 2), code);
}

TEST_F(ControlRequests, ImmutableFlagStopsChangesUntilCleared) {
  ASSERT_TRUE(pc->writeFile("/mnt/loader.bin", "loader code"));
  EXPECT_EQ(run([] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto file = sys::open("/mnt/loader.bin", sys::kReadOnly);
    if (!ctl || !file) return 1;
    const std::uint32_t fd = static_cast<std::uint32_t>(*file);
    // The flag is set through the control node on the descriptor of an already open file; the
    // following open, unlink and rename each fail with EPERM while it holds.
    if (answer(sys::kvatIoctlValue(*ctl, KVAT_IOC_SET_FILE_IMMUTABLE, fd)) != 0) return 2;
    if (sys::open("/mnt/loader.bin", sys::kWriteOnly).error() != EPERM) return 3;
    if (sys::unlink("/mnt/loader.bin").error() != EPERM) return 4;
    if (sys::rename("/mnt/loader.bin", "/mnt/other").error() != EPERM) return 5;
    if (answer(sys::kvatIoctlValue(*ctl, KVAT_IOC_CLEAR_FILE_IMMUTABLE, fd)) != 0) return 6;
    auto writable = sys::open("/mnt/loader.bin", sys::kWriteOnly);
    if (!writable) return 7;
    (void)sys::close(*writable);
    if (!sys::unlink("/mnt/loader.bin")) return 8;
    // A descriptor that names no open file changes nothing and is not an error.
    if (answer(sys::kvatIoctlValue(*ctl, KVAT_IOC_SET_FILE_IMMUTABLE, 99)) != 0) return 9;
    return 0;
  }), 0);
}

// The file's blocks as FIBMAP gives them, read by the test from the medium.
struct FileLayout {
  // FIBMAP block numbers of the file's first three blocks, counted in file-system blocks from the
  // partition's start.
  std::vector<std::uint32_t> blocks;
  // Partition start in sectors, as GET_SECTOR_OFFSET answers it.
  std::uint64_t offset = 0;
  // The answer of that request: 0, or a negative error.
  int offset_answer = 0;
};

// Sends CHECK_FILE_DATA for blocks counting from block: arg1 is the file's descriptor, arg2 the
// first block, arg3 the block count, and data and size the bytes to compare; the outcome comes
// back in arg2, copied to result, and the return value is the request's own answer.
int check_file_data(sys::Fd ctl, sys::Fd file, std::uint32_t block, std::uint32_t blocks,
                    std::span<const std::uint8_t> expected, std::uint32_t& result) {
  kvat_ioctl_buffer buffer{};
  buffer.size = static_cast<std::uint32_t>(expected.size());
  buffer.arg1 = static_cast<std::uint32_t>(file);
  buffer.arg2 = block;
  buffer.arg3 = blocks;
  // The buffer's data field takes a non-const pointer, hence the cast.
  buffer.data = const_cast<std::uint8_t*>(expected.data());
  const int got = answer(sys::kvatIoctlBuffer(ctl, KVAT_IOC_CHECK_FILE_DATA, buffer));
  result = buffer.arg2;
  return got;
}

// Asks for the start in sectors of the partition holding the file; the answer is written as 8
// bytes into offset, little-endian on the evidence of the checks below.
int sector_offset(sys::Fd ctl, sys::Fd file, std::uint64_t& offset) {
  kvat_ioctl_buffer buffer{};
  buffer.size = 8;
  buffer.arg1 = static_cast<std::uint32_t>(file);
  buffer.data = &offset;
  return answer(sys::kvatIoctlBuffer(ctl, KVAT_IOC_GET_SECTOR_OFFSET, buffer));
}

TEST_F(ControlRequests, FileCheckAndPartitionStartFollowTheFilesBlocks) {
  sim::Disk& hdb = disk("hdb");
  constexpr std::uint32_t kBlock = 4096;
  std::vector<std::uint8_t> content(2 * kBlock + 700);
  for (std::size_t i = 0; i < content.size(); i++) content[i] = static_cast<std::uint8_t>(i * 7 + 3);

  FileLayout layout;
  EXPECT_EQ(run([&] {
    auto file = sys::open("/mnt/code.bin", sys::kReadWrite | sys::kCreate, 0600);
    if (!file) return 1;
    if (!sys::write(*file, std::as_bytes(std::span(content))) || !sys::fsync(*file)) return 2;
    // A 4096-byte block is 8 sectors; the disk reads and fault positions below rely on that
    // factor.
    if (sys::figetbsz(*file).valueOr(0) != static_cast<int>(kBlock)) return 3;
    // The content is 2 * 4096 + 700 = 8892 bytes, so it spans three blocks; a failed FIBMAP leaves
    // 0, caught by the check below.
    for (int i = 0; i < 3; i++) layout.blocks.push_back(static_cast<std::uint32_t>(sys::fibmap(*file, i).valueOr(0)));
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    if (!ctl) return 4;
    layout.offset_answer = sector_offset(*ctl, *file, layout.offset);
    // The answer is the 8 bytes of the value: a smaller area is refused, a larger one
    // keeps what lies beyond them.
    std::array<std::uint8_t, 16> area;
    area.fill(0xEE);
    kvat_ioctl_buffer buffer{};
    buffer.arg1 = static_cast<std::uint32_t>(*file);
    buffer.data = area.data();
    buffer.size = 4;
    if (answer(sys::kvatIoctlBuffer(*ctl, KVAT_IOC_GET_SECTOR_OFFSET, buffer)) != -EINVAL) return 5;
    if (area[0] != 0xEE) return 6;
    buffer.size = 16;
    if (answer(sys::kvatIoctlBuffer(*ctl, KVAT_IOC_GET_SECTOR_OFFSET, buffer)) != 0) return 7;
    // 63 in the low byte and 0 in the high byte of the 8-byte value; bytes 8 to 15 keep their
    // 0xEE.
    if (area[0] != 63 || area[7] != 0 || area[8] != 0xEE || area[15] != 0xEE) return 8;
    return 0;
  }), 0);
  ASSERT_EQ(layout.offset_answer, 0);
  EXPECT_EQ(layout.offset, 63u);
  ASSERT_EQ(layout.blocks.size(), 3u);
  // The medium holds the file where the block numbers and the partition start say.
  for (std::size_t i = 0; i < 3; i++) {
    ASSERT_NE(layout.blocks[i], 0u);
    std::vector<std::uint8_t> stored(kBlock);
    // The block's first sector on the disk is the partition start plus block times 8; for a block
    // 100, that is 63 + 800 = 863.
    hdb.read(layout.offset + layout.blocks[i] * (kBlock / 512), stored);
    // The last block holds only the tail: 8892 - 8192 = 700 bytes are compared, the rest of stored
    // is ignored.
    const std::size_t n = std::min<std::size_t>(kBlock, content.size() - i * kBlock);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + static_cast<long>(n),
                           content.begin() + static_cast<long>(i * kBlock)));
  }

  struct Case {
    const char* what;
    std::size_t changed_byte;  // SIZE_MAX: none
    std::uint32_t unreadable;  // sector of the block that fails to read, or UINT32_MAX
    std::uint32_t expected;
  };
  // The answer is 0 when all compared sectors match, or else the 1-based number of the first
  // sector that differs or cannot be read: byte 3 * 512 + 10 lies in sector 4, byte 4095 in sector
  // 8, and a difference in sector 2 is reported before a fault in sector 6.
  const Case cases[] = {
      {"equal", SIZE_MAX, UINT32_MAX, 0},
      {"first byte", 0, UINT32_MAX, 1},
      {"fourth sector", 3 * 512 + 10, UINT32_MAX, 4},
      {"last byte", kBlock - 1, UINT32_MAX, 8},
      {"unreadable sixth sector", SIZE_MAX, 5, 6},
      {"difference before an unreadable sector", 512, 5, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> expected(content.begin(), content.begin() + kBlock);
    if (c.changed_byte != SIZE_MAX) expected[c.changed_byte] ^= 0x01;
    if (c.unreadable != UINT32_MAX)
      hdb.inject_error({.first = layout.offset + layout.blocks[0] * 8 + c.unreadable, .count = 1,
                        .reads = true, .writes = false});
    // 0xFFFF stays only if the process fails before the request is sent.
    std::uint32_t result = 0xFFFF;
    EXPECT_EQ(run([&] {
      auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
      auto file = sys::open("/mnt/code.bin", sys::kReadOnly);
      if (!ctl || !file) return 1;
      return check_file_data(*ctl, *file, layout.blocks[0], 1, expected, result) == 0 ? 0 : 2;
    }), 0) << c.what;
    EXPECT_EQ(result, c.expected) << c.what;
    // Cleared after each case so that the next case starts without a fault.
    hdb.clear_errors();
  }

  // The tail of the file: only the bytes sent are compared.
  std::uint32_t tail_result = 0xFFFF;
  int no_data = 0, bad_fd = 0;
  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto file = sys::open("/mnt/code.bin", sys::kReadOnly);
    if (!ctl || !file) return 1;
    std::span<const std::uint8_t> tail(content.data() + 2 * kBlock, 700);
    // Only 700 bytes are sent for a block of 4096, and the match answers 0: the bytes beyond those
    // sent are not compared.
    if (check_file_data(*ctl, *file, layout.blocks[2], 1, tail, tail_result) != 0) return 2;
    std::uint32_t ignored = 0;
    // An empty span sends size 0 and a null data pointer, answered with -EFAULT.
    no_data = check_file_data(*ctl, *file, layout.blocks[0], 1, {}, ignored);
    bad_fd = check_file_data(*ctl, 99, layout.blocks[0], 1, std::span(content).first(512), ignored);
    return 0;
  }), 0);
  EXPECT_EQ(tail_result, 0u);
  EXPECT_EQ(no_data, -EFAULT);
  EXPECT_EQ(bad_fd, -EINVAL);
}

// hdc carries a file system over the whole disk, with no partition table, mounted at /whole.
class WholeDiskFileSystem : public Machine {
 protected:
  void SetUp() override {
    sim::DiskSpec hdc;
    hdc.name = "hdc";
    hdc.sectors = 16384;
    boot(sim::KernelConfig{.cpus = 2}, 0x0B, {hdc});
    ASSERT_TRUE(pc->format("/dev/hdc"));
    ASSERT_EQ(run([] { return sys::mkdir("/whole", 0755) ? 0 : 1; }), 0);
    ASSERT_TRUE(pc->mount("/dev/hdc", "/whole"));
  }
};

TEST_F(WholeDiskFileSystem, HasNoPartitionStartButItsFilesCanBeChecked) {
  const std::string expected(1000, 'w');
  ASSERT_TRUE(pc->writeFile("/whole/file", expected));
  std::uint64_t offset = 0;
  int offset_answer = 0, check_answer = -1;
  std::uint32_t check_result = 0xFFFF;
  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto file = sys::open("/whole/file", sys::kReadOnly);
    if (!ctl || !file) return 1;
    offset_answer = sector_offset(*ctl, *file, offset);
    // Its sectors count from the file system's start, which is the disk's.
    const auto block = static_cast<std::uint32_t>(sys::fibmap(*file, 0).valueOr(0));
    check_answer = check_file_data(
        *ctl, *file, block, 1,
        std::span(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()), check_result);
    return 0;
  }), 0);
  // No partition means no partition start, so the offset request answers -EINVAL, while the block
  // check still matches because the file system's sectors begin at sector 0 of the disk.
  EXPECT_EQ(offset_answer, -EINVAL);
  EXPECT_EQ(check_answer, 0);
  EXPECT_EQ(check_result, 0u);
}

// A 64-bit start is split: its high 32 bits travel in the size field and its low 32 bits in arg2,
// so (1 << 32) + user_start sends size 1 and arg2 user_start.
int set_location(sys::Fd ctl, std::uint32_t request, sys::Fd node, std::uint64_t start, std::uint32_t length) {
  kvat_ioctl_buffer buffer{};
  buffer.size = static_cast<std::uint32_t>(start >> 32);
  buffer.arg1 = static_cast<std::uint32_t>(node);
  buffer.arg2 = static_cast<std::uint32_t>(start);
  buffer.arg3 = length;
  return answer(sys::kvatIoctlBuffer(ctl, request, buffer));
}

// Lengths count sectors: the code file set at 5000 with length 2 protects sectors 5000 and 5001
// only, which the final checks show.
TEST_F(ControlRequests, LoaderFileLocationsMoveTheProtectedRanges) {
  sim::Disk& hdb = disk("hdb");
  const std::uint32_t user_start = kCodeStart + 200;
  const Sector old5000 = disk_sector(hdb, 5000), old5001 = disk_sector(hdb, 5001);
  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto node = sys::open("/dev/hdb", sys::kReadWrite);
    auto hda = sys::open("/dev/hda", sys::kReadOnly);
    auto partition = sys::open("/dev/hdb1", sys::kReadOnly);
    if (!ctl || !node || !hda || !partition) return 1;
    // A length beyond 16 bits keeps its low 16 bits: two sectors.
    if (set_location(*ctl, KVAT_IOC_SET_CODE_FILE_LOCATION, *node, 5000, 0x10002) != 0) return 2;
    // The user file moves beyond 2^32: its old place is free again.
    if (set_location(*ctl, KVAT_IOC_SET_USER_FILE_LOCATION, *node, (1ull << 32) + user_start, 4) != 0)
      return 3;
    for (std::uint32_t s : {5000u, 5001u, 5002u, user_start}) {
      if (!node_write(*node, s, pattern_sector(s))) return 4;
    }
    // Only disk nodes with a record of their own.
    for (sys::Fd other : {*hda, *partition, 99}) {
      if (set_location(*ctl, KVAT_IOC_SET_LOGO_FILE_LOCATION, other, 5000, 1) != -EINVAL) return 5;
    }
    return 0;
  }), 0);
  EXPECT_EQ(disk_sector(hdb, 5000), old5000);
  EXPECT_EQ(disk_sector(hdb, 5001), old5001);
  EXPECT_EQ(disk_sector(hdb, 5002), pattern_sector(5002));
  EXPECT_EQ(disk_sector(hdb, user_start), pattern_sector(user_start));
}

// ---------------------------------------------------------------------------------
// Removable media

constexpr std::uint8_t kRdAlgorithm = KELVATRA_ALGO_ID_EXT_DES;

// A device record made here the way the diskette scan or the removable-media thread
// makes it, in the loaded driver's list.
class HandMadeRecord : public Machine {
 protected:
  // Unlinks the record under the driver's list lock, waits until no request still uses it, and
  // only then frees it, before the machine itself is torn down.
  void TearDown() override {
    if (record) {
      run([this] {
        unsigned long flags;
        spin_lock_irqsave(list_lock(), flags);
        list_del_init(&record->device_list);
        spin_unlock_irqrestore(list_lock(), flags);
        // A request's completion lets go of the record after it has ended the bio its
        // submitter waited for, as the driver's own removers wait for.
        while (__atomic_load_n(&record->users, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
        kfree(record);
        return 0;
      });
    }
    Machine::TearDown();
  }

  // Both helpers look up the loaded module's own objects by symbol name, so the test edits the
  // very lock and policy the driver uses.
  static spinlock_t* list_lock() { return static_cast<spinlock_t*>(sim::module_symbol("kvat", "list_lock")); }
  static kvat_generic_data* generic() {
    return static_cast<kvat_generic_data*>(sim::module_symbol("kvat", "kvat_generic"));
  }

  // Builds a zeroed record in the kernel, fills its disk identity from the gendisk and a 512-byte
  // sector size, lets fill set the rest, and appends it to the named list under the list lock; an
  // ASSERT failing here ends only this helper, and the test is still marked failed.
  void add_record(const char* disk_name, const char* list, const std::function<void(kvat_device&)>& fill) {
    auto* head = static_cast<list_head*>(sim::module_symbol("kvat", list));
    ASSERT_NE(head, nullptr);
    gendisk* gd = disk(disk_name).gendisk();
    ASSERT_EQ(run([&] {
      record = static_cast<kvat_device*>(kmalloc(sizeof(kvat_device), GFP_KERNEL));
      std::memset(record, 0, sizeof(*record));
      INIT_LIST_HEAD(&record->device_list);
      record->disk = gd;
      record->hd_major = static_cast<unsigned>(gd->major);
      record->hd_minor = static_cast<unsigned>(gd->first_minor);
      record->hd_minors = static_cast<unsigned>(gd->minors);
      record->sector_size = 512;
      fill(*record);
      unsigned long flags;
      spin_lock_irqsave(list_lock(), flags);
      list_add_tail(&record->device_list, head);
      spin_unlock_irqrestore(list_lock(), flags);
      return 0;
    }), 0);
  }

  // Sends SET_CRYPT_DEVICE_STATE with the node's descriptor in arg1 and the wanted state in arg2,
  // and returns the driver's answer; if either open fails the process returns 1, which the
  // EXPECT_EQ reports, and got stays 0.
  int switch_state(std::uint32_t state, const char* node) {
    int got = 0;
    EXPECT_EQ(run([&] {
      auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
      auto fd = sys::open(node, sys::kReadOnly);
      if (!ctl || !fd) return 1;
      kvat_ioctl_buffer buffer{};
      buffer.arg1 = static_cast<std::uint32_t>(*fd);
      buffer.arg2 = state;
      got = answer(sys::kvatIoctlBuffer(*ctl, KVAT_IOC_SET_CRYPT_DEVICE_STATE, buffer));
      return 0;
    }), 0);
    return got;
  }

  // Null until a test makes or takes a record; TearDown unlinks and frees it only when set.
  kvat_device* record = nullptr;
};

class RemovableMedium : public HandMadeRecord {
 protected:
  void SetUp() override {
    sim::DiskSpec sda;
    sda.bus = sim::Bus::Scsi;
    sda.name = "sda";
    sda.sectors = 16384;
    boot(sim::KernelConfig{.cpus = 2}, 0x0B, {sda});
    // One partition of type 0x83 from sector 63 to the disk's end, left inactive.
    ASSERT_TRUE(pc->partition("sda", {{63, 16384 - 63, 0x83, false}}));
    ASSERT_TRUE(pc->format("/dev/sda1"));
    ASSERT_EQ(run([] { return sys::mkdir("/media", 0755) ? 0 : 1; }), 0);
    // Sector 1 gets a known pattern so that refused switches can be seen to leave it alone and
    // accepted ones to change only its first 128 bytes.
    medium_tail = pattern_sector(77);
    disk("sda").write(1, medium_tail);
    // A plain partitioned USB disk that the polling thread has looked at.
    add_record("sda", "kvat_hd_device_head", [](kvat_device& cdev) {
      cdev.type = KVAT_DEV_TYPE_USB_STORAGE;
      cdev.private_.usb.detection_ready = 1;
      cdev.flags.is_plain = 1;
      cdev.flags.is_removable_device = 1;
      cdev.flags.may_have_partitions = 1;
      cdev.hd_minor_mask = KVAT_DISK_MINOR_MASK;
      cdev.geometry.sectors = 32;
      cdev.crypt.algorithm_id = kRdAlgorithm;
    });
  }

  int switch_state(std::uint32_t state, const char* node = "/dev/sda") {
    return HandMadeRecord::switch_state(state, node);
  }

  Sector medium_tail;
};

// A switch rewrites only the table at the start of sector 1: the algorithm ID and signatures are
// set when encrypted and zero when plain, bytes 1 to 119 are zero, and from byte 128 on the
// medium's own bytes stay.
void expect_table(const Sector& sector, const Sector& medium, bool encrypted) {
  kvat_rm_table table;
  std::memcpy(&table, sector.data(), sizeof(table));
  EXPECT_EQ(table.algorithm_id, encrypted ? kRdAlgorithm : 0);
  for (std::size_t i = 1; i < 120; i++) EXPECT_EQ(sector[i], 0) << i;
  EXPECT_EQ(table.table_signature[0], encrypted ? KVAT_RM_TABLE_SIGNATURE_0 : 0u);
  EXPECT_EQ(table.table_signature[1], encrypted ? KVAT_RM_TABLE_SIGNATURE_1 : 0u);
  EXPECT_TRUE(std::equal(sector.begin() + 128, sector.end(), medium.begin() + 128));
}

TEST_F(RemovableMedium, SwitchWritesTheTableOnlyWhenTheStateChanges) {
  sim::Disk& sda = disk("sda");

  // Refused: mounted, or a state that is neither plain nor encrypted.
  ASSERT_TRUE(pc->mount("/dev/sda1", "/media"));
  // Each refused switch answers -EFAULT, whatever the reason.
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED), -EFAULT);
  ASSERT_TRUE(pc->umount("/media"));
  EXPECT_EQ(switch_state(KELVATRA_HD_ENCRYPTION_REQUESTED), -EFAULT);
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED, "/dev/hdb"), -EFAULT);  // not removable
  // Not yet looked at: the polling thread would overrule the switch with what it finds.
  record->private_.usb.detection_ready = 0;
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED), -EFAULT);
  record->private_.usb.detection_ready = 1;
  EXPECT_EQ(disk_sector(sda, 1), medium_tail);
  EXPECT_EQ(record->encryption_status, KELVATRA_HD_PLAIN);

  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED), 0);
  expect_table(disk_sector(sda, 1), medium_tail, true);
  EXPECT_EQ(record->encryption_status, KELVATRA_HD_CRYPTED);
  EXPECT_FALSE(kv_getFlags(record).is_plain);

  // Empties the trace, so the next take_trace holds only the I/O of the repeated switch.
  sda.take_trace();
  // Asking for the state the medium already has answers 0 and writes nothing.
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED), 0);
  for (const sim::IoRecord& io : sda.take_trace()) EXPECT_NE(io.op, sim::IoRecord::Op::Write);

  EXPECT_EQ(switch_state(KELVATRA_HD_PLAIN), 0);
  expect_table(disk_sector(sda, 1), medium_tail, false);
  EXPECT_TRUE(kv_getFlags(record).is_plain);

  // The policy forbids changes.
  generic()->flags.change_removable_media_encryption_allowed = 0;
  const Sector plain_table = disk_sector(sda, 1);
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED), -EFAULT);
  EXPECT_EQ(disk_sector(sda, 1), plain_table);
  EXPECT_EQ(record->encryption_status, KELVATRA_HD_PLAIN);
}

TEST_F(RemovableMedium, UnpartitionedMediumKeepsItsStateInMemory) {
  sim::Disk& sda = disk("sda");
  // Without partitions the driver has no table sector to write: the state changes in the record
  // alone.
  record->flags.may_have_partitions = 0;
  sda.take_trace();
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED), 0);
  for (const sim::IoRecord& io : sda.take_trace()) EXPECT_NE(io.op, sim::IoRecord::Op::Write);
  EXPECT_EQ(disk_sector(sda, 1), medium_tail);
  EXPECT_EQ(record->encryption_status, KELVATRA_HD_CRYPTED);
}

}  // namespace
}  // namespace kvat_test::e2e

namespace kvat_test::e2e {
namespace {

// Takes the driver's own first record from the diskette list rather than making one, so TearDown
// unlinks and frees that record.
class DisketteDrive : public HandMadeRecord {
 protected:
  void SetUp() override {
    sim::DiskSpec fd0;
    fd0.bus = sim::Bus::Floppy;
    fd0.name = "fd0";
    fd0.sectors = 2880;
    boot(sim::KernelConfig{.cpus = 2}, 0x0B, {fd0});
    // The driver took the drive plain (policy bit 2 clear); switch it to encrypted.
    auto* head = static_cast<list_head*>(sim::module_symbol("kvat", "kvat_fd_device_head"));
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, head);
    // The ASSERT before it makes sure the list is not empty, so head->next is a real entry.
    record = list_entry(head->next, kvat_device, device_list);
    ASSERT_TRUE(record->flags.is_floppy);
    kv_changeFlags(record, [](kvat_device_flags& f) { f.is_plain = 0; });
    record->encryption_status = KELVATRA_HD_CRYPTED;
  }
};

// Raw access hands back the bytes stored on the diskette and writes the sent bytes as they are,
// and it does not alter the record's encrypted state.
TEST_F(DisketteDrive, RawAccessLeavesTheDriveEncrypted) {
  sim::Disk& fd0 = disk("fd0");
  const Sector stored = pattern_sector(9);
  fd0.write(0, stored);
  Sector got{};
  EXPECT_EQ(run([&] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto node = sys::open("/dev/fd0", sys::kReadWrite);
    if (!ctl || !node) return 1;
    if (raw_read(*ctl, *node, 0, got) != 0) return 2;
    return raw_write(*ctl, *node, 1, pattern_sector(10)) == 0 ? 0 : 3;
  }), 0);
  EXPECT_EQ(got, stored);
  EXPECT_EQ(disk_sector(fd0, 1), pattern_sector(10));
  EXPECT_FALSE(kv_getFlags(record).is_plain);
}

TEST_F(DisketteDrive, SwitchChangesOnlyTheRecord) {
  sim::Disk& fd0 = disk("fd0");
  fd0.take_trace();
  // A state that is neither plain nor encrypted is refused on a diskette too.
  EXPECT_EQ(switch_state(KELVATRA_HD_ENCRYPTION_REQUESTED, "/dev/fd0"), -EFAULT);
  // On a diskette the switch updates only the record's flag and state; the trace check below shows
  // nothing is written to the medium.
  EXPECT_EQ(switch_state(KELVATRA_HD_PLAIN, "/dev/fd0"), 0);
  EXPECT_TRUE(kv_getFlags(record).is_plain);
  EXPECT_EQ(record->encryption_status, KELVATRA_HD_PLAIN);
  for (const sim::IoRecord& io : fd0.take_trace()) EXPECT_NE(io.op, sim::IoRecord::Op::Write);

  // A mounted diskette, and a policy that forbids changes, are refused.
  ASSERT_TRUE(pc->format("/dev/fd0"));
  ASSERT_EQ(run([] { return sys::mkdir("/floppy", 0755) ? 0 : 1; }), 0);
  ASSERT_TRUE(pc->mount("/dev/fd0", "/floppy"));
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED, "/dev/fd0"), -EFAULT);
  ASSERT_TRUE(pc->umount("/floppy"));
  // The diskette's own policy flag, separate from the one for removable media, refuses the switch
  // until it is set again.
  generic()->flags.change_diskette_encryption_allowed = 0;
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED, "/dev/fd0"), -EFAULT);
  EXPECT_TRUE(kv_getFlags(record).is_plain);
  generic()->flags.change_diskette_encryption_allowed = 1;
  EXPECT_EQ(switch_state(KELVATRA_HD_CRYPTED, "/dev/fd0"), 0);
  EXPECT_FALSE(kv_getFlags(record).is_plain);
  EXPECT_EQ(record->encryption_status, KELVATRA_HD_CRYPTED);
}

}  // namespace
}  // namespace kvat_test::e2e
