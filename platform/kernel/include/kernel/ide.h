// The IDE layer's drive record, as a gendisk reaches it: the driver data of the
// gendisk's driver-model device (driverfs_dev).
#pragma once

#include "kernel/device.h"
#include "kernel/types.h"

// Media bytes.
#define ide_disk 0x20
#define ide_cdrom 0x05
#define ide_optical 0x07
#define ide_tape 0x01
#define ide_floppy 0x00

typedef struct ide_drive_s {
  char name[4];              // "hda" ...
  u8 media;
  unsigned removable : 1;    // the drive reports removable media
  unsigned present : 1;
  unsigned int head;         // BIOS geometry
  unsigned int sect;
  unsigned int cyl;
  struct gendisk* disk;
  struct device gendev;
} ide_drive_t;

// The 2.4 IDE interface: one per major, its two units' drive records by value.  The
// 2.4 gendisk of the major names it as its real devices (kernel/genhd24.h).
#define MAX_DRIVES 2
typedef struct hwif_s {
  char name[6];  // "ide0" ...
  int major;
  ide_drive_t drives[MAX_DRIVES];
} ide_hwif_t;
