// The sector every record and request of this system counts in: 512 bytes, numbered
// from the start of the whole disk.  Nothing beyond the compiler.
#pragma once

#define KVAT_SECTOR_SHIFT 9
#define KVAT_SECTOR_SIZE (1u << KVAT_SECTOR_SHIFT)

static_assert(KVAT_SECTOR_SIZE == 512);
