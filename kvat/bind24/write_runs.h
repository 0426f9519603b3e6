// The buffer-head binding's record of a write's sectors that do not go to their own
// place, and the run machine that cuts such a write into pieces.
//
// A buffer head holds at most one page: 8 sectors.  The sector walk records every
// dropped sector in `ignore` and every redirected one in `redirect` (with its target
// in `redirect_to`), by index within the buffer head and in ascending order.  When
// more than one kind of sector is present the write is cut into runs: consecutive
// sectors of one kind (redirected ones only while their targets are consecutive too);
// dropped runs are not written.
#pragma once

#include <kernel/types.h>

#define KVAT_BH_MAX_SECTORS 8

struct kvat_extra_handling {
  u8 activated;  // 1 when the write must be cut into runs
  u8 redirect_number;
  u8 redirect[KVAT_BH_MAX_SECTORS];
  u32 redirect_to[KVAT_BH_MAX_SECTORS];
  u8 ignore_number;
  u8 ignore[KVAT_BH_MAX_SECTORS];
  int running_requests;  // pieces in flight, plus a bias while pieces are handed out
  // 1 when none of the write may reach the disk: it ends as failed.
  u8 refused;
};

// One piece to write: sectors [begin, end] of the buffer head, at their own place or,
// when redirected, from sector `target` on.
struct kvat_write_run {
  u8 begin;
  u8 end;
  u8 redirected;
  u32 target;
};

// Cuts a buffer head of `sectors` sectors (1 to 8) by its extra handling into the
// runs to write, in order, into `runs`; returns their number.  *ends_dropped is set
// when the last sector belongs to a dropped run (no closing piece is written then).
int kv_cutWrite(const struct kvat_extra_handling* extra, unsigned sectors,
                struct kvat_write_run runs[KVAT_BH_MAX_SECTORS], int* ends_dropped);
