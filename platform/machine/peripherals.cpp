/*
 * Reads the peripheral lines of a machine description into a PeripheralsDescription and builds the
 * hardware from it. parse_peripherals splits each line into a kind and key=value words and looks
 * the kind up in a static table of per-kind parsers. Each parser takes its keys from a Keys and
 * fills the description, and any key left over is then reported. Lines of other kinds pass through
 * untouched into `rest`. Peripherals builds the PCI bus, the floppy drives and USB, in that order,
 * from the parsed description, and takes them down in reverse.
 */
#include "platform/machine/peripherals.h"

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/machine/description_values.h"
#include "platform/machine/machine.h"

namespace sim {

namespace {

using description::DescriptionError;
using description::parse_flag;
using description::parse_number;
using description::parse_path;
using description::parse_size;

// The keys of one line; each must be used, so that a misspelt one is reported.
class Keys {
 public:
  // A key given twice on one line is an error, not an override.
  void add(std::string key, std::string value) {
    if (!values_.emplace(key, std::move(value)).second) throw DescriptionError("key '" + key + "' given twice");
  }

  // Removes the key it returns, so that whatever no parser asked for is still there when done()
  // runs.
  std::optional<std::string> take(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    std::string value = std::move(it->second);
    values_.erase(it);
    return value;
  }

  std::string need(const std::string& key) {
    auto value = take(key);
    if (!value) throw DescriptionError("missing " + key + "=");
    return *value;
  }

  // The first leftover key in std::map order, which is alphabetical, is the one reported.
  void done() const {
    if (!values_.empty()) throw DescriptionError("unknown key '" + values_.begin()->first + "'");
  }

