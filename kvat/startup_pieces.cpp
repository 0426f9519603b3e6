// The steps of the start-up and the unload that belong to other pieces of the driver:
// the PCI scan for USB host controllers, the diskette take-over and the removable-media
// thread.  Each is one call into the piece that owns it.
#include "kvat/diskettes.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/startup.h"
#include "kvat/usb_detection.h"

int kv_startupScanUsbControllers(void) { return kv_scanPci(&kvat_generic); }

void kv_startupScanDiskettes(void) {
  // The located block's diskette algorithm; its key context was built from it at load.
  const _KELVATRA_TLV_BASE_INFO* base_info = kv_getBaseInfo();
  if (base_info) kv_scanAvailableFd(base_info->fd_algorithm_id, fd_crypt_parameter);
}

int kv_startupRemovableMedia(void) {
  // The located block's algorithm ids; the key contexts were built from it at load.
  const _KELVATRA_TLV_BASE_INFO* base_info = kv_getBaseInfo();
  if (!base_info) return -1;
  return kv_initRd(block_subsys, base_info->rd_algorithm_id, rd_crypt_parameter,
                   base_info->fd_algorithm_id, fd_crypt_parameter);
}

// The thread's records go with it: each holds its disk.
void kv_shutdownRemovableMedia(void) {
  kv_exitRd();
  kv_removeAllRd();
}
