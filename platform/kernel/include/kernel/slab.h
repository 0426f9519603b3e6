// The general allocator and slab caches.
//
// GFP_KERNEL and GFP_NOIO may sleep (and so must not be used in atomic context);
// GFP_ATOMIC never sleeps and may fail.  Memory is not zeroed.  Every allocation is
// recorded in the simulated kernel's ledger with the module that asked for it, and
// may be made to fail by the harness.
#pragma once

#include "kernel/types.h"

#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)

void* kmalloc(size_t size, gfp_t flags);
void kfree(const void* ptr);

#define SLAB_HWCACHE_ALIGN 0x00002000UL

struct kmem_cache_s;
typedef struct kmem_cache_s kmem_cache_t;

typedef void (*kmem_ctor_t)(void* obj, kmem_cache_t* cache, unsigned long flags);

// A second cache of the same name is a kernel BUG, as on 2.6.
kmem_cache_t* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned long flags,
                                kmem_ctor_t ctor, kmem_ctor_t dtor);
// Returns non-zero, and reports, when objects are still allocated.
int kmem_cache_destroy(kmem_cache_t* cache);
void* kmem_cache_alloc(kmem_cache_t* cache, gfp_t flags);
void kmem_cache_free(kmem_cache_t* cache, void* obj);
size_t kmem_cache_size(kmem_cache_t* cache);
