// The console's hot-plug commands: diskettes and card-reader media that come and go,
// and USB devices plugged in and out.
#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "console.h"
#include "platform/machine/usb.h"

namespace kvatpc {

// ---------------------------------------------------------------------------------
// Removable media and USB

namespace {

// Whether the machine knows a USB device of that name (plugged in or not).
bool knownUsbDevice(sim::Usb& usb, const std::string& name) {
  try {
    (void)usb.connected(name);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The kinds of `plug KIND` and the description lines whose keys they take.
const std::map<std::string_view, std::string_view>& plugKinds() {
  static const std::map<std::string_view, std::string_view> kinds = {
      {"stick", "usb-storage"}, {"hub", "usb-hub"}, {"cardreader", "usb-cardreader"}, {"device", "usb-device"}};
  return kinds;
}

}  // namespace

std::filesystem::path Console::hostPath(const std::string& p) const {
  const std::filesystem::path given(p);
  return given.is_absolute() ? given : pc_->config().folder / given;
}

bool Console::machineFile(const std::filesystem::path& host) const {
  const sim::PcConfig& config = pc_->config();
  std::vector<std::filesystem::path> files = {config.folder / "machine.conf"};
  for (const sim::DiskSpec& disk : config.hardware.disks) files.emplace_back(disk.image);
  for (const sim::FloppySpec& floppy : config.peripherals.floppies) files.emplace_back(floppy.image);
  for (const sim::UsbDeviceSpec& device : config.peripherals.usb_devices) {
    for (const sim::UsbUnitSpec& unit : device.units) files.emplace_back(unit.image);
  }
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(host, ec);
  return std::any_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
    std::error_code ignored;
    return !file.empty() && (std::filesystem::weakly_canonical(file, ignored) == target ||
                             std::filesystem::equivalent(file, host, ignored));
  });
}

std::optional<Console::MediaDrive> Console::mediaDrive(const std::string& command, const std::string& word) {
  sim::Peripherals& peripherals = *pc_->peripherals();
  const std::string name = deviceName(word);
  MediaDrive drive;
  if (name.size() == 3 && name.starts_with("fd") && name[2] >= '0' && name[2] <= '7') {
    drive.floppy = name[2] - '0';
    if (peripherals.floppies().has_drive(drive.floppy)) return drive;
  } else {
    const std::size_t colon = name.rfind(':');
    drive.reader = name.substr(0, colon);
    std::uint64_t slot = 0;
    const bool goodSlot = colon == std::string::npos || (parseNumber(name.substr(colon + 1), slot) && slot < 8);
    drive.slot = static_cast<int>(slot);
    if (goodSlot && knownUsbDevice(peripherals.usb(), drive.reader)) return drive;
  }
  error(command + ": " + word + ": no such drive");
  return std::nullopt;
}

bool Console::mediumIn(const MediaDrive& drive) {
  sim::Peripherals& peripherals = *pc_->peripherals();
  if (drive.floppy >= 0) return peripherals.floppies().slot(drive.floppy).has_medium();
  // A card reader's slots are known to the kernel once usb-storage has scanned it.
  const sim::MediaSlot* slot = peripherals.usb().slot(drive.reader, drive.slot);
  return slot != nullptr && slot->has_medium();
}

// Who holds the image file already: a disk of the description or a medium in a drive.
// A second copy of it in a drive would be written back over what the first one wrote.
std::string Console::imageUser(const std::filesystem::path& image) {
  if (image.empty()) return {};
  const auto same = [&](const std::filesystem::path& other) {
    std::error_code ec;
    return !other.empty() && std::filesystem::equivalent(image, other, ec);
  };
  const sim::PcConfig& config = pc_->config();
  for (const sim::DiskSpec& disk : config.hardware.disks) {
    if (same(disk.image)) return disk.name;
  }
  for (const sim::UsbDeviceSpec& device : config.peripherals.usb_devices) {
    if (device.card_reader) continue;
    for (const sim::UsbUnitSpec& unit : device.units) {
      if (same(unit.image)) return device.name;
    }
  }
  for (sim::MediaSlot* slot : pc_->peripherals()->media_slots()) {
    if (same(slot->image())) return "the medium in another drive";
  }
  return {};
}

void Console::cmdInsert(const Args& args) {
  if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && args[3] != "ro")) return usage(*current_);
  const auto drive = mediaDrive("insert", args[1]);
  if (!drive) return;
  std::filesystem::path image;  // empty: a blank medium in memory
  if (args[2] != "blank") {
    image = hostPath(args[2]);
    std::error_code ec;
    const auto status = std::filesystem::status(image, ec);
    if (!std::filesystem::exists(status)) return failure("insert", args[2], ENOENT);
    if (std::filesystem::is_directory(status)) return failure("insert", args[2], EISDIR);
    // The medium is the file, written back as it is: a file that is no whole number of
    // sectors would be padded (grown) at the first write-back.
    const std::uintmax_t size = std::filesystem::file_size(image, ec);
    if (ec || size == 0 || size % 512 != 0) {
      error("insert: " + args[2] + ": not a medium image (" + std::to_string(ec ? 0 : size) +
            " bytes, not a whole number of 512-byte sectors)");
      return;
    }
  }
  if (mediumIn(*drive)) {
    error("insert: " + args[1] + ": a medium is in the drive already (eject it first)");
    return;
  }
  if (const std::string user = imageUser(image); !user.empty()) {
    error("insert: " + args[2] + ": the image of " + user + ": a medium needs an image of its own");
    return;
  }
  const bool readOnly = args.size() == 4;
  sim::Peripherals& peripherals = *pc_->peripherals();
  try {
    if (drive->floppy >= 0) {
      peripherals.floppies().insert(drive->floppy, image, readOnly);
    } else {
      peripherals.usb().insert(drive->reader, drive->slot, image, readOnly);
    }
  } catch (const std::invalid_argument& e) {
    // An image larger than the drive takes, or a device without that card slot.
    error(std::string("insert: ") + (drive->floppy >= 0 ? args[2] + " does not fit " + args[1] : e.what()));
  } catch (const std::exception& e) {
    error(std::string("insert: ") + e.what());
  }
}

