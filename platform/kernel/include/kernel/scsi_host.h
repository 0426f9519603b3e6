// SCSI hosts made at run time by a low-level driver (usb-storage).
//
// scsi_host_alloc makes a host of a template with `privsize` bytes of zeroed hostdata
// and one reference; scsi_add_host registers it (the template's `present` goes up),
// scsi_remove_host takes it away again (`present` goes down), and the last
// scsi_host_put frees it with its hostdata.  Registration and removal hold the block
// subsystem's semaphore for writing, so that code walking the block subsystem's list
// under its read side sees the template's count and the hosts behind its disks hold
// still.  All of these may sleep.
#pragma once

#include "kernel/scsi.h"

struct Scsi_Host* scsi_host_alloc(struct scsi_host_template* sht, int privsize);
// 0, or -EINVAL for a host that is registered already.
int scsi_add_host(struct Scsi_Host* shost, struct device* dev);
void scsi_remove_host(struct Scsi_Host* shost);
struct Scsi_Host* scsi_host_get(struct Scsi_Host* shost);
void scsi_host_put(struct Scsi_Host* shost);
