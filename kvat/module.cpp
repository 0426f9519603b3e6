// The module's load and unload, and the rescan that completes a load that found no
// encrypted hard disk.
//
// A load ends in one of three states: installation mode (no hand-over block, or asked
// for), "not installed" (a faulty block: the /proc view only), or active with the
// encrypted disks taken over.  Once active or in installation mode the module holds a
// reference on itself that it never drops, so only a forced unload reaches kv_exit.
// A refused load returns a negative error, so that the loader really refuses it, and
// leaves nothing behind.
#include <kernel/module.h>
#include <kernel/printk.h>
#include <kernel/sched.h>
#include <kernel/slab.h>
#include <kernel/wait.h>

#include "kvat/binding.h"
#include "kvat/control_device.h"
#include "abi/control.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/device_removal.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/module_params.h"
#include "kvat/proc_view.h"
#include "kvat/startup.h"

int install = 0;
module_param(install, int, 0);
MODULE_PARM_DESC(install, "installation mode of driver (no encryption)");

int thread_period = 5;
module_param(thread_period, int, 0);
MODULE_PARM_DESC(thread_period, "period in 1/10 seconds of kernel thread for removable device handling");

int usb_detection_delay = KVAT_DEFAULT_USB_DETECTION_DELAY;
module_param(usb_detection_delay, int, 0);
MODULE_PARM_DESC(usb_detection_delay, "delay in thread periods for USB (crypt) device detection");

int need_hard_disks = 0;
module_param(need_hard_disks, int, 0);
MODULE_PARM_DESC(need_hard_disks, "if != 0, the the module cannot be loaded if no hard disks are found");

MODULE_DESCRIPTION("Kelvatra cipher driver");

// One rescan at a time: two at once would take each disk twice and start two threads.
static struct semaphore rescan_sem;

// ---------------------------------------------------------------------------------
// Pieces of the load and the unload

static void kv_freeKeyContexts(void) {
  kv_freeCryptParameter(hd_crypt_parameter);
  kv_freeCryptParameter(fd_crypt_parameter);
  kv_freeCryptParameter(rd_crypt_parameter);
  hd_crypt_parameter = fd_crypt_parameter = rd_crypt_parameter = nullptr;
}

// Takes over the encrypted hard disks with the key contexts of the load: the number
// taken.
static int kv_takeHardDisks(u8 hd_algorithm, u8 rd_algorithm, u8 fd_algorithm) {
  return kv_scanAvailableHd(hd_algorithm, hd_crypt_parameter, rd_algorithm, rd_crypt_parameter,
                            fd_algorithm, fd_crypt_parameter);
}

// Takes over the diskette drives, starts removable-media support, and marks the driver
// active: what follows the take-over of the first hard disk, at load or at a rescan.
static void kv_completeStart(void) {
  kv_startupScanDiskettes();
  if (kv_startupRemovableMedia() != 0)
    printk("Kelvatra: Initialization of Removable Media Support failed!\n");
  __module_get(THIS_MODULE);

  // The thread runs already and may remove a USB disk from the list meanwhile.
  printk("Kelvatra activated for disk: ");
  char name[KVAT_DISK_NAME_LENGTH];
  kv_lockDeviceRemoval();
  for (kvat_device* cdev = kv_firstHd(); cdev; cdev = kv_nextHd(cdev)) {
    printk("%s ", cdev->disk ? safe_disk_name(cdev->disk, cdev->hd_minor, name) : "");
  }
  kv_unlockDeviceRemoval();
  printk("\n");
  kvat_generic.driver_status |= KVAT_STATUS_OK;
}

// Gives every disk of a list its own function back and frees its records, each once
// nothing uses it any more: a bio that found its record before the queue was given
// back holds it until its crypt request is done.  A file system still mounted on a
// disk is reported: once the driver is gone its write-backs (the unmount at power-off
// included) reach the disk unencrypted, mixing plaintext into the encrypted data.
static void kv_releaseDeviceList(kvat_device* (*first)(void)) {
  char name[KVAT_DISK_NAME_LENGTH];
  kv_lockDeviceRemoval();
  for (kvat_device* cdev = first(); cdev; cdev = first()) {
    if (!kv_getFlags(cdev).is_plain && kv_isMounted(cdev) != 0) {
      printk(KERN_EMERG
             "Kelvatra: forced unload while %s is mounted: its further writes reach the "
             "disk unencrypted and corrupt it!\n",
             cdev->disk ? safe_disk_name(cdev->disk, cdev->hd_minor, name) : "a diskette");
    }
    kv_forgetDevice(cdev);
  }
  kv_unlockDeviceRemoval();
}

// ---------------------------------------------------------------------------------
// Load

int kv_init_installation(void) {
  printk("Kelvatra: Installation mode activated.\n");
  kvat_generic.driver_status |= KVAT_STATUS_INSTALLATION_MODE;
  kv_initEmergencyPool();
  kv_initDevice();
  kv_initProc();
  __module_get(THIS_MODULE);
  return 0;
}

