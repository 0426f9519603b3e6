// Module parameters read beyond the start-up (set at load time, read-only afterwards,
// except that the start-up sets `install` itself when it finds no hand-over block).
#pragma once

#include "abi/control.h"

// Non-zero: installation mode, no encryption.
extern int install;
// Pause between the removable-media thread's passes, in tenths of a second (low byte).
extern int thread_period;
// Thread periods before a newly seen USB disk is checked and taken (low byte).
extern int usb_detection_delay;
// Non-zero: the load fails when no encrypted hard disk is taken.  Version 0.6 and older
// have no such parameter: their load goes on without hard disks.
#if KVAT_DRIVER_VERSION_LOW >= 8
extern int need_hard_disks;
#else
static constexpr int need_hard_disks = 0;
#endif
