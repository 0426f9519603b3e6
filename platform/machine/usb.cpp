/*
 * Builds and changes the simulated USB tree. add_host puts a controller's PCI function, SCSI
 * controller and bus with root hub in place, and add_device records a device by name with its
 * parent and port, plugging it at once when asked. Every change goes through enumerate, which
 * creates the kernel device on its port, binds usb-storage or the other driver and then brings up
 * the connected devices below a hub in port order, or through teardown, which removes a subtree
 * children first. Public calls take hub_mutex_ and the private helpers expect it held. Entries are
 * never erased, so the Entry pointer a Storage keeps stays valid while the Usb lives.
 */
#include "platform/machine/usb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "kernel/jiffies.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/scsi_host.h"
#include "kernel/wait.h"
#include "platform/kernel/usb_internal.h"
#include "platform/machine/usb_records.h"
#include "sim/block.h"

namespace sim {

namespace {

// The driver of interfaces bound to something other than usb-storage.
struct usb_driver other_driver = {nullptr, "sim-other", nullptr, nullptr};

// The class add_host stamps on the host's PCI function, replacing whatever class the caller's
// PciFunctionSpec held.
std::uint32_t class_of(UsbHostKind kind) {
  switch (kind) {
    case UsbHostKind::Uhci: return PCI_CLASS_SERIAL_USB_UHCI;
    case UsbHostKind::Ohci: return PCI_CLASS_SERIAL_USB_OHCI;
    case UsbHostKind::Ehci: return PCI_CLASS_SERIAL_USB_EHCI;
  }
  return 0;
}

const char* hcd_name(UsbHostKind kind) {
  switch (kind) {
    case UsbHostKind::Uhci: return "uhci_hcd";
    case UsbHostKind::Ohci: return "ohci_hcd";
    case UsbHostKind::Ehci: return "ehci_hcd";
  }
  return "?";
}

// Ids of common parts: Intel PIIX4 UHCI, NEC OHCI and EHCI.
std::pair<std::uint16_t, std::uint16_t> pci_ids_of(UsbHostKind kind) {
  // Used only when the spec leaves the vendor or device unset.
  switch (kind) {
    case UsbHostKind::Uhci: return {0x8086, 0x7112};
    case UsbHostKind::Ohci: return {0x1033, 0x0035};
    case UsbHostKind::Ehci: return {0x1033, 0x00e0};
  }
  return {0, 0};
}

// A card reader and a plain stick get different default pairs; device_spec lets the spec's own
// vendor or product override either half.
std::pair<std::uint16_t, std::uint16_t> usb_ids_of(const UsbDeviceSpec& spec) {
  switch (spec.kind) {
    case UsbDeviceKind::Hub: return {0x05e3, 0x0608};
    case UsbDeviceKind::Storage: return spec.card_reader ? std::pair<std::uint16_t, std::uint16_t>{0x058f, 0x6362}
                                                         : std::pair<std::uint16_t, std::uint16_t>{0x0781, 0x5151};
    case UsbDeviceKind::Other: return {0x046d, 0xc016};
  }
  return {0, 0};
}

// Each device gets one interface whose endpoints depend on its kind. The speed is the hub's,
// passed in by enumerate, so a stick under an EHCI root hub gets 512-byte bulk packets and one
// under a full-speed hub gets 64.
kusb::DeviceSpec device_spec(const UsbDeviceSpec& spec, enum usb_device_speed speed) {
  kusb::DeviceSpec d;
  auto [vendor, product] = usb_ids_of(spec);
  d.vendor = spec.vendor.value_or(vendor);
  d.product = spec.product.value_or(product);
  d.speed = speed;
  std::uint16_t bulk = speed == USB_SPEED_HIGH ? 512 : 64;
  switch (spec.kind) {
    case UsbDeviceKind::Hub:
      d.device_class = USB_CLASS_HUB;
      d.ports = spec.ports;
      d.interfaces.push_back({USB_CLASS_HUB, 0, 0, {{USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 2, 12}}});
      break;
    case UsbDeviceKind::Storage:
      d.interfaces.push_back({spec.interface_class, spec.subclass, spec.protocol,
                              {{USB_DIR_IN | 1, USB_ENDPOINT_XFER_BULK, bulk, 0},
                               {USB_DIR_OUT | 2, USB_ENDPOINT_XFER_BULK, bulk, 0}}});
      break;
    case UsbDeviceKind::Other:
      d.interfaces.push_back({spec.interface_class, spec.subclass, spec.protocol,
                              {{USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 8, 10}}});
      break;
  }
  return d;
}

// A storage device bound to None or Other gets no us_data and so never gets disks.
bool binds_storage(const UsbDeviceSpec& spec) {
  return spec.kind == UsbDeviceKind::Storage && spec.driver == UsbBinding::UsbStorage;
}

}  // namespace

// Without a value the delay is five seconds of virtual jiffies, e.g. 500 when HZ is 100.
Usb::Usb(PciBus& pci, std::optional<unsigned long> settle)
    : pci_(pci), settle_(settle ? *settle : 5ul * static_cast<unsigned long>(HZ)) {}

// Only devices whose parent is a host are torn down here; anything below a hub goes with that
// hub's teardown. Every disk leaves in stop_storage before the second loop resets the controllers
// that carry their completions.
Usb::~Usb() {
  std::lock_guard lock(hub_mutex_);
  for (auto& [name, e] : entries_) {
    if (!e->dev || entries_.count(e->parent)) continue;  // below a hub: goes with it
    std::vector<struct usb_device*> gone;
    teardown(*e, gone);
    kusb::release_detached(gone);
  }
  for (auto& [name, host] : hosts_) {
    kusb::deregister_bus(host->bus);
    host->controller.reset();
  }
}

void Usb::add_host(const UsbHostSpec& spec) {
  std::lock_guard lock(hub_mutex_);
  // Hosts and devices share one namespace because a place such as "usb1:2" is resolved against
  // hosts first and then against entries.
  if (spec.name.empty() || hosts_.count(spec.name) || entries_.count(spec.name)) {
    throw std::invalid_argument("USB host '" + spec.name + "': no name, or the name is taken");
  }
  if (spec.ports < 1 || spec.ports > USB_MAXCHILDREN) {
    throw std::invalid_argument("USB host " + spec.name + ": ports must be 1 to " + std::to_string(USB_MAXCHILDREN));
  }
  auto host = std::make_unique<Host>();
  host->spec = spec;
  PciFunctionSpec function = spec.pci;
  function.class_code = class_of(spec.kind);
  auto [vendor, device] = pci_ids_of(spec.kind);
  if (!function.vendor) function.vendor = vendor;
  if (!function.device) function.device = device;
  host->pdev = pci_.add(function);
  host->controller = std::make_unique<Controller>(Bus::Scsi, spec.name);
  // An EHCI root hub runs at high speed and the other kinds at full speed; device_spec later sizes
  // bulk packets from that.
  host->bus = kusb::register_bus(&host->pdev->dev, pci_name(host->pdev), spec.ports,
                                 spec.kind == UsbHostKind::Ehci ? USB_SPEED_HIGH : USB_SPEED_FULL);
  // The host is recorded only after this check, so a failure leaves its name free.
  if (!host->bus) throw std::runtime_error("USB host " + spec.name + ": no bus number left");
  hosts_.emplace(spec.name, std::move(host));
}

void Usb::add_device(const UsbDeviceSpec& spec) {
  std::unique_lock lock(hub_mutex_);
  auto fail = [&](const std::string& why) { throw std::invalid_argument("USB device '" + spec.name + "': " + why); };
  if (spec.name.empty() || hosts_.count(spec.name) || entries_.count(spec.name)) fail("no name, or the name is taken");
  // The last colon splits the place, so "hub1:3" gives parent "hub1" and port 3. The parent must
  // already be known, so hubs are added before what sits in them.
  std::size_t colon = spec.at.rfind(':');
  if (colon == std::string::npos) fail("its place is HOST:PORT or HUB:PORT");
  auto e = std::make_unique<Entry>();
  e->spec = spec;
  e->parent = spec.at.substr(0, colon);
  try {
    e->port = std::stoi(spec.at.substr(colon + 1));
  } catch (const std::exception&) {
    fail("bad port in '" + spec.at + "'");
  }
  int ports = 0;
  if (auto h = hosts_.find(e->parent); h != hosts_.end()) {
    ports = h->second->spec.ports;
  } else if (auto p = entries_.find(e->parent); p != entries_.end() && p->second->spec.kind == UsbDeviceKind::Hub) {
    ports = p->second->spec.ports;
  } else {
    fail("no host or hub '" + e->parent + "'");
  }
  if (e->port < 1 || e->port > ports) fail("no port " + std::to_string(e->port) + " on " + e->parent);
  switch (spec.kind) {
    case UsbDeviceKind::Hub:
      if (spec.ports < 1 || spec.ports > USB_MAXCHILDREN) fail("a hub has 1 to 31 ports");
      break;
    case UsbDeviceKind::Storage:
      if (spec.driver == UsbBinding::UsbStorage && spec.interface_class != USB_CLASS_MASS_STORAGE) {
        fail("usb-storage binds mass-storage interfaces only");
      }
      if (spec.units.empty() || spec.units.size() > 8) fail("a storage device has 1 to 8 units");
      for (const UsbUnitSpec& u : spec.units) {
        // A card reader slot needs an explicit largest size, while a stick unit may take its size
        // from its image, e.g. a 1 MiB image with sectors 0 gives 2048 sectors and passes.
        if (spec.card_reader ? u.sectors == 0 : usb_medium_sectors(u.image, u.sectors, 0) == 0) {
          fail("a unit needs a size");
        }
        // The size used is the image's, or the slot's own when the image cannot be sized, which
        // then always fits.
        if (spec.card_reader && u.medium && usb_medium_sectors(u.image, 0, u.sectors) > u.sectors) {
          fail("the card " + u.image + " does not fit its slot");
        }
      }
      break;
    case UsbDeviceKind::Other:
      if (spec.driver == UsbBinding::UsbStorage) fail("usb-storage binds storage devices only");
      break;
  }
  if (spec.card_reader) {
    // cards has one entry per unit and keeps each card's state while the reader is unplugged or
    // not yet scanned.
    for (const UsbUnitSpec& u : spec.units) e->cards.push_back({u.medium, u.image, u.read_only, 0});
  }
  // Emplaced before enumerate, so a failed plug leaves the device known but unplugged; the Entry
  // is also at its final address, which a Storage keeps.
  Entry& added = *entries_.emplace(spec.name, std::move(e)).first->second;
  if (!spec.plugged) return;
  added.connected = true;
  try {
    enumerate(added);
  } catch (...) {
    added.connected = false;
    throw;
  }
}

Usb::Entry& Usb::entry(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::invalid_argument("no USB device '" + std::string(name) + "'");
  return *it->second;
}

std::pair<struct usb_device*, int> Usb::place(const Entry& e) const {
  // A hub parent yields its current usb_device, null while that hub is not present; enumerate then
  // leaves the device connected but absent.
  if (auto h = hosts_.find(e.parent); h != hosts_.end()) return {h->second->bus->root_hub, e.port};
  return {entries_.find(e.parent)->second->dev, e.port};
}

void Usb::plug(std::string_view name) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (e.connected) throw std::logic_error("USB device " + e.spec.name + " is plugged in already");
  // Reverted on failure, so a taken port or a failed bind leaves the device unplugged; a device
  // whose hub is absent succeeds and appears when the hub does.
  e.connected = true;
  try {
    enumerate(e);
  } catch (...) {
    e.connected = false;
    throw;
  }
}