 private:
  std::map<std::string, std::string> values_;
};

// An absent key gives the fallback. The 0xFF handed to parse_number matches the width of the byte
// the result is cast to.
std::uint8_t byte(Keys& keys, const std::string& key, std::uint8_t fallback) {
  auto v = keys.take(key);
  return v ? static_cast<std::uint8_t>(parse_number(*v, key, 0xFF)) : fallback;
}

// name and at are required on every USB device line. vendor, product and plugged keep the spec's
// defaults when they are left out.
void usb_common(Keys& keys, UsbDeviceSpec& spec) {
  spec.name = keys.need("name");
  spec.at = keys.need("at");
  if (auto v = keys.take("vendor")) spec.vendor = static_cast<std::uint16_t>(parse_number(*v, "vendor", 0xFFFF));
  if (auto v = keys.take("product")) spec.product = static_cast<std::uint16_t>(parse_number(*v, "product", 0xFFFF));
  if (auto v = keys.take("plugged")) spec.plugged = parse_flag(*v, "plugged");
}

// An absent driver= gives the caller's fallback. Any value other than the three names throws.
UsbBinding binding(Keys& keys, UsbBinding fallback) {
  auto v = keys.take("driver");
  if (!v) return fallback;
  if (*v == "usb-storage") return UsbBinding::UsbStorage;
  if (*v == "none") return UsbBinding::None;
  if (*v == "other") return UsbBinding::Other;
  throw DescriptionError("bad value for driver: '" + *v + "'");
}

using LineParser = std::function<void(Keys&, const std::filesystem::path&, PeripheralsDescription&)>;

// Built once, on the first call. Each lambda takes only the keys of its kind and throws
// DescriptionError on a bad value. Keys it does not take are caught by done() in
// parse_peripherals.
const std::map<std::string, LineParser, std::less<>>& parsers() {
  static const std::map<std::string, LineParser, std::less<>> table = {
      {"pci",
       [](Keys& k, const std::filesystem::path&, PeripheralsDescription& d) {
         PciFunctionSpec f;
         // class, vendor and device are required. slot, function and irq stay unset or 0 when left
         // out, which PciBus::add treats as "choose one".
         f.class_code = static_cast<std::uint32_t>(parse_number(k.need("class"), "class", 0xFFFFFF));
         f.vendor = static_cast<std::uint16_t>(parse_number(k.need("vendor"), "vendor", 0xFFFF));
         f.device = static_cast<std::uint16_t>(parse_number(k.need("device"), "device", 0xFFFF));
         if (auto v = k.take("slot")) f.slot = static_cast<unsigned>(parse_number(*v, "slot", 31));
         if (auto v = k.take("function")) f.function = static_cast<unsigned>(parse_number(*v, "function", 7));
         if (auto v = k.take("irq")) f.irq = static_cast<unsigned>(parse_number(*v, "irq", 255));
         d.pci.push_back(f);
       }},
      {"usb-host",
       [](Keys& k, const std::filesystem::path&, PeripheralsDescription& d) {
         static const std::map<std::string, UsbHostKind, std::less<>> kinds = {
             {"uhci", UsbHostKind::Uhci}, {"ohci", UsbHostKind::Ohci}, {"ehci", UsbHostKind::Ehci}};
         UsbHostSpec h;
         h.name = k.need("name");
         std::string type = k.need("type");
         auto kind = kinds.find(type);
         if (kind == kinds.end()) throw DescriptionError("bad value for type: '" + type + "'");
         h.kind = kind->second;
         // The default port count is 4 for ehci and 2 for uhci and ohci. ports= overrides it, up
         // to USB_MAXCHILDREN.
         h.ports = h.kind == UsbHostKind::Ehci ? 4 : 2;
         if (auto v = k.take("ports")) h.ports = static_cast<int>(parse_number(*v, "ports", USB_MAXCHILDREN));
         if (auto v = k.take("slot")) h.pci.slot = static_cast<unsigned>(parse_number(*v, "slot", 31));
         if (auto v = k.take("vendor")) h.pci.vendor = static_cast<std::uint16_t>(parse_number(*v, "vendor", 0xFFFF));
         if (auto v = k.take("device")) h.pci.device = static_cast<std::uint16_t>(parse_number(*v, "device", 0xFFFF));
         d.usb_hosts.push_back(h);
       }},
      {"usb-settle",
       [](Keys& k, const std::filesystem::path&, PeripheralsDescription& d) {
         // Assigns rather than appends, so when several usb-settle lines appear, the last one
         // wins.
         d.usb_settle = static_cast<unsigned long>(parse_number(k.need("jiffies"), "jiffies", 0x7FFFFFFF));
       }},
      {"usb-hub",
       [](Keys& k, const std::filesystem::path&, PeripheralsDescription& d) {
         UsbDeviceSpec s;
         s.kind = UsbDeviceKind::Hub;
         // The kind is set before usb_common so that the hub's own keys are read onto a spec
         // already marked as a hub.
         usb_common(k, s);
         if (auto v = k.take("ports")) s.ports = static_cast<int>(parse_number(*v, "ports", USB_MAXCHILDREN));
         d.usb_devices.push_back(s);
       }},
      {"usb-storage",
       [](Keys& k, const std::filesystem::path& folder, PeripheralsDescription& d) {
         UsbDeviceSpec s;
         usb_common(k, s);
         UsbUnitSpec u;
         if (auto v = k.take("image")) u.image = parse_path(*v, folder);
         if (auto v = k.take("size")) u.sectors = parse_size(*v);
         // At least one of size= and image= must be given; both together are accepted.
         if (u.image.empty() && !u.sectors) throw DescriptionError("a storage device needs size= or image=");
         if (auto v = k.take("readonly")) u.read_only = parse_flag(*v, "readonly");
         u.type = byte(k, "type", TYPE_DISK);
         s.units.push_back(u);
         s.interface_class = byte(k, "class", USB_CLASS_MASS_STORAGE);
         s.subclass = byte(k, "subclass", US_SC_SCSI);
         s.protocol = byte(k, "protocol", US_PR_BULK);
         // A storage line binds to usb-storage unless driver= says otherwise.
         s.driver = binding(k, UsbBinding::UsbStorage);
         d.usb_devices.push_back(s);
       }},
      {"usb-cardreader",
       [](Keys& k, const std::filesystem::path& folder, PeripheralsDescription& d) {
         UsbDeviceSpec s;
         usb_common(k, s);
         s.card_reader = true;
         // Every slot takes the same largest card. slots is read up to 8, and 0 is refused.
         std::uint64_t capacity = parse_size(k.need("size"));
         std::uint64_t slots = 1;
         if (auto v = k.take("slots")) slots = parse_number(*v, "slots", 8);
         if (slots == 0) throw DescriptionError("a card reader has 1 to 8 slots");
         for (std::uint64_t i = 0; i < slots; i++) {
           UsbUnitSpec u;
           u.sectors = capacity;
           u.medium = false;
           // For slots=2 with card0=sd.img and card1=blank, slot 0 holds the image and slot 1 a
           // blank card; with no card1, slot 1 is empty. A card2 key is never taken, so done()
           // reports it.
           if (auto v = k.take("card" + std::to_string(i))) {
             u.medium = true;
             if (*v != "blank") u.image = parse_path(*v, folder);
           }
           // Write protection is taken per slot, whether or not a card is in.
           if (auto v = k.take("protect" + std::to_string(i))) u.read_only = parse_flag(*v, "protect");
           s.units.push_back(u);
         }
         s.subclass = byte(k, "subclass", US_SC_SCSI);
         s.protocol = byte(k, "protocol", US_PR_BULK);
         d.usb_devices.push_back(s);
       }},
      {"usb-device",
       [](Keys& k, const std::filesystem::path&, PeripheralsDescription& d) {
         UsbDeviceSpec s;
         s.kind = UsbDeviceKind::Other;
         usb_common(k, s);
         s.interface_class = byte(k, "class", USB_CLASS_HID);
         s.subclass = byte(k, "subclass", 0);
         s.protocol = byte(k, "protocol", 0);
         s.driver = binding(k, UsbBinding::None);
         // A usb-device line may not bind to usb-storage; such devices need a usb-storage line.
         if (s.driver == UsbBinding::UsbStorage) throw DescriptionError("usb-storage takes usb-storage lines");
         d.usb_devices.push_back(s);
       }},
      {"floppy",
       [](Keys& k, const std::filesystem::path& folder, PeripheralsDescription& d) {
         FloppySpec f;
         f.drive = static_cast<int>(parse_number(k.need("drive"), "drive", 7));
         if (auto v = k.take("size")) f.sectors = parse_size(*v);
         // Giving an image alone puts a diskette in the drive.
         if (auto v = k.take("image")) {
           f.image = parse_path(*v, folder);
           f.medium = true;
         }
         // medium=blank alongside an image keeps the image. medium=absent alongside an image
         // throws. This check runs only when medium= is present.
         if (auto v = k.take("medium")) {
           if (*v == "blank") {
             f.medium = true;
           } else if (*v == "absent") {
             f.medium = false;
           } else {
             throw DescriptionError("bad value for medium: '" + *v + "'");
           }
           if (!f.medium && !f.image.empty()) throw DescriptionError("an image is a medium");
         }
         if (auto v = k.take("readonly")) f.read_only = parse_flag(*v, "readonly");
         d.floppies.push_back(f);
       }},
  };
  return table;
}

}  // namespace

PeripheralsDescription parse_peripherals(std::string_view text, const std::filesystem::path& folder,
                                         std::string* rest) {
  PeripheralsDescription description;
  // Copies the text so the stream owns it.
  std::istringstream in{std::string(text)};
  std::string line;
  std::string left;
  for (int n = 1; std::getline(in, line); n++) {
    std::string content = line;
    // Only `content` loses its comment. `line` stays whole, so a passed-through line keeps its
    // comment.
    if (auto hash = content.find('#'); hash != std::string::npos) content.erase(hash);
    std::istringstream words(content);
    std::string kind;
    // A blank or comment-only line reads no kind and goes through to `rest` like a line of an
    // unknown kind.
    auto parser = (words >> kind) ? parsers().find(kind) : parsers().end();
    if (parser == parsers().end()) {
      left += line + "\n";
      continue;
    }
    // Handled lines become empty lines in `rest`, so line n there is line n here.
    left += "\n";
    try {
      Keys keys;
      for (std::string word; words >> word;) {
        std::size_t equals = word.find('=');
        // A word with no '=' or with nothing before it is refused. "key=" is allowed and gives an
        // empty value.
        if (equals == std::string::npos || equals == 0) throw DescriptionError("'" + word + "' is not key=value");
        keys.add(word.substr(0, equals), word.substr(equals + 1));
      }
      parser->second(keys, folder, description);
      // Runs after the parser, so a bad value is reported before an unknown key on the same line.
      keys.done();
    } catch (const DescriptionError& e) {
      // Only DescriptionError gets the line number added; any other exception passes through as
      // thrown.
      throw std::runtime_error("machine description line " + std::to_string(n) + ": " + e.what());
    }
  }
  // `rest` is filled only when every line parsed, because a throw leaves this loop first.
  if (rest) *rest = std::move(left);
  return description;
}

// Functions from pci lines go on the bus before Usb exists, so they take the free slots before the
// USB hosts do. Usb receives the bus at construction.
Peripherals::Peripherals(Machine& machine, const PeripheralsDescription& description)
    : pci_(std::make_unique<PciBus>()), floppies_(std::make_unique<FloppyDrives>(machine)) {
  for (const PciFunctionSpec& f : description.pci) pci_->add(f);
  for (const FloppySpec& f : description.floppies) floppies_->add_drive(f);
  usb_ = std::make_unique<Usb>(*pci_, description.usb_settle);
  for (const UsbHostSpec& h : description.usb_hosts) usb_->add_host(h);
  for (const UsbDeviceSpec& d : description.usb_devices) usb_->add_device(d);
}

// Resets in the reverse of the build order, so USB goes before the floppy drives and the PCI bus
// it was given.
Peripherals::~Peripherals() {
  usb_.reset();
  floppies_.reset();
  pci_.reset();
}

// Floppy drives come first, in order of drive number 0 to 7, followed by the USB slots in the
// order Usb lists them.
std::vector<MediaSlot*> Peripherals::media_slots() {
  std::vector<MediaSlot*> all;
  for (int drive = 0; drive < 8; ++drive) {
    if (floppies_->has_drive(drive)) all.push_back(&floppies_->slot(drive));
  }
  for (MediaSlot* slot : usb_->slots()) all.push_back(slot);
  return all;
}

MediaSlot* Peripherals::media_slot(std::string_view disk_name) {
  // "fd1" gives drive 1 when that drive exists. Every other name, including an "fd" name with no
  // such drive, is looked up among the USB disks.
  if (disk_name.size() == 3 && disk_name.starts_with("fd") && floppies_->has_drive(disk_name[2] - '0')) {
    return &floppies_->slot(disk_name[2] - '0');
  }
  return usb_->slot_of_disk(disk_name);
}

}  // namespace sim
