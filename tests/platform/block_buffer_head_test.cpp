// The 2.4 block layer: buffer heads through the queues and onto the disks, bounce
// buffers, and the kernel version a machine is booted with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "block_support.h"
#include "kernel/buffer_head.h"
#include "kernel/jiffies.h"
#include "platform/pc/pc.h"

namespace {

using kvat_test::block::BlockFixture;
using kvat_test::block::memory_disk;
using kvat_test::block::pattern;
using kvat_test::block::write_table;

// What record_end saw for one buffer head. uptodate starts at -1 so that a buffer head that never
// ended differs from one ended with 0 or 1. Each test resets the whole record with ended = {}
// before the next submission.
struct Ended {
  int calls = 0;
  int uptodate = -1;
  std::vector<std::uint8_t> data;  // the buffer head's bytes when b_end_io ran
};

// The b_end_io of every buffer head make_bh builds. It reaches the test's Ended through b_private
// and copies b_size bytes from bh_offset within the page. It maps the page with kmap_atomic so a
// high page, which has no page_address, can be read too.
void record_end(struct buffer_head* bh, int uptodate) {
  auto* ended = static_cast<Ended*>(bh->b_private);
  ended->calls++;
  ended->uptodate = uptodate;
  void* mapped = kmap_atomic(bh->b_page, KM_USER0);
  const auto* data = static_cast<const char*>(mapped) + bh_offset(bh);
  ended->data.assign(data, data + bh->b_size);
  kunmap_atomic(mapped, KM_USER0);
}

// What the 2.4 make_request function in front of a disk's own is handed.
std::vector<unsigned long> seen_sectors;
make_request_bh_fn* own_fn = nullptr;
// Records b_rsector as the queue is handed it, before the disk's own function runs, so the test
// sees the sector the 2.4 layer passes in rather than where it lands. own_fn must be set before
// this is installed.
int intercept(request_queue_t* q, int rw, struct buffer_head* bh) {
  seen_sectors.push_back(bh->b_rsector);
  return own_fn(q, rw, bh);
}

class BufferHeadTest : public BlockFixture {
 protected:
  void SetUp() override {
    // A 2.4 kernel, so buffer heads and submit_bh are the path under test; HZ and the series
    // follow from this version.
    SetUpKernel({.cpus = 1, .schedule = sim::Schedule::Deterministic, .version = sim::KernelVersion::Linux24});
    hda = &add(memory_disk(sim::Bus::Ide, "hda", 20000));
    // One partition of 4000 sectors from sector 1000. Setting bd_invalidated before the open makes
    // blkdev_get read this table, so hda1 exists for every test; the put closes the disk again.
    write_table(*hda, 0, {{0x83, 1000, 4000}});
    block_device* whole = bdget(hda->devt());
    whole->bd_invalidated = 1;
    EXPECT_EQ(blkdev_get(whole, FMODE_READ, 0), 0);
    blkdev_put(whole);
    page = alloc_page(GFP_KERNEL);
  }
  void TearDown() override {
    __free_page(page);
    BlockFixture::TearDown();
  }

  // A locked, mapped buffer head over `size` bytes of the test's page at `offset`.
  struct buffer_head make_bh(kdev_t dev, unsigned long block, unsigned short size, unsigned offset = 0) {
    struct buffer_head bh{};
    bh.b_dev = dev;
    bh.b_blocknr = block;
    bh.b_size = size;
    bh.b_page = page;
    // A page in high memory has no address: b_data holds the offset alone.
    char* base = static_cast<char*>(page_address(page));
    bh.b_data = base ? base + offset : reinterpret_cast<char*>(static_cast<std::uintptr_t>(offset));
    // Locked and mapped, as 2.4's submit_bh requires of what it is handed.
    bh.b_state = (1UL << BH_Lock) | (1UL << BH_Mapped);
    bh.b_end_io = record_end;
    bh.b_private = &ended;
    return bh;
  }

