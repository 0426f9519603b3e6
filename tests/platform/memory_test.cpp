// kmalloc, slab caches and pages: the ledger, fault injection and the kernel's own
// complaints (duplicate cache names, caches destroyed with objects alive, bad frees).
#include <kernel/bio.h>
#include <kernel/mm.h>
#include <kernel/sched.h>
#include <kernel/printk.h>
#include <kernel/slab.h>
#include <sim/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::AllocKind;
using sim::DeterministicKernelTest;

using MemoryTest = DeterministicKernelTest;

TEST_F(MemoryTest, KmallocIsRecordedUntilFreedAndIsNotZeroed) {
  auto* p = static_cast<unsigned char*>(kmalloc(40, GFP_KERNEL));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::any_of(p, p + 40, [](unsigned char b) { return b != 0; }));
  auto out = sim::outstanding("kernel");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, AllocKind::Kmalloc);
  EXPECT_EQ(out[0].size, 40u);
  EXPECT_NE(out[0].site.find("memory_test"), std::string::npos) << out[0].site;
  kfree(p);
  EXPECT_TRUE(sim::outstanding().empty());
  kfree(nullptr);
}

TEST_F(MemoryTest, FreeingTwiceOrFreeingForeignMemoryIsReported) {
  void* p = kmalloc(8, GFP_ATOMIC);
  kfree(p);
  kfree(p);
  int local = 0;
  kfree(&local);
  EXPECT_EQ(take_reports("bad-free").size(), 2u);

  kmem_cache_t* cache = kmem_cache_create("memtest", 32, 0, 0, nullptr, nullptr);
  void* obj = kmem_cache_alloc(cache, GFP_KERNEL);
  kfree(obj);  // belongs to the cache
  EXPECT_EQ(take_reports("bad-free").size(), 1u);
  kmem_cache_free(cache, obj);
  EXPECT_EQ(kmem_cache_destroy(cache), 0);
}

// Thousands of blocks in and out of the ledger in a mixed order, so that its table
// grows and entries move up when others leave: every live block stays known, and a
// freed one is forgotten.
TEST_F(MemoryTest, TheLedgerKnowsEveryLiveBlockThroughManyAllocationsAndFrees) {
  std::mt19937 random(7);
  std::vector<void*> live;
  for (int i = 0; i < 20000; i++) {
    if (!live.empty() && random() % 3 == 0) {
      std::swap(live[random() % live.size()], live.back());
      kfree(live.back());
      live.pop_back();
    } else {
      live.push_back(kmalloc(1 + random() % 200, GFP_KERNEL));
    }
  }
  EXPECT_TRUE(take_reports("bad-free").empty());
  EXPECT_EQ(sim::outstanding("kernel").size(), live.size());

  void* freed = live.back();
  live.pop_back();
  kfree(freed);
  kfree(freed);
  EXPECT_EQ(take_reports("bad-free").size(), 1u);
  for (void* p : live) kfree(p);
  EXPECT_TRUE(take_reports("bad-free").empty());
  EXPECT_TRUE(sim::outstanding().empty());
}

// The rule's fields are spelt out rather than held as a sim::FaultRule: GCC 12 at
// -O2 and above warns of an uninitialised std::string when a table of
// aggregates holding one is built.
struct FaultCase {
  const char* name;
  AllocKind kind;
  const char* site;
  bool atomic_only;
  int skip, count;
  // Results of a run of allocations: GFP_KERNEL from "a", GFP_ATOMIC from "a",
  // GFP_KERNEL from "b", kmalloc GFP_ATOMIC, twice over.
  std::vector<bool> expect_ok;
};

const FaultCase kFaultCases[] = {
    {"any cache object, first two", AllocKind::Cache, "", false, 0, 2,
     {false, false, true, true, true, true, true, true}},
    {"skip one, then one", AllocKind::Any, "", false, 1, 1, {true, false, true, true, true, true, true, true}},
    {"only cache b, always", AllocKind::Cache, "b", false, 0, -1,
     {true, true, false, true, true, true, false, true}},
    {"only allocations that may not sleep", AllocKind::Any, "", true, 0, -1,
     {true, false, true, false, true, false, true, false}},
    {"kmalloc only", AllocKind::Kmalloc, "", false, 0, 1, {true, true, true, false, true, true, true, true}},
};