int kv_init(void) {
  printk("Kelvatra driver version %d.%d\n", KVAT_DRIVER_VERSION_HIGH, KVAT_DRIVER_VERSION_LOW);

  kv_initCryptQueue(&crypt_queue);
  kv_initDeviceLists();
  memset(&kvat_generic, 0, sizeof(kvat_generic));
  spin_lock_init(&emergency_lock);
  spin_lock_init(&list_lock);
  sema_init(&rescan_sem, 1);

  if (kv_startupScanUsbControllers() != 0) printk("Kelvatra: no valid USB controller found!\n");

  if (kv_createCaches() != 0) {
    printk("Kelvatra: kvat_req_request alloc: out of memory\n");
    kv_destroyCaches();
    return -ENOMEM;
  }

  if (!kv_lookUpDiskSet()) printk("Kelvatra: unable to get block device subsystem\n");

  if (install) return kv_init_installation();

  _KELVATRA_TLV_BASE_INFO* base_info = kv_readInitData();
  if (!base_info) {
    if (kvat_generic.driver_status & KVAT_STATUS_MISSING_SIGNATURE) {
      install = 1;
      return kv_init_installation();
    }
    printk("Kelvatra not installed!\n");
    kv_initProc();
    kv_cleanTlvKeyData(nullptr);
    return 0;
  }

  kv_initEmergencyPool();
  kv_initProc();

  // Without the hard-disk context nothing can be taken; without the diskette or the
  // removable-media one only that class is refused.
  if (kv_setKeyParameter(&hd_crypt_parameter, &fd_crypt_parameter, &rd_crypt_parameter,
                         base_info) != 0 &&
      !hd_crypt_parameter) {
    kv_cleanTlvKeyData(base_info);
    kv_freeKeyContexts();
    return 0;
  }
  if (!fd_crypt_parameter) printk("Kelvatra: no diskette key: encrypted diskettes are refused!\n");
  if (!rd_crypt_parameter)
    printk("Kelvatra: no removable-media key: encrypted removable media are refused!\n");

  if (kv_takeHardDisks(base_info->hd_algorithm_id, base_info->rd_algorithm_id,
                       base_info->fd_algorithm_id) == 0) {
    printk("Kelvatra: no encrypted HD found!\n");
    if (!need_hard_disks) {
      // The keys stay in the block and the contexts stay built, so that a rescan can
      // complete the start once the disk is there.
      kv_initDevice();
      return 0;
    }
    kv_cleanTlvKeyData(base_info);
    kv_releaseProc();
    kv_cleanupEmergencyPool();
    kv_freeKeyContexts();
    kv_destroyCaches();
    return -ENODEV;
  }

  kv_completeStart();
  kv_initDevice();
  kv_cleanTlvKeyData(base_info);
  return 0;
}

// ---------------------------------------------------------------------------------
// Rescan

static int kv_rescanDisksLocked(void) {
  if (kvat_generic.driver_status & KVAT_STATUS_OK) return 0;
  if (!(kvat_generic.driver_status & KVAT_STATUS_NO_HD) ||
      (kvat_generic.driver_status & KVAT_STATUS_INSTALLATION_MODE))
    return -1;

  _KELVATRA_TLV_BASE_INFO* base_info = kv_readInitData();
  if (!base_info) {
    printk("Kelvatra logon data not found\n");
    return -1;
  }
  if (kv_takeHardDisks(base_info->hd_algorithm_id, base_info->rd_algorithm_id,
                       base_info->fd_algorithm_id) == 0) {
    printk("Kelvatra: no encrypted HD found!\n");
    return -1;
  }
  kv_completeStart();
  kv_cleanTlvKeyData(base_info);
  return 0;
}

int kv_rescanDisks(void) {
  down(&rescan_sem);
  const int result = kv_rescanDisksLocked();
  up(&rescan_sem);
  return result;
}

// ---------------------------------------------------------------------------------
// Unload

void kv_exitInstallation(void) {
  kv_releaseDevice();
  kv_releaseProc();
  kv_cleanupEmergencyPool();
  kv_destroyCaches();
}

void kv_exit(void) {
  printk("Unloading Kelvatra driver ...\n");
  if (install) {
    kv_exitInstallation();
    return;
  }

  kv_shutdownRemovableMedia();
  kv_releaseDevice();

  kv_releaseDeviceList(kv_firstHd);
  kv_releaseDeviceList(kv_firstFd);
  // No record is left to find, so no new request starts; the last ones drain.
  while (atomic_read(&active_requests) != 0) yield();
  tasklet_kill(&kvat_tasklet);
  kv_freeMajorTable();

  kv_releaseProc();
  kv_freeKeyContexts();
  kv_cleanupEmergencyPool();
  kv_destroyCaches();
  printk("Done.\n");
}

module_init(kv_init);
module_exit(kv_exit);
