// The trailer that ends each of the loader's code files (the code file and the UHCI and
// OHCI code files): the library reads the loader version of a shipped file from it,
// the loader knows its own code on a disk by it.  Byte-exact, little-endian.  Nothing
// beyond the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the code-file trailer is read in place as little-endian words");

inline constexpr std::uint8_t KVAT_CODE_FILE_SIGNATURE[8] = {0x3E, 0x92, 0xF2, 0x13, 0xDD, 0x07, 0x13, 0xA4};

// The last bytes of a code file.
struct __attribute__((packed)) kvat_code_file_trailer {
  std::uint8_t signature[8];  // KVAT_CODE_FILE_SIGNATURE
  std::uint16_t version;      // the loader version, high byte major
  std::uint8_t reserved[10];
};

static_assert(sizeof(kvat_code_file_trailer) == 20);
static_assert(offsetof(kvat_code_file_trailer, signature) == 0);
static_assert(offsetof(kvat_code_file_trailer, version) == 8);
static_assert(offsetof(kvat_code_file_trailer, reserved) == 10);