TEST_F(MemoryTest, InjectedFaultsHitTheChosenAllocations) {
  kmem_cache_t* a = kmem_cache_create("a", 24, 0, 0, nullptr, nullptr);
  kmem_cache_t* b = kmem_cache_create("b", 24, 0, 0, nullptr, nullptr);
  for (const auto& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    sim::inject_alloc_failure({c.kind, c.site, c.atomic_only, c.skip, c.count});
    int failed_before = sim::failed_allocations();
    std::vector<bool> ok;
    for (int round = 0; round < 2; ++round) {
      void* p1 = kmem_cache_alloc(a, GFP_KERNEL);
      void* p2 = kmem_cache_alloc(a, GFP_ATOMIC);
      void* p3 = kmem_cache_alloc(b, GFP_KERNEL);
      void* p4 = kmalloc(10, GFP_ATOMIC);
      ok.insert(ok.end(), {p1 != nullptr, p2 != nullptr, p3 != nullptr, p4 != nullptr});
      if (p1) kmem_cache_free(a, p1);
      if (p2) kmem_cache_free(a, p2);
      if (p3) kmem_cache_free(b, p3);
      kfree(p4);
    }
    EXPECT_EQ(ok, c.expect_ok);
    EXPECT_EQ(sim::failed_allocations() - failed_before,
              static_cast<int>(std::count(c.expect_ok.begin(), c.expect_ok.end(), false)));
    sim::clear_alloc_failures();
  }
  kmem_cache_destroy(a);
  kmem_cache_destroy(b);
}

