// A 2.4 kernel's block devices: their page cache, the per-major gendisk tables, and
// the buffer heads every block-device read and write becomes on the way to a disk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "block_support.h"
#include "kernel/block_media.h"
#include "kernel/buffer_head.h"
#include "kernel/genhd24.h"
#include "kernel/pagemap.h"
#include "kernel/vfs.h"
#include "sim/block.h"

namespace {

using kvat_test::block::BlockFixture;
using kvat_test::block::memory_disk;
using kvat_test::block::pattern;
using kvat_test::block::write_table;

// What reaches the 2.4 make_request function of a queue.
struct Seen {
  int rw;
  kdev_t dev;
  unsigned long sector;
  unsigned size;
  bool operator==(const Seen&) const = default;
};
// The hook is a plain function pointer and cannot capture, so what it sees and the queue's own
// function are kept in globals.
std::vector<Seen> seen;
make_request_bh_fn* own_fn = nullptr;
// Records each buffer head and then hands it to the queue's own function, so the I/O still reaches
// the disk.
int intercept(request_queue_t* q, int rw, struct buffer_head* bh) {
  seen.push_back({rw, bh->b_rdev, bh->b_rsector, bh->b_size});
  return own_fn(q, rw, bh);
}

class PageCacheTest : public BlockFixture {
 protected:
  void SetUp() override {
    SetUpKernel({.cpus = 1, .schedule = sim::Schedule::Deterministic, .version = sim::KernelVersion::Linux24});
    hda = &add(memory_disk(sim::Bus::Ide, "hda", 20000));
    // hda1 has an odd number of sectors: its last one lies outside every 1 KiB block.
    write_table(*hda, 0, {{0x83, 1000, 4001}});
    reread_partitions(hda->devt());
    // exchange returns the queue's function while installing the hook. TearDown stores it back
    // before the fixture is torn down.
    own_fn = hda->queue()->make_request_bh_fn.exchange(intercept);
    seen.clear();
  }
  void TearDown() override {
    hda->queue()->make_request_bh_fn.store(own_fn);
    BlockFixture::TearDown();
  }
  // Marks the whole disk invalidated and then opens and closes it, so that the open rereads the
  // partition table.
  void reread_partitions(dev_t whole) {
    block_device* bdev = bdget(whole);
    bdev->bd_invalidated = 1;
    ASSERT_EQ(blkdev_get(bdev, FMODE_READ, 0), 0);
    blkdev_put(bdev);
  }
  // Returns nullptr after recording a test failure if the read could not start. Otherwise it waits
  // until the page is unlocked, and the caller must release the returned page.
  struct page* read_page(block_device* bdev, unsigned long index) {
    struct address_space* mapping = bdev->bd_inode->i_mapping;
    struct page* page = read_cache_page(mapping, index, mapping->a_ops->readpage, nullptr);
    EXPECT_FALSE(IS_ERR(page));
    if (IS_ERR(page)) return nullptr;
    wait_on_page(page);
    return page;
  }

