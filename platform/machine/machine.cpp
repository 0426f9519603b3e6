/*
 * Reads a machine description text into disk specifications and builds a Machine from them.
 * parse_machine_description cuts # comments from each line and takes its first word as the kind
 * and the rest as key=value pairs. It hands these to that kind's parser, of which disk is the only
 * one, and adds the line number to any error. Machine::build then adds each disk in order, and
 * controller_for creates or reuses the controller for each disk, keyed by a name taken from its
 * bus. The Machine owns both disks and controllers and tears down the disks first.
 */
#include "platform/machine/machine.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "platform/machine/controller.h"
#include "platform/machine/description_values.h"

namespace sim {

namespace {

using Keys = std::map<std::string, std::string, std::less<>>;

using description::DescriptionError;
using description::parse_flag;
using description::parse_number;
using description::parse_path;
using description::parse_size;

// Three numbers: "80/2/18" gives 80 cylinders, 2 heads and 18 sectors; heads must be 1 to 255 and
// sectors 1 to 63, while cylinders are limited only to 32 bits.
Geometry parse_geometry(std::string_view text) {
  Geometry g;
  unsigned* fields[] = {&g.cylinders, &g.heads, &g.sectors};
  for (int i = 0; i < 3; i++) {
    std::size_t slash = i < 2 ? text.find('/') : text.size();
    if (slash == std::string_view::npos) throw DescriptionError("geometry is cylinders/heads/sectors");
    *fields[i] = static_cast<unsigned>(parse_number(text.substr(0, slash), "geometry", UINT32_MAX));
    if (i < 2) text.remove_prefix(slash + 1);
  }
  if (g.heads == 0 || g.heads > 255 || g.sectors == 0 || g.sectors > 63) throw DescriptionError("impossible geometry");
  return g;
}

// Maps a word to its value; an unlisted word throws, naming the key and the word.
template <class T>
T lookup(const std::map<std::string_view, T>& table, std::string_view text, std::string_view key) {
  auto it = table.find(text);
  if (it == table.end()) throw DescriptionError("bad value for " + std::string(key) + ": '" + std::string(text) + "'");
  return it->second;
}

DiskSpec parse_disk(const Keys& keys, const std::filesystem::path& folder) {
  static const std::map<std::string_view, Bus> buses = {
      {"ide", Bus::Ide}, {"scsi", Bus::Scsi}, {"floppy", Bus::Floppy}, {"other", Bus::Other}};
  static const std::map<std::string_view, std::uint8_t> media = {
      {"disk", ide_disk}, {"cdrom", ide_cdrom}, {"optical", ide_optical}, {"tape", ide_tape}, {"floppy", ide_floppy}};
  static const std::map<std::string_view, bool> medium = {{"present", true}, {"absent", false}};

  DiskSpec spec;
  bool has_bus = false;
  // Keys come out of the map sorted, not as written, so with several bad keys the first one in
  // sorted order is reported.
  for (const auto& [key, value] : keys) {
    if (key == "bus") {
      spec.bus = lookup(buses, value, key);
      has_bus = true;
    } else if (key == "name") {
      spec.name = value;
    } else if (key == "size") {
      spec.sectors = parse_size(value);
    } else if (key == "image") {
      spec.image = parse_path(value, folder);
    } else if (key == "removable") {
      spec.removable = parse_flag(value, key);
    } else if (key == "medium") {
      spec.medium = lookup(medium, value, key);
    } else if (key == "readonly") {
      spec.read_only = parse_flag(value, key);
    } else if (key == "geometry") {
      spec.geometry = parse_geometry(value);
    } else if (key == "sector_size") {
      spec.sector_size = static_cast<unsigned>(parse_number(value, key, UINT32_MAX));
    } else if (key == "media") {
      spec.ide_media = lookup(media, value, key);
    } else if (key == "type") {
      spec.scsi_type = static_cast<std::uint8_t>(parse_number(value, key, 0xFF));
    } else if (key == "host") {
      spec.scsi_host = value;
    } else if (key == "major") {
      spec.major = static_cast<int>(parse_number(value, key, INT32_MAX));
    } else if (key == "first_minor") {
      spec.first_minor = static_cast<int>(parse_number(value, key, INT32_MAX));
    } else if (key == "minors") {
      spec.minors = static_cast<int>(parse_number(value, key, INT32_MAX));
    } else if (key == "max_sectors") {
      spec.max_sectors = static_cast<unsigned short>(parse_number(value, key, 0xFFFF));
    } else {
      throw DescriptionError("unknown key '" + key + "'");
    }
  }
  // Checked after all keys, so keys may come in any order; a disk needs a size, an image, or both.
  if (!has_bus) throw DescriptionError("disk without bus");
  if (spec.name.empty()) throw DescriptionError("disk without name");
  if (spec.bus != Bus::Other && !place_of(spec.bus, spec.name)) {
    throw DescriptionError("'" + spec.name + "' is not a drive name of its bus");
  }
  if (spec.sectors == 0 && spec.image.empty()) throw DescriptionError("disk without size");
  return spec;
}

// The kinds of lines; each adds what its line describes.
using LineParser = std::function<void(const Keys&, const std::filesystem::path&, MachineDescription&)>;

// Built once on first use; a new kind of line is one more entry here.
const std::map<std::string_view, LineParser>& line_parsers() {
  static const std::map<std::string_view, LineParser> parsers = {
      {"disk", [](const Keys& keys, const std::filesystem::path& folder,
                  MachineDescription& description) { description.disks.push_back(parse_disk(keys, folder)); }},
  };
  return parsers;
}

}  // namespace

MachineDescription parse_machine_description(std::string_view text, const std::filesystem::path& folder) {
  MachineDescription description;
  std::istringstream in{std::string(text)};
  std::string line;
  for (int number = 1; std::getline(in, line); number++) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string kind;
    // Lines that are empty once the comment is cut are skipped but still counted.
    if (!(words >> kind)) continue;
    try {
      auto parser = line_parsers().find(kind);
      if (parser == line_parsers().end()) throw DescriptionError("unknown kind '" + kind + "'");
      Keys keys;
      for (std::string word; words >> word;) {
        std::size_t equals = word.find('=');
        // A word needs a non-empty key before '='; the value may be empty.
        if (equals == std::string::npos || equals == 0) throw DescriptionError("'" + word + "' is not key=value");
        if (!keys.emplace(word.substr(0, equals), word.substr(equals + 1)).second) {
          throw DescriptionError("key '" + word.substr(0, equals) + "' given twice");
        }
      }
      parser->second(keys, folder, description);
    } catch (const DescriptionError& e) {
      // Only DescriptionError gets the line number, and the first bad line stops the whole parse.
      throw std::runtime_error("machine description line " + std::to_string(number) + ": " + e.what());
    }
  }
  return description;
}

