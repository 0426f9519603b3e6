// The /proc view "/proc/driver/kvat": one driver-wide file and one file per device
// record, read-only texts for the administrator.
#pragma once

#include <kernel/proc_fs.h>
#include <kernel/types.h>

struct kvat_device;

int kv_procGeneric(char* page, char** start, off_t off, int count, int* eof, void* data);
int kv_procDevices(char* page, char** start, off_t off, int count, int* eof, void* data);

// Creates the directory and the driver-wide file.  0; an entry that cannot be made is
// left out.
int kv_initProc(void);
// Names the record's entry and creates it; nothing for a record without disk and
// without diskette name.
void kv_initProcCdev(struct kvat_device* cdev);
// Removes the record's entry, if it has one.
void kv_releaseProcCdev(struct kvat_device* cdev);
// Removes the driver-wide file and the directory.  0.
int kv_releaseProc(void);
