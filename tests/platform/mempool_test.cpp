// Memory pools: which source serves an allocation, where a freed element goes, and
// the BUG on destroying a pool with elements out.
#include <kernel/mempool.h>
#include <sim/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::AllocKind;

// Each test starts with a cache of 64-byte objects and a pool whose reserve of 3 is taken from it.
// TearDown destroys the pool before the cache its elements come from.
class MempoolTest : public sim::DeterministicKernelTest {
 protected:
  void SetUp() override {
    DeterministicKernelTest::SetUp();
    cache = kmem_cache_create("pooled", 64, 0, 0, nullptr, nullptr);
    pool = mempool_create(3, mempool_alloc_slab, mempool_free_slab, cache);
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    if (pool) mempool_destroy(pool);
    kmem_cache_destroy(cache);
    DeterministicKernelTest::TearDown();
  }
  // Counts outstanding cache objects, the reserve included, so a change shows whether an element
  // came from the cache or went back to it.
  std::size_t objects() {
    std::size_t n = 0;
    for (const auto& a : sim::outstanding())
      if (a.kind == AllocKind::Cache) ++n;
    return n;
  }
  // With skip 0 and count -1, every allocation from the pooled cache fails until the failures are
  // cleared.
  void fail_allocator() { sim::inject_alloc_failure({AllocKind::Cache, "pooled", false, 0, -1}); }

  kmem_cache_t* cache = nullptr;
  mempool_t* pool = nullptr;
};

TEST_F(MempoolTest, CreationFillsTheReserve) {
  EXPECT_EQ(mempool_reserved(pool), 3);
  EXPECT_EQ(mempool_min_nr(pool), 3);
  EXPECT_EQ(objects(), 3u);
}

TEST_F(MempoolTest, TheAllocatorServesFirstAndTheReserveOnlyWhenItFails) {
  void* a = mempool_alloc(pool, GFP_ATOMIC);
  EXPECT_EQ(mempool_reserved(pool), 3);
  EXPECT_EQ(objects(), 4u);

  fail_allocator();
  std::vector<void*> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(mempool_alloc(pool, GFP_ATOMIC));
  EXPECT_EQ(mempool_reserved(pool), 0);
  EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);  // empty, and may not wait
  sim::clear_alloc_failures();

  // Freed elements refill the reserve first; beyond it they go back to the cache.
  mempool_free(a, pool);
  EXPECT_EQ(mempool_reserved(pool), 1);
  // Of the three left, two refill the reserve to 3 and the third goes back to the cache, taking
  // the object count from 4 to 3.
  for (void* e : taken) mempool_free(e, pool);
  EXPECT_EQ(mempool_reserved(pool), 3);
  EXPECT_EQ(objects(), 3u);
}

TEST_F(MempoolTest, AMempoolFaultSendsTheAllocationToTheReserve) {
  // A Mempool fault skips the allocator for one call, so the element comes from the reserve and no
  // new object appears.
  sim::inject_alloc_failure({AllocKind::Mempool, "", false, 0, 1});
  void* e = mempool_alloc(pool, GFP_NOIO);
  EXPECT_EQ(mempool_reserved(pool), 2);
  EXPECT_EQ(objects(), 3u);
  mempool_free(e, pool);
  EXPECT_EQ(mempool_reserved(pool), 3);
}

TEST_F(MempoolTest, CreationFailsCleanlyWhenTheReserveCannotBeFilled) {
  // With skip 1 and count 1, the first reserve element is allocated and the second fails. Create
  // then returns null after freeing the first.
  sim::inject_alloc_failure({AllocKind::Cache, "pooled", false, 1, 1});
  EXPECT_EQ(mempool_create(2, mempool_alloc_slab, mempool_free_slab, cache), nullptr);
  EXPECT_EQ(objects(), 3u);  // the first element went back
}

TEST_F(MempoolTest, DestroyingAPoolWithElementsOutIsABug) {
  fail_allocator();
  void* e = mempool_alloc(pool, GFP_ATOMIC);
  std::string message;
  EXPECT_TRUE(sim::catch_panic([&] { mempool_destroy(pool); }, &message));
  EXPECT_NE(message.find("mempool_destroy: 1 elements still outstanding"), std::string::npos) << message;
  EXPECT_EQ(take_reports("bug").size(), 1u);
  sim::clear_alloc_failures();
  mempool_free(e, pool);
}

}  // namespace
