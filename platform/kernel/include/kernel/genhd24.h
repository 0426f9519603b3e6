// The 2.4 gendisk tables: one gendisk per major, found with get_gendisk(kdev).
//
// A major's gendisk describes all its units: unit u owns the minors from
// u << minor_shift, the first of which is the whole disk; part[minor] holds the
// start (absolute, in sectors) and size of every minor, sizes[minor] its size in
// KiB.  A unit without a disk, or whose disk has gone, has size 0 throughout.
//   IDE (majors 3, 22, 33, 34, 56, 57, 88, 89, 90, 91): minor_shift 6, max_p 64,
//     nr_real 2; real_devices is the interface's ide_hwif_t (kernel/ide.h).
//   SCSI disks (majors 8, 65..71): minor_shift 4, max_p 16, nr_real 16;
//     real_devices is the major's 16 entries of the SCSI disk table (Scsi_Disk,
//     kernel/scsi.h).
// The kernel keeps the tables up to date as disks come and go and as partition
// tables are read again; it takes no lock that a reader could take: the records stay
// where they are, and their fields change one by one.
// fops: the disk driver's operations, one record shared by every major the driver
// serves (SCSI disks: all eight majors); null for IDE.  When a device of the major is
// opened, the kernel asks the record's check_media_change whether the medium in the
// drive changed since the last question (1, and the drive forgets it; 0), before it
// reads any of the medium's sectors.  The function can be replaced while devices are
// opened: it is loaded and stored whole.
#pragma once

#include <atomic>

#include "kernel/buffer_head.h"
#include "kernel/ide.h"
#include "kernel/scsi.h"

struct block_device_operations24 {
  std::atomic<int (*)(kdev_t dev)> check_media_change;
};

// A minor's partition record.
struct hd_struct24 {
  std::atomic<unsigned long> start_sect;
  std::atomic<unsigned long> nr_sects;
};

struct gendisk24 {
  int major;
  const char* major_name;  // "hd", "sd"
  int minor_shift;         // minors per unit = 1 << minor_shift
  int max_p;               // minors per unit, the whole disk included
  struct hd_struct24* part;  // indexed by minor
  std::atomic<int>* sizes;   // indexed by minor
  int nr_real;             // units
  void* real_devices;      // ide_hwif_t* or Scsi_Disk*
  struct gendisk24* next;  // the next major's
  struct block_device_operations24* fops;
};

// The gendisk of the device number's major, or null.
struct gendisk24* get_gendisk(kdev_t dev);

// The name of a minor of the major: "hda", "hda1", "sdb"; written to buf, which
// holds at least 32 bytes, and returned.
char* disk_name(struct gendisk24* hd, int minor, char* buf);
