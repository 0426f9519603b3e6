// The USB core: the list of busses, the device tree of each, device references and
// the lookup by vendor and product.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/usb.h"
#include "kernel/wait.h"
#include "platform/kernel/core.h"
#include "platform/kernel/usb_internal.h"

namespace {

constexpr int kMaxBusses = 64;
constexpr int kMaxAddresses = 128;  // 1..127 are usable

// The kernel's list of busses.  Its head sits in a record laid out like a bus, so that
// the bus number read "at the bus's place" from the head is defined: 0 by default.
struct usb_bus list_holder = {nullptr, 0, "usb_bus_list", nullptr, LIST_HEAD_INIT(list_holder.bus_list), nullptr,
                              nullptr};
struct list_head& usb_bus_list = list_holder.bus_list;

// usb_bus_list_lock: the busses and the ports of every hub change under it.
struct semaphore topology_lock = {{1}};

struct BusRecord {
  struct usb_bus bus{};
  char name[32]{};
  std::bitset<kMaxAddresses> addresses;  // guarded by topology_lock
  int next_address = 1;                  // guarded by topology_lock
};
static_assert(std::is_standard_layout_v<BusRecord>);  // bus is its first member

BusRecord* record_of(struct usb_bus* bus) { return reinterpret_cast<BusRecord*>(bus); }

// A device with everything its descriptors describe, freed as one.
struct DeviceRecord {
  struct usb_device dev{};
  int port = 0;  // on its parent hub, 1-based; 0 for a root hub
  std::atomic<bool> port_reference{true};  // the reference its port (or bus) holds is not yet dropped
  struct usb_host_config config{};
  std::vector<struct usb_interface> interfaces;
  std::vector<struct usb_host_interface> settings;
  std::vector<struct usb_host_endpoint> endpoints;
};
static_assert(std::is_standard_layout_v<DeviceRecord>);  // dev is its first member

DeviceRecord* record_of(struct usb_device* dev) { return reinterpret_cast<DeviceRecord*>(dev); }

// Every device not yet freed, for the checks at module unload and shutdown.
std::mutex live_mutex;
std::set<DeviceRecord*> live;  // guarded by live_mutex

std::bitset<kMaxBusses + 1> bus_numbers;  // guarded by topology_lock

// Names longer than their field are cut, as the kernel's snprintf cuts them.
void set_name(char* field, std::size_t size, const std::string& name) {
  std::size_t n = std::min(size - 1, name.size());
  std::memcpy(field, name.data(), n);
  field[n] = '\0';
}

void free_device(DeviceRecord* record) {
  {
    std::lock_guard lock(live_mutex);
    live.erase(record);
  }
  delete record;
}

DeviceRecord* make_device(struct usb_bus* bus, struct usb_device* parent, int port, const kusb::DeviceSpec& spec,
                          int devnum) {
  auto* record = new DeviceRecord;
  struct usb_device& dev = record->dev;
  record->port = port;
  dev.devnum = devnum;
  if (!parent) {
    std::snprintf(dev.devpath, sizeof dev.devpath, "0");
  } else if (!parent->parent) {
    std::snprintf(dev.devpath, sizeof dev.devpath, "%d", port);
  } else {
    set_name(dev.devpath, sizeof dev.devpath, std::string(parent->devpath) + "." + std::to_string(port));
  }
  dev.state.store(USB_STATE_CONFIGURED);
  dev.speed = spec.speed;
  dev.parent = parent;
  dev.bus = bus;
  std::snprintf(dev.dev.bus_id, sizeof dev.dev.bus_id, "%d-%s", bus->busnum, dev.devpath);
  if (!parent) std::snprintf(dev.dev.bus_id, sizeof dev.dev.bus_id, "usb%d", bus->busnum);

  struct usb_device_descriptor& d = dev.descriptor;
  d.bLength = USB_DT_DEVICE_SIZE;
  d.bDescriptorType = USB_DT_DEVICE;
  d.bcdUSB = spec.speed == USB_SPEED_HIGH ? 0x0200 : 0x0110;
  d.bDeviceClass = spec.device_class;
  d.bMaxPacketSize0 = 64;
  d.idVendor = spec.vendor;
  d.idProduct = spec.product;
  d.bcdDevice = spec.bcd_device;
  d.bNumConfigurations = 1;

  std::size_t endpoint_count = 0;
  for (const auto& i : spec.interfaces) endpoint_count += i.endpoints.size();
  record->interfaces.resize(spec.interfaces.size());
  record->settings.resize(spec.interfaces.size());
  record->endpoints.resize(endpoint_count);

  struct usb_config_descriptor& c = record->config.desc;
  c.bLength = USB_DT_CONFIG_SIZE;
  c.bDescriptorType = USB_DT_CONFIG;
  c.bNumInterfaces = static_cast<u8>(spec.interfaces.size());
  c.bConfigurationValue = 1;
  c.bmAttributes = 0x80;
  c.bMaxPower = 50;
  std::size_t total = USB_DT_CONFIG_SIZE;

  std::size_t e = 0;
  for (std::size_t i = 0; i < spec.interfaces.size(); i++) {
    const kusb::InterfaceSpec& is = spec.interfaces[i];
    struct usb_host_interface& setting = record->settings[i];
    setting.desc = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, static_cast<u8>(i), 0,
                    static_cast<u8>(is.endpoints.size()), is.cls, is.subclass, is.protocol, 0};
    setting.endpoint = is.endpoints.empty() ? nullptr : &record->endpoints[e];
    for (const kusb::EndpointSpec& es : is.endpoints) {
      record->endpoints[e++].desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, es.address, es.attributes, es.max_packet,
                                     es.interval};
    }
    total += USB_DT_INTERFACE_SIZE + is.endpoints.size() * USB_DT_ENDPOINT_SIZE;
    struct usb_interface& intf = record->interfaces[i];
    intf.altsetting = &setting;
    intf.cur_altsetting = &setting;
    intf.num_altsetting = 1;
    intf.minor = -1;
    intf.dev.parent = &dev.dev;
    set_name(intf.dev.bus_id, sizeof intf.dev.bus_id, std::string(dev.dev.bus_id) + ":1." + std::to_string(i));
    record->config.interface[i] = &intf;
  }
  c.wTotalLength = static_cast<u16>(total);
  dev.config = &record->config;
  dev.actconfig = &record->config;
  dev.maxchild = spec.ports;
  atomic_set(&dev.refcount, 1);

  std::lock_guard lock(live_mutex);
  live.insert(record);
  return record;
}

