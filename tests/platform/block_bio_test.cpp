// Bios: allocation, page adding against the queue limits, cloning and completion.
#include <gtest/gtest.h>

#include <algorithm>

#include "block_support.h"
#include "kernel/blkdev.h"
#include "sim/block.h"

namespace {

using kvat_test::block::BlockFixture;
using kvat_test::block::memory_disk;

class BioTest : public BlockFixture {
 protected:
  // The base class is set up first because add() and open() use it. TearDown releases in the
  // reverse order before tearing the base down.
  void SetUp() override {
    BlockFixture::SetUp();
    disk = &add(memory_disk(sim::Bus::Ide, "hda", 4096));
    bdev = open(disk->devt());
    page = alloc_page(GFP_KERNEL);
  }
  void TearDown() override {
    __free_page(page);
    blkdev_put(bdev);
    BlockFixture::TearDown();
  }

  // The device is set at allocation because adding a page to a bio without one is refused and
  // reported, as AddPageWithoutAnOpenDeviceIsReported shows.
  struct bio* new_bio(int vecs) {
    struct bio* bio = bio_alloc(GFP_NOIO, vecs);
    bio->bi_bdev = bdev;
    return bio;
  }

  sim::Disk* disk = nullptr;
  block_device* bdev = nullptr;
  struct page* page = nullptr;
};

TEST_F(BioTest, AllocationStartsEmptyUpToDateAndReferencedOnce) {
  struct bio* bio = bio_alloc(GFP_NOIO, 4);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(atomic_read(&bio->bi_cnt), 1);
  EXPECT_EQ(bio->bi_flags, 1UL << BIO_UPTODATE);
  EXPECT_EQ(bio->bi_max_vecs, 4u);
  EXPECT_EQ(bio->bi_vcnt, 0);
  EXPECT_EQ(bio->bi_idx, 0);
  EXPECT_EQ(bio->bi_size, 0u);
  EXPECT_EQ(sim::live_bios(), 1);
  auto outstanding = sim::outstanding();
  EXPECT_EQ(std::count_if(outstanding.begin(), outstanding.end(),
                          [](const sim::Allocation& a) { return a.kind == sim::AllocKind::Bio; }),
            1);
  // A get and put pair leaves one reference. Only the second put frees the bio, which the live
  // count dropping to 0 shows.
  bio_get(bio);
  bio_put(bio);
  EXPECT_EQ(sim::live_bios(), 1);
  bio_put(bio);
  EXPECT_EQ(sim::live_bios(), 0);
  // One vector over BIO_MAX_PAGES is refused with nullptr.
  EXPECT_EQ(bio_alloc(GFP_NOIO, BIO_MAX_PAGES + 1), nullptr);
}

// The failure rule for bios makes the GFP_ATOMIC allocation return nullptr while the GFP_NOIO one
// still succeeds. Clearing the rule at the end keeps it from reaching later tests.
TEST_F(BioTest, AtomicAllocationCanBeMadeToFailButWaitingOneCannot) {
  sim::FaultRule rule;
  rule.kind = sim::AllocKind::Bio;
  rule.count = -1;
  sim::inject_alloc_failure(rule);
  EXPECT_EQ(bio_alloc(GFP_ATOMIC, 1), nullptr);
  struct bio* bio = bio_alloc(GFP_NOIO, 1);
  EXPECT_NE(bio, nullptr);
  bio_put(bio);
  sim::clear_alloc_failures();
}

// The bio has room for two vectors. The first two adds fill them (1024 + 512 = 1536 bytes), and
// the third add is refused with 0.
TEST_F(BioTest, AddPageAppendsSegmentsUntilTheBioIsFull) {
  struct bio* bio = new_bio(2);
  EXPECT_EQ(bio_add_page(bio, page, 1024, 512), 1024);
  EXPECT_EQ(bio_add_page(bio, page, 512, 0), 512);
  EXPECT_EQ(bio_add_page(bio, page, 512, 2048), 0);
  EXPECT_EQ(bio->bi_vcnt, 2);
  EXPECT_EQ(bio->bi_size, 1536u);
  EXPECT_EQ(bio->bi_io_vec[0].bv_offset, 512u);
  EXPECT_EQ(bio->bi_io_vec[1].bv_len, 512u);
  bio_put(bio);
}

// Each limit is restored before the next is set, so exactly one limit refuses at a time. With
// max_sectors at 8, the 4096 bytes already added (8 × 512) leave no room. With max_hw_segments at
// 2, one more segment fits. The merge callback accepts up to 512 bytes.
TEST_F(BioTest, AddPageHonoursTheQueueLimits) {
  request_queue_t* q = disk->queue();
  blk_queue_max_sectors(q, 8);
  struct bio* bio = new_bio(4);
  EXPECT_EQ(bio_add_page(bio, page, 4096, 0), 4096);
  EXPECT_EQ(bio_add_page(bio, page, 512, 0), 0) << "max_sectors";
  blk_queue_max_sectors(q, MAX_SECTORS);
  blk_queue_max_hw_segments(q, 2);
  EXPECT_EQ(bio_add_page(bio, page, 512, 0), 512);
  EXPECT_EQ(bio_add_page(bio, page, 512, 512), 0) << "max_hw_segments";
  blk_queue_max_hw_segments(q, MAX_HW_SEGMENTS);
  blk_queue_merge_bvec(q, [](request_queue_t*, struct bio*, struct bio_vec* v) {
    return v->bv_len > 512 ? 0 : static_cast<int>(v->bv_len);
  });
  EXPECT_EQ(bio_add_page(bio, page, 1024, 0), 0) << "merge_bvec_fn";
  EXPECT_EQ(bio_add_page(bio, page, 512, 0), 512);
  blk_queue_merge_bvec(q, nullptr);
  bio_put(bio);
}

TEST_F(BioTest, AddPageWithoutAnOpenDeviceIsReported) {
  struct bio* bio = bio_alloc(GFP_NOIO, 1);
  EXPECT_EQ(bio_add_page(bio, page, 512, 0), 0);
  bio_put(bio);
  auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "bio");
}

