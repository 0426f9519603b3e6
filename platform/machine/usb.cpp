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
#include "platform/machine/controller.h"
#include "platform/machine/disk.h"
#include "platform/machine/removable_media.h"
#include "sim/block.h"

namespace sim {

struct Usb::Host {
  UsbHostSpec spec;
  struct pci_dev* pdev = nullptr;
  struct usb_bus* bus = nullptr;
  std::unique_ptr<Controller> controller;  // carries the completions of its disks
};

struct Usb::Entry {
  struct Card {
    bool present = false;
    std::string image;
    bool read_only = false;
    std::uint64_t sectors = 0;
  };

  UsbDeviceSpec spec;
  std::string parent;  // a host, or a hub's entry
  int port = 0;
  bool connected = false;
  struct usb_device* dev = nullptr;  // while present
  std::shared_ptr<Storage> storage;  // while bound to usb-storage
  std::vector<Card> cards;           // a card reader's slots; guarded by scan_mutex_
  // What another driver keeps as the interface's driver data.
  struct {
    char text[32] = "not a usb-storage record";
  } foreign;
};

// usb-storage's state of one device beyond its us_data: the scan and the disks.
struct Usb::Storage {
  struct Unit {
    std::unique_ptr<Disk> disk;
    std::unique_ptr<MediaSlot> slot;  // card readers; goes before its disk
  };

  Usb* usb = nullptr;
  Entry* entry = nullptr;
  Controller* controller = nullptr;
  struct us_data* us = nullptr;
  std::atomic<bool> disconnecting{false};
  wait_queue_head_t wait{};
  unsigned long due = 0;  // jiffies when the scan may start; guarded by scan_mutex_
  bool started = false;   // guarded by scan_mutex_
  bool creating = false;  // making the disks; guarded by scan_mutex_
  bool done = false;      // guarded by scan_mutex_
  std::vector<Unit> units;  // guarded by scan_mutex_
};

namespace {

// The driver of interfaces bound to something other than usb-storage.
struct usb_driver other_driver = {nullptr, "sim-other", nullptr, nullptr};

// sd hands out the lowest free index; two scans never pick at once.
std::mutex sd_mutex;

std::string sd_name(int index) {
  std::string name = "sd";
  if (index >= 26) name += static_cast<char>('a' + index / 26 - 1);
  name += static_cast<char>('a' + index % 26);
  return name;
}

std::string free_sd_name() {
  std::vector<std::string> taken = registered_disks();
  for (int i = 0; i < 128; i++) {
    std::string name = sd_name(i);
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
  }
  throw std::runtime_error("no free SCSI disk name");
}

bool sd_takes(std::uint8_t type) { return type == TYPE_DISK || type == TYPE_MOD || type == TYPE_RBC; }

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
  switch (kind) {
    case UsbHostKind::Uhci: return {0x8086, 0x7112};
    case UsbHostKind::Ohci: return {0x1033, 0x0035};
    case UsbHostKind::Ehci: return {0x1033, 0x00e0};
  }
  return {0, 0};
}

std::pair<std::uint16_t, std::uint16_t> usb_ids_of(const UsbDeviceSpec& spec) {
  switch (spec.kind) {
    case UsbDeviceKind::Hub: return {0x05e3, 0x0608};
    case UsbDeviceKind::Storage: return spec.card_reader ? std::pair<std::uint16_t, std::uint16_t>{0x058f, 0x6362}
                                                         : std::pair<std::uint16_t, std::uint16_t>{0x0781, 0x5151};
    case UsbDeviceKind::Other: return {0x046d, 0xc016};
  }
  return {0, 0};
}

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

bool binds_storage(const UsbDeviceSpec& spec) {
  return spec.kind == UsbDeviceKind::Storage && spec.driver == UsbBinding::UsbStorage;
}

std::uint64_t medium_sectors(const std::string& image, std::uint64_t sectors, std::uint64_t capacity) {
  if (!image.empty()) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(image, ec);
    if (!ec && size > 0) return size / 512;
  }
  return sectors ? sectors : capacity;
}

// The scan thread's hold on its device's state.
struct ScanJob {
  Usb* usb;
  std::shared_ptr<Usb::Storage> storage;
};

}  // namespace

Usb::Usb(PciBus& pci, std::optional<unsigned long> settle)
    : pci_(pci), settle_(settle ? *settle : 5ul * static_cast<unsigned long>(HZ)) {}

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
  host->bus = kusb::register_bus(&host->pdev->dev, pci_name(host->pdev), spec.ports,
                                 spec.kind == UsbHostKind::Ehci ? USB_SPEED_HIGH : USB_SPEED_FULL);
  if (!host->bus) throw std::runtime_error("USB host " + spec.name + ": no bus number left");
  hosts_.emplace(spec.name, std::move(host));
}