kusb::DeviceSpec root_hub_spec(int ports, enum usb_device_speed speed) {
  kusb::DeviceSpec spec;
  spec.device_class = USB_CLASS_HUB;
  spec.speed = speed;
  spec.ports = ports;
  spec.interfaces.push_back({USB_CLASS_HUB, 0, 0, {{USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 2, 255}}});
  return spec;
}

// An address on the bus, round robin as the kernel hands them out; -1 when none is
// free.  Topology lock held.  The address goes back when the device leaves its port.
int take_address(BusRecord* bus) {
  for (int tries = 0; tries < kMaxAddresses - 1; tries++) {
    int a = bus->next_address;
    bus->next_address = a == kMaxAddresses - 1 ? 1 : a + 1;
    if (!bus->addresses.test(static_cast<std::size_t>(a))) {
      bus->addresses.set(static_cast<std::size_t>(a));
      return a;
    }
  }
  return -1;
}

void release_address(struct usb_device* dev) {
  if (dev->devnum > 0) record_of(dev->bus)->addresses.reset(static_cast<std::size_t>(dev->devnum));
}

bool matches(const struct usb_device* dev, u16 vendor, u16 product) {
  return dev->descriptor.idVendor == vendor && dev->descriptor.idProduct == product;
}

// Topology lock held.
struct usb_device* find_below(struct usb_device* dev, u16 vendor, u16 product) {
  if (matches(dev, vendor, product)) return dev;
  for (int i = 0; i < dev->maxchild; i++) {
    struct usb_device* child = dev->children[i].load();
    if (!child) continue;
    if (struct usb_device* found = find_below(child, vendor, product)) return found;
  }
  return nullptr;
}

