// usb-storage's kernel side: its driver and host template, and the binding of a
// mass-storage interface to a SCSI host whose hostdata holds the interface's record.
// The devices behind the interfaces, their units and their disks are the simulated
// hardware's (platform/machine/usb.cpp).
#include <cstddef>
#include <new>

#include "kernel/atomic.h"
#include "kernel/printk.h"
#include "kernel/scsi_host.h"
#include "kernel/usb_storage.h"
#include "platform/kernel/usb_internal.h"

namespace kusb {

// The probe and disconnect of this driver are the simulated hardware's plug and unplug:
// they call storage_bind and storage_unbind themselves.
struct usb_driver usb_storage_driver = {nullptr, "usb-storage", nullptr, nullptr};

// One template for every usb-storage host, as 2.6 has it.
struct scsi_host_template usb_stor_host_template = {nullptr, "usb-storage", 0};

namespace {

const char* transport_name(u8 protocol) {
  switch (protocol) {
    case US_PR_CBI: return "Control/Bulk/Interrupt";
    case US_PR_CB: return "Control/Bulk";
    case US_PR_BULK: return "Bulk";
    default: return "Unknown";
  }
}

const char* protocol_name(u8 subclass) {
  switch (subclass) {
    case US_SC_RBC: return "Reduced Block Commands (RBC)";
    case US_SC_8020: return "8020i";
    case US_SC_QIC: return "QIC-157";
    case US_SC_UFI: return "Uniform Floppy Interface (UFI)";
    case US_SC_8070: return "8070i";
    case US_SC_SCSI: return "Transparent SCSI";
    case US_SC_ISD200: return "ISD200 ATA/ATAPI";
    default: return "Unknown";
  }
}

// The binding changes only while walkers of the block subsystem are kept out.
void set_binding(struct usb_interface* intf, struct usb_driver* driver, void* data) {
  struct rw_semaphore* sem = block_subsystem_sem();
  down_write(sem);
  intf->driver = driver;
  usb_set_intfdata(intf, data);
  up_write(sem);
}

}  // namespace

struct us_data* storage_bind(struct usb_interface* intf, std::uint8_t max_lun) {
  if (!intf || intf->driver) return nullptr;
  struct Scsi_Host* shost = scsi_host_alloc(&usb_stor_host_template, sizeof(struct us_data));
  if (!shost) return nullptr;
  auto* us = new (static_cast<void*>(shost->hostdata)) us_data{};
  const struct usb_interface_descriptor& desc = intf->altsetting[0].desc;
  us->pusb_dev = usb_get_dev(interface_to_usbdev(intf));
  us->pusb_intf = intf;
  us->subclass = desc.bInterfaceSubClass;
  us->protocol = desc.bInterfaceProtocol;
  us->transport_name = transport_name(us->protocol);
  us->protocol_name = protocol_name(us->subclass);
  us->max_lun = max_lun;
  us->ifnum = desc.bInterfaceNumber;
  if (scsi_add_host(shost, &intf->dev) != 0) {
    usb_put_dev(us->pusb_dev);
    us->~us_data();
    scsi_host_put(shost);
    return nullptr;
  }
  printk(KERN_INFO "scsi%u : SCSI emulation for USB Mass Storage devices\n", shost->host_no);
  set_binding(intf, &usb_storage_driver, us);
  return us;
}

struct Scsi_Host* storage_host(struct us_data* us) {
  return reinterpret_cast<struct Scsi_Host*>(reinterpret_cast<char*>(us) - offsetof(struct Scsi_Host, hostdata));
}

void storage_disconnecting(struct us_data* us) { set_bit(US_FLIDX_DISCONNECTING, &us->flags); }

void storage_unbind(struct us_data* us) {
  struct Scsi_Host* shost = storage_host(us);
  struct usb_device* dev = us->pusb_dev;
  set_binding(us->pusb_intf, nullptr, nullptr);
  scsi_remove_host(shost);
  us->~us_data();
  scsi_host_put(shost);
  usb_put_dev(dev);
}

void bind_driver(struct usb_interface* intf, struct usb_driver* driver, void* data) {
  set_binding(intf, driver, data);
}

void unbind_driver(struct usb_interface* intf) { set_binding(intf, nullptr, nullptr); }

}  // namespace kusb
