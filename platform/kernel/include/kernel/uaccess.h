// Copies between the kernel and the calling process.  User addresses are checked
// against what the calling simulated process has mapped; a fault copies nothing more
// and the functions return the number of bytes not copied.
#pragma once

#include "kernel/types.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

// The end of user space.  The host is a native 64-bit process, so user buffers lie
// where x86-64 Linux puts them, below the 47-bit limit (i386 had 0xC0000000 here).
#define TASK_SIZE 0x00007FFFFFFFF000UL

// The address limit of the calling task: USER_DS checks user addresses; KERNEL_DS
// (set around ioctls the kernel issues itself) lets kernel pointers through.
typedef struct {
  unsigned long seg;
} mm_segment_t;
#define USER_DS (mm_segment_t{TASK_SIZE})
#define KERNEL_DS (mm_segment_t{~0UL})
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);
#define segment_eq(a, b) ((a).seg == (b).seg)

// A limit test only, as in the kernel: the range must not wrap and must end at or
// below the task's address limit.
int access_ok(int type, const void __user* addr, unsigned long size);
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
