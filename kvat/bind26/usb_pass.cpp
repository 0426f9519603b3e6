// The removable-media pass over the block subsystem's set of disks, and the USB bus
// list, reached from a root hub.
//
// The pass holds the set's semaphore for reading while it walks the disks: usb-storage
// changes what the walk follows (disks, hosts, interface bindings) only under the
// semaphore written, and the USB core frees a device that left its port only once no
// such walker can still be looking at it.  Records taken out during the walk are freed
// after the semaphore is let go, since freeing waits for the bios still on their way,
// which may need a disk that is being torn down.
#include <kernel/genhd.h>
#include <kernel/jiffies.h>
#include <kernel/scsi_host.h>
#include <kernel/usb.h>

#include "kvat/device.h"
#include "kvat/device_removal.h"
#include "kvat/hd_scan.h"
#include "kvat/removable_media.h"
#include "kvat/usb_detection.h"

int kv_getUsbBusList(struct list_head** head) {
  // The list is not exported; a root hub's bus is on it, and walking back from that
  // bus reaches the head, the one node whose bus number no bus can have.
  struct usb_device* root_hub = usb_find_device(0, 0);
  if (!root_hub) return -1;
  int result = -1;
  struct usb_bus* bus = root_hub->bus;
  if (bus) {
    for (struct list_head* pos = bus->bus_list.prev; pos != &bus->bus_list; pos = pos->prev) {
      const struct usb_bus* candidate = list_entry(pos, struct usb_bus, bus_list);
      if (candidate->busnum < 1 || candidate->busnum > 200) {
        *head = pos;
        result = 0;
        break;
      }
    }
  }
  usb_put_dev(root_hub);
  return result;
}

// One disk of the walk: false when a new record could not be created.
static bool kv_scanDisk(struct gendisk* gd, struct list_head* bus_list, u8 rd_algorithm,
                        void* rd_crypt_parameter, u8 fd_algorithm, void* fd_crypt_parameter,
                        list_head* gone) {
  struct scsi_host_template* hostt = nullptr;
  if (kv_checkForScsiRd(gd, &hostt) != 0) return true;
  struct Scsi_Host* host = kv_scsiHostOf(gd);

  kvat_device* cdev = kv_selectHdFd(gd->major, gd->first_minor);
  // A disk that took over the numbers of one that went before this pass saw it gone
  // is another device: the old record must not stand for it.
  if (cdev && cdev->disk != gd) {
    kv_dropRecord(cdev, gone);
    cdev = nullptr;
  }

  u8 descriptor[USB_DT_INTERFACE_SIZE];
  if (kv_findCorrespondingUsbDevice(bus_list, hostt, host, descriptor) != 0) {
    if (cdev) kv_dropRecord(cdev, gone);
    return true;
  }

  if (!cdev) {
    cdev = kv_initRdUsb(gd, gd->first_minor, host->host_no, descriptor, rd_algorithm,
                        rd_crypt_parameter, fd_algorithm, fd_crypt_parameter);
    if (!cdev) return false;
  } else if (!cdev->private_.usb.detection_ready) {
    kvat_usb_info& usb = cdev->private_.usb;
    const u8 countdown = usb.detection_countdown;
    usb.detection_countdown = static_cast<u8>(countdown - 1);
    if (countdown == 0) {
      if (kv_checkCryptStateRd(cdev) != 0) {
        kv_dropRecord(cdev, gone);
        return true;
      }
      // The state switch reads this without the polling thread's locks.
      __atomic_store_n(&usb.detection_ready, u8{1}, __ATOMIC_RELEASE);
    }
  } else if (kv_redecideChangedMedium(cdev) != 0) {
    kv_dropRecord(cdev, gone);
    return true;
  }
  cdev->private_.usb.timestamp_last_detection = static_cast<u32>(jiffies);
  return true;
}

int kv_scanScsiRd(struct list_head* bus_list, struct subsystem* subsys, u8 rd_algorithm,
                  void* rd_crypt_parameter, u8 fd_algorithm, void* fd_crypt_parameter) {
  const u32 now = static_cast<u32>(jiffies);
  LIST_HEAD(gone);
  int result = 0;

  kv_lockDeviceRemoval();
  if (subsys) {
    down_read(&subsys->rwsem);
    struct list_head* pos;
    list_for_each(pos, &subsys->kset.list) {
      struct gendisk* gd = container_of(list_entry(pos, struct kobject, entry), struct gendisk, kobj);
      if (!kv_scanDisk(gd, bus_list, rd_algorithm, rd_crypt_parameter, fd_algorithm,
                       fd_crypt_parameter, &gone)) {
        result = -1;
        break;
      }
    }
    up_read(&subsys->rwsem);
  }
  // Whatever the walk did not see is gone; each list is walked once.
  if (result == 0) {
    kv_dropUsbRecords(kv_firstHd, kv_nextHd, &now, &gone);
    kv_dropUsbRecords(kv_firstFd, kv_nextFd, &now, &gone);
  }
  kv_freeDropped(&gone);
  kv_unlockDeviceRemoval();
  return result;
}