void Console::cmdEject(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  const auto drive = mediaDrive("eject", args[1]);
  if (!drive) return;
  sim::Peripherals& peripherals = *pc_->peripherals();
  try {
    // A card reader's slot is known once usb-storage has scanned the reader.
    const bool known = drive->floppy >= 0 || peripherals.usb().slot(drive->reader, drive->slot) != nullptr;
    if (known && !mediumIn(*drive)) {
      error("eject: " + args[1] + ": the drive is empty");
      return;
    }
    if (drive->floppy >= 0) {
      peripherals.floppies().eject(drive->floppy);
    } else {
      peripherals.usb().eject(drive->reader, drive->slot);
    }
  } catch (const std::exception& e) {
    error(std::string("eject: ") + e.what());
  }
}

void Console::cmdPlug(const Args& args) {
  if (args.size() < 2) return usage(*current_);
  sim::Usb& usb = pc_->peripherals()->usb();
  const std::string& name = args[1];
  if (args.size() > 2 || (plugKinds().contains(name) && !knownUsbDevice(usb, name))) return plugNew(args);
  if (!knownUsbDevice(usb, name)) {
    error("plug: " + name + ": no such USB device");
    return;
  }
  if (usb.connected(name)) {
    error("plug: " + name + ": plugged in already");
    return;
  }
  try {
    usb.plug(name);
  } catch (const std::exception& e) {
    error(std::string("plug: ") + e.what());
  }
}

// `plug KIND key=value...`: the words make a description line of the kind's.
void Console::plugNew(const Args& args) {
  const auto kind = plugKinds().find(args[1]);
  if (kind == plugKinds().end()) {
    error("plug: " + args[1] + ": unknown kind (stick, hub, cardreader, device)");
    return;
  }
  std::string line(kind->second);
  for (std::size_t i = 2; i < args.size(); ++i) {
    // One word each: a blank or '#' would change what the line says.
    if (args[i].find_first_of(" \t#") != std::string::npos) {
      error("plug: " + args[i] + ": not a key=value word");
      return;
    }
    line += " " + args[i];
  }
  sim::UsbDeviceSpec spec;
  try {
    const sim::PeripheralsDescription described = sim::parse_peripherals(line, pc_->config().folder);
    spec = described.usb_devices.at(0);
  } catch (const std::runtime_error& e) {
    std::string why = e.what();
    if (const std::size_t colon = why.find(": "); why.starts_with("machine description line")) {
      why.erase(0, colon + 2);
    }
    error("plug: " + why);
    return;
  }
  sim::Usb& usb = pc_->peripherals()->usb();
  if (knownUsbDevice(usb, spec.name)) {
    error("plug: " + spec.name + ": the machine has a USB device of that name");
    return;
  }
  // A stick's image must be there unless its size says how large a new one is.
  for (const sim::UsbUnitSpec& unit : spec.units) {
    std::error_code ec;
    if (!spec.card_reader && unit.sectors == 0 && !std::filesystem::exists(unit.image, ec)) {
      const auto word =
          std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("image="); });
      return failure("plug", word->substr(6), ENOENT);
    }
  }
  // The new device's port must be free now: a device the machine knows stays known.
  const std::size_t colon = spec.at.rfind(':');
  std::uint64_t port = 0;
  if (spec.plugged && colon != std::string::npos && parseNumber(spec.at.substr(colon + 1), port) && port >= 1 &&
      port <= USB_MAXCHILDREN) {
    const std::string parent = spec.at.substr(0, colon);
    struct usb_device* hub = nullptr;
    if (struct usb_bus* bus = usb.bus(parent)) {
      hub = bus->root_hub;
    } else if (knownUsbDevice(usb, parent)) {
      hub = usb.device(parent);
    }
    if (hub != nullptr && static_cast<int>(port) <= hub->maxchild && hub->children[port - 1].load() != nullptr) {
      error("plug: port " + spec.at + " is taken");
      return;
    }
  }
  try {
    usb.add_device(spec);
  } catch (const std::exception& e) {
    error(std::string("plug: ") + e.what());
  }
}

void Console::cmdUnplug(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  sim::Usb& usb = pc_->peripherals()->usb();
  const std::string& name = args[1];
  if (!knownUsbDevice(usb, name)) {
    error("unplug: " + name + ": no such USB device");
    return;
  }
  if (!usb.connected(name)) {
    error("unplug: " + name + ": not plugged in");
    return;
  }
  usb.unplug(name);
}

}  // namespace kvatpc
