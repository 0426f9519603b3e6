/*
 * Builders and readers for the user-file byte formats used in tests: tag-length-value fields, the
 * outer container and the access-control header, and whole-file reads and writes. The file also
 * recomputes record keys independently and deciphers a record's 384-byte part. Keys come from
 * kvat_owf128 over 16-byte blocks of the user ID and password, and decipherPart applies them with
 * libcrypto's DES.
 */
#include "user_file_support.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lib/owf.h"

namespace kvat_test {

Bytes tlv(std::uint16_t tag, const Bytes& value) {
  // Sized before it is filled: GCC 12 at -O3 sees an overflow that is not there
  // when a range is inserted after a braced list.
  Bytes out;
  out.reserve(4 + value.size());
  // The tag and the length take two bytes each, low byte first, then the value: tlv(0xB120, 10
  // bytes) starts 20 B1 0A 00.
  out.push_back(static_cast<std::uint8_t>(tag));
  out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes tbsWithLength(std::uint32_t length, const Bytes& value) {
  // The outer container holds tag bytes 25 B1 and a four-byte little-endian length, for example
  // 1257 as E9 04 00 00.
  Bytes out = {0x25, 0xB1};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes tbs(const Bytes& value) { return tbsWithLength(static_cast<std::uint32_t>(value.size()), value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes accessControlHeader(std::uint16_t version) {
  // Eight fixed bytes, then the version, little-endian.
  return tlv(0xB120, {0xC4, 0x66, 0xD7, 0x39, 0xBA, 0x82, 0xC0, 0x4F, static_cast<std::uint8_t>(version),
                      static_cast<std::uint8_t>(version >> 8)});
}

std::string writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Block16 owfOf(const std::string& userId) {
  Block16 u{};
  // The user ID is cut or zero-padded to 16 bytes.
  std::memcpy(u.data(), userId.data(), std::min<std::size_t>(16, userId.size()));
  Block16 out;
  kvat_owf128(out.data(), u.data());
  return out;
}

Block16 recordKeyOf(const std::string& userId, const std::string& password) {
  Block16 u{}, p{};
  std::memcpy(u.data(), userId.data(), std::min<std::size_t>(16, userId.size()));
  // The password is repeated up to 16 bytes, so "abc" becomes "abcabcabcabcabca". An empty
  // password leaves 16 zero bytes.
  for (std::size_t i = 0; !password.empty() && i < 16; ++i)
    p[i] = static_cast<std::uint8_t>(password[i % password.size()]);
  kvat_owf128(p.data(), p.data());
  // The password's one-way value is mixed with the padded user ID, and the mix goes through the
  // one-way function again.
  for (int i = 0; i < 16; ++i) p[i] ^= u[i];
  Block16 key;
  kvat_owf128(key.data(), p.data());
  return key;
}

Bytes decipherPart(const std::uint8_t* part, const Block16& key) {
  DES_cblock k0, k1;
  std::memcpy(k0, key.data(), 8);
  std::memcpy(k1, key.data() + 8, 8);
  DES_key_schedule s0, s1, mixed;
  DES_set_key_unchecked(&k0, &s0);
  DES_set_key_unchecked(&k1, &s1);
  // Odd rounds from the second key half, even rounds from the first.
  for (int i = 0; i < 16; ++i) mixed.ks[i] = i % 2 == 0 ? s1.ks[i] : s0.ks[i];
  DES_cblock iv = {};
  Bytes out(384);
  // CBC with a zero IV, run over the whole 384-byte part.
  DES_ncbc_encrypt(part, out.data(), 384, &mixed, &iv, DES_DECRYPT);
  return out;
}

// Reads little-endian. at() throws out_of_range past the end instead of reading beyond it.
std::uint16_t u16At(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8); }
std::uint32_t u32At(const Bytes& b, std::size_t at) {
  return u16At(b, at) | static_cast<std::uint32_t>(u16At(b, at + 2)) << 16;
}

}  // namespace kvat_test
