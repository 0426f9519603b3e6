#include "text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "platform/sys/system.h"

namespace kvatpc {

std::string deviceName(std::string_view device) {
  if (device.starts_with("/dev/")) device.remove_prefix(5);
  return std::string(device);
}

std::string join(const std::vector<std::string>& words, std::size_t from, char separator) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += separator;
    out += words[i];
  }
  return out;
}

bool parseNumber(std::string_view text, std::uint64_t& value, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseBytes(std::string_view text, std::uint64_t& value) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  if (!parseNumber(text, value) || value > (~std::uint64_t{0} >> shift)) return false;
  value <<= shift;
  return true;
}

bool unescape(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '"': case '\'': case ' ': out += text[i]; break;  // a quote or blank taken as it is
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        unsigned value = 0;
        if (i + 2 >= text.size()) return false;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) return false;
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string modeText(std::uint32_t mode) {
  std::string s(10, '-');
  switch (mode & kvat::sys::kTypeMask) {
    case kvat::sys::kTypeDirectory: s[0] = 'd'; break;
    case kvat::sys::kTypeBlockDevice: s[0] = 'b'; break;
    case kvat::sys::kTypeCharDevice: s[0] = 'c'; break;
    case kvat::sys::kTypeSymlink: s[0] = 'l'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[static_cast<std::size_t>(i) + 1] = rwx[i];
  }
  if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) s[9] = (mode & 0001) ? 't' : 'T';
  return s;
}

std::string owner(std::uint32_t id) { return id == 0 ? "root" : std::to_string(id); }

std::string group(std::uint32_t id) { return id == 6 ? "disk" : owner(id); }

std::string timeText(std::int64_t t) {
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::string hexdumpText(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::string text;
  bool folding = false;
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    const std::size_t length = std::min<std::size_t>(16, bytes.size() - row);
    const auto line = bytes.subspan(row, length);
    if (row >= 16 && length == 16 && std::equal(line.begin(), line.end(), bytes.begin() + (row - 16))) {
      if (!folding) text += "*\n";
      folding = true;
      continue;
    }
    folding = false;
    char head[24];
    std::snprintf(head, sizeof head, "%08" PRIx64 " ", offset + row);
    text += head;
    std::string ascii;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 8) text += ' ';
      if (i < length) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", line[i]);
        text += hex;
        ascii += std::isprint(line[i]) ? static_cast<char>(line[i]) : '.';
      } else {
        text += "   ";
      }
    }
    text += "  |" + ascii + "|\n";
  }
  char end[24];
  std::snprintf(end, sizeof end, "%08" PRIx64 "\n", offset + bytes.size());
  return text + end;
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The length of the key digits at the start of `text`: hexadecimal digits, with the
// quotes and backslashes a shell line may put between them as long as more digits
// follow.
std::size_t keyRun(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHex(text[i])) {
      end = i + 1;
    } else if (text[i] != '\\' && text[i] != '"' && text[i] != '\'') {
      break;
    }
  }
  return end;
}

std::size_t hexDigitsIn(std::string_view run) {
  return static_cast<std::size_t>(std::count_if(run.begin(), run.end(), isHex));
}

}  // namespace

std::string hideKeys(std::string_view line) {
  static constexpr std::string_view kKeyed[] = {"hd=", "fd=", "rd=", "autostart="};
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const bool itemStart = i == 0 || std::string_view(" \t,=\"'\\").find(line[i - 1]) != std::string_view::npos;
    const std::string_view rest = line.substr(i);
    // --login USER:PASSWORD (or --login=USER:PASSWORD): the password goes.
    if (itemStart && rest.starts_with("--login") && rest.size() > 8 && (rest[7] == ' ' || rest[7] == '=')) {
      std::size_t start = 8;
      while (start < rest.size() && rest[start] == ' ') ++start;
      const std::size_t end = std::min(rest.find_first_of(" \t", start), rest.size());
      const std::size_t colon = rest.substr(0, end).find(':', start);
      if (colon != std::string_view::npos && colon + 1 < end) {
        out += rest.substr(0, colon + 1);
        out += "<password>";
        i += end;
        continue;
      }
    }
    std::size_t digits = std::string_view::npos;  // where the key digits start
    for (std::string_view keyed : kKeyed) {
      if (!itemStart || !rest.starts_with(keyed)) continue;
      if (keyed == "autostart=") {
        digits = keyed.size();
      } else if (const std::size_t colon = rest.find_first_of(":, \t\"'"); colon != std::string_view::npos &&
                                                                            rest[colon] == ':') {
        digits = colon + 1;
      }
    }
    if (digits != std::string_view::npos) {
      if (const std::size_t run = keyRun(rest.substr(digits)); run > 0) {
        out += rest.substr(0, digits);
        out += "<key>";
        i += digits + run;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

std::string hideKeyDigits(std::string_view text) {
  constexpr std::size_t kShortestKey = 16;  // the digits of an 8-byte DES key
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isHex(text[i]) && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      const std::size_t run = keyRun(text.substr(i));
      if (hexDigitsIn(text.substr(i, run)) >= kShortestKey) {
        out += "<key>";
        i += run;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> splitWords(std::string_view line, bool keepEscapes) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        if (keepEscapes) word += c;
        word += line[++i];
      } else {
        word += c;  // other escapes stay for the command to read (write's \n)
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      inWord = true;
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        if (keepEscapes) word += c;
        word += line[++i];
      } else {
        word += c;
      }
    }
  }
  if (quote != 0) throw std::invalid_argument("unmatched quote");
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace kvatpc
