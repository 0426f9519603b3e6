// Memory pools with the semantics of early 2.6.
//
// mempool_alloc first tries the allocator without waiting, then takes a reserved
// element, and only when the reserve is empty and the flags allow waiting sleeps until
// mempool_free returns one.  mempool_destroy with elements outstanding is a BUG.
#pragma once

#include "kernel/slab.h"

typedef void* mempool_alloc_t(gfp_t gfp_mask, void* pool_data);
typedef void mempool_free_t(void* element, void* pool_data);

struct mempool_s;
typedef struct mempool_s mempool_t;

mempool_t* mempool_create(int min_nr, mempool_alloc_t* alloc_fn, mempool_free_t* free_fn,
                          void* pool_data);
void mempool_destroy(mempool_t* pool);
void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask);
void mempool_free(void* element, mempool_t* pool);

// The number of elements in the reserve now, and the reserve's size.
int mempool_reserved(const mempool_t* pool);
int mempool_min_nr(const mempool_t* pool);

void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
