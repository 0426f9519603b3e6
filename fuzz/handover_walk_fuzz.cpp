// The pre-boot loader's hand-over block lies in low memory wherever interrupt vector
// 0x80 points, and nothing in it can be trusted: the first four input bytes are the
// vector (offset, segment), the rest is the block at the address it names.  The driver
// locates and checks the block, looks records up by tag and wipes the keys; low memory
// lies between guard pages, so a walk that leaves it faults.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sim/kernel.h>

#include "kvat/handover.h"
#include "kvat/kelvatra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The previous input's block goes before this one is placed.
  static std::size_t last_block = 0, last_length = 0;
  const std::span<std::uint8_t> low = sim::low_memory();
  std::memset(low.data() + last_block, 0, last_length);

  std::memcpy(low.data() + KVAT_HANDOVER_VECTOR, data, 4);
  const std::size_t block = static_cast<std::size_t>(data[2] | data[3] << 8) * 16u +
                            static_cast<std::size_t>(data[0] | data[1] << 8);
  const std::size_t length = std::min(size - 4, low.size() - block);
  std::memcpy(low.data() + block, data + 4, length);
  last_block = block;
  last_length = length;

  kv_info = nullptr;
  std::memset(&kvat_generic, 0, sizeof(kvat_generic));
  _KELVATRA_TLV_BASE_INFO* base_info = kv_readInitData();
  kv_getTlvPointer(KELVATRA_TAG_POLICY_INFORMATION);
  kv_getTlvPointer(static_cast<u16>(data[0] | data[1] << 8));
  kv_cleanTlvKeyData(base_info);
  // Once wiped, the block yields no keys.
  if (base_info && kv_readInitData() != nullptr) __builtin_trap();
  return 0;
}
