// The module's load and unload, the rescan that completes a load that found no
// encrypted disk, and the steps of them that other pieces of the driver carry out.
#pragma once

#include <kernel/types.h>

// Load: 0 in each of the three outcomes (active, installation mode, "not installed");
// a negative error number when the load is refused, with nothing left behind.
int kv_init(void);
int kv_init_installation(void);
// 0 when the driver is active (now or already); -1 when refused or nothing was found.
int kv_rescanDisks(void);
void kv_exit(void);
void kv_exitInstallation(void);

// ---------------------------------------------------------------------------------
// Steps of the start-up and the unload that other pieces carry out (startup_pieces.cpp).

// Sets the USB controller bits of kvat_generic from the PCI bus: 0, or -1 when there is
// no UHCI or OHCI controller.
int kv_startupScanUsbControllers(void);
// Takes over the diskette drives with the diskette key context.
void kv_startupScanDiskettes(void);
// Starts the removable-media thread: 0, or -1.
int kv_startupRemovableMedia(void);
// Stops the removable-media thread, if one runs.
void kv_shutdownRemovableMedia(void);