  sim::Disk* hda = nullptr;
  struct page* page = nullptr;
  Ended ended;
};

TEST_F(BufferHeadTest, APartitionsBufferHeadReachesTheQueueRelativeAndTheDiskAtThePartitionsStart) {
  request_queue_t* q = blk_get_queue(mk_kdev(3, 1));
  ASSERT_NE(q, nullptr);
  // exchange installs intercept and hands back the disk's own function, which intercept forwards
  // to and the end of the test puts back.
  own_fn = q->make_request_bh_fn.exchange(intercept);
  seen_sectors.clear();

  const auto data = pattern(2048, 7);
  std::memcpy(static_cast<char*>(page_address(page)) + 1024, data.data(), data.size());
  struct buffer_head write = make_bh(mk_kdev(3, 1), 6, 2048, 1024);  // sectors 24..27 of hda1
  // Block 6 of 2048 bytes is sector 6 * 4 = 24 of hda1, which starts at 1000, so the data should
  // land at sector 1024 of hda.
  submit_bh(WRITE, &write);
  EXPECT_EQ(ended.calls, 1);
  EXPECT_EQ(ended.uptodate, 1);
  // After the end the buffer head still names hda1 and sector 24; the move to 1000 + 24 shows only
  // on the medium, read below.
  EXPECT_EQ(write.b_rdev, mk_kdev(3, 1));
  EXPECT_EQ(write.b_rsector, 24u);

  std::vector<std::uint8_t> on_disk(2048);
  hda->read(1024, on_disk);
  EXPECT_EQ(on_disk, data);

  // Zeroing the page first means the read's data can only have come from the disk.
  std::memset(kmap(page), 0, PAGE_SIZE);
  kunmap(page);
  ended = {};
  struct buffer_head read = make_bh(mk_kdev(3, 0), 256, 2048);  // the same sectors, whole disk
  // Block 256 of 2048 bytes is sector 256 * 4 = 1024 of the whole disk, the place the write
  // reached through hda1.
  submit_bh(READ, &read);
  EXPECT_EQ(ended.uptodate, 1);
  EXPECT_EQ(ended.data, data);
  EXPECT_TRUE(buffer_uptodate(&read));

  // The partition's buffer head reached the queue as 24, relative to hda1, while the whole disk's
  // came as 1024.
  EXPECT_EQ(seen_sectors, (std::vector<unsigned long>{24, 1024}));
  q->make_request_bh_fn.store(own_fn);
}

TEST_F(BufferHeadTest, ABufferHeadThatCannotBeCarriedOutEndsNotUpToDateWithoutReachingTheDisk) {
  const struct {
    const char* what;
    kdev_t dev;
    unsigned long block;
  } cases[] = {
      {"past the end of the partition", mk_kdev(3, 1), 2000},
      {"no disk answers for the number", mk_kdev(3, 64), 0},
      {"no such partition", mk_kdev(3, 2), 0},
  };
  // Every case must end with uptodate 0. Block 2000 of 1024 bytes is sector 4000, one past hda1's
  // 4000 sectors; minor 64 names a second IDE disk never added; hda has no partition 2. Draining
  // the trace first lets the last check show that none reached hda.
  hda->take_trace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ended = {};
    struct buffer_head bh = make_bh(c.dev, c.block, 1024);
    submit_bh(READ, &bh);
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.uptodate, 0);
  }
  EXPECT_TRUE(hda->take_trace().empty());
}

