// The USB core and usb-storage as the simulated hardware drives them: busses of the
// host controllers, devices appearing on and leaving their ports, and usb-storage's
// binding of mass-storage interfaces.  Platform code only.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/scsi.h"
#include "kernel/usb.h"
#include "kernel/usb_storage.h"
#include "kernel/wait.h"

namespace kusb {

// ---------------------------------------------------------------------------------
// The block subsystem's semaphore, which walkers of its list hold for reading.
struct rw_semaphore* block_subsystem_sem();
// Returns once every walker that held it for reading when called has let it go.
void wait_for_block_walkers();

// ---------------------------------------------------------------------------------
// Busses and devices.

struct EndpointSpec {
  std::uint8_t address = 0;  // number | USB_DIR_IN
  std::uint8_t attributes = USB_ENDPOINT_XFER_BULK;
  std::uint16_t max_packet = 64;
  std::uint8_t interval = 0;
};

struct InterfaceSpec {
  std::uint8_t cls = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<EndpointSpec> endpoints;
};

struct DeviceSpec {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t bcd_device = 0x0100;
  std::uint8_t device_class = USB_CLASS_PER_INTERFACE;
  enum usb_device_speed speed = USB_SPEED_FULL;
  int ports = 0;  // a hub's ports
  std::vector<InterfaceSpec> interfaces;  // of its one configuration
};

// The core's lock over the bus list and the ports (usb_bus_list_lock); sleeps.
void lock_topology();
void unlock_topology();

// A new bus with its root hub (vendor 0, product 0, `ports` ports), numbered with the
// lowest free number and put on the list.  Null when 64 busses exist.
struct usb_bus* register_bus(struct device* controller, const char* bus_name, int ports,
                             enum usb_device_speed speed);
// Takes the bus off the list and frees it; its root hub's ports must be empty.
void deregister_bus(struct usb_bus* bus);

// A configured device for port `port` (1-based) of `hub`, with an address on the
// hub's bus and one reference, which its port will hold.  Not yet on the port.
// Null when the port is out of range or the bus has no free address.
struct usb_device* new_device(struct usb_device* hub, int port, const DeviceSpec& spec);
// Puts a device made by new_device on its port (under the core's lock).  False when
// the port is taken.
bool attach(struct usb_device* dev);
// Takes a device off its port (under the core's lock) and marks it not attached.  Its
// reference stays with the caller, who drops it once walkers are gone.
void detach(struct usb_device* dev);
// Drops the reference the port held, once walkers of the block subsystem that may
// have read the port before it emptied are gone.
void release_detached(const std::vector<struct usb_device*>& devices);

// What the list head's bus-number slot reads (0 unless a test sets it).
void set_list_head_busnum(int busnum);
// Devices made and not yet freed (attached or kept by a reference).
long live_devices();

// ---------------------------------------------------------------------------------
// usb-storage.

extern struct usb_driver usb_storage_driver;
extern struct scsi_host_template usb_stor_host_template;

// Binds usb-storage to a mass-storage interface of an attached or attaching device:
// makes and registers its SCSI host, whose hostdata holds the us_data (with a
// reference on the device), and makes the us_data the interface's driver data.
// Null when the interface is bound already or memory runs out.
struct us_data* storage_bind(struct usb_interface* intf, std::uint8_t max_lun);
// The host that holds the record.
struct Scsi_Host* storage_host(struct us_data* us);
// Marks the record disconnecting (no new commands).
void storage_disconnecting(struct us_data* us);
// Unbinds the interface, removes and frees the host (and with it the record), and
// drops the record's reference on the device.  Its disks must be gone already.
void storage_unbind(struct us_data* us);

// Binds a driver other than usb-storage, with its own driver data (or none).
void bind_driver(struct usb_interface* intf, struct usb_driver* driver, void* data);
void unbind_driver(struct usb_interface* intf);

}  // namespace kusb
