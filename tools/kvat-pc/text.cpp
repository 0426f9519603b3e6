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

// A word of a command line as splitWords reads it, with where each of its characters
// stands in the line, so that a part of the word can be hidden in the line itself.
struct LineWord {
  std::size_t begin = 0, end = 0;  // in the line, quotes included
  std::string text;                // as the command gets it
  std::vector<std::size_t> at;     // the line position of each character of text
};

// The quote in force before each character of the line (and after the last), and its
// words; an open quote runs to the end of the line.
struct ScannedLine {
  std::vector<char> quote;
  std::vector<LineWord> words;
};

// The one reading of the console's quoting: '...' takes everything literally, "..."
// takes \" and \\ as escapes and leaves other backslashes for the command (write's \n),
// and outside quotes a backslash takes the next character.  `keepEscapes` keeps the
// escaping backslashes in the words.
ScannedLine scanLine(std::string_view line, bool keepEscapes = false) {
  ScannedLine s;
  s.quote.assign(line.size() + 1, 0);
  LineWord word;
  bool inWord = false;
  char quote = 0;
  const auto take = [&](std::size_t i) {
    word.text += line[i];
    word.at.push_back(i);
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    s.quote[i] = quote;
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else take(i);
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        if (keepEscapes) take(i);
        s.quote[++i] = quote;
        take(i);
      } else {
        take(i);
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) {
        word.end = i;
        s.words.push_back(std::move(word));
      }
      word = LineWord();
      inWord = false;
    } else {
      if (!inWord) word.begin = i;
      inWord = true;
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        if (keepEscapes) take(i);
        s.quote[++i] = quote;
        take(i);
      } else {
        take(i);
      }
    }
  }
  s.quote[line.size()] = quote;
  if (inWord) {
    word.end = line.size();
    s.words.push_back(std::move(word));
  }
  return s;
}

struct Hidden {
  std::size_t begin, end;  // in the line
  std::string_view shown;
};

constexpr std::string_view kKeyShown = "<key>";
constexpr std::string_view kPasswordShown = "<password>";

// Long options of the programs whose argument is a secret.  getopt takes any unique
// prefix of a name, so a prefix of two letters or more is hidden as well (a shorter
// one is ambiguous among the options and refused).
struct SecretOption {
  std::string_view name;
  std::string_view shown;
};
constexpr SecretOption kSecretOptions[] = {
    {"disk_key", kKeyShown},
    {"floppy_key", kKeyShown},
    {"media_key", kKeyShown},
    {"password_reset_code", kPasswordShown},
};

// Keys of the configuration file that hold secrets; their value runs to the line end
// (a "\n" of write's text) and may hold blanks.
constexpr SecretOption kSecretSettings[] = {
    {"disk_key", kKeyShown},          {"floppy_key", kKeyShown}, {"media_key", kKeyShown},
    {"password_reset_code", kPasswordShown}, {"password", kPasswordShown},
};

const SecretOption* secretOption(std::string_view name) {
  if (name.size() < 2) return nullptr;
  for (const SecretOption& option : kSecretOptions) {
    if (option.name.starts_with(name)) return &option;
  }
  return nullptr;
}

// The rest of a word from its character `from` on, or nothing when that is past its end.
void hideRest(const LineWord& word, std::size_t from, std::string_view shown, std::vector<Hidden>& hidden) {
  if (from < word.text.size()) hidden.push_back({word.at[from], word.end, shown});
}

// --login USER:PASSWORD: the password; a value without a colon may be the password alone.
void hideLogin(const LineWord& word, std::size_t from, std::vector<Hidden>& hidden) {
  const std::size_t colon = word.text.find(':', from);
  hideRest(word, colon == std::string::npos ? from : colon + 1, kPasswordShown, hidden);
}

// Options with a secret argument, as "--name=value" or "--name value".
void hideOptions(const std::vector<LineWord>& words, std::vector<Hidden>& hidden) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& text = words[i].text;
    if (!text.starts_with("--")) continue;
    const std::size_t eq = text.find('=');
    const std::string_view name =
        std::string_view(text).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const SecretOption* secret = secretOption(name);
    if (name != "login" && secret == nullptr) continue;
    if (eq == std::string::npos && i + 1 < words.size()) {
      ++i;
      if (secret == nullptr) hideLogin(words[i], 0, hidden); else hideRest(words[i], 0, secret->shown, hidden);
    } else if (eq != std::string::npos) {
      if (secret == nullptr) {
        hideLogin(words[i], eq + 1, hidden);
      } else {
        hideRest(words[i], eq + 1, secret->shown, hidden);
      }
    }
  }
}

