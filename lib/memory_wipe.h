// Wiping of memory that held keys, passwords or other secrets.
#pragma once

#include <cstddef>

// Overwrites the bytes with zeros in a way the compiler does not drop.
void kvat_wipe(void* buffer, std::size_t length);

// Wipes a heap block obtained from malloc, calloc or strdup over its whole allocated size,
// then frees it.  A null pointer does nothing.
void kvat_wipeFree(void* block);

#include <new>
#include <vector>

// An allocator that wipes every block before it goes back to the heap, so that a vector
// holding secrets leaves no copy behind when it grows, shrinks or dies.
template <class T>
struct kvat_wiping_allocator {
  using value_type = T;
  kvat_wiping_allocator() = default;
  template <class U>
  kvat_wiping_allocator(const kvat_wiping_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    kvat_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const kvat_wiping_allocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that may hold secrets, wiped whenever their storage is released.
using kvat_wiped_bytes = std::vector<unsigned char, kvat_wiping_allocator<unsigned char>>;
