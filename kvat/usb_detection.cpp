// USB detection: the PCI scan for USB host controllers and the polling thread
// "kvat_rd", whose passes (the binding's kv_scanScsiRd) walk the kernel's disks,
// recognise the whole disks that usb-storage serves, find the USB interface behind
// each, and have their records created, decided, hooked and removed.
#include "kvat/usb_detection.h"

#include <cstddef>

#include <kernel/genhd.h>
#include <kernel/pci.h>
#include <kernel/printk.h>
#include <kernel/sched.h>
#include <kernel/slab.h>
#include <kernel/spinlock.h>
#include <kernel/wait.h>

#include "kvat/binding.h"
#include "kvat/device.h"
#include "kvat/device_removal.h"
#include "kvat/hd_scan.h"
#include "kvat/module_params.h"
#include "kvat/removable_media.h"

struct list_head* usb_buslist;
int thread_pid;

static int stop_kernel_thread;  // atomic
static struct semaphore thread_sem;
// Nothing wakes the sleeps between passes but signals.
static DECLARE_WAIT_QUEUE_HEAD(rd_wait);
// Covers taking references on USB devices and copying an interface descriptor.
static DEFINE_SPINLOCK(usb_lock);

static const int majors[] = {8, 65, 66, 67, 68, 69, 70, 71, -1};

static constexpr int kv_scsiMinorsPerDisk = 16;
static constexpr char kv_usbStorageName[] = "usb-storage";
static constexpr size_t kv_usbStorageNameLength = sizeof(kv_usbStorageName) - 1;

// ---------------------------------------------------------------------------------
// PCI