// The keys of key specifications (hd=ALG:HEXKEY, fd=, rd=) and of a product table's
// autostart=: up to the next comma or the end of the word, blanks inside quotes too.
void hideKeySpecifications(const std::vector<LineWord>& words, std::vector<Hidden>& hidden) {
  static constexpr std::string_view kKeyed[] = {"hd=", "fd=", "rd=", "autostart="};
  for (const LineWord& word : words) {
    const std::string_view text = word.text;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k > 0 && std::string_view(" \t,=\"'\\").find(text[k - 1]) == std::string_view::npos) continue;
      const std::string_view rest = text.substr(k);
      for (std::string_view keyed : kKeyed) {
        if (!rest.starts_with(keyed)) continue;
        std::size_t digits = keyed.size();
        if (keyed != "autostart=") {
          const std::size_t colon = rest.find_first_of(":, \t\"'");
          if (colon == std::string_view::npos || rest[colon] != ':') break;
          digits = colon + 1;
        }
        const std::size_t from = k + digits;
        const std::size_t comma = std::min(text.find(',', from), text.size());
        if (comma > from) {
          hidden.push_back({word.at[from], comma < text.size() ? word.at[comma] : word.end, kKeyShown});
          k = comma;
        }
        break;
      }
    }
  }
}

// Settings of the configuration file written on the line (write's text): at the start
// of a word, after a blank or quote, or after a "\n" or "\t" of the text.
void hideSettings(std::string_view line, std::vector<Hidden>& hidden) {
  std::vector<bool> escaped(line.size(), false);  // taken by the backslash before it
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] == '\\' && !escaped[i]) escaped[i + 1] = true;
  }
  for (std::size_t p = 0; p < line.size(); ++p) {
    const bool itemStart =
        p == 0 || (!escaped[p - 1] && std::string_view(" \t\"'").find(line[p - 1]) != std::string_view::npos) ||
        (escaped[p - 1] && (line[p - 1] == 'n' || line[p - 1] == 't'));
    if (!itemStart) continue;
    for (const SecretOption& setting : kSecretSettings) {
      const std::string_view rest = line.substr(p);
      if (!rest.starts_with(setting.name)) continue;
      std::size_t q = p + setting.name.size();
      while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
      if (q == line.size() || line[q] != '=') continue;
      ++q;
      while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
      std::size_t end = q;
      while (end < line.size() && !(line[end] == '\\' && !escaped[end] && end + 1 < line.size() &&
                                    (line[end + 1] == 'n'))) {
        ++end;
      }
      if (end > q) {
        hidden.push_back({q, end, setting.shown});
        p = end;
      }
      break;
    }
  }
}

}  // namespace

std::string hideKeys(std::string_view line) {
  const ScannedLine scanned = scanLine(line);
  std::vector<Hidden> hidden;
  hideOptions(scanned.words, hidden);
  hideKeySpecifications(scanned.words, hidden);
  hideSettings(line, hidden);
  std::sort(hidden.begin(), hidden.end(), [](const Hidden& a, const Hidden& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t i = 0;
  for (std::size_t h = 0; h < hidden.size(); ++h) {
    if (hidden[h].begin < i) continue;  // within a part already hidden
    std::size_t end = hidden[h].end;
    for (std::size_t next = h + 1; next < hidden.size() && hidden[next].begin < end; ++next) {
      end = std::max(end, hidden[next].end);
    }
    out += line.substr(i, hidden[h].begin - i);
    out += hidden[h].shown;
    // Quotes stay balanced around what was hidden.
    const char before = scanned.quote[hidden[h].begin], after = scanned.quote[end];
    if (before != after) {
      if (before != 0) out += before;
      if (after != 0) out += after;
    }
    i = end;
  }
  out += line.substr(i);
  // Whatever else may be a key typed where no key belongs.
  return hideKeyDigits(out);
}

std::string hideKeyDigits(std::string_view text) {
  constexpr std::size_t kShortestKey = 16;  // the digits of an 8-byte DES key
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isHex(text[i])) {
      out += text[i++];
      continue;
    }
    // A whole run, wherever it starts: "aes128h" followed by a key hides the key.
    const std::size_t run = keyRun(text.substr(i));
    if (hexDigitsIn(text.substr(i, run)) >= kShortestKey) {
      out += "<key>";
    } else {
      out += text.substr(i, run);
    }
    i += run;
  }
  return out;
}

std::vector<std::string> splitWords(std::string_view line, bool keepEscapes) {
  ScannedLine scanned = scanLine(line, keepEscapes);
  if (scanned.quote.back() != 0) throw std::invalid_argument("unmatched quote");
  std::vector<std::string> words;
  words.reserve(scanned.words.size());
  for (LineWord& word : scanned.words) words.push_back(std::move(word.text));
  return words;
}

}  // namespace kvatpc
