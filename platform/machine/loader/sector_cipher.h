// The loader's sector cipher: each 512-byte sector is one CBC chain whose IV is the low
// 32 bits of the sector's absolute number, as a little-endian word, four times
// (extended DES takes the first 8 of those bytes).  Built on the kernel's AES
// primitives and the extended DES block function.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "abi/sector.h"

namespace sim::loader {

class SectorCipher {
 public:
  // For the algorithm ids the module encrypts with: 1 extended DES (key bytes 0-15),
  // 5 AES-128 (bytes 0-15), 6 AES-256 (bytes 0-31).  Throws std::invalid_argument for
  // any other id.
  SectorCipher(std::uint8_t algorithm_id, std::span<const std::uint8_t, 32> key);
  ~SectorCipher();  // wipes the key schedules
  SectorCipher(const SectorCipher&) = delete;
  SectorCipher& operator=(const SectorCipher&) = delete;

  static bool supports(std::uint8_t algorithm_id);

  struct Schedules;  // the key schedules
  struct Ops;        // the algorithm's key setup and sector functions, chosen once

  void encrypt(std::uint64_t sector, std::span<std::uint8_t, KVAT_SECTOR_SIZE> data) const;
  void decrypt(std::uint64_t sector, std::span<std::uint8_t, KVAT_SECTOR_SIZE> data) const;

 private:
  const Ops* ops_;
  std::unique_ptr<Schedules> schedules_;
};

}  // namespace sim::loader
