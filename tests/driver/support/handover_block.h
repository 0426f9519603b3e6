// Hand-over blocks in simulated low memory, as the pre-boot loader leaves them: the
// block at a real-mode address and interrupt vector 0x80 pointing at it.
#pragma once

#include <sim/kernel.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kvat_test {

struct HandoverSpec {
  bool signature = true;
  std::uint16_t tag = 0x00CE;
  bool base_info = true;
  bool policy = true;
  std::uint8_t hd_algorithm = 5;  // AES-128
  std::uint8_t fd_algorithm = 6;  // AES-256
  std::uint8_t rd_algorithm = 1;  // extended DES
  std::uint8_t policy_bits = 0x05;  // deinstallation allowed, diskettes encrypted at boot
};

constexpr std::uint8_t kHdKeyByte = 0x11, kFdKeyByte = 0x22, kRdKeyByte = 0x33;
// Where the block goes (segment 0x9000, offset 0x0010) and where its three keys lie.
constexpr std::size_t kBlockAddress = 0x90010;
constexpr std::size_t kKeysAddress = kBlockAddress + 12 + 4;
constexpr std::size_t kKeysLength = 96;

inline void write_handover_block(const HandoverSpec& spec) {
  std::vector<std::uint8_t> block;
  auto put16 = [&](std::uint16_t v) {
    block.push_back(static_cast<std::uint8_t>(v));
    block.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  put32(spec.signature ? 0xB16920C3u : 0);
  put32(spec.signature ? 0x87F32A55u : 0);
  put16(spec.tag);
  const std::size_t length_at = block.size();
  put16(0);
  if (spec.base_info) {
    put16(0x70CE);
    put16(107);
    block.insert(block.end(), 32, kHdKeyByte);
    block.insert(block.end(), 32, kFdKeyByte);
    block.insert(block.end(), 32, kRdKeyByte);
    block.push_back(spec.hd_algorithm);
    block.push_back(spec.fd_algorithm);
    block.push_back(spec.rd_algorithm);
    block.insert(block.end(), {3, 0, 0, 0, 0, 0, 0, 0});
  }
  if (spec.policy) {
    put16(0x6CCE);
    put16(8);
    block.insert(block.end(), {spec.policy_bits, 0, 0, 0, 0, 0, 0, 0});
  }
  const std::uint16_t length = static_cast<std::uint16_t>(block.size() - 8);
  std::memcpy(block.data() + length_at, &length, sizeof(length));

  auto memory = sim::low_memory();
  std::memcpy(memory.data() + kBlockAddress, block.data(), block.size());
  const std::uint16_t vector[2] = {0x0010, 0x9000};
  std::memcpy(memory.data() + 0x200, vector, sizeof(vector));
}

// The three key fields of the block: 0 when all are wiped, 1 when all are as written,
// -1 for anything else.
inline int handover_keys_state() {
  auto memory = sim::low_memory();
  const std::uint8_t* keys = memory.data() + kKeysAddress;
  bool wiped = true, kept = true;
  for (std::size_t i = 0; i < kKeysLength; i++) {
    const std::uint8_t expected = i < 32 ? kHdKeyByte : i < 64 ? kFdKeyByte : kRdKeyByte;
    wiped = wiped && keys[i] == 0;
    kept = kept && keys[i] == expected;
  }
  return wiped ? 0 : kept ? 1 : -1;
}

}  // namespace kvat_test