TEST_F(MemoryTest, ADuplicateCacheNameIsABug) {
  kmem_cache_t* first = kmem_cache_create("kvat_request", 64, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  std::string message;
  EXPECT_TRUE(sim::catch_panic([] { kmem_cache_create("kvat_request", 64, 0, 0, nullptr, nullptr); }, &message));
  EXPECT_EQ(message, "kmem_cache_create: duplicate cache kvat_request");
  EXPECT_TRUE(sim::klog_contains("kmem_cache_create: duplicate cache kvat_request"));
  EXPECT_EQ(take_reports("bug").size(), 1u);
  EXPECT_EQ(kmem_cache_destroy(first), 0);
  // Once destroyed the name is free again.
  kmem_cache_t* again = kmem_cache_create("kvat_request", 64, 0, 0, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  kmem_cache_destroy(again);
}

TEST_F(MemoryTest, DestroyingACacheWithLiveObjectsFailsAndKeepsTheCache) {
  kmem_cache_t* cache = kmem_cache_create("kvat_extra", 48, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  void* obj = kmem_cache_alloc(cache, GFP_NOIO);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(obj) % 64, 0u);
  EXPECT_EQ(kmem_cache_size(cache), 48u);
  EXPECT_NE(kmem_cache_destroy(cache), 0);
  EXPECT_EQ(take_reports("slab").size(), 1u);
  EXPECT_TRUE(sim::klog_contains("slab error in kmem_cache_destroy(): cache `kvat_extra': Can't free all objects"));
  EXPECT_TRUE(sim::catch_panic([] { kmem_cache_create("kvat_extra", 48, 0, 0, nullptr, nullptr); }));
  take_reports("bug");
  kmem_cache_free(cache, obj);
  EXPECT_EQ(kmem_cache_destroy(cache), 0);
}

int constructed = 0;
void count_ctor(void* obj, kmem_cache_t*, unsigned long) {
  ++constructed;
  static_cast<int*>(obj)[0] = 42;
}

TEST_F(MemoryTest, CacheConstructorPreparesEachObject) {
  constructed = 0;
  kmem_cache_t* cache = kmem_cache_create("ctor", sizeof(int) * 4, 0, 0, count_ctor, nullptr);
  int* obj = static_cast<int*>(kmem_cache_alloc(cache, GFP_KERNEL));
  EXPECT_EQ(obj[0], 42);
  EXPECT_EQ(constructed, 1);
  kmem_cache_free(cache, obj);
  kmem_cache_destroy(cache);
}

// Page memory may be handed out again after a free: what its last owner left in it
// (a key, plain text) must not reach the next one.
TEST_F(MemoryTest, APageUsedAndFreedComesBackPoisoned) {
  for (int round = 0; round < 3; round++) {
    struct page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    auto* data = static_cast<unsigned char*>(page_address(pg));
    EXPECT_TRUE(std::all_of(data, data + PAGE_SIZE, [](unsigned char b) { return b == PAGE_POISON; }));
    std::fill(data, data + PAGE_SIZE, static_cast<unsigned char>(0xA5));
    __free_page(pg);
  }
  EXPECT_TRUE(sim::outstanding().empty());
}

TEST_F(MemoryTest, PagesArePoisonedCountedAndFreedAtTheLastReference) {
  struct page* pg = alloc_page(GFP_KERNEL);
  ASSERT_NE(pg, nullptr);
  auto* data = static_cast<unsigned char*>(page_address(pg));
  EXPECT_TRUE(std::all_of(data, data + PAGE_SIZE, [](unsigned char b) { return b == PAGE_POISON; }));
  EXPECT_EQ(page_count(pg), 1);
  get_page(pg);
  put_page(pg);
  EXPECT_EQ(sim::outstanding().size(), 1u);
  EXPECT_EQ(sim::outstanding()[0].kind, AllocKind::Page);
  EXPECT_FALSE(PageDirty(pg));
  EXPECT_EQ(set_page_dirty(pg), 1);
  EXPECT_EQ(set_page_dirty(pg), 0);
  EXPECT_TRUE(PageDirty(pg));
  __free_page(pg);
  EXPECT_TRUE(sim::outstanding().empty());
}

TEST_F(MemoryTest, AtomicMappingsHoldTheirSlotAndMakeTheCallerAtomic) {
  struct page* src = alloc_page(GFP_KERNEL);
  struct page* dst = alloc_page(GFP_KERNEL);
  void* s = kmap_atomic(src, KM_USER0);
  void* d = kmap_atomic(dst, KM_USER1);
  EXPECT_EQ(s, page_address(src));
  EXPECT_EQ(d, page_address(dst));
  EXPECT_TRUE(in_atomic());
  kmap_atomic(src, KM_USER0);  // slot taken
  EXPECT_EQ(take_reports("kmap").size(), 1u);
  kunmap_atomic(s, KM_USER0);
  kunmap_atomic(d, KM_USER1);
  kunmap_atomic(s, KM_USER0);
  EXPECT_FALSE(in_atomic());
  kunmap_atomic(s, KM_USER0);  // not mapped
  EXPECT_EQ(take_reports("kmap").size(), 1u);
  __free_page(src);
  __free_page(dst);
}

// On several CPUs the bookkeeping of a free made in a tasklet may wait for the
// freeing thread's next sleep; whoever reads the ledger, a cache's count or the reports
// still sees every free made.
using MemoryOnThreadsTest = sim::KernelTest;

TEST_F(MemoryOnThreadsTest, FreesInATaskletOfAThreadThatHasNotSleptSinceAreSeenByEveryReader) {
  kmem_cache_t* cache = kmem_cache_create("freed-on-a-thread", 48, 0, 0, nullptr, nullptr);
  std::atomic<bool> freed{false}, checked{false};
  std::thread freer([&] {
    sim::AttachedTask task("freer");
    void* once = kmem_cache_alloc(cache, GFP_KERNEL);
    void* twice = kmem_cache_alloc(cache, GFP_KERNEL);
    struct bio* bio = bio_alloc(GFP_NOIO, 1);
    sim::run_in_softirq([&] {
      kmem_cache_free(cache, once);
      kmem_cache_free(cache, twice);
      kmem_cache_free(cache, twice);
      bio_put(bio);
    });
    freed = true;
    while (!checked) std::this_thread::yield();  // the thread neither sleeps nor ends
  });
  while (!freed) std::this_thread::yield();
  EXPECT_EQ(take_reports("bad-free").size(), 1u);
  EXPECT_EQ(sim::outstanding("kernel").size(), 1u) << "only the cache itself";
  EXPECT_EQ(kmem_cache_destroy(cache), 0);
  checked = true;
  freer.join();
}

// Freed cache objects are kept for the next allocations of their size, and the
// crypt tasklet frees on one thread what submitters allocated on others: an object
// that comes back, from this thread or another, is as large and as aligned as its
// cache says and carries nothing of its last owner.
TEST_F(MemoryOnThreadsTest, ACacheObjectHandedOutAgainIsWholeAlignedAndPoisoned) {
  struct Shape {
    const char* name;
    std::size_t size;
    unsigned long flags;
  };
  // Sizes that share a kept size with others, and one beyond the kept sizes.
  const Shape shapes[] = {
      {"small", 24, 0},
      {"line", 100, SLAB_HWCACHE_ALIGN},
      {"line-and-more", 120, 0},
      {"odd", 700, 0},
      {"kilobyte", 1024, SLAB_HWCACHE_ALIGN},
      {"large", 2000, 0},
  };
  constexpr int kObjects = 100;
  std::vector<kmem_cache_t*> caches;
  for (const Shape& s : shapes) caches.push_back(kmem_cache_create(s.name, s.size, 0, s.flags, nullptr, nullptr));

  auto use_and_free = [&] {
    for (std::size_t c = 0; c < caches.size(); c++) {
      std::vector<void*> objects;
      for (int i = 0; i < kObjects; i++) {
        void* obj = kmem_cache_alloc(caches[c], GFP_KERNEL);
        std::memset(obj, 0xA5, shapes[c].size);
        objects.push_back(obj);
      }
      for (void* obj : objects) kmem_cache_free(caches[c], obj);
    }
  };
  std::thread([&] {
    sim::AttachedTask task("other");
    use_and_free();
  }).join();
  use_and_free();

  for (std::size_t c = 0; c < caches.size(); c++) {
    std::vector<void*> objects;
    for (int i = 0; i < 2 * kObjects; i++) {
      auto* obj = static_cast<unsigned char*>(kmem_cache_alloc(caches[c], GFP_KERNEL));
      ASSERT_NE(obj, nullptr);
      EXPECT_GE(malloc_usable_size(obj), shapes[c].size) << shapes[c].name;
      if (shapes[c].flags & SLAB_HWCACHE_ALIGN) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(obj) % 64, 0u) << shapes[c].name;
      }
      EXPECT_TRUE(std::all_of(obj, obj + shapes[c].size, [](unsigned char b) { return b == 0x5a; }))
          << shapes[c].name;
      objects.push_back(obj);
    }
    EXPECT_EQ(sim::outstanding("kernel").size(), caches.size() + objects.size());
    for (void* obj : objects) kmem_cache_free(caches[c], obj);
  }
  for (kmem_cache_t* cache : caches) EXPECT_EQ(kmem_cache_destroy(cache), 0);
  EXPECT_TRUE(take_reports("bad-free").empty());
}

