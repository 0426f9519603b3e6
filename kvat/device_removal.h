// Removal of device records while the system runs: a USB device that went away, a
// disk whose protection is given up.
#pragma once

#include <kernel/list.h>

struct kvat_device;

// Record removals (and the lookups that lead to them) run one at a time: the polling
// thread's passes and the control requests that forget a disk.
void kv_lockDeviceRemoval(void);
void kv_unlockDeviceRemoval(void);

// First half of a removal: takes the record out of its list, so that no walk finds it,
// removes its /proc entry, and gives its queue back its own function unless another
// record still shares it, taking it out of the major table, so that no new bio finds
// it.  -1 (record kept) for a null record, else 0.
int kv_detachDevice(struct kvat_device* cdev);
// Second half: waits until no bio or crypt request still refers to the record, then
// frees it.  Sleeps.  The waiting alone, which leaves the record to be freed, is
// kv_quiesceDetachedDevice.
void kv_freeDetachedDevice(struct kvat_device* cdev);
void kv_quiesceDetachedDevice(struct kvat_device* cdev);
// Both halves: 0, or -1 (record kept).
int kv_forgetDevice(struct kvat_device* cdev);

// Gives up the protection of the disk behind the node fd: its record is forgotten and
// its queue runs its own function again.  0 (also when the node has no record), -1
// when fd names no inode, -EBUSY when a file system of the disk is mounted and the disk
// may hold encrypted sectors (anything but a plain hard disk).
int kv_disableProtection(int fd);
