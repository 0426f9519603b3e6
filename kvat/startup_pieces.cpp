// The steps of the start-up and the unload that belong to other pieces of the driver:
// the PCI scan for USB host controllers, the diskette take-over and the removable-media
// thread.  Each is one call into the piece that owns it; where that piece is not part
// of the module yet, the step finds nothing to take, as on a machine without such
// devices.
#include "kvat/diskettes.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/startup.h"

int kv_startupScanUsbControllers(void) {
  kvat_generic.flags.usb_controller_uhci = 0;
  kvat_generic.flags.usb_controller_ohci = 0;
  return -1;
}

void kv_startupScanDiskettes(void) {
  // The located block's diskette algorithm; its key context was built from it at load.
  const auto* base_info =
      reinterpret_cast<const _KELVATRA_TLV_BASE_INFO*>(kv_getTlvPointer(KELVATRA_TAG_BASE_INFO));
  if (base_info) kv_scanAvailableFd(base_info->fd_algorithm_id, fd_crypt_parameter);
}

int kv_startupRemovableMedia(void) { return 0; }

void kv_shutdownRemovableMedia(void) {}
