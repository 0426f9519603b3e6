// The removable-media pass of a 2.4 kernel, which walks the units of the SCSI disk
// majors, and the USB bus list, which a 2.4 kernel lets a module reach only by
// registering a bus of its own for a moment.
//
// The pass records no time stamps and no sweep follows it: a record goes only while
// its unit is still listed with a size and no USB interface is found for it.  It takes
// no lock over the kernel's per-major tables, whose fields it reads one at a time.
#include <kernel/genhd24.h>
#include <kernel/scsi.h>
#include <kernel/usb.h>

#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/device_removal.h"
#include "kvat/hd_scan.h"
#include "kvat/removable_media.h"
#include "kvat/usb_detection.h"

static const int kv_scsiMajors[] = {8, 65, 66, 67, 68, 69, 70, 71, -1};
static constexpr char kv_usbStorageName[] = "usb-storage";

// ---------------------------------------------------------------------------------
// The bus list

int kv_usb_dummyBusAlloc(struct usb_device* /*dev*/) { return 0; }
int kv_usb_dummyBusDealloc(struct usb_device* /*dev*/) { return 0; }

static struct usb_operations kv_usb_dummyBusOps = {kv_usb_dummyBusAlloc, kv_usb_dummyBusDealloc, nullptr,
                                                   nullptr, nullptr};

int kv_getUsbBusList(struct list_head** head) {
  struct usb_bus* bus = usb_alloc_bus(&kv_usb_dummyBusOps);
  if (!bus) return -1;
  // The core links a new bus right behind the list's head.
  usb_register_bus(bus);
  struct list_head* candidate = bus->bus_list.prev;
  usb_deregister_bus(bus);
  usb_free_bus(bus);
  // A bus in front of the node would carry a bus number where the head has none.
  const int busnum = list_entry(candidate, struct usb_bus, bus_list)->busnum;
  if (!list_empty(candidate) && busnum >= 1 && busnum <= 200) return -1;
  *head = candidate;
  return 0;
}

// ---------------------------------------------------------------------------------
// The SCSI disk units

static bool kv_isScsiMajor(int major) {
  for (const int* m = kv_scsiMajors; *m != -1; m++) {
    if (*m == major) return true;
  }
  return false;
}

// The SCSI device of the unit whose whole disk has this minor, or null.
static Scsi_Device* kv_scsiDeviceOfUnit(kv_gendisk* gd, int minor) {
  const int unit = minor >> gd->minor_shift;
  if (unit >= gd->nr_real) return nullptr;
  return static_cast<Scsi_Disk*>(gd->real_devices)[unit].device.load();
}

int kv_checkForScsiRd(int major, int minor, struct scsi_host_template** hostt) {
  kv_gendisk* gd = get_gendisk(mk_kdev(static_cast<unsigned>(major), static_cast<unsigned>(minor)));
  if (!gd) return -1;
  if (!kv_isScsiMajor(major) || (minor & (gd->max_p - 1)) != 0) return 1;
  const Scsi_Device* sdev = kv_scsiDeviceOfUnit(gd, minor);
  struct scsi_host_template* template_ = sdev && sdev->host ? sdev->host->hostt : nullptr;
  if (!template_ || template_->present == 0 || !template_->name) return -1;
  if (strncmp(template_->name, kv_usbStorageName, sizeof(kv_usbStorageName) - 1) != 0) return 1;
  *hostt = template_;
  return 0;
}

// Whether a record still stands for the disk that answers to its numbers now: the
// same SCSI host (a stick plugged in again gets a new one) and, for a record that
// hooked its queue, a queue that still runs the record's function (a new disk's queue
// runs its own).
static bool kv_recordFollowsUnit(kvat_device* cdev, const struct Scsi_Host* host) {
  if (cdev->type != KVAT_DEV_TYPE_USB_STORAGE) return true;
  if (host && cdev->private_.usb.scsi_host_template_address != host->host_no) return false;
  if (!cdev->new_request_fn) return true;
  request_queue_t* q = kv_deviceQueue(cdev);
  return q && kv_queueRequestFn(q) == cdev->new_request_fn;
}

// One unit of the walk: false when a new record could not be created.
static bool kv_scanUnit(kv_gendisk* gd, int minor, struct list_head* bus_list, u8 rd_algorithm,
                        void* rd_crypt_parameter, u8 fd_algorithm, void* fd_crypt_parameter,
                        list_head* gone) {
  // A USB disk is taken also while it has no medium (a card reader's empty slot), as it
  // is on 2.6: a card put in later is then heard of and decided before it is written,
  // where a disk taken only once it has a size would carry the first writes past the
  // driver, and kvat_ctrl would take it for a hard disk the driver does not manage.
  struct scsi_host_template* hostt = nullptr;
  if (kv_checkForScsiRd(gd->major, minor, &hostt) != 0) return true;
  kvat_device* cdev = kv_selectHdFd(gd->major, minor);

  const Scsi_Device* sdev = kv_scsiDeviceOfUnit(gd, minor);
  struct Scsi_Host* host = sdev ? sdev->host : nullptr;
  // A record outlives its stick here; a stick plugged in afterwards takes the same
  // numbers with a queue of its own.  The record must not stand for it: its state was
  // decided for another medium, and the new queue would carry every write past the
  // driver.  It goes, and the stick is taken anew in this pass.
  if (cdev && !kv_recordFollowsUnit(cdev, host)) {
    kv_dropRecord(cdev, gone);
    cdev = nullptr;
  }
  u8 descriptor[USB_DT_INTERFACE_SIZE];
  if (!host || kv_findCorrespondingUsbDevice(bus_list, hostt, host, descriptor) != 0) {
    if (cdev) kv_dropRecord(cdev, gone);
    return true;
  }
  if (!cdev) {
    return kv_initRdUsb(gd, minor, host->host_no, descriptor, rd_algorithm, rd_crypt_parameter,
                        fd_algorithm, fd_crypt_parameter) != nullptr;
  }
  kvat_usb_info& usb = cdev->private_.usb;
  if (usb.detection_ready) {
    if (kv_redecideChangedMedium(cdev) != 0) kv_dropRecord(cdev, gone);
    return true;
  }
  const u8 countdown = usb.detection_countdown;
  usb.detection_countdown = static_cast<u8>(countdown - 1);
  if (countdown != 0) return true;
  if (kv_checkCryptStateRd(cdev) != 0) {
    kv_dropRecord(cdev, gone);
    return true;
  }
  // Hooked when the record was made, so that nothing was written meanwhile.
  usb.detection_ready = 1;
  return true;
}

int kv_scanScsiRd(struct list_head* bus_list, struct subsystem* /*subsys*/, u8 rd_algorithm,
                  void* rd_crypt_parameter, u8 fd_algorithm, void* fd_crypt_parameter) {
  LIST_HEAD(gone);
  int result = 0;
  kv_lockDeviceRemoval();
  for (const int* major = kv_scsiMajors; *major != -1 && result == 0; major++) {
    kv_gendisk* gd = get_gendisk(mk_kdev(static_cast<unsigned>(*major), 0));
    if (!gd) continue;
    for (int unit = 0; unit < gd->nr_real; unit++) {
      if (!kv_scanUnit(gd, unit << gd->minor_shift, bus_list, rd_algorithm, rd_crypt_parameter,
                       fd_algorithm, fd_crypt_parameter, &gone)) {
        result = -1;
        break;
      }
    }
  }
  kv_freeDropped(&gone);
  kv_unlockDeviceRemoval();
  return result;
}
