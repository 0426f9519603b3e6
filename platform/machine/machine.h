// The simulated PC's hardware, and the description file it is built from.
//
// A description is a text file of one device per line; '#' starts a comment.  A line
// is a kind followed by key=value words:
//
//   disk bus=ide name=hda size=64M image=hda.img geometry=130/16/63
//   disk bus=scsi name=sda size=2G image=sda.img removable=yes
//   disk bus=scsi name=sdb size=32M                      (no image: kept in memory)
//   disk bus=floppy name=fd0 size=2880 image=fd0.img readonly=yes
//   disk bus=ide name=hdc media=cdrom sector_size=2048 size=600M removable=yes
//   disk bus=other name=cciss/c0d0 major=104 first_minor=0 minors=16 size=1G
//
// Keys of a disk: bus (ide, scsi, floppy, other), name, size (sectors, or bytes with
// a K, M, G or T suffix; may be left out when the image exists), image (a path,
// relative to the description's folder; created sparse when missing), removable,
// medium (present, absent), readonly (yes, no), geometry (cylinders/heads/sectors),
// sector_size, media (ide: disk, cdrom, optical, tape, floppy), type (scsi peripheral
// type), host (scsi host template name), major, first_minor, minors (bus other),
// max_sectors.  Later kinds of lines describe further hardware.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/disk.h"

namespace sim {

struct MachineDescription {
  std::vector<DiskSpec> disks;
};

// Throws std::runtime_error naming the line of the first fault.
MachineDescription parse_machine_description(std::string_view text, const std::filesystem::path& folder);

class Controller;

// The hardware of one simulated PC.  Built after sim::boot and taken down before
// sim::shutdown: disks are registered with the block layer as they are added.
class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  void build(const MachineDescription& description);
  // Adds a disk to its controller and registers it (its partition table is read).
  Disk& add_disk(const DiskSpec& spec);
  void remove_disk(std::string_view name);

  Disk* disk(std::string_view name) const;
  std::vector<Disk*> disks() const;

 private:
  Controller& controller_for(const DiskSpec& spec);

  std::map<std::string, std::unique_ptr<Controller>> controllers_;
  std::vector<std::unique_ptr<Disk>> disks_;  // torn down before the controllers
};

// Reads a description file and builds its machine.
std::unique_ptr<Machine> load_machine(const std::filesystem::path& description);

}  // namespace sim
