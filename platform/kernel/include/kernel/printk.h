// printk, panic and BUG.
//
// printk keeps kernel vsnprintf semantics.  A level prefix "<0>".."<7>" counts only at
// the start of a line; text without a trailing newline continues the current line.
// panic and BUG never return: they log "Kernel panic: <text>" and end the context
// that hit them, handing control back to the harness (see sim::catch_panic); a panic
// also halts the simulated CPUs.
#pragma once

#include "kernel/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void __kernel_bug(const char* file, int line, const char* func);

#define BUG() __kernel_bug(__FILE__, __LINE__, __func__)
#define BUG_ON(cond)           \
  do {                         \
    if (unlikely(cond)) BUG(); \
  } while (0)
