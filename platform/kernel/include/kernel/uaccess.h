// Copies between the kernel and the calling process.  User addresses are checked
// against what the calling simulated process has mapped; a fault copies nothing more
// and the functions return the number of bytes not copied.
#pragma once

#include "kernel/types.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1
#define TASK_SIZE 0xC0000000UL

// A limit test only, as on i386.
int access_ok(int type, const void __user* addr, unsigned long size);
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
