// libIPSec_MB's multi-buffer AES-CBC as the cipher benchmark's reference: one job per
// 512-byte sector with the sector-number IV, all sectors of a request in one burst.
// Its own translation unit: the library's header declares names that the driver's
// DES header declares differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class IpsecMbCbc {
 public:
  IpsecMbCbc(int bits, const std::uint8_t* key);
  ~IpsecMbCbc();
  IpsecMbCbc(const IpsecMbCbc&) = delete;
  IpsecMbCbc& operator=(const IpsecMbCbc&) = delete;

  // `sectors` (at most 128) consecutive sectors from `first_sector`; false when the
  // library refused the burst.
  bool encrypt_request(const std::uint8_t* src, std::uint8_t* dest, std::size_t sectors,
                       std::uint64_t first_sector);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
