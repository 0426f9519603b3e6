// Cache prefetch hints.
#pragma once

// Asks for the cache line at x to be brought in for writing; a hint only.
static inline void prefetchw(const void* x) { __builtin_prefetch(x, 1, 3); }
