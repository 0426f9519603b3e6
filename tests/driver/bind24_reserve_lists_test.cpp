// The buffer-head binding's reserve lists: filled at load, handing out elements when
// the kernel has none, waiting (and starting queued disk I/O) while they are empty, and
// taking back what comes back.
#include <gtest/gtest.h>
#include <kernel/buffer_head.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "driver_test.h"
#include "kvat/binding.h"
#include "kvat/crypt_request.h"

namespace {

class ReserveLists : public kvat_test::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    create_caches();
  }
  void TearDown() override {
    sim::clear_alloc_failures();
    kv_cleanupEmergencyPool();
    EXPECT_EQ(nr_emergency_pages, 0);
    EXPECT_EQ(nr_emergency_bhs, 0);
    EXPECT_EQ(nr_emergency_reqs, 0);
    DriverTest::TearDown();
  }
};

// One kind is short and the next kinds are still filled.
TEST_F(ReserveLists, EachKindFillsAsFarAsMemoryLasts) {
  struct Case {
    const char* what;
    sim::AllocKind kind;
    std::string site;
    int skip;
    int pages, bhs, reqs;
  };
  const Case cases[] = {
      {"all of it", sim::AllocKind::Kmalloc, "nothing", 0, 16, 48, 48},
      {"no page", sim::AllocKind::Page, {}, 0, 0, 48, 48},
      {"ten pages", sim::AllocKind::Page, {}, 10, 10, 48, 48},
      {"no buffer head", sim::AllocKind::Cache, "buffer_head", 0, 16, 0, 48},
      {"twenty requests", sim::AllocKind::Cache, "kvat_request", 20, 16, 48, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvat_test::fail_allocations(c.kind, c.site, -1, c.skip);
    kv_initEmergencyPool();
    sim::clear_alloc_failures();
    EXPECT_EQ(nr_emergency_pages, c.pages);
    EXPECT_EQ(nr_emergency_bhs, c.bhs);
    EXPECT_EQ(nr_emergency_reqs, c.reqs);
    kv_cleanupEmergencyPool();
  }
}

// With the kernel out of memory each kind comes from its list; what comes back refills
// the list up to its size and goes to the kernel beyond.
TEST_F(ReserveLists, KernelShortageIsServedFromTheLists) {
  kv_initEmergencyPool();
  kvat_test::fail_allocations(sim::AllocKind::Any, {}, -1);
  struct page* page = kv_allocPage();
  struct buffer_head* bh = kv_allocCipherBh();
  kvat_crypt_request* req = kv_allocCryptRequest();
  sim::clear_alloc_failures();
  ASSERT_NE(page, nullptr);
  ASSERT_NE(bh, nullptr);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES - 1);
  EXPECT_EQ(nr_emergency_bhs, KVAT_EMERGENCY_BHS - 1);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS - 1);
  EXPECT_EQ(atomic_read(&emergency_pages_used), 1);
  EXPECT_EQ(atomic_read(&emergency_bhs_used), 1);
  EXPECT_EQ(atomic_read(&emergency_reqs_used), 1);
  EXPECT_EQ(atomic_read(&emergency_pages_failed), 0);
  EXPECT_EQ(atomic_read(&active_requests), 1);

  // Elements of the kernel's own: once the lists are full again they go back to it.
  struct page* extra_page = kv_allocPage();
  kvat_crypt_request* extra_req = kv_allocCryptRequest();
  kv_freePage(page);
  kv_freeCipherBh(bh);
  kv_freeCryptRequest(req);
  kv_freePage(extra_page);
  kv_freeCryptRequest(extra_req);
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES);
  EXPECT_EQ(nr_emergency_bhs, KVAT_EMERGENCY_BHS);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
  EXPECT_EQ(atomic_read(&active_requests), 0);
}

// An element that I/O in flight will return, once its disk task has run `runs_needed`
// times: each run is one turn of the waiting allocation, and the task is queued again
// for the next turn only after it ran.
struct Returner {
  struct tq_struct task;
  std::function<void()> give_back;
  int runs_needed = 3;
  std::atomic<int> runs{0};
};

void run_returner(void* data) {
  auto* r = static_cast<Returner*>(data);
  if (r->runs.fetch_add(1) + 1 == r->runs_needed) r->give_back();
}

// Every list empty and the kernel out of memory: the allocation starts the queued disk
// I/O, whose completion returns an element, and takes that.  Its _failed counter grows
// by one per call, however many turns the call waits.
TEST_F(ReserveLists, EmptyListWaitsForAReturnedElement) {
  kvat_test::fail_allocations(sim::AllocKind::Any, {}, -1);
  kv_initEmergencyPool();
  ASSERT_EQ(nr_emergency_pages + nr_emergency_bhs + nr_emergency_reqs, 0);

  struct page* page = nullptr;
  struct buffer_head* bh = nullptr;
  kvat_crypt_request* req = nullptr;
  struct Kind {
    const char* what;
    std::function<void()> give_back;
    std::function<bool()> take;
    atomic_t* failed;
  };
  sim::clear_alloc_failures();
  struct page* spare_page = alloc_page(GFP_KERNEL);
  auto* spare_bh = static_cast<struct buffer_head*>(kmem_cache_alloc(bh_cachep, GFP_KERNEL));
  auto* spare_req = static_cast<kvat_crypt_request*>(kmem_cache_alloc(hwreq_cachep, GFP_KERNEL));
  spare_req->held = nullptr;
  atomic_inc(&active_requests);  // as a request in flight is counted
  kvat_test::fail_allocations(sim::AllocKind::Any, {}, -1);
  const Kind kinds[] = {
      {"page", [&] { kv_freePage(spare_page); }, [&] { return (page = kv_allocPage()) == spare_page; },
       &emergency_pages_failed},
      {"buffer head", [&] { kv_freeCipherBh(spare_bh); }, [&] { return (bh = kv_allocCipherBh()) == spare_bh; },
       &emergency_bhs_failed},
      {"request", [&] { kv_freeCryptRequest(spare_req); },
       [&] { return (req = kv_allocCryptRequest()) == spare_req; }, &emergency_reqs_failed},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    Returner returner;
    returner.task.routine = run_returner;
    returner.task.data = &returner;
    returner.give_back = kind.give_back;
    queue_task(&returner.task, &tq_disk);
    std::thread requeuer([&] {
      for (int ran = 1; ran < returner.runs_needed; ran++) {
        while (returner.runs.load() < ran) std::this_thread::yield();
        queue_task(&returner.task, &tq_disk);
      }
    });
    EXPECT_TRUE(kind.take());
    requeuer.join();
    EXPECT_EQ(returner.runs.load(), returner.runs_needed);
    EXPECT_EQ(atomic_read(kind.failed), 1);
  }
  sim::clear_alloc_failures();
  kv_freePage(page);
  kv_freeCipherBh(bh);
  kv_freeCryptRequest(req);
  EXPECT_EQ(atomic_read(&active_requests), 0);
}

}  // namespace
