// The removable-media pass of a 2.4 kernel, which walks the SCSI majors' units.
#include "kvat/usb_detection.h"

// Not taken over on this build yet: a pass finds no USB disk.
int kv_scanScsiRd(struct list_head* /*bus_list*/, struct subsystem* /*subsys*/, u8 /*rd_algorithm*/,
                  void* /*rd_crypt_parameter*/, u8 /*fd_algorithm*/, void* /*fd_crypt_parameter*/) {
  return 0;
}
