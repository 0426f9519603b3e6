// The control device "/dev/kvat" (misc major 10): registration, request dispatch and
// the requests that only report.
#pragma once

#include <kernel/fs.h>
#include <kernel/miscdevice.h>
#include <kernel/types.h>
#include <kernel/vfs.h>

#include "abi/control.h"

struct kvat_device;

extern struct miscdevice kelvatra_miscdev;
extern const struct file_operations kelvatra_fops;

// Registers the device under `minor`: 0, or 1 when registration failed (the driver then
// runs without control device; kvat_generic.device_minor stays 0).
int kv_initDevice(void);
// Deregisters the device if it is registered.  0.
int kv_releaseDevice(void);
int kv_ioctl(struct inode* inode, struct file* file, unsigned int cmd, unsigned long arg);

// ---------------------------------------------------------------------------------
// Open files of the calling process.  The file comes with a reference, so that another
// thread of the process closing the descriptor meanwhile cannot take it away; the
// caller drops it with fput.  The ByFd lookups leave the pinned file (or null when fd
// names no open file) in *file, also when the step they look for is missing.

struct file* cd_getFileStructByFd(int fd);
struct dentry* kv_getDentryByFd(int fd, struct file** file);
struct inode* kv_getInodeByFd(int fd, struct file** file);
struct super_block* kv_getSbByFd(int fd, struct file** file);

// A kernel copy of the caller's data area (`size` bytes at `data`), freed with kfree;
// null when size is 0, the range is not the caller's, memory is short or the copy fails.
void* kv_getKernelBuffer(const kvat_ioctl_buffer* buffer);
// Copies `size` bytes of `kernel_data` to the caller's data area: 0, or -1.
int kv_putKernelBuffer(const void* kernel_data, const kvat_ioctl_buffer* buffer);

// ---------------------------------------------------------------------------------
// Queries

u32 kv_getDriverStatus(void);
int kv_getDriverInfo(kvat_driver_info* info);
// The installation disk as an old 16-bit device number (major << 8 | minor), or 0.
u32 kv_getInstallDevice(void);
// KVAT_DEVICE_* class of the block-device node behind fd, or -1.
int kv_checkDevice(int fd);
// KVAT_CDI_VALID with the record filled, KVAT_CDI_PARTITION or KVAT_CDI_NOT_MANAGED
// (record untouched), or -1.
int kv_getCryptDeviceInfo(int fd, kvat_crypt_device_info* info);
// 1 when a file system is mounted on the device or one of its minors, 0 when none is,
// -1 when that cannot be told.
int kv_isMounted(struct kvat_device* cdev);
