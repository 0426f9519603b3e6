// The console's way of giving the stand-in loader its keys and policy, until it reads
// them from an installed user file:
//
//   hd=ALG:HEXKEY,fd=ALG:HEXKEY,rd=ALG:HEXKEY,policy=BITS
//
// ALG is an algorithm id 0-255 or one of the names none, xdes, 3des2, 3des3, sca,
// aes128, aes256.  HEXKEY is an even number of hexadecimal digits, at most 32 bytes and
// at least the algorithm's key length (16 bytes for xdes and aes128, 32 for aes256); a
// shorter key is filled up with zero bytes.  BITS is a number (decimal, 0x... or
// 0b...) within the six policy bits 0x3f.  All four items are required, each once, in
// any order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/machine/loader/handover_block.h"

namespace sim::loader {

// Throws std::invalid_argument naming the item at fault.  No message ever shows a
// key's digits.
Handover parse_handover_spec(std::string_view spec);

// The id behind a name or a number, or nullopt.
std::optional<std::uint8_t> algorithm_id_of(std::string_view text);
// The name of an id ("aes256"), or "algorithm N" for an id without a name.
std::string algorithm_name(std::uint8_t id);

}  // namespace sim::loader
