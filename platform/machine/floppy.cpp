/*
 * Keeps the machine's eight floppy places, indexed by drive number, each pairing a Disk the
 * Machine owns with the MediaSlot that puts diskettes in and takes them out. add_drive creates
 * both, and every later call goes through drive_at, which throws std::out_of_range for an empty or
 * out-of-range place before any slot is touched.
 */
#include "platform/machine/floppy.h"

#include <stdexcept>

#include "platform/machine/machine.h"

namespace sim {

FloppyDrives::~FloppyDrives() {
  // Only the slots are destroyed here, in drive order; the Disk pointers are left alone, since
  // add_drive got them from the machine.
  for (Drive& d : drives_) d.slot.reset();
}

void FloppyDrives::add_drive(const FloppySpec& spec) {
  if (spec.drive < 0 || spec.drive >= static_cast<int>(drives_.size())) {
    throw std::invalid_argument("floppy drive " + std::to_string(spec.drive) + " out of range");
  }
  Drive& d = drives_[static_cast<std::size_t>(spec.drive)];
  if (d.disk) throw std::invalid_argument("floppy drive " + std::to_string(spec.drive) + " exists already");
  DiskSpec disk;
  disk.bus = Bus::Floppy;
  disk.name = "fd" + std::to_string(spec.drive);
  disk.sectors = spec.sectors;
  disk.removable = true;
  d.disk = &machine_.add_disk(disk);
  d.slot = std::make_unique<MediaSlot>(*d.disk, MediaSlot::Kind::Floppy);
  // A diskette goes in when one is asked for or an image is named, so an image alone counts as a
  // medium; revalidate runs either way.
  if (spec.medium || !spec.image.empty()) d.slot->insert(spec.image, spec.read_only);
  d.slot->revalidate();
}

FloppyDrives::Drive& FloppyDrives::drive_at(int drive) {
  if (!has_drive(drive)) throw std::out_of_range("no floppy drive " + std::to_string(drive));
  return drives_[static_cast<std::size_t>(drive)];
}

bool FloppyDrives::has_drive(int drive) const {
  return drive >= 0 && drive < static_cast<int>(drives_.size()) && drives_[static_cast<std::size_t>(drive)].disk;
}

void FloppyDrives::insert(int drive, const std::filesystem::path& image, bool read_only, std::uint64_t sectors) {
  drive_at(drive).slot->insert(image, read_only, sectors);
}

void FloppyDrives::eject(int drive) { drive_at(drive).slot->eject(); }

void FloppyDrives::set_write_protect(int drive, bool on) { drive_at(drive).slot->set_write_protect(on); }

MediaSlot& FloppyDrives::slot(int drive) { return *drive_at(drive).slot; }

Disk& FloppyDrives::disk(int drive) { return *drive_at(drive).disk; }

}  // namespace sim
