// Time in ticks.  jiffies is a 32-bit counter, as on i386, that starts five minutes
// before it wraps, so comparisons must use time_after and friends.
#pragma once

#include "kernel/types.h"

unsigned long __read_jiffies(void);
extern int __kernel_hz;

// Reads like the kernel's variable (and cannot be written).  An object rather than a
// macro, so that the harness's own sim::jiffies() stays usable beside it.
struct __jiffies_counter {
  operator unsigned long() const { return __read_jiffies(); }
};
inline constexpr __jiffies_counter jiffies{};

#define HZ (__kernel_hz)

#define time_after(a, b) ((s32)((u32)(b) - (u32)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
