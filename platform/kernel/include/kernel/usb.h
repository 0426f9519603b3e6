// The USB core: busses, the device tree below each root hub, descriptors,
// configurations, interfaces and the drivers bound to them.
//
// Every host controller has one bus, numbered from 1, on the kernel's list of busses.
// The list is not exported: code outside the core reaches a bus through one of its
// devices (dev->bus) and walks the list from that bus's link.  The list head sits in a
// record laid out like a bus, whose bus number is 0, outside the numbers busses get.
//
// Each bus has a root hub (vendor 0, product 0).  A hub's children[] holds the device
// on each port, null for an empty port; maxchild is the number of ports.  A device
// appears on its port configured (actconfig set) and with its interfaces' drivers
// bound, and leaves it after its drivers were told; the hub's reference then goes.
// Ports change under the core's own lock, which code outside the core cannot take:
// such code reads a port once (the slot is atomic) and then holds a reference
// (usb_get_dev) while it looks at the device.  A device that left its port is freed
// only once no walker of the block subsystem's list can still be looking at it (see
// kernel/usb_storage.h), and then when its last reference goes.
//
// usb_get_dev and usb_put_dev never sleep: they may be called with a spinlock held
// and interrupts off.  usb_find_device sleeps (it takes the core's lock).
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/device.h"
#include "kernel/list.h"
#include "kernel/types.h"

#define USB_MAXCHILDREN 31
#define USB_MAXINTERFACES 32

// Descriptor types and sizes.
#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_DEVICE_SIZE 18
#define USB_DT_CONFIG_SIZE 9
#define USB_DT_INTERFACE_SIZE 9
#define USB_DT_ENDPOINT_SIZE 7

// Device and interface classes.
#define USB_CLASS_PER_INTERFACE 0x00
#define USB_CLASS_HID 0x03
#define USB_CLASS_PRINTER 0x07
#define USB_CLASS_MASS_STORAGE 0x08
#define USB_CLASS_HUB 0x09
#define USB_CLASS_VENDOR_SPEC 0xff

// Endpoint address direction and transfer types.
#define USB_DIR_OUT 0x00
#define USB_DIR_IN 0x80
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3

struct usb_device_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 bcdUSB;
  u8 bDeviceClass;
  u8 bDeviceSubClass;
  u8 bDeviceProtocol;
  u8 bMaxPacketSize0;
  u16 idVendor;
  u16 idProduct;
  u16 bcdDevice;
  u8 iManufacturer;
  u8 iProduct;
  u8 iSerialNumber;
  u8 bNumConfigurations;
} __attribute__((packed));
static_assert(sizeof(struct usb_device_descriptor) == USB_DT_DEVICE_SIZE);
static_assert(offsetof(struct usb_device_descriptor, idVendor) == 8);
static_assert(offsetof(struct usb_device_descriptor, idProduct) == 10);

struct usb_config_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 wTotalLength;
  u8 bNumInterfaces;
  u8 bConfigurationValue;
  u8 iConfiguration;
  u8 bmAttributes;
  u8 bMaxPower;
} __attribute__((packed));
static_assert(sizeof(struct usb_config_descriptor) == USB_DT_CONFIG_SIZE);

struct usb_interface_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bInterfaceNumber;
  u8 bAlternateSetting;
  u8 bNumEndpoints;
  u8 bInterfaceClass;
  u8 bInterfaceSubClass;
  u8 bInterfaceProtocol;
  u8 iInterface;
} __attribute__((packed));
static_assert(sizeof(struct usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);
static_assert(offsetof(struct usb_interface_descriptor, bInterfaceClass) == 5);
static_assert(offsetof(struct usb_interface_descriptor, bInterfaceSubClass) == 6);
static_assert(offsetof(struct usb_interface_descriptor, bInterfaceProtocol) == 7);

struct usb_endpoint_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bEndpointAddress;
  u8 bmAttributes;
  u16 wMaxPacketSize;
  u8 bInterval;
} __attribute__((packed));
static_assert(sizeof(struct usb_endpoint_descriptor) == USB_DT_ENDPOINT_SIZE);

enum usb_device_state {
  USB_STATE_NOTATTACHED = 0,
  USB_STATE_ATTACHED,
  USB_STATE_POWERED,
  USB_STATE_DEFAULT,
  USB_STATE_ADDRESS,
  USB_STATE_CONFIGURED,
  USB_STATE_SUSPENDED,
};

