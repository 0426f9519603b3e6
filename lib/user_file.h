// Searching, measuring and reading user files and user tables, the checks of their
// header, the policy bytes, and the encipherment of the user part of a record.  The
// byte format is in abi/user_file.h.
//
// The record walks take their lengths from the bytes themselves, which come from outside:
// every walk uses 64-bit offsets and never reads past the length it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/user_file.h"

struct kvat_config;

// Largest TBS value the library reads into memory.  User tables are a few records of
// 404 bytes each; a declared length above this is a damaged or hostile file.
inline constexpr std::uint32_t KVAT_MAX_TBS_LENGTH = 16u << 20;

// The offset (from `buffer`) of the first record with the tag bytes (tag0, tag1) at the
// top level of the first `length` bytes or, failing that, inside the last TBS record of
// that level, searched the same way one level down.  0 and the offset; -10 when the
// length is 3 or less; -20 when there is no such record.
int kvat_findTag(const std::uint8_t* buffer, std::size_t length, std::uint8_t tag0,
                 std::uint8_t tag1, std::size_t* offset);
// The same for a 16-bit tag.
int kvat_findTag(const std::uint8_t* buffer, std::size_t length, std::uint16_t tag,
                 std::size_t* offset);

// The bytes a user table uses: the walk over its top-level records stops at the first
// record with a zero tag, or at the size.  0 and the length; -10 for a missing argument or
// a size of 3 or less.
int kvat_getTlvDataLength(const std::uint8_t* buffer, std::size_t size, std::size_t* used);

// Adds the delta to the 32-bit length of the TBS record in the first `length` bytes;
// nothing when there is none.
void kvat_adjustTbsLength(std::uint8_t* buffer, std::size_t length, std::int32_t delta);

// Reads the TBS value of an open user file.  0 with *data a new malloc'ed buffer of the
// declared TBS length (zero past what could be read), *size that length and *readLength
// the bytes read (release it with kvat_freeTbsData); -10 for a negative descriptor or a
// missing out pointer; -3 when memory runs out; -16 when the file cannot be read; -20
// when no TBS header lies in its first 256 bytes or the declared length is above
// KVAT_MAX_TBS_LENGTH.
int kvat_getTbsData(int fd, std::uint8_t** data, std::size_t* size, std::size_t* readLength);

// Wipes the bytes of a TBS value that were read from the file and frees it.  The rest
// was never written: a hostile declared length costs no more than the file's size.
void kvat_freeTbsData(std::uint8_t* value, std::size_t readLength);

// A TBS value read from a file, released with the object.
struct kvat_tbs_value {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;  // the declared length
  std::size_t read = 0;  // the bytes the file held
  kvat_tbs_value() = default;
  kvat_tbs_value(const kvat_tbs_value&) = delete;
  kvat_tbs_value& operator=(const kvat_tbs_value&) = delete;
  ~kvat_tbs_value() { kvat_freeTbsData(data, read); }
};

// kvat_getTbsData into the holder.
inline int kvat_readTbsValue(int fd, kvat_tbs_value& value) {
  return kvat_getTbsData(fd, &value.data, &value.size, &value.read);
}

// Checks the access control header in a TBS value.  0 and the file-structure version;
// -10 when the length is 13 or less; -20 when the header is missing or carries another
// table ID.
int kvat_checkAccessControlHeader(const kvat_config* config, const std::uint8_t* value,
                                  std::size_t length, std::uint16_t* version);

// The policy bytes of a user part from the configuration's flags: bytes 0 to 3 are
// written, 4 to 7 left alone.  0; -10 for a missing argument or a length below 2.
int kvat_setPolicy(const kvat_config* config, std::uint8_t* buffer, std::size_t length);

// Enciphers (encrypt non-zero) or deciphers a record's 384-byte user part in place under
// its 16-byte record key.
void kvat_cryptUserPart(int encrypt, std::uint8_t part[KVAT_USER_PART_LENGTH],
                        const std::uint8_t key[16]);

// Whether a message of a path shared with the management program is held back: in daemon
// mode below the given verbosity (2, or 3 for the quietest messages).
bool kvat_quietBelow(const kvat_config* config, int verbosity);

// Little-endian fields of a byte buffer.
inline std::uint16_t kvat_getU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t kvat_getU32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void kvat_putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}
inline void kvat_putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
