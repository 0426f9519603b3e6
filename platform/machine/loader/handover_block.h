// The stand-in loader's writer of the hand-over block: a 64-bit marker, then
// tag/length records holding the three disk keys, their algorithm ids and the user's
// policy bits, with real-mode interrupt vector 0x80 pointing at the block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "abi/handover_block.h"

namespace sim::loader {

// One disk class's key.  Wiped when it goes.
struct HandoverKey {
  std::uint8_t algorithm_id = 0;
  std::array<std::uint8_t, 32> key{};

  HandoverKey() = default;
  HandoverKey(const HandoverKey&) = default;
  HandoverKey& operator=(const HandoverKey&) = default;
  ~HandoverKey();
};

// What the loader hands over.
struct Handover {
  HandoverKey hd, fd, rd;
  std::uint8_t policy = 0;  // KELVATRA_POLICY_* bits
  std::array<std::uint8_t, 8> hd_encryption_status{};
};

// A record of a kind the module does not look up.
struct RawRecord {
  std::uint16_t tag = 0;
  std::vector<std::uint8_t> value;
};

// Where the block goes and, for tests of the module's checks, how it may be spoilt.
// The defaults give the block the loader writes.
struct HandoverLayout {
  std::uint16_t segment = 0x9E00;  // the block starts at segment * 16 + offset
  std::uint16_t offset = 0;

  bool signature = true;            // false: both marker words are zero
  std::uint16_t info_tag = KELVATRA_TAG_INFO;
  std::vector<RawRecord> leading;   // records written before the two the module wants
  bool base_info = true;
  bool policy = true;
  bool policy_first = false;        // the policy record ahead of the base-info record
  std::optional<std::uint16_t> tl_all_length;  // default: the extent of all records
};

struct HandoverPlace {
  std::uint32_t address = 0;            // physical address of the block
  std::size_t size = 0;                 // bytes written there
  std::optional<std::uint32_t> base_info;  // physical address of the base-info record
  std::optional<std::uint32_t> policy;     // and of the policy record
};

// Writes the block into simulated low memory and points interrupt vector 0x80 at it.
// Throws std::invalid_argument when the block would not fit below the end of
// low memory or would overlap the vector itself.
HandoverPlace write_handover_block(const Handover& handover, const HandoverLayout& layout = {});

}  // namespace sim::loader