// References a module took and did not give back when it went away.  The port's
// reference and usb-storage's, one for each interface it drives, are not the module's.
void check_module_references(const sim_module* m) {
  down_read(kusb::block_subsystem_sem());  // bindings change under it
  std::lock_guard lock(live_mutex);
  for (DeviceRecord* record : live) {
    int extra = atomic_read(&record->dev.refcount) - (record->port_reference.load() ? 1 : 0);
    for (const struct usb_interface& intf : record->interfaces) {
      if (intf.driver == &kusb::usb_storage_driver) extra--;
    }
    if (extra > 0) {
      kcore::report("leak", kcore::module_name(m) + ": " + std::to_string(extra) + " reference(s) on USB device " +
                                record->dev.dev.bus_id + " not given back");
    }
  }
  up_read(kusb::block_subsystem_sem());
}

const bool registered = [] {
  kcore::on_module_gone(check_module_references);
  // What a machine that was not taken down left behind goes with the kernel.
  kcore::on_shutdown([] {
    std::set<DeviceRecord*> left;
    {
      std::lock_guard lock(live_mutex);
      left.swap(live);
    }
    for (DeviceRecord* record : left) delete record;
    while (!list_empty(&usb_bus_list)) {
      BusRecord* bus = record_of(list_entry(usb_bus_list.next, struct usb_bus, bus_list));
      list_del(&bus->bus.bus_list);
      delete bus;
    }
    bus_numbers.reset();
    list_holder.busnum = 0;
    sema_init(&topology_lock, 1);
  });
  return true;
}();

}  // namespace

struct usb_device* usb_get_dev(struct usb_device* dev) {
  if (dev) atomic_inc(&dev->refcount);
  return dev;
}

void usb_put_dev(struct usb_device* dev) {
  if (!dev) return;
  int left = atomic_dec_return(&dev->refcount);
  if (left < 0) {
    atomic_inc(&dev->refcount);
    kcore::report("usb", std::string("usb_put_dev of ") + dev->dev.bus_id + " without a reference");
    return;
  }
  if (left == 0) free_device(record_of(dev));
}

struct usb_device* usb_find_device(u16 vendor, u16 product) {
  kusb::lock_topology();
  struct usb_device* found = nullptr;
  struct list_head* pos;
  list_for_each(pos, &usb_bus_list) {
    struct usb_bus* bus = list_entry(pos, struct usb_bus, bus_list);
    if (bus->root_hub && (found = find_below(bus->root_hub, vendor, product))) break;
  }
  usb_get_dev(found);
  kusb::unlock_topology();
  return found;
}

struct usb_bus* usb_alloc_bus(struct usb_operations* op) {
  auto* record = new (std::nothrow) BusRecord;
  if (!record) return nullptr;
  record->bus.busnum = -1;
  record->bus.op = op;
  record->bus.bus_name = record->name;
  INIT_LIST_HEAD(&record->bus.bus_list);
  return &record->bus;
}

void usb_free_bus(struct usb_bus* bus) {
  if (bus) delete record_of(bus);
}

void usb_register_bus(struct usb_bus* bus) {
  kusb::lock_topology();
  for (int n = 1; n <= kMaxBusses; n++) {
    if (!bus_numbers.test(static_cast<std::size_t>(n))) {
      bus_numbers.set(static_cast<std::size_t>(n));
      bus->busnum = n;
      break;
    }
  }
  if (bus->busnum < 1) printk(KERN_INFO "usb: too many buses\n");
  list_add(&bus->bus_list, &usb_bus_list);
  kusb::unlock_topology();
}

void usb_deregister_bus(struct usb_bus* bus) {
  kusb::lock_topology();
  list_del_init(&bus->bus_list);
  if (bus->busnum >= 1) bus_numbers.reset(static_cast<std::size_t>(bus->busnum));
  kusb::unlock_topology();
}