TEST_F(BufferHeadTest, AHighPageIsBouncedThroughALowOneBothWays) {
  // Marking the page high makes page_address return null, so make_bh stores the offset alone and
  // the block layer has to bounce.
  page->flags.fetch_or(1UL << PG_highmem);
  EXPECT_EQ(page_address(page), nullptr);
  const auto data = pattern(1024, 3);
  std::memcpy(kmap(page), data.data(), data.size());
  kunmap(page);

  struct buffer_head write = make_bh(mk_kdev(3, 0), 40, 1024);
  // For a high page create_bounce hands back a different buffer head on a low page, and that
  // bounce is what gets submitted.
  struct buffer_head* bounce = create_bounce(WRITE, &write);
  ASSERT_NE(bounce, &write);
  EXPECT_NE(bounce->b_page, page);
  EXPECT_FALSE(bounce->b_page->flags.load() & (1UL << PG_highmem));
  submit_bh(WRITE, bounce);
  EXPECT_EQ(ended.uptodate, 1);
  std::vector<std::uint8_t> on_disk(1024);
  // Block 40 of 1024 bytes is sector 80.
  hda->read(80, on_disk);
  EXPECT_EQ(on_disk, data);

  std::memset(kmap(page), 0, PAGE_SIZE);
  kunmap(page);
  ended = {};
  struct buffer_head read = make_bh(mk_kdev(3, 0), 40, 1024);
  // For a read, the bounce's data has to be copied up into the high page, which record_end reads
  // through kmap_atomic.
  submit_bh(READ, create_bounce(READ, &read));
  EXPECT_EQ(ended.uptodate, 1);
  EXPECT_EQ(ended.data, data) << "copied back before the original's b_end_io";

  page->flags.fetch_and(~(1UL << PG_highmem));
  struct buffer_head low = make_bh(mk_kdev(3, 0), 40, 1024);
  // A low page needs no bounce: the same buffer head comes back.
  EXPECT_EQ(create_bounce(WRITE, &low), &low);
}

TEST_F(BufferHeadTest, TheDiskTaskQueueRunsWhatWasQueuedOnce) {
  int runs = 0;
  struct tq_struct task{};
  task.routine = [](void* data) { ++*static_cast<int*>(data); };
  task.data = &runs;
  EXPECT_FALSE(TQ_ACTIVE(tq_disk));
  // queue_task puts the task on tq_disk, making TQ_ACTIVE true. The first run takes it off while
  // running it, so the second run finds the queue empty and runs stays at 1.
  queue_task(&task, &tq_disk);
  EXPECT_TRUE(TQ_ACTIVE(tq_disk));
  run_task_queue(&tq_disk);
  run_task_queue(&tq_disk);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(TQ_ACTIVE(tq_disk));
}

TEST(KernelVersion, TheDescriptionsKernelLineChoosesTheSeriesAndItsClock) {
  // Keyed by process id so that concurrent test runs do not share the description file.
  const auto folder = std::filesystem::temp_directory_path() / ("kvat-kernel-line-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const struct {
    const char* line;
    sim::KernelVersion version;
    int hz;
  } cases[] = {
      {"", sim::KernelVersion::Linux26, 1000},
      {"kernel version=2.6\n", sim::KernelVersion::Linux26, 1000},
      {"kernel version=2.4\n", sim::KernelVersion::Linux24, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    {
      // Written in its own scope so that the stream is closed and flushed before loadPcConfig
      // reads the file.
      std::ofstream out(folder / "machine");
      out << c.line << "disk bus=ide name=hda size=1M\n";
    }
    const sim::PcConfig config = sim::loadPcConfig(folder / "machine");
    EXPECT_EQ(config.kernel.version, c.version);
    // Constructing the kernel sets the version and HZ that the checks below read. No kernel line
    // gives 2.6 with HZ 1000, and 2.4 gives HZ 100.
    sim::Kernel kernel(config.kernel);
    EXPECT_EQ(sim::kernel_version(), c.version);
    EXPECT_EQ(HZ, c.hz);
  }
  {
    std::ofstream out(folder / "machine");
    // A series the loader does not know makes it throw rather than fall back to 2.6.
    out << "kernel version=2.2\n";
  }
  EXPECT_THROW(sim::loadPcConfig(folder / "machine"), std::runtime_error);
  std::filesystem::remove_all(folder);
}

}  // namespace
