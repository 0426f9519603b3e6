// The kernel's direct map of physical memory.  The simulated machine has low memory
// only (the first 1 MiB + 128 KiB); an address outside it traps.
#pragma once

#include "kernel/types.h"

void* __va(unsigned long phys);
#define phys_to_virt(p) __va(p)