  sim::Disk* hda = nullptr;
};

TEST_F(PageCacheTest, APageIsReadOnceAsBufferHeadsThroughTheQueueAndThenServedFromTheCache) {
  const auto data = pattern(4096, 5);
  // Pages hold 8 sectors, so page 2 is hda1 sectors 16..23, which is disk sector 1000 + 16.
  hda->write(1000 + 16, data);  // page 2 of hda1
  block_device* bdev = open(MKDEV(3, 1));
  struct page* page = read_page(bdev, 2);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(Page_Uptodate(page));
  EXPECT_FALSE(PageLocked(page));
  EXPECT_EQ(std::memcmp(page_address(page), data.data(), data.size()), 0);
  const kdev_t hda1 = mk_kdev(3, 1);
  // The page becomes four 1 KiB buffer heads, each of 2 sectors, all still addressed relative to
  // hda1.
  EXPECT_EQ(seen, (std::vector<Seen>{{READ, hda1, 16, 1024}, {READ, hda1, 18, 1024}, {READ, hda1, 20, 1024},
                                     {READ, hda1, 22, 1024}}));

  seen.clear();
  hda->write(1000 + 16, pattern(4096, 6));  // behind the cache's back
  struct page* again = read_page(bdev, 2);
  EXPECT_EQ(again, page);
  EXPECT_TRUE(seen.empty()) << "an up-to-date cached page is returned without I/O";
  EXPECT_EQ(std::memcmp(page_address(again), data.data(), data.size()), 0);
  page_cache_release(again);

  // The device's own writes, an invalidation and the last close each drop it.
  const std::vector<std::uint8_t> sector(512, 0x11);
  // Sector 17 lies in page 2 at byte 512, where the reread below expects to see the new bytes.
  ASSERT_EQ(sim::block_write(bdev, 17, sector), 0);
  page_cache_release(page);
  page = read_page(bdev, 2);
  EXPECT_EQ(static_cast<std::uint8_t*>(page_address(page))[512], 0x11);
  page_cache_release(page);
  seen.clear();
  // After the invalidation, reading page 2 again costs its four buffer heads.
  invalidate_bdev(bdev, 0);
  page_cache_release(read_page(bdev, 2));
  EXPECT_EQ(seen.size(), 4u);
  blkdev_put(bdev);

  // Reopening after the last close must read the page from the disk again.
  bdev = open(MKDEV(3, 1));
  seen.clear();
  page_cache_release(read_page(bdev, 2));
  EXPECT_EQ(seen.size(), 4u);
  blkdev_put(bdev);
}

TEST_F(PageCacheTest, WritepageStartsWritingTheWholePageAndUnlocksItWhenDone) {
  block_device* bdev = open(MKDEV(3, 0), FMODE_READ | FMODE_WRITE);
  // Whole-disk page 1 covers sectors 8..15.
  struct page* page = read_page(bdev, 1);  // sectors 8..15
  ASSERT_NE(page, nullptr);
  const auto data = pattern(4096, 9);
  std::memcpy(page_address(page), data.data(), data.size());
  // Holding completions keeps the write in flight, so the page can be seen still locked after
  // writepage returns.
  hda->hold_completions();
  seen.clear();
  // Clearing up-to-date here is what makes the read after the write go to the disk again.
  ClearPageUptodate(page);
  SetPageDirty(page);
  // The page is locked before writepage, and the page is unlocked when the held writes complete.
  LockPage(page);
  EXPECT_EQ(bdev->bd_inode->i_mapping->a_ops->writepage(page), 0);
  EXPECT_TRUE(PageLocked(page)) << "the write is started, not awaited";
  const kdev_t whole = mk_kdev(3, 0);
  EXPECT_EQ(seen, (std::vector<Seen>{{WRITE, whole, 8, 1024}, {WRITE, whole, 10, 1024}, {WRITE, whole, 12, 1024},
                                     {WRITE, whole, 14, 1024}}));
  hda->release_held();
  // Returns once the released completions have unlocked the page.
  wait_on_page(page);
  EXPECT_FALSE(PageDirty(page));
  EXPECT_FALSE(PageError(page));
  std::vector<std::uint8_t> on_disk(4096);
  hda->read(8, on_disk);
  EXPECT_EQ(on_disk, data);

  // Not up to date after the write: the next read reads it again.
  seen.clear();
  page_cache_release(read_page(bdev, 1));
  EXPECT_EQ(seen.size(), 4u);
  page_cache_release(page);
  blkdev_put(bdev);
}

// hda1's 4001 sectors hold 2000 whole 1 KiB blocks, which end at sector 3999. Page 500 starts at
// 4000, so it is returned up to date and zero-filled without any I/O.
TEST_F(PageCacheTest, FailedReadsAndBlocksPastTheEndOfTheDevice) {
  block_device* bdev = open(MKDEV(3, 1));
  // hda1's 4001 sectors: page 500 holds sectors 4000..4007, all past the last full block.
  seen.clear();
  struct page* last = read_page(bdev, 500);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(Page_Uptodate(last));
  EXPECT_EQ(static_cast<std::uint8_t*>(page_address(last))[0], 0);
  page_cache_release(last);

  // Page 7 covers hda1 sectors 56..63, so disk sector 1000 + 58 fails that page's second buffer
  // head.
  hda->inject_error({.first = 1000 + 8 * 7 + 2, .count = 1, .writes = false});
  struct page* failed = read_page(bdev, 7);
  EXPECT_TRUE(PageError(failed));
  EXPECT_FALSE(Page_Uptodate(failed));
  page_cache_release(failed);
  hda->clear_errors();
  // The failed page was not up to date, so asking again reads it anew, this time without the
  // error.
  struct page* retried = read_page(bdev, 7);
  EXPECT_TRUE(Page_Uptodate(retried));
  EXPECT_FALSE(PageError(retried));
  page_cache_release(retried);
  blkdev_put(bdev);
}

// Pieces stay aligned to their own size: sector 5 is odd, so it goes alone. 6..7 then reaches the
// page boundary at 8, and from 8 a whole 4096-byte page fits.
TEST_F(PageCacheTest, BlockDeviceReadsAndWritesReachTheDiskAsAlignedBufferHeadsOfAtMostAPage) {
  block_device* bdev = open(MKDEV(3, 1), FMODE_READ | FMODE_WRITE);
  const auto data = pattern(11 * 512, 2);
  ASSERT_EQ(sim::block_write(bdev, 5, data), 0);
  const kdev_t hda1 = mk_kdev(3, 1);
  // Sectors 5..15: 5, then 6..7, then 8..15.
  EXPECT_EQ(seen, (std::vector<Seen>{{WRITE, hda1, 5, 512}, {WRITE, hda1, 6, 1024}, {WRITE, hda1, 8, 4096}}));
  std::vector<std::uint8_t> on_disk(data.size());
  // hda1 starts at disk sector 1000, so its sector 5 is disk sector 1005.
  hda->read(1005, on_disk);
  EXPECT_EQ(on_disk, data);
  seen.clear();
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(sim::block_read(bdev, 5, back), 0);
  EXPECT_EQ(back, data);
  // The read splits into the same three aligned pieces.
  EXPECT_EQ(seen.size(), 3u);
  blkdev_put(bdev);
}

// The 2.4 tables as the drivers see them, per major.
class Gendisk24Test : public BlockFixture {
 protected:
  void SetUp() override {
    SetUpKernel({.cpus = 1, .schedule = sim::Schedule::Deterministic, .version = sim::KernelVersion::Linux24});
  }
};

TEST_F(Gendisk24Test, EachMajorListsItsUnitsPartitionsAndDrivesAsDisksComeAndGo) {
  sim::Disk& hdb = add(memory_disk(sim::Bus::Ide, "hdb", 8000));
  // With nothing on hdb's minor 64, its partitions take minors 65 and 66.
  write_table(hdb, 0, {{0x83, 63, 1000}, {0x0b, 2000, 3000}});
  sim::Disk& sdb = add(memory_disk(sim::Bus::Scsi, "sdb", 4000));
  (void)sdb;
  {
    block_device* whole = bdget(hdb.devt());
    whole->bd_invalidated = 1;
    ASSERT_EQ(blkdev_get(whole, FMODE_READ, 0), 0);
    blkdev_put(whole);
  }

  struct gendisk24* ide = get_gendisk(mk_kdev(3, 0));
  ASSERT_NE(ide, nullptr);
  EXPECT_EQ(get_gendisk(mk_kdev(3, 77)), ide) << "one gendisk per major";
  // minor_shift 6 gives 64 minors per unit, and nr_real 2 gives two units per major.
  EXPECT_EQ(ide->minor_shift, 6);
  EXPECT_EQ(ide->max_p, 64);
  EXPECT_EQ(ide->nr_real, 2);
  const struct {
    int minor;
    unsigned long start, size;
  } ide_parts[] = {{0, 0, 0}, {64, 0, 8000}, {65, 63, 1000}, {66, 2000, 3000}, {67, 0, 0}};
  for (const auto& p : ide_parts) {
    SCOPED_TRACE(p.minor);
    EXPECT_EQ(ide->part[p.minor].start_sect.load(), p.start);
    EXPECT_EQ(ide->part[p.minor].nr_sects.load(), p.size);
    // sizes counts 1 KiB blocks, that is sectors / 2, such as 1000 / 2 = 500 for hdb1.
    EXPECT_EQ(ide->sizes[p.minor].load(), static_cast<int>(p.size / 2));
  }
  auto* hwif = static_cast<ide_hwif_t*>(ide->real_devices);
  EXPECT_EQ(hwif->drives[1].media, ide_disk);
  EXPECT_TRUE(hwif->drives[1].present);
  // Only hdb, the second unit, was added.
  EXPECT_FALSE(hwif->drives[0].present);

  struct gendisk24* sd = get_gendisk(mk_kdev(8, 0));
  ASSERT_NE(sd, nullptr);
  // 16 minors per SCSI disk, so sdb, the second disk, is at minor 16.
  EXPECT_EQ(sd->minor_shift, 4);
  EXPECT_EQ(sd->nr_real, 16);
  EXPECT_EQ(sd->part[16].nr_sects.load(), 4000u);
  auto* disks = static_cast<Scsi_Disk*>(sd->real_devices);
  EXPECT_EQ(disks[0].device.load(), nullptr);
  ASSERT_NE(disks[1].device.load(), nullptr);
  EXPECT_STREQ(disks[1].device.load()->host->hostt->name, "sim-scsi");
  // Major 65 only starts with sdq, and no such disk exists here.
  EXPECT_EQ(get_gendisk(mk_kdev(65, 0)), nullptr) << "no disk on the major yet";

  char name[32];
  EXPECT_STREQ(disk_name(ide, 66, name), "hdb2");
  EXPECT_STREQ(disk_name(sd, 16, name), "sdb");

  // Removal empties the disk's entries but leaves the major's gendisk in place.
  machine->remove_disk("sdb");
  EXPECT_EQ(get_gendisk(mk_kdev(8, 0)), sd) << "the major's gendisk stays";
  EXPECT_EQ(sd->part[16].nr_sects.load(), 0u);
  EXPECT_EQ(disks[1].device.load(), nullptr);
}

// Does not override SetUp, so it runs on the fixture's default kernel.
class Kernel26Test : public BlockFixture {};

TEST_F(Kernel26Test, A26KernelsDisksTakeBiosAndItHasNo24Tables) {
  sim::Disk& disk = add(memory_disk(sim::Bus::Ide, "hda", 2000));
  // The buffer-head hook is installed so that the test can show nothing passes through it on this
  // kernel.
  own_fn = disk.queue()->make_request_bh_fn.exchange(intercept);
  seen.clear();
  block_device* bdev = open(disk.devt(), FMODE_READ | FMODE_WRITE);
  const auto data = pattern(8192, 4);
  ASSERT_EQ(sim::block_write(bdev, 3, data), 0);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(sim::block_read(bdev, 3, back), 0);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(get_gendisk(mk_kdev(3, 0)), nullptr);
  blkdev_put(bdev);
  disk.queue()->make_request_bh_fn.store(own_fn);
}

}  // namespace