enum usb_device_speed {
  USB_SPEED_UNKNOWN = 0,
  USB_SPEED_LOW,
  USB_SPEED_FULL,
  USB_SPEED_HIGH,
};

struct usb_device;
struct usb_interface;
struct usb_device_id;

// A driver of interfaces.  The core binds an interface to at most one driver.
struct usb_driver {
  struct module* owner;
  const char* name;
  int (*probe)(struct usb_interface* intf, const struct usb_device_id* id);
  void (*disconnect)(struct usb_interface* intf);
};

struct usb_host_endpoint {
  struct usb_endpoint_descriptor desc;
};

struct usb_host_interface {
  struct usb_interface_descriptor desc;
  struct usb_host_endpoint* endpoint;  // desc.bNumEndpoints entries
};

struct usb_interface {
  struct usb_host_interface* altsetting;  // num_altsetting entries, setting 0 first
  struct usb_host_interface* cur_altsetting;
  unsigned num_altsetting;
  struct usb_driver* driver;  // the bound driver, or null
  int minor;
  struct device dev;          // driver_data: the bound driver's record
};

static inline void* usb_get_intfdata(struct usb_interface* intf) { return dev_get_drvdata(&intf->dev); }
static inline void usb_set_intfdata(struct usb_interface* intf, void* data) { dev_set_drvdata(&intf->dev, data); }

struct usb_host_config {
  struct usb_config_descriptor desc;
  struct usb_interface* interface[USB_MAXINTERFACES];  // desc.bNumInterfaces entries
};

struct usb_bus;

struct usb_device {
  int devnum;           // address on its bus, 1..127
  char devpath[16];     // port path below the root hub: "0" for it, "1", "1.3", ...
  std::atomic<enum usb_device_state> state;
  enum usb_device_speed speed;
  struct usb_device* parent;  // null for a root hub
  struct usb_bus* bus;
  struct device dev;
  struct usb_device_descriptor descriptor;
  struct usb_host_config* config;     // descriptor.bNumConfigurations entries
  struct usb_host_config* actconfig;  // the active configuration, null while unconfigured
  int maxchild;                       // ports of a hub, else 0
  std::atomic<struct usb_device*> children[USB_MAXCHILDREN];
  atomic_t refcount;  // usb_get_dev / usb_put_dev
};

struct usb_bus {
  struct device* controller;  // the host controller's device
  int busnum;                 // 1..
  const char* bus_name;       // the host controller's PCI name
  struct usb_device* root_hub;
  struct list_head bus_list;  // on the kernel's list of busses
  void* hcpriv;
  struct usb_operations* op;  // 2.4: the host controller driver's operations
};

// 2.4 bus registration, as a host controller driver makes its bus: usb_alloc_bus
// gives a bus with the operations and no number (null when out of memory);
// usb_register_bus numbers it with the lowest free number 1..64 and links it right
// behind the list head, so that its link's prev is the head; usb_deregister_bus takes
// it off the list and frees the number; usb_free_bus frees it.  Such a bus has no
// root hub.  The calls that change the list sleep (they take the core's lock).
struct usb_operations {
  int (*allocate)(struct usb_device* dev);
  int (*deallocate)(struct usb_device* dev);
  int (*get_frame_number)(struct usb_device* dev);
  int (*submit_urb)(void* urb);
  int (*unlink_urb)(void* urb);
};
struct usb_bus* usb_alloc_bus(struct usb_operations* op);
void usb_free_bus(struct usb_bus* bus);
void usb_register_bus(struct usb_bus* bus);
void usb_deregister_bus(struct usb_bus* bus);

#define to_usb_device(d) container_of(d, struct usb_device, dev)
// The device an interface belongs to.
#define interface_to_usbdev(intf) to_usb_device((intf)->dev.parent)

struct usb_device* usb_get_dev(struct usb_device* dev);
// Drops a reference; the last one frees the device with its configurations.
void usb_put_dev(struct usb_device* dev);

// The first device in the trees of all busses (each root hub before its children,
// ports in order, busses in list order) with these ids, with a reference taken; null
// when there is none.  Root hubs report vendor 0 and product 0.  May sleep.
struct usb_device* usb_find_device(u16 vendor, u16 product);
