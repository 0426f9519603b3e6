// Wiping of memory that held keys, passwords or other secrets.
#pragma once

#include <cstddef>

// Overwrites the bytes with zeros in a way the compiler does not drop.
void kvat_wipe(void* buffer, std::size_t length);

// Wipes a heap block obtained from malloc, calloc or strdup over its whole allocated size,
// then frees it.  A null pointer does nothing.
void kvat_wipeFree(void* block);
