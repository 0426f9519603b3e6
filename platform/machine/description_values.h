// The values of a machine description's key=value words, as every kind of line reads
// them.  A bad value throws DescriptionError; the line reader adds the line number.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim::description {

struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decimal, or hexadecimal with 0x; at most `max`.
inline std::uint64_t parse_number(std::string_view text, std::string_view key, std::uint64_t max = UINT64_MAX) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    throw DescriptionError("bad number for " + std::string(key) + ": '" + std::string(text) + "'");
  }
  return value;
}

// Sectors, or bytes with a binary suffix (K, M, G, T) that make whole sectors.
inline std::uint64_t parse_size(std::string_view text) {
  if (text.empty()) throw DescriptionError("empty size");
  int shift = 0;
  switch (text.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: return parse_number(text, "size");
  }
  const std::uint64_t value = parse_number(text.substr(0, text.size() - 1), "size");
  if (value > (UINT64_MAX >> shift)) throw DescriptionError("size too large: '" + std::string(text) + "'");
  const std::uint64_t bytes = value << shift;
  if (bytes % 512) throw DescriptionError("size is not a whole number of sectors");
  return bytes / 512;
}

inline bool parse_flag(std::string_view text, std::string_view key) {
  if (text == "yes" || text == "1" || text == "true") return true;
  if (text == "no" || text == "0" || text == "false") return false;
  throw DescriptionError("bad value for " + std::string(key) + ": '" + std::string(text) + "'");
}

// A path of the description: relative ones start at the description's folder.
inline std::string parse_path(std::string_view text, const std::filesystem::path& folder) {
  std::filesystem::path p(text);
  return (p.is_absolute() ? p : folder / p).string();
}

}  // namespace sim::description