void Usb::unplug(std::string_view name) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  // Cleared even when the device is not present, so it will not come back with its hub.
  e.connected = false;
  if (!e.dev) return;
  // Devices below keep their connected flag and return when this one is plugged again.
  std::vector<struct usb_device*> gone;
  teardown(e, gone);
  kusb::release_detached(gone);
}

bool Usb::connected(std::string_view name) const {
  std::lock_guard lock(hub_mutex_);
  return entry(name).connected;
}

bool Usb::present(std::string_view name) const {
  std::lock_guard lock(hub_mutex_);
  return entry(name).dev != nullptr;
}

// Puts a connected device whose hub is present on its port, with its drivers bound,
// and then what is connected to it when it is a hub.  hub_mutex_ held.
void Usb::enumerate(Entry& e) {
  auto [hub, port] = place(e);
  if (!hub) return;
  const Host* host = nullptr;
  // Found through the hub's bus, since a device below hubs does not name its host; it supplies the
  // controller for usb-storage disks and the driver name printed below.
  for (const auto& [name, h] : hosts_) {
    if (h->bus == hub->bus) host = h.get();
  }
  struct usb_device* dev = kusb::new_device(hub, port, device_spec(e.spec, hub->speed));
  if (!dev) throw std::runtime_error("USB device " + e.spec.name + ": no address left on its bus");
  struct usb_interface* intf = dev->actconfig->interface[0];
  std::shared_ptr<Storage> storage;
  if (binds_storage(e.spec)) {
    // The argument is the highest logical unit number, e.g. 3 units give 2.
    struct us_data* us = kusb::storage_bind(intf, static_cast<std::uint8_t>(e.spec.units.size() - 1));
    if (!us) {
      usb_put_dev(dev);
      throw std::runtime_error("USB device " + e.spec.name + ": usb-storage could not bind it");
    }
    storage = std::make_shared<Storage>();
    storage->usb = this;
    storage->entry = &e;
    storage->controller = host->controller.get();
    storage->us = us;
    init_waitqueue_head(&storage->wait);
  } else if (e.spec.driver == UsbBinding::Other) {
    kusb::bind_driver(intf, &other_driver, &e.foreign);
  }
  // attach fails when the port is taken; the binding made above is undone first, so the entry is
  // left with neither dev nor storage.
  if (!kusb::attach(dev)) {
    if (storage) {
      kusb::storage_unbind(storage->us);
    } else if (e.spec.driver == UsbBinding::Other) {
      kusb::unbind_driver(intf);
    }
    usb_put_dev(dev);
    throw std::logic_error("USB device " + e.spec.name + ": port " + e.spec.at + " is taken");
  }
  // Recorded only after attach succeeds; present() and teardown test dev.
  e.dev = dev;
  e.storage = storage;
  static const char* const speeds[] = {"unknown", "low", "full", "high"};
  printk(KERN_INFO "usb %s: new %s speed USB device using %s and address %d\n", dev->dev.bus_id, speeds[dev->speed],
         hcd_name(host->spec.kind), dev->devnum);
  // This only starts the settle delay; the disks appear later in the scan thread.
  if (storage) start_scan(storage);
  if (e.spec.kind != UsbDeviceKind::Hub) return;
  std::vector<Entry*> below;
  for (auto& [name, c] : entries_) {
    if (c->parent == e.spec.name && c->connected) below.push_back(c.get());
  }
  // Sorted so children come up in port order, not name order, e.g. "z" on port 1 before "a" on
  // port 3.
  std::sort(below.begin(), below.end(), [](const Entry* a, const Entry* b) { return a->port < b->port; });
  for (Entry* c : below) {
    try {
      // A child's failure is only logged so the hub and its other children stay present.
      enumerate(*c);
    } catch (const std::exception& ex) {
      printk(KERN_ERR "hub %s: port %d: %s\n", e.spec.name.c_str(), c->port, ex.what());
    }
  }
}