// Freed pages are kept for the next allocations, first by the thread that freed them
// and, once it has ended, by any: a page that comes back, from this thread or an ended
// one, carries nothing of its last owner.
TEST_F(MemoryOnThreadsTest, APageHandedOutAgainFromThisThreadOrAnEndedOneIsPoisoned) {
  constexpr int kPages = 100;  // more than a thread keeps for itself
  auto use_and_free = [] {
    std::vector<struct page*> pages;
    for (int i = 0; i < kPages; i++) {
      pages.push_back(alloc_page(GFP_KERNEL));
      std::memset(page_address(pages.back()), 0xA5, PAGE_SIZE);
    }
    for (struct page* pg : pages) __free_page(pg);
  };
  std::thread([&] {
    sim::AttachedTask task("other");
    use_and_free();
  }).join();
  use_and_free();

  std::vector<struct page*> pages;
  for (int i = 0; i < 2 * kPages; i++) {
    struct page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    auto* data = static_cast<unsigned char*>(page_address(pg));
    EXPECT_TRUE(std::all_of(data, data + PAGE_SIZE, [](unsigned char b) { return b == PAGE_POISON; }));
    pages.push_back(pg);
  }
  for (struct page* pg : pages) __free_page(pg);
  EXPECT_TRUE(take_reports("bad-free").empty());
}

TEST(MemoryShutdownTest, ShutdownReturnsWhatIsStillAllocated) {
  sim::boot();
  kmalloc(100, GFP_KERNEL);
  alloc_page(GFP_KERNEL);
  kmem_cache_alloc(kmem_cache_create("left", 8, 0, 0, nullptr, nullptr), GFP_KERNEL);
  EXPECT_EQ(sim::outstanding().size(), 4u);
  sim::shutdown();  // the sanitizers' leak check sees nothing of it
  EXPECT_TRUE(sim::outstanding().empty());
  sim::boot();
  kmem_cache_t* c = kmem_cache_create("left", 8, 0, 0, nullptr, nullptr);  // a fresh kernel
  EXPECT_NE(c, nullptr);
  kmem_cache_destroy(c);
  sim::shutdown();
}

}  // namespace
