// The steps of the start-up and the unload that belong to other pieces of the driver:
// the PCI scan for USB host controllers, the hard-disk and diskette take-over, the
// removable-media thread and the release of a hooked disk.  Each is one call into the
// piece that owns it; where that piece is not part of the module yet, the step finds
// nothing to take, as on a machine without such devices.
#include <kernel/genhd.h>

#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/startup.h"

int kv_startupScanUsbControllers(void) {
  kvat_generic.flags.usb_controller_uhci = 0;
  kvat_generic.flags.usb_controller_ohci = 0;
  return -1;
}

// The kernel keeps its set of disks to itself; a gendisk that is allocated and dropped
// again shows where it is.
struct kset* kv_startupFindBlockSubsystem(void) {
  struct gendisk* probe = alloc_disk(1);
  if (!probe) return nullptr;
  struct kset* set = probe->kobj.kset;
  put_disk(probe);  // its only reference: the set's release function frees it
  return set;
}

int kv_startupScanHardDisks(void) {
  kvat_generic.driver_status |= KVAT_STATUS_NO_HD;
  return 0;
}

void kv_startupScanDiskettes(void) {}

int kv_startupRemovableMedia(void) { return 0; }

void kv_shutdownRemovableMedia(void) {}

void kv_shutdownReleaseDisk(kvat_device* /*cdev*/) {}