void Usb::add_device(const UsbDeviceSpec& spec) {
  std::unique_lock lock(hub_mutex_);
  auto fail = [&](const std::string& why) { throw std::invalid_argument("USB device '" + spec.name + "': " + why); };
  if (spec.name.empty() || hosts_.count(spec.name) || entries_.count(spec.name)) fail("no name, or the name is taken");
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
        if (spec.card_reader ? u.sectors == 0 : medium_sectors(u.image, u.sectors, 0) == 0) {
          fail("a unit needs a size");
        }
        if (spec.card_reader && u.medium && medium_sectors(u.image, 0, u.sectors) > u.sectors) {
          fail("the card " + u.image + " does not fit its slot");
        }
      }
      break;
    case UsbDeviceKind::Other:
      if (spec.driver == UsbBinding::UsbStorage) fail("usb-storage binds storage devices only");
      break;
  }
  if (spec.card_reader) {
    for (const UsbUnitSpec& u : spec.units) e->cards.push_back({u.medium, u.image, u.read_only, 0});
  }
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
  if (auto h = hosts_.find(e.parent); h != hosts_.end()) return {h->second->bus->root_hub, e.port};
  return {entries_.find(e.parent)->second->dev, e.port};
}

void Usb::plug(std::string_view name) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (e.connected) throw std::logic_error("USB device " + e.spec.name + " is plugged in already");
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
  e.connected = false;
  if (!e.dev) return;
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
  for (const auto& [name, h] : hosts_) {
    if (h->bus == hub->bus) host = h.get();
  }
  struct usb_device* dev = kusb::new_device(hub, port, device_spec(e.spec, hub->speed));
  if (!dev) throw std::runtime_error("USB device " + e.spec.name + ": no address left on its bus");
  struct usb_interface* intf = dev->actconfig->interface[0];
  std::shared_ptr<Storage> storage;
  if (binds_storage(e.spec)) {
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
  if (!kusb::attach(dev)) {
    if (storage) {
      kusb::storage_unbind(storage->us);
    } else if (e.spec.driver == UsbBinding::Other) {
      kusb::unbind_driver(intf);
    }
    usb_put_dev(dev);
    throw std::logic_error("USB device " + e.spec.name + ": port " + e.spec.at + " is taken");
  }
  e.dev = dev;
  e.storage = storage;
  static const char* const speeds[] = {"unknown", "low", "full", "high"};
  printk(KERN_INFO "usb %s: new %s speed USB device using %s and address %d\n", dev->dev.bus_id, speeds[dev->speed],
         hcd_name(host->spec.kind), dev->devnum);
  if (storage) start_scan(storage);
  if (e.spec.kind != UsbDeviceKind::Hub) return;
  std::vector<Entry*> below;
  for (auto& [name, c] : entries_) {
    if (c->parent == e.spec.name && c->connected) below.push_back(c.get());
  }
  std::sort(below.begin(), below.end(), [](const Entry* a, const Entry* b) { return a->port < b->port; });
  for (Entry* c : below) {
    try {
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
  for (Entry* c : below) teardown(*c, gone);
  if (e.storage) {
    stop_storage(e);
  } else if (e.spec.driver == UsbBinding::Other) {
    kusb::unbind_driver(e.dev->actconfig->interface[0]);
  }
  printk(KERN_INFO "usb %s: USB disconnect, address %d\n", e.dev->dev.bus_id, e.dev->devnum);
  kusb::detach(e.dev);
  gone.push_back(e.dev);
  e.dev = nullptr;
}

// usb-storage's disconnect: no new commands, the scan stopped or finished, the
// outstanding commands failed, the disks removed, then the host.  hub_mutex_ held.
void Usb::stop_storage(Entry& e) {
  std::shared_ptr<Storage> storage = std::move(e.storage);
  storage->disconnecting.store(true);
  kusb::storage_disconnecting(storage->us);
  wake_up(&storage->wait);
  std::vector<Storage::Unit> units;
  {
    std::unique_lock lock(scan_mutex_);
    scan_cv_.wait(lock, [&] { return !storage->started || storage->done; });
    units = std::move(storage->units);
    std::erase(storages_, storage);
  }
  ErrorRule gone;
  gone.error = -EIO;
  gone.times = -1;
  for (Storage::Unit& u : units) {
    if (!u.disk) continue;
    gone.count = u.disk->sectors();
    u.disk->inject_error(gone);
  }
  for (Storage::Unit& u : units) {
    u.slot.reset();
    u.disk.reset();
  }
  kusb::storage_unbind(storage->us);
  storage->us = nullptr;
}

void Usb::start_scan(const std::shared_ptr<Storage>& storage) {
  {
    std::lock_guard lock(scan_mutex_);
    storage->due = jiffies + settle_;
    storage->started = true;
    storages_.push_back(storage);
  }
  auto* job = new ScanJob{this, storage};
  if (kernel_thread(scan_thread, job, CLONE_FS | CLONE_FILES) < 0) {
    delete job;
    printk(KERN_ERR "usb-storage: unable to start the device-scanning thread\n");
    std::lock_guard lock(scan_mutex_);
    storage->done = true;
    scan_cv_.notify_all();
  }
}

// usb-storage's scan thread: waits for the device to settle, then has sd attach its
// disk units, unless the device went meanwhile.
int Usb::scan_thread(void* arg) {
  std::unique_ptr<ScanJob> job(static_cast<ScanJob*>(arg));
  Usb* usb = job->usb;
  Storage& s = *job->storage;
  struct Finish {
    Usb* usb;
    Storage& s;
    ~Finish() {
      std::lock_guard lock(usb->scan_mutex_);
      s.done = true;
      usb->scan_cv_.notify_all();
    }
  } finish{usb, s};

  daemonize("usb-stor-scan");
  unsigned long due;
  {
    std::lock_guard lock(usb->scan_mutex_);
    due = s.due;
  }
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&s.wait, &wait);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    long left = static_cast<s32>(static_cast<u32>(due) - static_cast<u32>(jiffies));
    if (s.disconnecting.load() || left <= 0) break;
    schedule_timeout(left);
  }
  set_current_state(TASK_RUNNING);
  remove_wait_queue(&s.wait, &wait);
  if (!s.disconnecting.load()) usb->scan(s);
  return 0;
}

