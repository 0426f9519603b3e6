// Time in ticks.  jiffies is a 32-bit counter, as on i386, that starts five minutes
// before it wraps, so comparisons must use time_after and friends.
#pragma once

#include "kernel/types.h"

unsigned long __read_jiffies(void);
extern int __kernel_hz;

#define jiffies (__read_jiffies())
#define HZ (__kernel_hz)

#define time_after(a, b) ((s32)((u32)(b) - (u32)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
