// The simulated PC's hardware beyond its fixed disks: the PCI bus with the USB host
// controllers, the USB devices, and the floppy drives; and the lines of a machine
// description that describe them.
//
//   pci class=0x020000 vendor=0x8086 device=0x100e [slot=3] [function=0] [irq=11]
//   usb-host name=usb1 type=uhci [ports=2] [slot=7] [vendor=0x8086] [device=0x7112]
//   usb-settle jiffies=1000
//   usb-hub name=hub1 at=usb1:1 [ports=4]
//   usb-storage name=stick at=hub1:2 size=64M [image=stick.img] [readonly=yes] [type=0]
//               [subclass=6] [protocol=0x50] [class=8] [driver=usb-storage]
//   usb-cardreader name=reader at=usb1:2 size=32M [slots=2] [card0=sd.img] [card1=blank]
//                  [protect1=yes]
//   usb-device name=mouse at=usb1:2 class=3 [subclass=1] [protocol=2] [driver=none]
//   floppy drive=0 [size=2880] [image=boot.img] [medium=blank] [readonly=yes]
//
// type of a host: uhci, ohci or ehci.  at: HOST:PORT or HUB:PORT; a hub is described
// before what is below it.  size: sectors, or bytes with K, M, G or T.  The USB
// devices take vendor=, product= (hexadecimal with 0x) and plugged=no (known to the
// machine, not in its port at power-on); driver= is usb-storage, none or other.  A
// card reader's slots all take cards of up to `size`; cardN names the card in slot N
// at power-on (an image, or "blank").  A floppy drive has a diskette in at power-on
// when it has an image or medium=blank.  PCI functions without a slot get the first
// free one, those of pci lines before the USB hosts'.  Paths are relative to the description's
// folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/floppy.h"
#include "platform/machine/pci_bus.h"
#include "platform/machine/usb.h"

namespace sim {

class Machine;

struct PeripheralsDescription {
  std::vector<PciFunctionSpec> pci;
  std::vector<UsbHostSpec> usb_hosts;
  std::vector<UsbDeviceSpec> usb_devices;
  std::optional<unsigned long> usb_settle;  // jiffies
  std::vector<FloppySpec> floppies;
};

// Reads the lines of the kinds above.  When `rest` is given, it receives the text
// with those lines blanked, for the reader of the other kinds (the line numbers stay).
// Throws std::runtime_error naming the line of the first fault.
PeripheralsDescription parse_peripherals(std::string_view text, const std::filesystem::path& folder,
                                         std::string* rest = nullptr);

// Builds the peripherals on a machine (after its disks, before the kernel's drivers
// load) and takes them down again, before the machine.
class Peripherals {
 public:
  Peripherals(Machine& machine, const PeripheralsDescription& description);
  ~Peripherals();
  Peripherals(const Peripherals&) = delete;
  Peripherals& operator=(const Peripherals&) = delete;

  PciBus& pci() { return *pci_; }
  Usb& usb() { return *usb_; }
  FloppyDrives& floppies() { return *floppies_; }
  // The slot of a drive whose medium comes and goes, by its disk's name ("fd0", a card
  // reader's "sdb"); null for any other disk.
  MediaSlot* media_slot(std::string_view disk_name);
  // The slots of every diskette drive and card reader there is now.
  std::vector<MediaSlot*> media_slots();

 private:
  std::unique_ptr<PciBus> pci_;
  std::unique_ptr<FloppyDrives> floppies_;
  std::unique_ptr<Usb> usb_;
};

}  // namespace sim
