// The SCSI layer's device, host and host template, as a gendisk reaches them: the
// gendisk's driver-model device is embedded in the scsi_device (sdev_gendev), and a
// SCSI disk's queue names the scsi_device as its queuedata.
#pragma once

#include <atomic>

#include "kernel/device.h"
#include "kernel/types.h"

struct request_queue;
struct module;

// Peripheral device types.
#define TYPE_DISK 0x00
#define TYPE_ROM 0x05
#define TYPE_MOD 0x07
#define TYPE_RBC 0x0e

struct scsi_host_template {
  struct module* module;
  const char* name;
  int present;  // hosts of this template now registered
};

struct Scsi_Host {
  struct scsi_host_template* hostt;
  unsigned int host_no;
  unsigned long hostdata[];  // the low-level driver's private area
};

struct scsi_device {
  struct Scsi_Host* host;
  struct request_queue* request_queue;
  unsigned int channel;
  unsigned int id;
  unsigned int lun;
  char type;               // peripheral device type
  unsigned removable : 1;
  struct device sdev_gendev;
};

#define to_scsi_device(d) container_of(d, struct scsi_device, sdev_gendev)

// 2.4 names.
typedef struct scsi_device Scsi_Device;

// The 2.4 SCSI disk table: one entry per disk unit, 16 per major; the 2.4 gendisk of
// a SCSI disk major names its 16 entries as its real devices (kernel/genhd24.h).  An
// entry without a disk has no device.
typedef struct scsi_disk {
  std::atomic<unsigned long> capacity;  // 512-byte sectors
  std::atomic<Scsi_Device*> device;
} Scsi_Disk;
