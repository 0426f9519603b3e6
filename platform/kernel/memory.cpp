// The general allocator and slab caches.
//
// Memory comes from the host allocator (so the sanitizers see every overrun) and is
// filled with a poison byte, since the kernel does not zero it.  Freed slab objects are
// kept for reuse by size, across caches (recycled_blocks.cpp), except under the
// sanitizers; what matters of a cache here is its name (unique among live caches, as
// on 2.6), its count of live objects, and who owns it.
#include <cstdlib>
#include <map>

#include "kernel/printk.h"
#include "kernel/slab.h"
#include "platform/kernel/core.h"

#define CALLER __builtin_return_address(0)

struct kmem_cache_s {
  std::string name;
  std::size_t size;
  std::size_t align;
  kmem_ctor_t ctor;
  kmem_ctor_t dtor;
  std::atomic<long> live{0};
};

namespace kcore {
namespace {

constexpr unsigned char kAllocPoison = 0x5a;
constexpr std::size_t kMaxKmalloc = 128 * 1024;  // the largest general cache of 2.6
constexpr std::size_t kCacheLine = 64;

struct Caches {
  std::mutex m;
  std::map<std::string, kmem_cache_s*, std::less<>> by_name;
};
Caches& caches() {
  static Caches c;
  return c;
}

void release_block(void* p, const void*) { std::free(p); }
void release_cache(void* p, const void*) { delete static_cast<kmem_cache_s*>(p); }

// What an object of the cache takes: its size rounded up to the cache's alignment.
std::size_t object_bytes(const kmem_cache_s* cache) {
  return (cache->size + cache->align - 1) / cache->align * cache->align;
}

const char* kind_text(sim::AllocKind k) {
  switch (k) {
    case sim::AllocKind::Cache:
      return "slab cache object";
    case sim::AllocKind::Page:
      return "page";
    case sim::AllocKind::Mempool:
      return "mempool";
    case sim::AllocKind::SlabCache:
      return "slab cache";
    default:
      return "other allocation";
  }
}

}  // namespace

void* kmalloc_at(std::size_t size, gfp_t flags, const void* caller) {
  bool may_sleep = flags & __GFP_WAIT;
  if (may_sleep) check_sleep("kmalloc(waiting)", caller);
  const sim_module* owner = owner_for(caller);
  if (size > kMaxKmalloc) return nullptr;
  if (inject_failure(sim::AllocKind::Kmalloc, "", owner, may_sleep)) return nullptr;
  void* p = std::malloc(size ? size : 1);
  if (!p) return nullptr;
  std::memset(p, kAllocPoison, size);
  ledger_add(p, LedgerEntry{sim::AllocKind::Kmalloc, size, owner, caller, {}, nullptr, false, release_block});
  return p;
}

void kfree_at(const void* ptr, const void* caller) {
  if (!ptr) return;
  LedgerEntry e;
  if (!ledger_remove(ptr, sim::AllocKind::Kmalloc, &e)) {
    const std::string what = e.caller ? std::string(" (it is a ") + kind_text(e.kind) + ")" : " (freed twice?)";
    report("bad-free", "kfree(" + describe_address(ptr) + ") of memory kmalloc did not hand out" + what + ", from " +
                           describe_address(caller));
    return;
  }
  std::memset(const_cast<void*>(ptr), kAllocPoison, e.size);
  std::free(const_cast<void*>(ptr));
}

void caches_reset() {
  Caches& c = caches();
  std::lock_guard lk(c.m);
  c.by_name.clear();  // the cache records themselves go with the ledger
}

}  // namespace kcore

void* kmalloc(size_t size, gfp_t flags) { return kcore::kmalloc_at(size, flags, CALLER); }

void kfree(const void* ptr) { kcore::kfree_at(ptr, CALLER); }

kmem_cache_t* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned long flags,
                                kmem_ctor_t ctor, kmem_ctor_t dtor) {
  (void)offset;
  const void* caller = CALLER;
  kcore::check_sleep("kmem_cache_create()", caller);
  if (!name || size == 0 || size > kcore::kMaxKmalloc || (dtor && !ctor) || in_interrupt())
    kcore::oops("bug", std::string("kmem_cache_create(") + (name ? name : "NULL") + "): bad arguments");
  const sim_module* owner = kcore::owner_for(caller);
  if (kcore::inject_failure(sim::AllocKind::SlabCache, name, owner, true)) return nullptr;
  auto* cache = new kmem_cache_s;
  cache->name = name;
  cache->size = size;
  cache->align = (flags & SLAB_HWCACHE_ALIGN) ? kcore::kCacheLine : alignof(std::max_align_t);
  cache->ctor = ctor;
  cache->dtor = dtor;
  bool duplicate;
  {
    kcore::Caches& cs = kcore::caches();
    std::lock_guard lk(cs.m);
    duplicate = !cs.by_name.try_emplace(cache->name, cache).second;
  }
  if (duplicate) {
    // 2.6 prints the name and BUGs: a cache leaked by an earlier load of a module
    // makes the next load of it fail here.
    delete cache;
    printk("kmem_cache_create: duplicate cache %s\n", name);
    kcore::oops("bug", std::string("kmem_cache_create: duplicate cache ") + name);
  }
  kcore::ledger_add(cache, kcore::LedgerEntry{sim::AllocKind::SlabCache, size, owner, caller, cache->name, cache,
                                              false, kcore::release_cache});
  return cache;
}

