/*
 * Builds the loader's input files in memory, keyed by configuration name, and checks a disk or
 * diskette for what those files put there. Code files and boot sectors start as seeded
 * pseudo-random bytes and are then stamped with a marker. Code files also get their size and a
 * trailer holding the signature and version. The two finders read back the same marker offsets,
 * the size field 32 bytes behind the code marker, and the trailer layout, so writer and readers
 * must change together.
 */
#include "platform/machine/loader/input_files.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "abi/code_file.h"
#include "abi/sector.h"
#include "platform/machine/loader/product_table.h"

namespace sim::loader {

namespace {

constexpr char kMbrMarker[] = "KVAT STAND-IN MBR";
constexpr char kFloppyMbrMarker[] = "KVAT STAND-IN DISKETTE MBR";
constexpr char kCodeMarker[] = "KVAT STAND-IN CODE";
constexpr std::size_t kMarkerOffset = 3;  // behind the jump of the boot code
// The diskette MBR keeps the loader's code length in bytes 2 and 3.
constexpr std::size_t kFloppyMarkerOffset = 4;
// Room before the code in every code file. The finders' subtraction of two sectors drops this room
// from the code length they compare.
constexpr std::size_t kKeyBlockBytes = 1024;
constexpr std::size_t kTrailerBytes = sizeof(kvat_code_file_trailer);

// The same seed always yields the same bytes, so each generated file is reproducible. Each byte is
// bits 16-23 of the next state.
std::string filler(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

void putText(std::string& s, std::size_t at, const char* text) { s.replace(at, std::strlen(text), text); }

// Writes least significant byte first.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Boot code with its marker, an empty partition table and the boot signature.
std::string bootSector(const char* marker, std::size_t markerOffset, unsigned seed) {
  std::string s = filler(KVAT_SECTOR_SIZE, seed);
  s[0] = static_cast<char>(0xEB);  // jmp short over the marker
  s[1] = 0x3C;
  s[2] = static_cast<char>(0x90);
  putText(s, markerOffset, marker);
  // These 64 bytes end right at offset 510, where the two signature bytes follow.
  std::memset(s.data() + 446, 0, 64);
  s[510] = 0x55;
  s[511] = static_cast<char>(0xAA);
  return s;
}

// A code file: the key block's room, the marker with the file's size at the start of
// the code, and the trailer.
std::string codeFile(std::size_t size, const char* marker, std::uint16_t version, unsigned seed) {
  std::string s = filler(size, seed);
  putText(s, kKeyBlockBytes, marker);
  // The markers are shorter than 32 bytes, so the size never overwrites them.
  put32(s, kKeyBlockBytes + 32, static_cast<std::uint32_t>(size));
  kvat_code_file_trailer trailer{};
  std::memcpy(trailer.signature, KVAT_CODE_FILE_SIGNATURE, sizeof trailer.signature);
  trailer.version = version;
  // The trailer fills the file's last bytes, so `size` must exceed the key block plus 36 bytes
  // plus the trailer.
  std::memcpy(s.data() + size - kTrailerBytes, &trailer, kTrailerBytes);
  return s;
}

}  // namespace

// Each file gets its own seed so contents differ; `version` reaches only the three code-file
// trailers.
std::map<std::string, InputFile> loader_input_files(std::uint16_t version) {
  return {
      {"code_file", {"kvcode.bin", codeFile(24000, kCodeMarker, version, 1)}},
      {"code_file_uhci", {"kvuhci.bin", codeFile(9000, "KVAT STAND-IN UHCI", version, 2)}},
      {"code_file_ohci", {"kvohci.bin", codeFile(9000, "KVAT STAND-IN OHCI", version, 3)}},
      {"logo_file", {"kvlogo.bin", filler(6000, 4)}},
      {"audit_file", {"kvaudit.bin", filler(2500, 5)}},
      {"mbr_file", {"kvmbr.bin", bootSector(kMbrMarker, kMarkerOffset, 6)}},
      {"floppy_mbr_file", {"kvfdmbr.bin", bootSector(kFloppyMbrMarker, kFloppyMarkerOffset, 7)}},
  };
}

std::string example_configuration(const std::string& directory) {
  std::string text = "# The loader's input files of this machine.\n";
  // std::map iterates by key, so the lines come out in alphabetical key order.
  for (const auto& [key, file] : loader_input_files()) text += key + "=" + directory + "/" + file.name + "\n";
  return text;
}

EmergencyDiskette find_emergency_loader(BootDisk& diskette) {
  EmergencyDiskette found;
  Sector sector;
  try {
    diskette.read(0, sector);
    found.mbr = std::memcmp(sector.data() + kFloppyMarkerOffset, kFloppyMbrMarker, sizeof kFloppyMbrMarker - 1) == 0 &&
                kvat_hasBootSignature(sector.data());
    const std::uint16_t length = static_cast<std::uint16_t>(sector[2] | (sector[3] << 8));
    // The code must have at least one sector and fit behind sector 0.
    if (!found.mbr || length == 0 || length >= diskette.sectors()) return found;
    diskette.read(1, sector);
    // Any of the shipped code files: the token edition's start with their own marker.
    bool marked = false;
    for (const char* marker : {kCodeMarker, "KVAT STAND-IN UHCI", "KVAT STAND-IN OHCI"}) {
      marked = marked || std::memcmp(sector.data(), marker, std::strlen(marker)) == 0;
    }
    std::uint32_t size = 0;
    std::memcpy(&size, sector.data() + 32, sizeof size);
    // With 512-byte sectors, a 24000-byte file rounds up to 47 sectors; less the two key-block
    // sectors that gives 45, which sector 0 must hold.
    found.code = marked && size > kKeyBlockBytes && (size + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE - 2 == length;
  } catch (const std::runtime_error&) {
    // Any unreadable sector yields an all-false result, even if the MBR already matched.
    return EmergencyDiskette{};
  }
  return found;
}

InstalledLoader find_installed_loader(BootDisk& disk) {
  InstalledLoader found;
  Sector sector;
  try {
    disk.read(0, sector);
    found.mbr = std::memcmp(sector.data() + kMarkerOffset, kMbrMarker, sizeof kMbrMarker - 1) == 0;
    const Sector tableSector = read_table_sector(disk);
    found.table = has_table(tableSector);
    if (!found.table) return found;
    const KELVATRA_MBR_TABLE table = table_of(tableSector);
    const std::uint64_t codeStart = table.code_start_sector;  // behind the key block
    // The entry must be nonempty, must not start at sector 0, and must end within the disk.
    if (table.code_length_sectors == 0 || codeStart == 0 || codeStart + table.code_length_sectors > disk.sectors()) {
      return found;
    }
    disk.read(codeStart, sector);
    if (std::memcmp(sector.data(), kCodeMarker, sizeof kCodeMarker - 1) != 0) return found;
    std::uint32_t size = 0;
    std::memcpy(&size, sector.data() + 32, sizeof size);
    // The trailer lies where the file's size puts it, inside the entry.
    const std::uint64_t trailerAt = size - kTrailerBytes;
    // The size must cover the key block plus one sector, and its sector count less two must equal
    // the table's entry length.
    if (size < kKeyBlockBytes + KVAT_SECTOR_SIZE ||
        (size + KVAT_SECTOR_SIZE - 1) / KVAT_SECTOR_SIZE - 2 != table.code_length_sectors) {
      return found;
    }
    std::vector<std::uint8_t> tail(1024);
    // File offset 1024 lies at `codeStart`, so file offset x lies in sector codeStart - 2 + x /
    // sector size.
    const std::uint64_t tailSector = codeStart - 2 + trailerAt / KVAT_SECTOR_SIZE;
    // A trailer crossing a sector boundary needs both sectors; the 1024-byte buffer holds two.
    const bool twoSectors = trailerAt % KVAT_SECTOR_SIZE + kTrailerBytes > KVAT_SECTOR_SIZE;
    disk.read(tailSector, std::span(tail).first(twoSectors ? 2 * KVAT_SECTOR_SIZE : KVAT_SECTOR_SIZE));
    kvat_code_file_trailer trailer;
    std::memcpy(&trailer, tail.data() + trailerAt % KVAT_SECTOR_SIZE, sizeof trailer);
    if (std::memcmp(trailer.signature, KVAT_CODE_FILE_SIGNATURE, sizeof trailer.signature) != 0) return found;
    found.code = true;
    found.version = trailer.version;
  } catch (const std::runtime_error&) {
  }
  return found;
}

}  // namespace sim::loader
