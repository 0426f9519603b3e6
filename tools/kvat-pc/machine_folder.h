// A machine folder: the description file "machine.conf", the disk images it names and
// the host folder "host" that the machine sees read-only at /host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/pc.h"

namespace kvatpc {

inline constexpr const char* kDescriptionFile = "machine.conf";
inline constexpr const char* kHostFolder = "host";
// Where a new machine keeps the loader's input files, which /etc/kelvatra.conf names.
inline constexpr const char* kLoaderInputFolder = "/usr/share/kelvatra";

struct ExtraDisk {
  std::string name;  // hdb..hdt (IDE) or sda.. (SCSI)
  std::string size = "64M";
};

struct UsbStick {
  std::string name;
  std::string size = "64M";
  bool plugged = true;  // in its port at power-on; else the console's `plug NAME` puts it in
};

struct NewMachineOptions {
  std::string hostname = "pc1";
  std::string kernel = "2.6";  // the kernel series the machine runs: 2.6 or 2.4
  std::string hdaSize = "128M";
  std::string secondSize;  // hda2; empty: a quarter of the disk
  std::string secondMount = "/boot";
  std::vector<ExtraDisk> disks;
  bool floppy = false;  // drive fd0 with a formatted 1.44 MB diskette, fd0.img
  std::vector<UsbStick> usb;
  std::vector<std::string> extraLines;  // further description lines, as they stand
  // Processes' random numbers (keys, installation IDs) repeat from run to run with a
  // seed, which the description keeps; without one they come from the host.
  std::optional<std::uint64_t> seed;
};

// Sizes as the description writes them: sectors, or bytes with a K, M, G or T suffix.
// Throws std::invalid_argument for anything else.
std::uint64_t parseSize(const std::string& text);

// The description text `kvat-pc new` writes for these options.
std::string describeMachine(const NewMachineOptions& options);

// Creates the folder (which must not exist yet, or be empty), the description, the
// host folder and sparse images: hda with an MBR, an ext2 root partition and a second
// ext2 partition (4096-byte blocks), the standard directories on the root, the loader's
// input files with an /etc/kelvatra.conf naming them, and a formatted diskette when
// asked for.  Throws std::runtime_error on failure.
void createMachine(const std::filesystem::path& folder, const NewMachineOptions& options);
// Takes away what createMachine made in `folder`: the folder itself, or, when it was
// there before (empty), what it holds.
void removeMadeMachine(const std::filesystem::path& folder, bool existed);

// The configuration of a machine folder.  Throws std::runtime_error naming the fault,
// also for an image file the description names that is not there (unless told not to).
sim::PcConfig loadMachine(const std::filesystem::path& folder, bool imagesMustExist = true);

// Holds a machine folder for one console at a time (an advisory lock on the folder
// itself, which no edit of its files replaces, let go when the process ends however
// it ends).  Throws
// std::runtime_error when another console holds it.
class MachineLock {
 public:
  explicit MachineLock(const std::filesystem::path& folder);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kvatpc
