// A buffer head over a page in high memory on the 2.4 road: its data has no kernel
// address (b_data holds its offset in the page), so the driver works on a low copy the
// kernel's bounce step gives it, and the submitter's page gets the decrypted data of a
// read and sends the encrypted data of a write.
#include <gtest/gtest.h>
#include <kernel/buffer_head.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kvat/kelvatra.h"
#include "road.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  int uptodate = -1;
};

void end_io(struct buffer_head* bh, int uptodate) {
  auto* done = static_cast<Done*>(bh->b_private);
  std::lock_guard lock(done->mutex);
  done->ended = true;
  done->uptodate = uptodate;
  done->cv.notify_all();
}

class Bounce24 : public kvat_test::RoadTest {
 protected:
  // One buffer head of `size` bytes at `offset` in a high page, submitted and waited for.
  int submit_high(int rw, block_device* bdev, std::uint64_t sector, struct page* page, unsigned offset,
                  unsigned short size) {
    Done done;
    struct buffer_head bh{};
    bh.b_page = page;
    bh.b_data = reinterpret_cast<char*>(static_cast<std::uintptr_t>(offset));
    bh.b_size = size;
    bh.b_dev = bh.b_rdev = mk_kdev(MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    bh.b_rsector = static_cast<unsigned long>(sector);
    bh.b_blocknr = bh.b_rsector;
    bh.b_state = (1UL << BH_Lock) | (1UL << BH_Mapped);
    bh.b_end_io = end_io;
    bh.b_private = &done;
    INIT_LIST_HEAD(&bh.b_inode_buffers);
    generic_make_request(rw, &bh);
    std::unique_lock lock(done.mutex);
    done.cv.wait(lock, [&] { return done.ended; });
    return done.uptodate;
  }
};

TEST_F(Bounce24, AHighPageIsReadAndWrittenThroughALowCopy) {
  sim::Disk& hdb = add_encrypted_disk("hdb");
  ASSERT_EQ(start_driver(KELVATRA_ALGO_ID_AES_128), 1);
  block_device* whole = open(hdb);
  struct page* page = alloc_page(GFP_KERNEL);
  ASSERT_NE(page, nullptr);
  page->flags.fetch_or(1UL << PG_highmem);
  ASSERT_EQ(page_address(page), nullptr);
  auto* bytes = static_cast<std::uint8_t*>(kmap(page));
  const Bytes data = kvat_test::pattern(2048, 77);

  std::memcpy(bytes + 1024, data.data(), data.size());
  ASSERT_EQ(submit_high(WRITE, whole, 3000, page, 1024, 2048), 1);
  kvat_test::expect_no_active_requests(machine_.get());
  EXPECT_EQ(raw(hdb, 3000, 4), kvat_test::reference_cipher(algo_, key_, 3000, data, true));

  std::memset(bytes, 0, PAGE_SIZE);
  ASSERT_EQ(submit_high(READ, whole, 3000, page, 1024, 2048), 1);
  EXPECT_EQ(Bytes(bytes + 1024, bytes + 3072), data);
  EXPECT_EQ(Bytes(bytes, bytes + 1024), Bytes(1024, 0)) << "only the buffer's own bytes change";
  kunmap(page);
  page->flags.fetch_and(~(1UL << PG_highmem));
  __free_page(page);
  expect_reserves_full();
}

}  // namespace
