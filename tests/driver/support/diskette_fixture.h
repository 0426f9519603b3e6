// Fixture of the diskette tests: floppy drives on the machine's shared floppy queue,
// taken over with the diskette key, and an AES-CBC reference of the diskette sector
// cipher made from libcrypto and the IV rule alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "road.h"

namespace kvat_test {

// AES-256-CBC of whole 512-byte sectors, one chain per sector; the IV of sector s is
// its low 32 bits, little-endian, four times.
std::vector<std::uint8_t> diskette_cipher(const std::uint8_t* key, std::uint32_t first_sector,
                                          std::span<const std::uint8_t> data, bool encrypt);

class DisketteTest : public RoadTest {
 protected:
  explicit DisketteTest(sim::Schedule schedule = sim::Schedule::Threads) : RoadTest(schedule) {}

  static constexpr std::uint64_t kDisketteSectors = 2880;  // 1.44 MB

  // Floppy drive `drive` (0-7) with a diskette whose sectors hold a pattern.
  sim::Disk& add_drive(int drive);
  // Sets the diskette policy bits (1: switches allowed, 2: encrypted at boot), starts
  // the driver's road with the AES-256 diskette key and takes the drives: their number.
  int take_drives(bool switches_allowed, bool encrypted_at_boot);

  // A bio through the device number (2, minor); the block device is closed at tear-down.
  block_device* open_minor(unsigned int minor);
};

}  // namespace kvat_test
