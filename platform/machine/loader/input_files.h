// The stand-in loader's input files, as an administrator receives them with the
// product: the code file (room for the wrapped key block, then the code, ending in the
// trailer with the code-file signature and the loader version), the logo, the audit
// file, the MBR image, the diskette MBR image and the UHCI and OHCI code files.  Each
// carries a marker by which the stand-in loader knows its own pieces on a disk.
//
// The generator writes a consistent set; `find_installed_loader` tells whether a boot
// disk starts through that loader: its MBR code in sector 0, a product table, and the
// code file at the table's code entry.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/machine/loader/boot_disk.h"

namespace sim::loader {

inline constexpr std::uint16_t kStandInLoaderVersion = 0x0204;  // 2.4

// The files by configuration key ("code_file", "logo_file", "audit_file", "mbr_file",
// "floppy_mbr_file", "code_file_uhci", "code_file_ohci"): file name and content.
struct InputFile {
  std::string name;
  std::string content;
};
std::map<std::string, InputFile> loader_input_files(std::uint16_t version = kStandInLoaderVersion);

// An example /etc/kelvatra.conf naming the files under `directory`.
std::string example_configuration(const std::string& directory);

struct InstalledLoader {
  bool mbr = false;    // sector 0 holds the stand-in MBR code
  bool table = false;  // sector 1 holds a product table
  bool code = false;   // the table's code entry holds the stand-in code file
  std::uint16_t version = 0;  // from the installed code file's trailer
  bool boots() const { return mbr && table && code; }
};
// Reads the disk as the firmware hands it over.  Sectors it cannot read count as
// not installed.
InstalledLoader find_installed_loader(BootDisk& disk);

// A diskette that starts the loader when the hard disk's boot code is damaged: the
// diskette MBR (with the code length in bytes 2 and 3) in sector 0 and the code file,
// less its first two blocks, from sector 1 on.
struct EmergencyDiskette {
  bool mbr = false;   // sector 0 holds the stand-in diskette MBR
  bool code = false;  // the code behind it is as long as the MBR says
  bool boots() const { return mbr && code; }
};
EmergencyDiskette find_emergency_loader(BootDisk& diskette);

}  // namespace sim::loader
