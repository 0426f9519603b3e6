// Hand-over blocks in simulated low memory, as the pre-boot loader leaves them: the
// block at a real-mode address and interrupt vector 0x80 pointing at it.
#pragma once

#include <sim/kernel.h>

#include <cstdint>
#include <cstring>

#include "abi/handover_block.h"
#include "abi/ids.h"

namespace kvat_test {

struct HandoverSpec {
  bool signature = true;
  std::uint16_t tag = KELVATRA_TAG_INFO;
  bool base_info = true;
  bool policy = true;
  std::uint8_t hd_algorithm = KELVATRA_ALGO_ID_AES_128;
  std::uint8_t fd_algorithm = KELVATRA_ALGO_ID_AES_256;
  std::uint8_t rd_algorithm = KELVATRA_ALGO_ID_EXT_DES;
  std::uint8_t policy_bits =
      KELVATRA_POLICY_DEINSTALLATION_ALLOWED | KELVATRA_POLICY_DISKETTE_ENCRYPTED_AT_BOOT;
};

constexpr std::uint8_t kHdKeyByte = 0x11, kFdKeyByte = 0x22, kRdKeyByte = 0x33;
// Where the block goes (segment 0x9000, offset 0x0010) and where its three keys lie.
constexpr std::uint16_t kBlockSegment = 0x9000, kBlockOffset = 0x0010;
constexpr std::size_t kBlockAddress = kBlockSegment * 16 + kBlockOffset;
constexpr std::size_t kKeysAddress =
    kBlockAddress + KELVATRA_INFO_HEADER_SIZE + offsetof(_KELVATRA_TLV_BASE_INFO, hd_key);
constexpr std::size_t kKeysLength = 3 * KELVATRA_KEY_LENGTH;

inline void write_handover_block(const HandoverSpec& spec) {
  _KELVATRA_INFO header{};
  if (spec.signature) {
    header.signature[0] = KELVATRA_INFO_SIGNATURE_0;
    header.signature[1] = KELVATRA_INFO_SIGNATURE_1;
  }
  _KELVATRA_TLV_BASE_INFO base{};
  base.tl = {KELVATRA_TAG_BASE_INFO, sizeof base - sizeof base.tl};
  std::memset(base.hd_key, kHdKeyByte, sizeof base.hd_key);
  std::memset(base.fd_key, kFdKeyByte, sizeof base.fd_key);
  std::memset(base.rd_key, kRdKeyByte, sizeof base.rd_key);
  base.hd_algorithm_id = spec.hd_algorithm;
  base.fd_algorithm_id = spec.fd_algorithm;
  base.rd_algorithm_id = spec.rd_algorithm;
  base.hd_encryption_status[0] = KELVATRA_HD_CRYPTED;
  _KELVATRA_TLV_POLICY_INFO policy{};
  policy.tl = {KELVATRA_TAG_POLICY_INFORMATION, sizeof policy - sizeof policy.tl};
  policy.policy_string[0] = spec.policy_bits;

  std::uint8_t* at = sim::low_memory().data() + kBlockAddress;
  std::uint8_t* const records = at + KELVATRA_INFO_HEADER_SIZE;
  at = records;
  if (spec.base_info) {
    std::memcpy(at, &base, sizeof base);
    at += sizeof base;
  }
  if (spec.policy) {
    std::memcpy(at, &policy, sizeof policy);
    at += sizeof policy;
  }
  header.tl_all = {spec.tag, static_cast<std::uint16_t>(at - records + sizeof header.tl_all)};
  std::memcpy(records - KELVATRA_INFO_HEADER_SIZE, &header, KELVATRA_INFO_HEADER_SIZE);

  const std::uint16_t vector[2] = {kBlockOffset, kBlockSegment};
  std::memcpy(sim::low_memory().data() + KVAT_HANDOVER_VECTOR, vector, sizeof(vector));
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