int kmem_cache_destroy(kmem_cache_t* cache) {
  const void* caller = CALLER;
  if (!cache || in_interrupt()) kcore::oops("bug", "kmem_cache_destroy() of no cache or in interrupt context");
  kcore::check_sleep("kmem_cache_destroy()", caller);
  kcore::settle_all_frees();
  if (cache->live.load() > 0) {
    printk("slab error in kmem_cache_destroy(): cache `%s': Can't free all objects\n", cache->name.c_str());
    kcore::report("slab", "kmem_cache_destroy(" + cache->name + "): " + std::to_string(cache->live.load()) +
                              " objects still allocated, from " + kcore::describe_address(caller));
    return 1;  // the cache stays, name and all
  }
  {
    kcore::Caches& cs = kcore::caches();
    std::lock_guard lk(cs.m);
    auto it = cs.by_name.find(cache->name);
    if (it != cs.by_name.end() && it->second == cache) cs.by_name.erase(it);
  }
  if (!kcore::ledger_remove(cache, sim::AllocKind::SlabCache)) {
    kcore::report("bad-free", "kmem_cache_destroy() of a cache that does not exist, from " +
                                  kcore::describe_address(caller));
    return 1;
  }
  delete cache;
  return 0;
}

void* kmem_cache_alloc(kmem_cache_t* cache, gfp_t flags) {
  const void* caller = CALLER;
  bool may_sleep = flags & __GFP_WAIT;
  if (may_sleep) kcore::check_sleep("kmem_cache_alloc(waiting)", caller);
  const sim_module* owner = kcore::owner_for(caller);
  if (kcore::inject_failure(sim::AllocKind::Cache, cache->name, owner, may_sleep)) return nullptr;
  void* p = kcore::take_block(kcore::object_bytes(cache));
  if (!p) return nullptr;
  std::memset(p, kcore::kAllocPoison, cache->size);
  if (cache->ctor && sim::check_call(reinterpret_cast<const void*>(cache->ctor), "slab constructor"))
    cache->ctor(p, cache, 0);
  cache->live.fetch_add(1);
  kcore::ledger_add(p, kcore::LedgerEntry{sim::AllocKind::Cache, cache->size, owner, caller, cache->name, cache,
                                          false, kcore::release_block});
  return p;
}

namespace {

void finish_cache_free(void* obj, const void* tag, const void* caller) {
  auto* cache = static_cast<kmem_cache_t*>(const_cast<void*>(tag));
  kcore::LedgerEntry e;
  if (!obj || !kcore::ledger_remove(obj, sim::AllocKind::Cache, &e)) {
    kcore::report("bad-free", "kmem_cache_free(" + cache->name + ", " + kcore::describe_address(obj) +
                                  ") of an object the cache did not hand out, from " +
                                  kcore::describe_address(caller));
    return;
  }
  auto* owner_cache = static_cast<kmem_cache_s*>(const_cast<void*>(e.tag));
  if (owner_cache != cache)
    kcore::report("bad-free", "object of cache " + owner_cache->name + " freed to cache " + cache->name +
                                  ", from " + kcore::describe_address(caller));
  if (owner_cache->dtor && sim::check_call(reinterpret_cast<const void*>(owner_cache->dtor), "slab destructor"))
    owner_cache->dtor(obj, owner_cache, 0);
  owner_cache->live.fetch_sub(1);
  std::memset(obj, kcore::kAllocPoison, owner_cache->size);
  kcore::give_block(obj, kcore::object_bytes(owner_cache));
}

}  // namespace

// A destructor is the module's code: it runs while the module is surely there.
void kmem_cache_free(kmem_cache_t* cache, void* obj) {
  if (cache && cache->dtor) {
    finish_cache_free(obj, cache, CALLER);
  } else {
    kcore::free_later(finish_cache_free, obj, cache, CALLER);
  }
}

size_t kmem_cache_size(kmem_cache_t* cache) { return cache->size; }
