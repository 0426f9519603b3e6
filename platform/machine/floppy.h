// The floppy drives of the simulated PC: drives on major 2 whose diskettes are put in,
// taken out and write-protected while the system runs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/machine/disk.h"
#include "platform/machine/removable_media.h"

namespace sim {

class Machine;

struct FloppySpec {
  int drive = 0;                // 0..7: fd0..fd7
  std::uint64_t sectors = 2880;  // the largest diskette the drive takes (1.44 MB)
  bool medium = false;          // a diskette is in at power-on
  std::string image;            // its image (empty: a blank one in memory)
  bool read_only = false;       // its write-protect tab
};

class FloppyDrives {
 public:
  explicit FloppyDrives(Machine& machine) : machine_(machine) {}
  ~FloppyDrives();  // writes the diskettes back; the drives stay on the machine
  FloppyDrives(const FloppyDrives&) = delete;
  FloppyDrives& operator=(const FloppyDrives&) = delete;

  // Adds the drive to the machine (its gendisk on the block subsystem's list, on the
  // controller's shared queue).  Throws std::invalid_argument for a drive number out of
  // range or one that exists.
  void add_drive(const FloppySpec& spec);

  // As MediaSlot::insert and eject; std::out_of_range for a drive that is not there.
  void insert(int drive, const std::filesystem::path& image, bool read_only = false, std::uint64_t sectors = 0);
  void eject(int drive);
  void set_write_protect(int drive, bool on);

  bool has_drive(int drive) const;
  MediaSlot& slot(int drive);
  Disk& disk(int drive);

 private:
  struct Drive {
    Disk* disk = nullptr;
    std::unique_ptr<MediaSlot> slot;
  };
  Drive& drive_at(int drive);

  Machine& machine_;
  std::array<Drive, 8> drives_;
};

}  // namespace sim