namespace kusb {

struct rw_semaphore* block_subsystem_sem() {
  // The block subsystem is not exported: reach it the way outside code does, through
  // the set a new gendisk belongs to.  It lives as long as the kernel image.
  static struct rw_semaphore* sem = [] {
    struct gendisk* probe = alloc_disk(1);
    if (!probe) kcore::oops("bug", "usb: cannot reach the block subsystem");
    struct subsystem* subsys = probe->kobj.kset->subsys;
    put_disk(probe);
    return &subsys->rwsem;
  }();
  return sem;
}

void wait_for_block_walkers() {
  struct rw_semaphore* sem = block_subsystem_sem();
  down_write(sem);
  up_write(sem);
}

void lock_topology() { down(&topology_lock); }
void unlock_topology() { up(&topology_lock); }

struct usb_bus* register_bus(struct device* controller, const char* bus_name, int ports,
                             enum usb_device_speed speed) {
  if (ports < 1 || ports > USB_MAXCHILDREN) return nullptr;
  lock_topology();
  int busnum = 0;
  for (int n = 1; n <= kMaxBusses; n++) {
    if (!bus_numbers.test(static_cast<std::size_t>(n))) {
      busnum = n;
      break;
    }
  }
  if (!busnum) {
    unlock_topology();
    return nullptr;
  }
  bus_numbers.set(static_cast<std::size_t>(busnum));
  auto* record = new BusRecord;
  std::snprintf(record->name, sizeof record->name, "%s", bus_name ? bus_name : "");
  struct usb_bus& bus = record->bus;
  bus.controller = controller;
  bus.busnum = busnum;
  bus.bus_name = record->name;
  int address = take_address(record);
  bus.root_hub = &make_device(&bus, nullptr, 0, root_hub_spec(ports, speed), address)->dev;
  // The newest bus goes right behind the head, as the kernel adds them.
  list_add(&bus.bus_list, &usb_bus_list);
  unlock_topology();
  return &bus;
}

void deregister_bus(struct usb_bus* bus) {
  if (!bus) return;
  lock_topology();
  list_del(&bus->bus_list);
  bus_numbers.reset(static_cast<std::size_t>(bus->busnum));
  struct usb_device* hub = bus->root_hub;
  for (int i = 0; i < hub->maxchild; i++) {
    if (hub->children[i].load()) {
      kcore::report("usb", std::string("bus ") + bus->bus_name + " removed with devices on it");
    }
  }
  hub->state.store(USB_STATE_NOTATTACHED);
  release_address(hub);
  unlock_topology();
  wait_for_block_walkers();
  record_of(hub)->port_reference.store(false);
  usb_put_dev(hub);
  delete record_of(bus);
}

struct usb_device* new_device(struct usb_device* hub, int port, const DeviceSpec& spec) {
  if (!hub || port < 1 || port > hub->maxchild || spec.ports < 0 || spec.ports > USB_MAXCHILDREN ||
      spec.interfaces.size() > USB_MAXINTERFACES) {
    return nullptr;
  }
  lock_topology();
  int address = take_address(record_of(hub->bus));
  unlock_topology();
  if (address < 0) return nullptr;
  return &make_device(hub->bus, hub, port, spec, address)->dev;
}

bool attach(struct usb_device* dev) {
  DeviceRecord* record = record_of(dev);
  lock_topology();
  std::atomic<struct usb_device*>& slot = dev->parent->children[record->port - 1];
  bool free = slot.load() == nullptr;
  if (free) {
    slot.store(dev);
  } else {
    dev->state.store(USB_STATE_NOTATTACHED);
    release_address(dev);
  }
  unlock_topology();
  return free;
}

void detach(struct usb_device* dev) {
  DeviceRecord* record = record_of(dev);
  lock_topology();
  struct usb_device* expected = dev;
  if (dev->parent->children[record->port - 1].compare_exchange_strong(expected, nullptr)) {
    dev->state.store(USB_STATE_NOTATTACHED);
    release_address(dev);
  }
  unlock_topology();
}

void release_detached(const std::vector<struct usb_device*>& devices) {
  if (devices.empty()) return;
  wait_for_block_walkers();
  for (struct usb_device* dev : devices) {
    record_of(dev)->port_reference.store(false);
    usb_put_dev(dev);
  }
}

void set_list_head_busnum(int busnum) { list_holder.busnum = busnum; }

long live_devices() {
  std::lock_guard lock(live_mutex);
  return static_cast<long>(live.size());
}

}  // namespace kusb
