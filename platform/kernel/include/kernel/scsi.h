// The SCSI layer's device, host and host template, as a gendisk reaches them: the
// gendisk's driver-model device is embedded in the scsi_device (sdev_gendev), and a
// SCSI disk's queue names the scsi_device as its queuedata.
#pragma once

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
