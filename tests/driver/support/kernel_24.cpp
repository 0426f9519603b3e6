// The driver tests' fixtures on a 2.4 kernel: the buffer-head binding's reserve lists
// and cache, and I/O submitted as buffer heads.
#include <gtest/gtest.h>
#include <kernel/buffer_head.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "driver_test.h"
#include "kvat/crypt_request.h"
#include "road.h"

namespace kvat_test {

sim::KernelVersion driver_kernel() { return sim::KernelVersion::Linux24; }

void reset_reserves() {
  INIT_LIST_HEAD(&emergency_pages);
  INIT_LIST_HEAD(&emergency_bhs);
  emergency_reqs = nullptr;
  nr_emergency_bhs = 0;
  atomic_set(&emergency_bhs_used, 0);
  atomic_set(&emergency_bhs_failed, 0);
  atomic_set(&emergency_reqs_failed, 0);
}

void destroy_caches() { EXPECT_EQ(kmem_cache_destroy(hwreq_cachep), 0); }

namespace {

// The buffer heads of one submission end independently; the submission is done once
// all of them have.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t left = 0;
  int error = 0;
};

struct HarnessBh {
  struct buffer_head bh;
  Completion* completion;
};

void harness_end_io(struct buffer_head* bh, int uptodate) {
  auto* c = reinterpret_cast<HarnessBh*>(bh)->completion;
  std::lock_guard lock(c->mutex);
  if (!uptodate && !c->error) c->error = -EIO;
  if (--c->left == 0) c->cv.notify_all();
}

}  // namespace

// A 2.4 file system submits one buffer head per block, each within one page: the
// submission's pages become one buffer head each, for the device's own sectors (a
// partition's are relative to it).  Segments already done have no 2.4 counterpart.
int RoadTest::submit(block_device* bdev, const Io& io, std::span<std::uint8_t> data,
                     const std::function<void()>& before, std::vector<struct page*>* spare) {
  std::size_t spare_used = 0;
  auto page_for_bh = [&]() {
    if (!spare) return alloc_page(GFP_KERNEL);
    EXPECT_LT(spare_used, spare->size());
    return (*spare)[spare_used++];
  };
  EXPECT_EQ(io.bytes % 512, 0u);
  EXPECT_GE(data.size(), io.bytes);
  const kdev_t dev = mk_kdev(MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
  std::vector<HarnessBh> heads;
  heads.reserve(io.bytes / 512 + 1);
  Completion completion;
  std::size_t left = io.bytes;
  std::size_t at = 0;
  unsigned offset = io.first_offset;
  while (left) {
    const unsigned len = static_cast<unsigned>(std::min<std::size_t>(left, PAGE_SIZE - offset));
    HarnessBh& h = heads.emplace_back();
    std::memset(&h.bh, 0, sizeof(h.bh));
    h.completion = &completion;
    h.bh.b_page = page_for_bh();
    h.bh.b_data = static_cast<char*>(page_address(h.bh.b_page)) + offset;
    h.bh.b_size = static_cast<unsigned short>(len);
    h.bh.b_dev = h.bh.b_rdev = dev;
    h.bh.b_rsector = static_cast<unsigned long>(io.sector + at / 512);
    h.bh.b_blocknr = h.bh.b_rsector;
    h.bh.b_state = (1UL << BH_Lock) | (1UL << BH_Mapped);
    h.bh.b_end_io = harness_end_io;
    INIT_LIST_HEAD(&h.bh.b_inode_buffers);
    if (io.rw & WRITE) {
      std::memcpy(h.bh.b_data, data.data() + at, len);
    } else {
      std::memset(h.bh.b_data, 0xEE, len);
    }
    at += len;
    left -= len;
    offset = 0;
  }
  completion.left = heads.size();
  if (before) before();
  for (HarnessBh& h : heads) generic_make_request(io.rw, &h.bh);
  {
    std::unique_lock lock(completion.mutex);
    completion.cv.wait(lock, [&] { return completion.left == 0; });
  }
  if (!(io.rw & WRITE) && completion.error == 0) {
    at = 0;
    for (HarnessBh& h : heads) {
      std::memcpy(data.data() + at, h.bh.b_data, h.bh.b_size);
      at += h.bh.b_size;
    }
  }
  if (!spare) {
    for (HarnessBh& h : heads) __free_page(h.bh.b_page);
  }
  return completion.error;
}

static int list_length(struct list_head* head) {
  int n = 0;
  for (struct list_head* pos = head->next; pos != head; pos = pos->next) n++;
  return n;
}

void RoadTest::expect_reserves_full() {
  expect_no_active_requests(machine_.get());
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
  EXPECT_EQ(nr_emergency_bhs, KVAT_EMERGENCY_BHS);
  EXPECT_EQ(list_length(&emergency_pages), KVAT_EMERGENCY_PAGES);
  EXPECT_EQ(list_length(&emergency_bhs), KVAT_EMERGENCY_BHS);
  int reqs = 0;
  for (kvat_crypt_request* req = emergency_reqs; req; req = req->next) reqs++;
  EXPECT_EQ(reqs, KVAT_EMERGENCY_REQS);
}

}  // namespace kvat_test
