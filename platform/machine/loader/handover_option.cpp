/*
 * Turns the console's hand-over option into a Handover. The text is split at commas into
 * NAME=VALUE items: hd, fd and rd go through parse_key, and policy goes through parse_policy.
 * Every problem throws std::invalid_argument prefixed with "handover: " and the item's name. A
 * table ties algorithm names to ids and minimum key lengths; algorithm_id_of and algorithm_name
 * search it in both directions.
 */
#include "platform/machine/loader/handover_option.h"

#include <array>
#include <charconv>
#include <stdexcept>
#include <string>

#include "abi/ids.h"

namespace sim::loader {

namespace {

struct NamedAlgorithm {
  std::string_view name;
  std::uint8_t id;
  // Three entries ask for a minimum; the others take any key of 1 to 32 bytes.
  std::size_t key_bytes;  // what the sector cipher uses; 0: no minimum
};

constexpr std::array<NamedAlgorithm, 7> kAlgorithms{{
    {"none", KELVATRA_ALGO_ID_NONE, 0},
    {"xdes", KELVATRA_ALGO_ID_EXT_DES, 16},
    {"3des2", KELVATRA_ALGO_ID_3_DES_2_KEYS, 0},
    {"3des3", KELVATRA_ALGO_ID_3_DES_3_KEYS, 0},
    {"sca", KELVATRA_ALGO_ID_SCA, 0},
    {"aes128", KELVATRA_ALGO_ID_AES_128, 16},
    {"aes256", KELVATRA_ALGO_ID_AES_256, 32},
}};

[[noreturn]] void fail(std::string_view item, const std::string& what) {
  throw std::invalid_argument("handover: " + std::string(item) + ": " + what);
}

std::size_t key_bytes_of(std::uint8_t id) {
  for (const NamedAlgorithm& a : kAlgorithms) {
    if (a.id == id) return a.key_bytes;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ALG:HEXKEY straight into the key, so that no other copy of the digits' value exists.
void parse_key(std::string_view item, std::string_view text, HandoverKey& out) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) fail(item, "expected ALG:HEXKEY");
  std::string_view alg = text.substr(0, colon);
  std::string_view hex = text.substr(colon + 1);
  auto id = algorithm_id_of(alg);
  if (!id) {
    // Not echoed: a key typed in the wrong place would show up in the message.
    fail(item, "unknown algorithm (a number 0-255 or none, xdes, 3des2, 3des3, sca, aes128, aes256)");
  }
  out.algorithm_id = *id;
  if (hex.empty()) fail(item, "the key is empty");
  if (hex.size() % 2) fail(item, "the key has an odd number of hexadecimal digits");
  if (hex.size() > 2 * out.key.size()) fail(item, "the key is longer than 32 bytes");
  // Every digit is checked before any key byte is written, so a bad character leaves the key bytes
  // as they were.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_digit(hex[i]) < 0) fail(item, "the key holds a character that is not a hexadecimal digit");
  }
  // With aes256 and 20 hex digits, need is 32 against 10 given, and the message reads "aes256
  // needs a key of 32 bytes, 10 given".
  std::size_t need = key_bytes_of(*id);
  if (hex.size() / 2 < need) {
    fail(item, algorithm_name(*id) + " needs a key of " + std::to_string(need) + " bytes, " +
                   std::to_string(hex.size() / 2) + " given");
  }
  // Zeroing first fills a short key up: "3des2:ab" puts 0xab in byte 0 and zero in every other
  // byte.
  out.key.fill(0);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.key[i / 2] = static_cast<std::uint8_t>(hex_digit(hex[i]) << 4 | hex_digit(hex[i + 1]));
  }
}

std::uint8_t parse_policy(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  // A prefix with no digits after it, such as "0x", leaves digits empty, and the value is rejected
  // as not a number.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (text.starts_with("0b") || text.starts_with("0B")) {
    base = 2;
    digits.remove_prefix(2);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    fail("policy", "\"" + std::string(text) + "\" is not a number");
  }
  // Digits too large for unsigned and values above KELVATRA_POLICY_BITS, such as "0x40", get the
  // same message.
  if (ec == std::errc::result_out_of_range || value > KELVATRA_POLICY_BITS) {
    fail("policy", "\"" + std::string(text) + "\" sets bits beyond the six policy bits (at most 0x3f)");
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<std::uint8_t> algorithm_id_of(std::string_view text) {
  // Names are tried before numbers. Otherwise only plain decimal 0-255 is accepted: "300" gives
  // nullopt, and so does "0x10", since parsing stops at the 'x'.
  for (const NamedAlgorithm& a : kAlgorithms) {
    if (text == a.name) return a.id;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::string algorithm_name(std::uint8_t id) {
  for (const NamedAlgorithm& a : kAlgorithms) {
    if (a.id == id) return std::string(a.name);
  }
  return "algorithm " + std::to_string(id);
}

Handover parse_handover_option(std::string_view text) {
  Handover h;
  bool seen_hd = false, seen_fd = false, seen_rd = false, seen_policy = false;
  int index = 0;
  while (!text.empty()) {
    ++index;
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // A trailing comma leaves the rest empty and is rejected here, while an empty inner item, as
    // in "a,,b", fails below for lacking '='.
    if (comma != std::string_view::npos && text.empty()) fail("option", "ends with a comma");

    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) fail("option", "item " + std::to_string(index) + " is not NAME=VALUE");
    std::string_view name = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    auto once = [&](bool& seen) {
      // This runs before the value is parsed, so a repeated item fails as given twice even when
      // its value is valid.
      if (seen) fail(name, "given twice");
      seen = true;
    };
    if (name == "hd") {
      once(seen_hd);
      parse_key(name, value, h.hd);
    } else if (name == "fd") {
      once(seen_fd);
      parse_key(name, value, h.fd);
    } else if (name == "rd") {
      once(seen_rd);
      parse_key(name, value, h.rd);
    } else if (name == "policy") {
      once(seen_policy);
      h.policy = parse_policy(value);
    } else {
      // A long name is more likely misplaced key digits than a misspelt item.
      std::string message = "unknown item ";
      if (name.size() <= 8) {
        message.append("\"").append(name).append("\"");
      } else {
        message.append(std::to_string(index));
      }
      fail("option", message.append(" (hd, fd, rd, policy)"));
    }
  }
  // Items are checked in the order hd, fd, rd, policy, so an empty option reports "missing
  // hd=ALG:HEXKEY".
  for (auto [seen, item] : {std::pair{seen_hd, "hd=ALG:HEXKEY"}, std::pair{seen_fd, "fd=ALG:HEXKEY"},
                            std::pair{seen_rd, "rd=ALG:HEXKEY"}, std::pair{seen_policy, "policy=BITS"}}) {
    if (!seen) fail("option", std::string("missing ") + item);
  }
  return h;
}

}  // namespace sim::loader
