// Tag/length records: a 4-byte header followed by `length` value bytes; the next
// record starts right after the value.  All fields are little-endian.
#pragma once

#include <kernel/types.h>

struct __attribute__((packed)) _TAG_LENGTH_HEADER {
  u16 tag;
  u16 length;  // value bytes after the header
};
static_assert(sizeof(_TAG_LENGTH_HEADER) == 4);
static_assert(offsetof(_TAG_LENGTH_HEADER, length) == 2);
