// Atomic counters and bit operations (sequentially consistent).
#pragma once

#include <atomic>

#include "kernel/types.h"

// Every operation uses std::atomic's default sequentially consistent ordering.
typedef struct {
  std::atomic<int> counter;
} atomic_t;

#define ATOMIC_INIT(i) {i}

static inline int atomic_read(const atomic_t* v) { return v->counter.load(); }
static inline void atomic_set(atomic_t* v, int i) { v->counter.store(i); }
static inline void atomic_add(int i, atomic_t* v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t* v) { v->counter.fetch_sub(i); }
static inline void atomic_inc(atomic_t* v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t* v) { v->counter.fetch_sub(1); }
// fetch_add and fetch_sub return the old value, so the _return forms adjust it to the new one.
static inline int atomic_inc_return(atomic_t* v) { return v->counter.fetch_add(1) + 1; }
static inline int atomic_dec_return(atomic_t* v) { return v->counter.fetch_sub(1) - 1; }
// True only when this call took the counter from 1 to 0, as when the last reference is dropped.
static inline int atomic_dec_and_test(atomic_t* v) { return v->counter.fetch_sub(1) == 1; }
static inline int atomic_sub_and_test(int i, atomic_t* v) { return v->counter.fetch_sub(i) == i; }
static inline int atomic_add_return(int i, atomic_t* v) { return v->counter.fetch_add(i) + i; }

#define BITS_PER_LONG (8 * sizeof(unsigned long))

// Selects the word holding bit nr. With 64-bit longs, nr 70 is bit 6 of word 1.
static inline std::atomic_ref<unsigned long> __bit_word(int nr, volatile unsigned long* addr) {
  return std::atomic_ref<unsigned long>(const_cast<unsigned long*>(addr)[nr / BITS_PER_LONG]);
}
static inline void set_bit(int nr, volatile unsigned long* addr) {
  __bit_word(nr, addr).fetch_or(1UL << (nr % BITS_PER_LONG));
}
static inline void clear_bit(int nr, volatile unsigned long* addr) {
  __bit_word(nr, addr).fetch_and(~(1UL << (nr % BITS_PER_LONG)));
}
static inline int test_bit(int nr, const volatile unsigned long* addr) {
  // The const_cast only serves the shared helper. This path just loads.
  return (__bit_word(nr, const_cast<volatile unsigned long*>(addr)).load() >> (nr % BITS_PER_LONG)) & 1;
}
// Returns the bit's old value, so exactly one of several concurrent setters sees 0.
static inline int test_and_set_bit(int nr, volatile unsigned long* addr) {
  unsigned long m = 1UL << (nr % BITS_PER_LONG);
  return (__bit_word(nr, addr).fetch_or(m) & m) != 0;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long* addr) {
  unsigned long m = 1UL << (nr % BITS_PER_LONG);
  return (__bit_word(nr, addr).fetch_and(~m) & m) != 0;
}