int kv_scanPci(kvat_generic_data* generic) {
  generic->flags.usb_controller_uhci = 0;
  generic->flags.usb_controller_ohci = 0;
  struct pci_dev* pdev = nullptr;
  while ((pdev = pci_find_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
    if ((pdev->class_code >> 8) != PCI_CLASS_SERIAL_USB) continue;
    switch (pdev->class_code & 0xFF) {
      case PCI_CLASS_SERIAL_USB_UHCI & 0xFF:
        generic->flags.usb_controller_uhci = 1;
        break;
      case PCI_CLASS_SERIAL_USB_OHCI & 0xFF:
        generic->flags.usb_controller_ohci = 1;
        break;
      default:
        break;
    }
  }
  return generic->flags.usb_controller_uhci || generic->flags.usb_controller_ohci ? 0 : -1;
}

// ---------------------------------------------------------------------------------
// Disks served by usb-storage

static bool kv_isScsiMajor(int major) {
  for (const int* m = majors; *m != -1; m++) {
    if (*m == major) return true;
  }
  return false;
}

// The SCSI host behind a SCSI disk, or null when a link is missing.
struct Scsi_Host* kv_scsiHostOf(struct gendisk* gd) {
  if (!gd->queue) return nullptr;
  const struct scsi_device* sdev = static_cast<const struct scsi_device*>(gd->queue->queuedata);
  return sdev ? sdev->host : nullptr;
}

int kv_checkForScsiRd(struct gendisk* gd, struct scsi_host_template** hostt) {
  if (!gd) return -1;
  if (gd->first_minor % kv_scsiMinorsPerDisk != 0 || !kv_isScsiMajor(gd->major)) return 1;
  struct Scsi_Host* host = kv_scsiHostOf(gd);
  struct scsi_host_template* template_ = host ? host->hostt : nullptr;
  if (!template_ || template_->present == 0 || !template_->name) return -1;
  if (strlen(template_->name) < kv_usbStorageNameLength) return -1;
  if (strncmp(template_->name, kv_usbStorageName, kv_usbStorageNameLength) != 0) return 1;
  *hostt = template_;
  return 0;
}

// ---------------------------------------------------------------------------------
// The USB device tree

struct Scsi_Host* us_to_host(struct us_data* us) {
  if (!us) return nullptr;
  return reinterpret_cast<struct Scsi_Host*>(reinterpret_cast<char*>(us) -
                                             offsetof(struct Scsi_Host, hostdata));
}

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

static struct usb_device* kv_getUsbDevice(struct usb_device* dev) {
  unsigned long flags;
  spin_lock_irqsave(&usb_lock, flags);
  usb_get_dev(dev);
  spin_unlock_irqrestore(&usb_lock, flags);
  return dev;
}

static struct usb_device* kv_getUsbChild(struct usb_device* hub, int port) {
  unsigned long flags;
  spin_lock_irqsave(&usb_lock, flags);
  struct usb_device* child = hub->children[port].load();
  if (child) usb_get_dev(child);
  spin_unlock_irqrestore(&usb_lock, flags);
  return child;
}

// Every usb-storage host shares one template, so the template alone cannot tell two
// sticks apart: the interface must be the one driven through the disk's own host.
static bool kv_matchInterface(struct usb_device* dev, struct scsi_host_template* hostt,
                              struct Scsi_Host* host, u8* interface_descriptor) {
  const struct usb_host_config* config = dev->actconfig;
  if (!config) return false;
  for (int i = 0; i < config->desc.bNumInterfaces && i < USB_MAXINTERFACES; i++) {
    struct usb_interface* intf = config->interface[i];
    if (!intf || !intf->altsetting) continue;
    const struct usb_interface_descriptor* desc = &intf->altsetting[0].desc;
    if (desc->bInterfaceClass != USB_CLASS_MASS_STORAGE) continue;
    // Only usb-storage's driver data is a us_data.
    if (!intf->driver || !intf->driver->name || strcmp(intf->driver->name, kv_usbStorageName) != 0)
      continue;
    struct Scsi_Host* owner = us_to_host(static_cast<struct us_data*>(usb_get_intfdata(intf)));
    if (!owner || owner != host || owner->hostt != hostt) continue;
    unsigned long flags;
    spin_lock_irqsave(&usb_lock, flags);
    memcpy(interface_descriptor, desc, USB_DT_INTERFACE_SIZE);
    spin_unlock_irqrestore(&usb_lock, flags);
    return true;
  }
  return false;
}

int kv_scanUsbBus(struct usb_device* hub, struct scsi_host_template* hostt, struct Scsi_Host* host,
                  u8* interface_descriptor) {
  if (!hub) return -1;
  kv_getUsbDevice(hub);
  int result = -1;
  for (int port = 0; port < hub->maxchild && port < USB_MAXCHILDREN && result != 0; port++) {
    struct usb_device* child = kv_getUsbChild(hub, port);
    if (!child) continue;
    if (kv_matchInterface(child, hostt, host, interface_descriptor) ||
        kv_scanUsbBus(child, hostt, host, interface_descriptor) == 0)
      result = 0;
    usb_put_dev(child);
  }
  usb_put_dev(hub);
  return result;
}

int kv_findCorrespondingUsbDevice(struct list_head* bus_list, struct scsi_host_template* hostt,
                                  struct Scsi_Host* host, u8* interface_descriptor) {
  if (!bus_list || !hostt || !host || !interface_descriptor) return -1;
  struct list_head* pos;
  list_for_each(pos, bus_list) {
    struct usb_bus* bus = list_entry(pos, struct usb_bus, bus_list);
    if (kv_scanUsbBus(bus->root_hub, hostt, host, interface_descriptor) == 0) return 0;
  }
  return -1;
}

// ---------------------------------------------------------------------------------
// A pass

// Takes the record out of reach now and queues it to be freed after the walk.
void kv_dropRecord(kvat_device* cdev, list_head* gone) {
  if (kv_detachDevice(cdev) == 0) list_add_tail(&cdev->device_list, gone);
}

static bool kv_isUsbRecord(const kvat_device* cdev) {
  return cdev->type == KVAT_DEV_TYPE_USB_STORAGE;
}

// Takes the USB records of a list out of reach; `stale_before`: only those no pass has
// seen since then.
void kv_dropUsbRecords(kvat_device* (*first)(void), kvat_device* (*next)(kvat_device*),
                       const u32* stale_before, list_head* gone) {
  for (kvat_device* cdev = first(); cdev;) {
    kvat_device* successor = next(cdev);
    const bool stale =
        !stale_before ||
        static_cast<s32>(cdev->private_.usb.timestamp_last_detection - *stale_before) < 0;
    if (kv_isUsbRecord(cdev) && stale) kv_dropRecord(cdev, gone);
    cdev = successor;
  }
}

void kv_freeDropped(list_head* gone) {
  kvat_device *cdev, *next;
  list_for_each_entry_safe(cdev, next, gone, device_list) {
    list_del_init(&cdev->device_list);
    kv_freeDetachedDevice(cdev);
  }
}

void kv_removeAllRd(void) {
  LIST_HEAD(gone);
  kv_lockDeviceRemoval();
  kv_dropUsbRecords(kv_firstHd, kv_nextHd, nullptr, &gone);
  kv_dropUsbRecords(kv_firstFd, kv_nextFd, nullptr, &gone);
  kv_freeDropped(&gone);
  kv_unlockDeviceRemoval();
}

// ---------------------------------------------------------------------------------
// The thread

// The retry divisor below needs 1 to 10 tenths; 0 would also leave no pause at all.
static u8 kv_clampPeriod(u8 period) {
  if (period < 1) return 1;
  return period > 10 ? 10 : period;
}

static void kv_setBuslistDetected(void) {
  kvat_generic_flags bit{};
  bit.usb_buslist_detected = 1;
  __atomic_fetch_or(reinterpret_cast<u32*>(&kvat_generic.flags), kv_genericFlagsWord(&bit),
                    __ATOMIC_RELEASE);
}

// A signal ends one sleep early; it is then forgotten, or every later sleep would
// return at once.
static void kv_sleep(long timeout) {
  interruptible_sleep_on_timeout(&rd_wait, timeout);
  if (signal_pending(current)) flush_signals(current);
}

int kv_kthread(void* arg) {
  kvat_rd_kthread_param* start = static_cast<kvat_rd_kthread_param*>(arg);
  daemonize("kvat_rd");
  allow_signal(SIGKILL);
  allow_signal(SIGTERM);
  allow_signal(SIGCONT);

  kvat_rd_kthread_param* param =
      static_cast<kvat_rd_kthread_param*>(kmalloc(sizeof(*param), GFP_KERNEL));
  if (!param) {
    printk("Kelvatra: thread error (%s).\n", "kvat_rd");
    start->thread_state = 1;
    up(&thread_sem);
    return 0;
  }
  *param = *start;

  const u8 period = kv_clampPeriod(param->period);
  const long timeout = static_cast<long>(period) * HZ / 10;
  // Bus-list retries take about one second in every five.
  const unsigned retry_divisor = 10u / period;

  usb_buslist = nullptr;
  if (kv_getUsbBusList(&usb_buslist) == 0) kv_setBuslistDetected();
  up(&thread_sem);
  kv_sleep(timeout);

  for (unsigned i = 0; !__atomic_load_n(&stop_kernel_thread, __ATOMIC_ACQUIRE); i++) {
    try_to_freeze();
    if (usb_buslist) {
      kv_scanScsiRd(usb_buslist, param->block_subsys, param->rd_algorithm,
                    param->rd_crypt_parameter, param->fd_algorithm, param->fd_crypt_parameter);
    } else if ((i / retry_divisor) % 5 == 0 && kv_getUsbBusList(&usb_buslist) == 0) {
      kv_setBuslistDetected();
    }
    kv_sleep(timeout);
  }

  kfree(param);
  up(&thread_sem);
  return 0;
}

int kv_initRd(struct subsystem* subsys, u8 rd_algorithm, void* rd_crypt_parameter, u8 fd_algorithm,
              void* fd_crypt_parameter) {
  // On the stack: the thread copies it before it lets the starter go on.
  kvat_rd_kthread_param start = {rd_crypt_parameter, fd_crypt_parameter, rd_algorithm, fd_algorithm,
                                 static_cast<u8>(thread_period), 0, subsys};
  sema_init(&thread_sem, 0);
  __atomic_store_n(&stop_kernel_thread, 0, __ATOMIC_RELEASE);
  const int pid = kernel_thread(kv_kthread, &start, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
  if (pid < 0) return -1;
  thread_pid = pid;
  down(&thread_sem);
  if (start.thread_state != 0) {
    thread_pid = 0;
    return -1;
  }
  return 0;
}

int kv_exitRd(void) {
  if (thread_pid <= 0) return -1;
  read_lock(&tasklist_lock);
  const struct task_struct* task = find_task_by_pid(thread_pid);
  read_unlock(&tasklist_lock);
  if (!task) return -1;

  sema_init(&thread_sem, 0);
  __atomic_store_n(&stop_kernel_thread, 1, __ATOMIC_RELEASE);
  const int result = kill_proc(thread_pid, SIGKILL, 1);
  thread_pid = 0;
  down(&thread_sem);
  return result;
}