// sd's attach of every disk unit.  Runs in the scan thread.
void Usb::scan(Storage& s) {
  std::vector<Entry::Card> cards;
  const UsbDeviceSpec* spec;
  {
    std::lock_guard lock(scan_mutex_);
    if (s.disconnecting.load()) return;
    s.creating = true;
    cards = s.entry->cards;
    spec = &s.entry->spec;
  }
  std::vector<Storage::Unit> units(spec->units.size());
  for (std::size_t i = 0; i < units.size(); i++) {
    const UsbUnitSpec& u = spec->units[i];
    if (!sd_takes(u.type)) continue;
    try {
      std::lock_guard sd(sd_mutex);
      DiskSpec d;
      d.bus = Bus::Scsi;
      d.name = free_sd_name();
      d.image = spec->card_reader ? "" : u.image;
      d.sectors = u.sectors;
      d.removable = true;
      d.read_only = !spec->card_reader && u.read_only;
      d.scsi_type = u.type;
      d.scsi_host = "usb-storage";
      auto disk = std::make_unique<Disk>(d, *s.controller);
      struct scsi_device* sdev = disk->scsi_device();
      sdev->host = kusb::storage_host(s.us);
      sdev->channel = 0;
      sdev->id = 0;
      sdev->lun = static_cast<unsigned>(i);
      std::snprintf(sdev->sdev_gendev.bus_id, sizeof sdev->sdev_gendev.bus_id, "%u:0:0:%u", sdev->host->host_no,
                    sdev->lun);
      std::unique_ptr<MediaSlot> slot;
      if (spec->card_reader) {
        slot = std::make_unique<MediaSlot>(*disk, MediaSlot::Kind::Scsi);
        const Entry::Card& card = cards[i];
        if (card.present) {
          try {
            slot->insert(card.image, card.read_only, card.sectors);
          } catch (const std::exception& e) {
            printk(KERN_ERR "%s: card not readable: %s\n", d.name.c_str(), e.what());
          }
        }
        slot->revalidate();
      }
      disk->register_disk();
      printk(KERN_NOTICE "Attached scsi %sdisk %s at scsi%u, channel 0, id 0, lun %u\n",
             d.removable ? "removable " : "", d.name.c_str(), sdev->host->host_no, sdev->lun);
      units[i].disk = std::move(disk);
      units[i].slot = std::move(slot);
    } catch (const std::exception& e) {
      printk(KERN_ERR "usb-storage: unit %zu of %s not attached: %s\n", i, spec->name.c_str(), e.what());
    }
  }
  printk(KERN_DEBUG "usb-storage: device scan complete\n");
  std::lock_guard lock(scan_mutex_);
  s.units = std::move(units);
  s.creating = false;
  scan_cv_.notify_all();
}

unsigned long Usb::settle_delay() const {
  std::lock_guard lock(hub_mutex_);
  return settle_;
}

void Usb::set_settle_delay(unsigned long jiffies_delay) {
  std::lock_guard lock(hub_mutex_);
  settle_ = jiffies_delay;
}

