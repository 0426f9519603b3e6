/*
 * Zeroes secrets with explicit_bzero, and wipes a heap block's whole usable size before freeing
 * it.
 */
#include "lib/memory_wipe.h"

#include <malloc.h>
#include <string.h>

#include <cstdlib>

void kvat_wipe(void* buffer, std::size_t length) {
  if (buffer != nullptr) explicit_bzero(buffer, length);
}

void kvat_wipeFree(void* block) {
  if (block == nullptr) return;
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}
