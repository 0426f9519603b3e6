// A waiting mempool_alloc sleeps until an element comes back, and many threads
// sharing a small pool all get served.
#include <kernel/mempool.h>
#include <kernel/sched.h>
#include <sim/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using sim::AllocKind;
using sim::KernelTest;

// The cache always fails, so the one reserve element goes to the first allocation. The second is
// allowed to wait by GFP_NOIO and can only sleep until that element comes back.
TEST_F(KernelTest, AWaitingAllocationSleepsUntilAnElementIsFreed) {
  kmem_cache_t* cache = kmem_cache_create("waitpool", 32, 0, 0, nullptr, nullptr);
  mempool_t* pool = mempool_create(1, mempool_alloc_slab, mempool_free_slab, cache);
  sim::inject_alloc_failure({AllocKind::Cache, "waitpool", false, 0, -1});
  void* held = mempool_alloc(pool, GFP_ATOMIC);
  ASSERT_NE(held, nullptr);

  std::atomic<int> pid{0};
  std::atomic<void*> got{nullptr};
  std::thread waiter([&] {
    sim::AttachedTask task("waiter");
    pid = current->pid;
    got = mempool_alloc(pool, GFP_NOIO);
  });
  // The free is made only once the waiter is seen asleep, so the test covers a wakeup rather than
  // a free that comes first.
  ASSERT_TRUE(sim::eventually([&] { return pid != 0 && sim::task_sleeping(pid); }));
  EXPECT_EQ(got.load(), nullptr);
  mempool_free(held, pool);
  waiter.join();
  EXPECT_EQ(got.load(), held);

  // Failures are cleared and the element is returned before the destroy, which is a BUG while
  // elements are still out.
  sim::clear_alloc_failures();
  mempool_free(got.load(), pool);
  mempool_destroy(pool);
  kmem_cache_destroy(cache);
}

// Four threads share a two-element reserve while the cache always fails, so each of the 2000
// allocations is served only by waiting for another thread's free. At the end both elements are
// back in the reserve.
TEST_F(KernelTest, ThreadsSharingASmallPoolAreAllServed) {
  kmem_cache_t* cache = kmem_cache_create("sharedpool", 32, 0, 0, nullptr, nullptr);
  mempool_t* pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, cache);
  sim::inject_alloc_failure({AllocKind::Cache, "sharedpool", false, 0, -1});  // the reserve only
  constexpr int kThreads = 4, kRounds = 500;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      sim::AttachedTask task("user");
      for (int i = 0; i < kRounds; ++i) {
        void* e = mempool_alloc(pool, GFP_NOIO);
        if (e) ++served;
        mempool_free(e, pool);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(served.load(), kThreads * kRounds);
  EXPECT_EQ(mempool_reserved(pool), 2);
  sim::clear_alloc_failures();
  mempool_destroy(pool);
  kmem_cache_destroy(cache);
}

}  // namespace
