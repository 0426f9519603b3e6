// Tag/length records, the form of the hand-over block's records and of user files: a
// 4-byte header followed by `length` value bytes; the next record starts right after
// the value.  Little-endian.  Nothing beyond the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) _TAG_LENGTH_HEADER {
  std::uint16_t tag;
  std::uint16_t length;  // value bytes after the header
};
static_assert(sizeof(_TAG_LENGTH_HEADER) == 4);
static_assert(offsetof(_TAG_LENGTH_HEADER, length) == 2);
