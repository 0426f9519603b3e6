// Module parameters read beyond the start-up (set at load time, read-only afterwards,
// except that the start-up sets `install` itself when it finds no hand-over block).
#pragma once

// Non-zero: installation mode, no encryption.
extern int install;
// Pause between the removable-media thread's passes, in tenths of a second (low byte).
extern int thread_period;
// Thread periods before a newly seen USB disk is checked and taken (low byte).
extern int usb_detection_delay;
// Non-zero: the load fails when no encrypted hard disk is taken.
extern int need_hard_disks;