void Usb::settle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::unique_lock lock(scan_mutex_);
  for (;;) {
    const unsigned long now = jiffies;
    std::vector<std::shared_ptr<Storage>> due;
    for (const std::shared_ptr<Storage>& s : storages_) {
      if (!s->done && time_after_eq(now, s->due)) due.push_back(s);
    }
    if (due.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("usb-storage scans did not finish");
    // A scan thread that read the time just before it moved on sleeps for what it had
    // left then, past its due time: wake it to look at the time again.
    lock.unlock();
    for (const std::shared_ptr<Storage>& s : due) wake_up(&s->wait);
    lock.lock();
    scan_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void Usb::insert(std::string_view name, int unit, const std::filesystem::path& image, bool read_only,
                 std::uint64_t sectors) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (!e.spec.card_reader || unit < 0 || unit >= static_cast<int>(e.cards.size())) {
    throw std::invalid_argument("USB device " + e.spec.name + " has no card slot " + std::to_string(unit));
  }
  auto i = static_cast<std::size_t>(unit);
  Entry::Card card{true, image.string(), read_only, sectors};
  MediaSlot* slot = nullptr;
  {
    std::unique_lock scan(scan_mutex_);
    scan_cv_.wait(scan, [&] { return !e.storage || !e.storage->creating; });
    if (e.storage && i < e.storage->units.size()) slot = e.storage->units[i].slot.get();
    if (!slot) {
      // No disk yet (or none now): the card waits in its slot for one.
      if (e.cards[i].present) throw std::logic_error(e.spec.name + ": slot " + std::to_string(unit) + " is full");
      if (medium_sectors(card.image, sectors, e.spec.units[i].sectors) > e.spec.units[i].sectors) {
        throw std::invalid_argument(card.image + " does not fit slot " + std::to_string(unit) + " of " + e.spec.name);
      }
      e.cards[i] = card;
      return;
    }
  }
  slot->insert(image, read_only, sectors);
  std::lock_guard scan(scan_mutex_);
  e.cards[i] = card;
}

void Usb::eject(std::string_view name, int unit) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (!e.spec.card_reader || unit < 0 || unit >= static_cast<int>(e.cards.size())) {
    throw std::invalid_argument("USB device " + e.spec.name + " has no card slot " + std::to_string(unit));
  }
  auto i = static_cast<std::size_t>(unit);
  MediaSlot* slot = nullptr;
  {
    std::unique_lock scan(scan_mutex_);
    scan_cv_.wait(scan, [&] { return !e.storage || !e.storage->creating; });
    if (e.storage && i < e.storage->units.size()) slot = e.storage->units[i].slot.get();
    if (!slot) {
      e.cards[i].present = false;
      return;
    }
  }
  slot->eject();
  std::lock_guard scan(scan_mutex_);
  e.cards[i].present = false;
}

void Usb::set_write_protect(std::string_view name, int unit, bool on) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (!e.spec.card_reader || unit < 0 || unit >= static_cast<int>(e.cards.size())) {
    throw std::invalid_argument("USB device " + e.spec.name + " has no card slot " + std::to_string(unit));
  }
  auto i = static_cast<std::size_t>(unit);
  std::unique_lock scan(scan_mutex_);
  scan_cv_.wait(scan, [&] { return !e.storage || !e.storage->creating; });
  e.cards[i].read_only = on;
  if (e.storage && i < e.storage->units.size() && e.storage->units[i].slot) {
    e.storage->units[i].slot->set_write_protect(on);
  }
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

struct us_data* Usb::storage(std::string_view name) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  return e.storage ? e.storage->us : nullptr;
}

Disk* Usb::disk(std::string_view name, int unit) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  if (!e.storage || unit < 0) return nullptr;
  std::lock_guard scan(scan_mutex_);
  auto i = static_cast<std::size_t>(unit);
  return i < e.storage->units.size() ? e.storage->units[i].disk.get() : nullptr;
}

std::optional<dev_t> Usb::disk_number(std::string_view name, int unit) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  if (!e.storage || unit < 0) return std::nullopt;
  std::lock_guard scan(scan_mutex_);
  auto i = static_cast<std::size_t>(unit);
  if (i >= e.storage->units.size() || !e.storage->units[i].disk) return std::nullopt;
  return e.storage->units[i].disk->devt();
}

MediaSlot* Usb::slot(std::string_view name, int unit) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  if (!e.storage || unit < 0) return nullptr;
  std::lock_guard scan(scan_mutex_);
  auto i = static_cast<std::size_t>(unit);
  return i < e.storage->units.size() ? e.storage->units[i].slot.get() : nullptr;
}

}  // namespace sim
