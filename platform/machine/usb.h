// The USB side of the simulated PC: host controllers on the PCI bus, each with its bus
// and root hub, and the devices in their ports (hubs, mass-storage devices, card
// readers, others), which are plugged and unplugged while the system runs.
//
// A device is known to the machine by name and has a place: a port of a host's root
// hub or of a hub.  It is connected (in its port) or not; a connected device whose hub
// is there too is present, and only present devices are in the kernel's tree.
// Unplugging a hub takes everything below it out of the tree, though those devices
// stay in the hub's ports and come back with it.
//
// Plugging a device puts it on its port configured and with its interfaces' drivers
// bound.  usb-storage binds each mass-storage interface: its SCSI host appears at
// once, and after the settle delay (virtual jiffies, 5 s by default as usb-storage's
// delay_use) a scan thread gives every disk unit a SCSI disk, named with the lowest
// free sd name and registered with the block layer (its partition table read).  Until
// then the device has no disk.  Unplugging fails the commands still outstanding, takes
// the disks away, then the host, and frees the USB device once nothing refers to it.
//
// The units of a card reader take cards that come and go (MediaSlot); a card stays in
// its slot while the reader is unplugged.  A stick's unit is its image, always there.
//
// Plug, unplug and the card operations are serialised (the kernel's hub thread handles
// one event at a time) and run in process context: from the harness thread, or a
// thread that is a simulated task (sim::AttachedTask).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scsi.h"
#include "kernel/usb.h"
#include "kernel/usb_storage.h"
#include "platform/machine/pci_bus.h"

namespace sim {

class Controller;
class Disk;
class MediaSlot;

enum class UsbHostKind { Uhci, Ohci, Ehci };

struct UsbHostSpec {
  std::string name;  // how device places name its root hub: "usb1"
  UsbHostKind kind = UsbHostKind::Uhci;
  int ports = 2;     // of the root hub
  PciFunctionSpec pci;  // its PCI function; class from the kind, ids default per kind
};

enum class UsbDeviceKind { Hub, Storage, Other };

// The driver an interface gets: usb-storage (mass storage only), none, or another
// driver with driver data of its own (not a usb-storage record).
enum class UsbBinding { UsbStorage, None, Other };

struct UsbUnitSpec {
  std::string image;         // a stick's image (empty: memory); a card reader's card at power-on
  std::uint64_t sectors = 0;  // capacity; a card reader slot's: the largest card it takes
  bool medium = true;        // card reader: a card is in at power-on
  bool read_only = false;
  std::uint8_t type = TYPE_DISK;  // peripheral type; sd takes disk, optical and RBC units
};

struct UsbDeviceSpec {
  std::string name;
  std::string at;  // "usb1:2": port 2 of host usb1's root hub; "hub1:3": port 3 of hub1
  UsbDeviceKind kind = UsbDeviceKind::Storage;
  std::optional<std::uint16_t> vendor;   // default per kind
  std::optional<std::uint16_t> product;
  int ports = 4;  // a hub's
  std::uint8_t interface_class = USB_CLASS_MASS_STORAGE;  // storage: 8; others: their own
  std::uint8_t subclass = US_SC_SCSI;
  std::uint8_t protocol = US_PR_BULK;
  UsbBinding driver = UsbBinding::UsbStorage;
  bool card_reader = false;  // the units take cards that come and go
  std::vector<UsbUnitSpec> units;  // storage: one per logical unit, 1 to 8
  bool plugged = true;       // in its port at power-on
};

class Usb {
 public:
  // settle: the delay in jiffies before usb-storage scans a new device; default 5 s.
  explicit Usb(PciBus& pci, std::optional<unsigned long> settle = {});
  ~Usb();  // unplugs everything and takes the busses and controllers away
  Usb(const Usb&) = delete;
  Usb& operator=(const Usb&) = delete;

  // A host controller: its PCI function, its bus and root hub.  Throws
  // std::invalid_argument for a name in use or a bad port count.
  void add_host(const UsbHostSpec& spec);
  // A device the machine knows; plugged at once when spec.plugged.  Throws
  // std::invalid_argument for a bad spec or place.
  void add_device(const UsbDeviceSpec& spec);

  // Puts a known device in its port.  Throws std::invalid_argument for an unknown
  // name, std::logic_error when it is in already or its port is taken.
  void plug(std::string_view name);
  // Takes a device out of its port, with everything below it.  No-op when it is out.
  void unplug(std::string_view name);
  bool connected(std::string_view name) const;
  bool present(std::string_view name) const;

  unsigned long settle_delay() const;
  void set_settle_delay(unsigned long jiffies);  // for devices plugged from now on
  // Waits until every scan whose settle delay has run out has finished.
  void settle();

  // The cards of a card reader's units, as MediaSlot::insert and eject.  Throws
  // std::invalid_argument for an unknown device or unit or a device that is no card
  // reader, std::logic_error for a slot that is full (insert).
  void insert(std::string_view name, int unit, const std::filesystem::path& image, bool read_only = false,
              std::uint64_t sectors = 0);
  void eject(std::string_view name, int unit);
  void set_write_protect(std::string_view name, int unit, bool on);

  // Inspection.  Null when there is none (yet, or any more).
  struct usb_bus* bus(std::string_view host) const;
  struct pci_dev* pci_function(std::string_view host) const;
  struct usb_device* device(std::string_view name) const;  // while present
  struct us_data* storage(std::string_view name) const;    // while bound to usb-storage
  Disk* disk(std::string_view name, int unit = 0) const;   // once scanned
  // The device number of a unit's disk, for opening it from other threads (a Disk
  // pointer may go with an unplug at any time).
  std::optional<dev_t> disk_number(std::string_view name, int unit = 0) const;
  MediaSlot* slot(std::string_view name, int unit = 0) const;
  // The card-reader slot whose disk has this name ("sdb"), or null.
  MediaSlot* slot_of_disk(std::string_view disk_name) const;
  // Every card-reader slot there is now.
  std::vector<MediaSlot*> slots() const;

  struct Storage;
  struct Entry;

 private:
  struct Host;

  Entry& entry(std::string_view name) const;
  // The hub a place names and its port; the hub is null while it is not present.
  std::pair<struct usb_device*, int> place(const Entry& e) const;
  void enumerate(Entry& e);
  void teardown(Entry& e, std::vector<struct usb_device*>& gone);
  void stop_storage(Entry& e);
  void start_scan(const std::shared_ptr<Storage>& storage);
  static int scan_thread(void* arg);
  void scan(Storage& storage);

  PciBus& pci_;
  unsigned long settle_;  // guarded by hub_mutex_

  // Plug, unplug and card changes, one at a time.
  mutable std::mutex hub_mutex_;
  std::map<std::string, std::unique_ptr<Host>, std::less<>> hosts_;    // guarded by hub_mutex_
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;  // guarded by hub_mutex_

  // Scans: their progress, the disks they made, and the cards of card readers.
  mutable std::mutex scan_mutex_;
  std::condition_variable scan_cv_;
  std::vector<std::shared_ptr<Storage>> storages_;  // guarded by scan_mutex_
};

}  // namespace sim