// Takes a present device and everything below it out of the tree: children first, and
// for each its drivers before the device leaves its port.  hub_mutex_ held.
void Usb::teardown(Entry& e, std::vector<struct usb_device*>& gone) {
  std::vector<Entry*> below;
  for (auto& [name, c] : entries_) {
    if (c->parent == e.spec.name && c->dev) below.push_back(c.get());
  }
  std::sort(below.begin(), below.end(), [](const Entry* a, const Entry* b) { return a->port < b->port; });
  // Depth first: the deepest devices leave their ports before their hubs.
  for (Entry* c : below) teardown(*c, gone);
  // Drivers go before detach, so stop_storage removes the disks and SCSI host while the device is
  // still on its port.
  if (e.storage) {
    stop_storage(e);
  } else if (e.spec.driver == UsbBinding::Other) {
    kusb::unbind_driver(e.dev->actconfig->interface[0]);
  }
  printk(KERN_INFO "usb %s: USB disconnect, address %d\n", e.dev->dev.bus_id, e.dev->devnum);
  kusb::detach(e.dev);
  // Not released here: the caller hands the whole list to kusb::release_detached once the subtree
  // is detached.
  gone.push_back(e.dev);
  e.dev = nullptr;
}

struct usb_bus* Usb::bus(std::string_view host) const {
  std::lock_guard lock(hub_mutex_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? nullptr : it->second->bus;
}

struct pci_dev* Usb::pci_function(std::string_view host) const {
  std::lock_guard lock(hub_mutex_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? nullptr : it->second->pdev;
}

struct usb_device* Usb::device(std::string_view name) const {
  std::lock_guard lock(hub_mutex_);
  return entry(name).dev;
}

}  // namespace sim
