// The driver tests' fixtures on a 2.6 kernel: the bio binding's reserve pools and
// caches, and I/O submitted as bios.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "driver_test.h"
#include "kvat/crypt_request.h"
#include "road.h"

namespace kvat_test {

// Binds the road fixture to a 2.6 kernel: the reserve pools and both caches are reset and
// destroyed here. submit builds one bio from an Io, waits on a Completion that harness_end_io
// fills, and copies read data back into the caller's buffer. expect_reserves_full checks that the
// mempools hold every reserved element once no request is active.
sim::KernelVersion driver_kernel() { return sim::KernelVersion::Linux26; }

void reset_reserves() {
  extra_cachep = nullptr;
  emergency_reqs = nullptr;
  emergency_pages = nullptr;
}

void destroy_caches() {
  EXPECT_EQ(kmem_cache_destroy(extra_cachep), 0);
  EXPECT_EQ(kmem_cache_destroy(hwreq_cachep), 0);
}


namespace {

// Shared between the submitting thread and the bio's end_io under the mutex: error keeps the first
// error seen, and done is set once the bio has no bytes left.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int error = 0;
  int calls = 0;
};

// May be called for part of the bio; the bio is complete and the waiter is woken only when bi_size
// reaches zero.
int harness_end_io(struct bio* bio, unsigned int, int error) {
  auto* c = static_cast<Completion*>(bio->bi_private);
  std::lock_guard lock(c->mutex);
  c->calls++;
  if (error && !c->error) c->error = error;
  if (bio->bi_size == 0) {
    c->done = true;
    c->cv.notify_all();
  }
  return 0;
}

}  // namespace

int RoadTest::submit(block_device* bdev, const Io& io, std::span<std::uint8_t> data,
                     const std::function<void()>& before, std::vector<struct page*>* spare) {
  std::size_t spare_used = 0;
  auto page_for_bio = [&]() {
    if (!spare) return alloc_page(GFP_KERNEL);
    EXPECT_LT(spare_used, spare->size());
    // Spare pages are handed out in order and stay owned by the caller.
    return (*spare)[spare_used++];
  };
  EXPECT_EQ(io.bytes % 512, 0u);
  EXPECT_GE(data.size(), io.bytes);
  std::vector<std::pair<struct page*, std::pair<unsigned, unsigned>>> segments;  // page, offset, len
  // Each skipped segment is a whole 512-byte piece at offset 0 of its own page, placed in front of
  // the data.
  for (unsigned i = 0; i < io.skipped; i++) segments.push_back({page_for_bio(), {0, 512}});
  std::size_t left = io.bytes;
  unsigned offset = io.first_offset;
  // Example with 4096-byte pages: 8192 bytes at first_offset 512 give segments of 3584, 4096 and
  // 512 bytes.
  while (left) {
    const unsigned len = static_cast<unsigned>(std::min<std::size_t>(left, PAGE_SIZE - offset));
    segments.push_back({page_for_bio(), {offset, len}});
    left -= len;
    offset = 0;
  }
  struct bio* bio = bio_alloc(GFP_KERNEL, static_cast<int>(segments.size()));
  bio->bi_bdev = bdev;
  bio->bi_sector = io.sector;
  std::size_t at = 0;
  for (std::size_t i = 0; i < segments.size(); i++) {
    auto& [page, place] = segments[i];
    // bio_add_page returns the length it added; any other value means the segment did not fit into
    // the bio.
    EXPECT_EQ(bio_add_page(bio, page, place.second, place.first), static_cast<int>(place.second));
    if (i >= io.skipped) {
      auto* p = static_cast<std::uint8_t*>(page_address(page)) + place.first;
      if (io.rw & WRITE) {
        std::memcpy(p, data.data() + at, place.second);
      } else {
        // Reads start from 0xEE, so bytes that the read never wrote stand out.
        std::memset(p, 0xEE, place.second);
      }
      at += place.second;
    }
  }
  // Moving bi_idx past the skipped segments and taking their bytes out of bi_size makes them look
  // already completed.
  bio->bi_idx = static_cast<unsigned short>(io.skipped);
  bio->bi_size -= io.skipped * 512;
  Completion completion;
  bio->bi_end_io = harness_end_io;
  bio->bi_private = &completion;
  // before runs after every allocation above, right before submission.
  if (before) before();
  submit_bio(io.rw, bio);
  {
    std::unique_lock lock(completion.mutex);
    completion.cv.wait(lock, [&] { return completion.done; });
  }
  // A failed read leaves the caller's data untouched.
  if (!(io.rw & WRITE) && completion.error == 0) {
    at = 0;
    for (std::size_t i = io.skipped; i < segments.size(); i++) {
      auto& [page, place] = segments[i];
      std::memcpy(data.data() + at, static_cast<std::uint8_t*>(page_address(page)) + place.first,
                  place.second);
      at += place.second;
    }
  }
  bio_put(bio);
  // Spare pages belong to the caller and are not freed here.
  if (!spare) {
    for (auto& segment : segments) __free_page(segment.first);
  }
  return completion.error;
}


void RoadTest::expect_reserves_full() {
  expect_no_active_requests(machine_.get());
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
  // The ASSERTs stop the test before mempool_reserved could be given a null pool.
  ASSERT_NE(emergency_pages, nullptr);
  ASSERT_NE(emergency_reqs, nullptr);
  EXPECT_EQ(mempool_reserved(emergency_pages), KVAT_EMERGENCY_PAGES);
  EXPECT_EQ(mempool_reserved(emergency_reqs), KVAT_EMERGENCY_REQS);
}

}  // namespace kvat_test
