// Helpers of the user-file tests: records built by hand, files in a temporary folder,
// and an independent reading of enciphered user parts (libcrypto's DES with the
// extended schedule) and of record keys (composed from the one-way function).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvat_test {

using Bytes = std::vector<std::uint8_t>;
using Block16 = std::array<std::uint8_t, 16>;

// A record with a 16-bit length, or a TBS record (32-bit length) around `value`.
Bytes tlv(std::uint16_t tag, const Bytes& value);
Bytes tbs(const Bytes& value);
Bytes tbsWithLength(std::uint32_t length, const Bytes& value);
Bytes concat(std::initializer_list<Bytes> parts);
// The access control header of a user table with the given version.
Bytes accessControlHeader(std::uint16_t version = 1);

std::string writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);

// The OWF of a user ID and the record key of a user ID and password, by their definition.
Block16 owfOf(const std::string& userId);
Block16 recordKeyOf(const std::string& userId, const std::string& password);

// Deciphers a 384-byte part with libcrypto: CBC, zero IV, the extended DES of the key.
Bytes decipherPart(const std::uint8_t* part, const Block16& key);

std::uint16_t u16At(const Bytes& b, std::size_t at);
std::uint32_t u32At(const Bytes& b, std::size_t at);

}  // namespace kvat_test