Machine::Machine() = default;

// Disks go first, newest first, and only then the controllers they were built with.
Machine::~Machine() {
  while (!disks_.empty()) disks_.pop_back();
  controllers_.clear();
}

void Machine::build(const MachineDescription& description) {
  for (const DiskSpec& spec : description.disks) add_disk(spec);
}

Controller& Machine::controller_for(const DiskSpec& spec) {
  std::string name;
  switch (spec.bus) {
    // Two IDE places share one controller: places 0 and 1 give "ide0", and 2 and 3 give "ide1".
    case Bus::Ide: name = "ide" + std::to_string(place_of(spec.bus, spec.name)->index / 2); break;
    case Bus::Scsi: name = spec.scsi_host; break;
    case Bus::Floppy: name = "floppy"; break;
    case Bus::Other: name = "other:" + spec.name; break;
  }
  auto& slot = controllers_[name];
  if (!slot) slot = std::make_unique<Controller>(spec.bus, name);
  // A name reused on another bus fails; for example, a SCSI disk with host=floppy meets the floppy
  // controller.
  if (slot->bus() != spec.bus) throw std::invalid_argument("controller " + name + " is on another bus");
  return *slot;
}

Disk& Machine::add_disk(const DiskSpec& spec) {
  // Names must be unique across all buses, since disk() and remove_disk() find disks by name
  // alone.
  if (disk(spec.name)) throw std::invalid_argument("disk " + spec.name + " exists already");
  if (spec.bus != Bus::Other && !place_of(spec.bus, spec.name)) {
    throw std::invalid_argument("disk " + spec.name + ": not a drive name of its bus");
  }
  auto& added = disks_.emplace_back(std::make_unique<Disk>(spec, controller_for(spec)));
  added->register_disk();
  return *added;
}

void Machine::remove_disk(std::string_view name) {
  // Removes every disk with the name, and does nothing for an unknown one; its controller stays in
  // controllers_.
  std::erase_if(disks_, [&](const std::unique_ptr<Disk>& d) { return d->name() == name; });
}

Disk* Machine::disk(std::string_view name) const {
  for (const auto& d : disks_) {
    if (d->name() == name) return d.get();
  }
  return nullptr;
}

std::vector<Disk*> Machine::disks() const {
  std::vector<Disk*> all;
  for (const auto& d : disks_) all.push_back(d.get());
  return all;
}

std::unique_ptr<Machine> load_machine(const std::filesystem::path& description) {
  std::ifstream in(description);
  if (!in) throw std::runtime_error("cannot read " + description.string());
  std::stringstream text;
  text << in.rdbuf();
  auto machine = std::make_unique<Machine>();
  // The description's folder is passed on to parse_path for image values.
  machine->build(parse_machine_description(text.str(), description.parent_path()));
  return machine;
}

}  // namespace sim
