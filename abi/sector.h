// The sector every record and request of this system counts in: 512 bytes, numbered
// from the start of the whole disk.  Nothing beyond the compiler.
#pragma once

// A plain int constant, like the literal it stands for: it compares with signed and
// unsigned sizes alike.
#define KVAT_SECTOR_SHIFT 9
#define KVAT_SECTOR_SIZE (1 << KVAT_SECTOR_SHIFT)

static_assert(KVAT_SECTOR_SIZE == 512);