TEST_F(BioTest, CloneSharesTheVectorAndRefusesPages) {
  struct bio* bio = new_bio(3);
  bio_add_page(bio, page, 512, 0);
  bio_add_page(bio, page, 1024, 1024);
  // Setting bi_idx to 1 and bi_size to 1024 by hand makes the bio look partly done, so the clone
  // must copy these values and not recompute them.
  bio->bi_idx = 1;
  bio->bi_size = 1024;
  bio->bi_sector = 77;
  bio->bi_rw = WRITE | (1 << BIO_RW_SYNC);
  struct bio* clone = bio_clone(bio, GFP_NOIO);
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(bio_flagged(clone, BIO_CLONED));
  EXPECT_EQ(clone->bi_max_vecs, 3u);
  EXPECT_EQ(clone->bi_vcnt, 2);
  EXPECT_EQ(clone->bi_idx, 1);
  EXPECT_EQ(clone->bi_size, 1024u);
  EXPECT_EQ(clone->bi_sector, 77u);
  EXPECT_EQ(clone->bi_rw, bio->bi_rw);
  EXPECT_EQ(clone->bi_bdev, bdev);
  EXPECT_EQ(clone->bi_io_vec[1].bv_page, page);
  EXPECT_EQ(clone->bi_io_vec[1].bv_offset, 1024u);
  // A clone shares its parent's vector, so adding pages to it is refused with 0.
  EXPECT_EQ(bio_add_page(clone, page, 512, 0), 0);
  bio_put(clone);
  bio_put(bio);
}

struct Ended {
  int calls = 0;
  unsigned bytes = 0;
  int error = 0;
};

// Completion callback that counts its calls and keeps only the last call's byte count and error.
int record_end(struct bio* bio, unsigned bytes, int error) {
  auto* ended = static_cast<Ended*>(bio->bi_private);
  ended->calls++;
  ended->bytes = bytes;
  ended->error = error;
  return 0;
}

// The bio covers 4096 bytes from sector 100. Each 1024-byte completion lowers bi_size by 1024 and
// moves the sector on by 2, so the sectors go 102, then 104.
TEST_F(BioTest, EndioLowersTheResidueAdvancesTheSectorAndClearsUpToDateOnError) {
  struct bio* bio = new_bio(1);
  bio_add_page(bio, page, 4096, 0);
  bio->bi_sector = 100;
  Ended ended;
  bio->bi_end_io = record_end;
  bio->bi_private = &ended;

  bio_endio(bio, 1024, 0);
  EXPECT_EQ(ended.calls, 1);
  EXPECT_EQ(bio->bi_size, 3072u);
  EXPECT_EQ(bio->bi_sector, 102u);
  EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));

  // A completion with an error clears BIO_UPTODATE but still advances the sector and residue.
  bio_endio(bio, 1024, -EIO);
  EXPECT_EQ(ended.error, -EIO);
  EXPECT_FALSE(bio_flagged(bio, BIO_UPTODATE));
  EXPECT_EQ(bio->bi_sector, 104u);

  // More than is left: the call is clamped, and reported.
  bio_endio(bio, 4096, 0);
  // Only 2048 bytes were left, so the 4096-byte completion is cut to 2048 and produces one report.
  EXPECT_EQ(ended.bytes, 2048u);
  EXPECT_EQ(bio->bi_size, 0u);
  EXPECT_EQ(ended.calls, 3);
  auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].text.find("more bytes"), std::string::npos);
  bio_put(bio);
}

}  // namespace
