#include "lib/config.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// The raw line that an invalid-line message shows is cut to this many bytes.
constexpr std::size_t kMaxShownLine = 4095;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// A decimal integer as atoi reads it: optional sign, leading digits, 0 without digits.
// Wraps instead of overflowing; callers keep the low-order bits they need.
std::uint64_t parseDecimal(const char* text) {
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<std::uint64_t>(*text - '0');
  }
  return negative ? 0 - value : value;
}

char* copyString(const char* text) {
  if (text == nullptr) return nullptr;
  return ::strdup(text);
}

// --- how each key is applied

using Apply = void (*)(kvat_config& config, const char* name, const char* value);

struct ConfigKey {
  const char* name;
  Apply apply;
};

template <char* kvat_config::*Field>
void setText(kvat_config& config, const char*, const char* value) {
  kvat_setString(&(config.*Field), value);
}

template <auto Field>
void setNumber(kvat_config& config, const char*, const char* value) {
  using T = std::remove_reference_t<decltype(std::declval<kvat_config&>().*Field)>;
  config.*Field = static_cast<T>(parseDecimal(value));
}

template <std::uint8_t kvat_config::*Field, std::uint8_t Bit>
void setBit(kvat_config& config, const char*, const char* value) {
  if (parseDecimal(value) != 0) {
    config.*Field = static_cast<std::uint8_t>(config.*Field | Bit);
  } else {
    config.*Field = static_cast<std::uint8_t>(config.*Field & ~Bit);
  }
}

template <std::uint8_t kvat_config::*Field, std::uint8_t Bit>
void clearBit(kvat_config& config, const char*, const char* value) {
  if (parseDecimal(value) != 0) {
    config.*Field = static_cast<std::uint8_t>(config.*Field & ~Bit);
  } else {
    config.*Field = static_cast<std::uint8_t>(config.*Field | Bit);
  }
}

template <std::uint8_t* kvat_config::*Field>
void setKey(kvat_config& config, const char* name, const char* value) {
  kvat_wipeFree(config.*Field);
  config.*Field = kvat_parseKeyString(name, value, config.key_length);
}

using C = kvat_config;

constexpr ConfigKey kConfigKeys[] = {
    {"code_file", setText<&C::code_file>},
    {"code_file_uhci", setText<&C::code_file_uhci>},
    {"code_file_ohci", setText<&C::code_file_ohci>},
    {"logo_file", setText<&C::logo_file>},
    {"user_file", setText<&C::user_file>},
    {"audit_file", setText<&C::audit_file>},
    {"mbr_file", setText<&C::mbr_file>},
    {"floppy_mbr_file", setText<&C::floppy_mbr_file>},
    {"key_backup_file", setText<&C::key_backup_file>},
    {"sector_0", setText<&C::sector_0>},
    {"sector_1", setText<&C::sector_1>},
    {"sector_2", setText<&C::sector_2>},
    {"sector_3", setText<&C::sector_3>},
    {"sector_6", setText<&C::sector_6>},
    {"sector_7", setText<&C::sector_7>},
    {"logfile", setText<&C::logfile>},
    {"usb_device", setText<&C::usb_device>},
    {"user_id", setText<&C::user_id>},
    {"password_reset_code", setText<&C::password_reset_code>},
    {"backup_device", setText<&C::backup_device>},
    {"floppy_device", setText<&C::floppy_device>},
    {"backup_mountpoint", setText<&C::backup_mountpoint>},
    {"backup_filesystem", setText<&C::backup_filesystem>},
    {"backup_path", setText<&C::backup_path>},
    {"password", setText<&C::password>},
    {"initial_password", setText<&C::initial_password>},
    {"computer_id", setText<&C::computer_id>},
    {"hostname", setText<&C::hostname>},
    {"keys_from_backup", setText<&C::keys_from_backup>},
    {"update_directory", setText<&C::update_directory>},
    {"install_device", setText<&C::install_device>},
    {"installation_device", setText<&C::install_device>},
    {"install_partition", setText<&C::install_partition>},
    {"installation_partition", setText<&C::install_partition>},

    {"force", setNumber<&C::force>},
    {"verbose", setNumber<&C::verbose>},
    {"password_usage_count", setNumber<&C::password_usage_count>},
    {"password_lifetime", setNumber<&C::password_lifetime>},
    {"token_detect_time", setNumber<&C::token_detect_time>},
    {"token_detect_timeout", setNumber<&C::token_detect_time>},
    {"usb_driver_access_method", setNumber<&C::usb_driver_access_method>},
    {"keyboard_language", setNumber<&C::keyboard_language>},
    {"daemon_start_delay", setNumber<&C::start_delay>},
    {"start_delay", setNumber<&C::start_delay>},
    {"daemon_period", setNumber<&C::period>},
    {"period", setNumber<&C::period>},

    {"password_fixed", setBit<&C::password_flags, KVAT_PW_FIXED>},
    {"password_no_initial_change", clearBit<&C::password_flags, KVAT_PW_INITIAL_CHANGE>},
    {"activate_trevomi", setBit<&C::flags_b, KVAT_CFG_ACTIVATE_TREVOMI>},
    {"activate_single_signon", setBit<&C::flags_b, KVAT_CFG_ACTIVATE_SINGLE_SIGNON>},
    {"activate_quenrel", setBit<&C::flags_c, KVAT_CFG_ACTIVATE_QUENREL>},
    {"single", setBit<&C::flags_a, KVAT_CFG_SINGLE>},
    {"activate_secure_mail", setBit<&C::flags_b, KVAT_CFG_ACTIVATE_SECURE_MAIL>},
    {"activate_velistrom", setBit<&C::flags_b, KVAT_CFG_ACTIVATE_VELISTROM>},
    {"activate_orsolan_mail", setBit<&C::flags_b, KVAT_CFG_ACTIVATE_ORSOLAN_MAIL>},
    {"activate_orsolan_web", setBit<&C::flags_b, KVAT_CFG_ACTIVATE_ORSOLAN_WEB>},
    {"activate_hd_encryption", setBit<&C::flags_b, KVAT_CFG_ACTIVATE_HD_ENCRYPTION>},
    {"certificate_logon", setBit<&C::flags_b, KVAT_CFG_CERTIFICATE_LOGON>},
    {"uninstallation_allowed", setBit<&C::flags_a, KVAT_CFG_UNINSTALLATION_ALLOWED>},
    {"allow_change_floppy_mode", setBit<&C::flags_a, KVAT_CFG_ALLOW_CHANGE_FLOPPY_MODE>},
    {"allow_change_media_mode", setBit<&C::flags_a, KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE>},
    {"default_floppy_mode_encrypted", setBit<&C::flags_a, KVAT_CFG_DEFAULT_FLOPPY_MODE_ENCRYPTED>},
    {"default_media_mode_encrypted", setBit<&C::flags_a, KVAT_CFG_DEFAULT_MEDIA_MODE_ENCRYPTED>},
    {"automatic_installation", setBit<&C::flags_c, KVAT_CFG_AUTOMATIC_INSTALLATION>},
    {"remove_user_file", setBit<&C::flags_c, KVAT_CFG_REMOVE_USER_FILE>},
    {"remove_update_file", setBit<&C::flags_c, KVAT_CFG_REMOVE_UPDATE_FILE>},
    {"remove_update_files", setBit<&C::flags_c, KVAT_CFG_REMOVE_UPDATE_FILE>},

    {"floppy_key", setKey<&C::floppy_key>},
    {"media_key", setKey<&C::media_key>},
    {"disk_key", setKey<&C::disk_key>},
};

// Keys whose values are secrets: an invalid line that names one is shown without its value.
constexpr const char* kSecretKeys[] = {"password_reset_code", "password",  "initial_password",
                                       "floppy_key",          "media_key", "disk_key"};

bool namesSecret(std::string_view key) {
  for (const char* secret : kSecretKeys) {
    if (key.size() == std::strlen(secret) && ::strncasecmp(key.data(), secret, key.size()) == 0) {
      return true;
    }
  }
  return false;
}

// The text of an invalid line as its message shows it: at most kMaxShownLine bytes, the
// value of a secret key masked, the line end kept.  A line that a typo made invalid before
// its '=' ("password_reset_code: abc", "password abc=x") still begins with the secret's
// name: what follows that name is masked too, since kvatd's messages land in a log that
// everyone may read.
std::string shownLine(const std::string& raw) {
  const bool hasLineEnd = !raw.empty() && raw.back() == '\n';
  std::string shown = raw.substr(0, kMaxShownLine);
  std::size_t begin = 0;
  while (begin < shown.size() && isBlank(shown[begin])) ++begin;
  const std::size_t equals = shown.find('=');
  std::size_t keyEnd = equals == std::string::npos ? shown.size() : equals;
  while (keyEnd > begin && (isBlank(shown[keyEnd - 1]) || shown[keyEnd - 1] == '\n' || shown[keyEnd - 1] == '\r')) {
    --keyEnd;
  }
  const std::size_t wordEnd = std::min(keyEnd, shown.find_first_of(" \t:", begin));
  std::size_t keep = std::string::npos;  // bytes of the raw line shown before the mask
  if (equals != std::string::npos && namesSecret(std::string_view(shown).substr(begin, keyEnd - begin))) {
    keep = equals + 1;
  } else if (wordEnd < keyEnd && namesSecret(std::string_view(shown).substr(begin, wordEnd - begin))) {
    keep = wordEnd + 1;  // the name and the character that ended it
  }
  if (keep != std::string::npos) {
    kvat_wipe(shown.data(), shown.size());
    shown = raw.substr(0, keep) + "***";
  }
  if (hasLineEnd && (shown.empty() || shown.back() != '\n')) shown += '\n';
  return shown;
}

void wipeString(std::string& s) { kvat_wipe(s.data(), s.size()); }

// Appends to text that may hold secrets: a buffer the text outgrows (a file that grew
// while it was read) is wiped before it goes back to the heap.
void appendWiping(std::string& text, const char* bytes, std::size_t n) {
  if (text.size() + n > text.capacity()) {
    std::string grown;
    grown.reserve(std::max(2 * text.capacity(), text.size() + n));
    grown.append(text);
    wipeString(text);
    text.swap(grown);
  }
  text.append(bytes, n);
}

// The length counts key bytes; what the user types is two hexadecimal digits for each.
void keyLengthWarning(const char* option, int length) {
  std::fprintf(sys::err(),
               "Warning: invalid key length (option --%s, expected length: %ld hexadecimal digits), "
               "argument ignored.\n",
               option, 2L * (length < 0 ? 0 : length));
}

// Why root may not take its settings from the file, or nothing when it may.  Whoever could
// write it would choose the log root appends to, the loader files it installs and every
// other setting, as a key backup another user could have written would choose the keys:
// the same rule as for those, with the owner and mode shown so that the administrator
// sees what to mend.  A user other than root reads what he may read.
std::string untrustedConfig(const sys::Stat& st) {
  if (sys::geteuid() != 0) return {};
  char why[96] = {};
  if (st.uid != 0 && st.uid != sys::getuid()) {
    std::snprintf(why, sizeof why, "belongs to another user (uid %u)", static_cast<unsigned>(st.uid));
  } else if ((st.permissions() & 0022) != 0) {
    std::snprintf(why, sizeof why, "can be written by group or others (mode %04o)",
                  static_cast<unsigned>(st.permissions()));
  }
  return why;
}

// The whole file into `text`, or a message and -1 (KVAT_CONFIG_FILE_REFUSED for a file root
// may not trust).  A device, a pipe or a directory named as the configuration (-f
// /dev/zero) would be read for ever, or block the open: only a regular file is read, and
// only up to a size no real configuration reaches.
int readBoundedConfig(const char* path, std::string& text) {
  auto refuse = [&](bool tooLarge) {
    if (tooLarge) {
      std::fprintf(sys::err(), "Error: configuration file \"%s\" is larger than %zu bytes, not read!\n", path,
                   KVAT_MAX_CONFIG_FILE_SIZE);
    } else {
      std::fprintf(sys::err(), "Error: configuration file \"%s\" is not a regular file, not read!\n", path);
    }
    return -1;
  };
  auto before = sys::stat(path);
  if (!before) {
    sys::perror(path, before.error());
    return -1;
  }
  if (!before->isRegular()) return refuse(false);
  auto opened = sys::open(path, sys::kReadOnly);
  if (!opened) {
    sys::perror(path, opened.error());
    return -1;
  }
  sys::UniqueFd fd(*opened);
  auto st = sys::fstat(fd.get());
  if (!st) {
    sys::perror(path, st.error());
    return -1;
  }
  if (!st->isRegular()) return refuse(false);
  // Judged on the file opened: whatever takes the name in between is not read.
  if (const std::string why = untrustedConfig(*st); !why.empty()) {
    std::fprintf(sys::err(), "Error: configuration file \"%s\" %s: refused, nothing done!\n", path, why.c_str());
    return KVAT_CONFIG_FILE_REFUSED;
  }
  if (st->size > static_cast<std::int64_t>(KVAT_MAX_CONFIG_FILE_SIZE)) return refuse(true);
  // The text may hold keys and passwords: room for the whole file is taken at once, so
  // that no buffer with part of it goes back to the heap unwiped.
  text.reserve(static_cast<std::size_t>(st->size) + 1);
  // The file may still grow while it is read: one byte beyond the bound refuses it.
  std::byte chunk[4096];
  for (;;) {
    auto n = sys::read(fd.get(), chunk);
    if (!n) {
      wipeString(text);
      text.clear();
      kvat_wipe(chunk, sizeof chunk);
      sys::perror(path, n.error());
      return -1;
    }
    if (*n == 0) break;
    if (text.size() + *n > KVAT_MAX_CONFIG_FILE_SIZE) {
      wipeString(text);
      text.clear();
      kvat_wipe(chunk, sizeof chunk);
      return refuse(true);
    }
    appendWiping(text, reinterpret_cast<const char*>(chunk), *n);
  }
  kvat_wipe(chunk, sizeof chunk);
  return 0;
}

}  // namespace

int kvat_setString(char** field, const char* text) {
  char* old = *field;
  *field = copyString(text);
  if (old != nullptr && kvat_log_path == old) kvat_log_path = *field;
  kvat_wipeFree(old);
  return 0;
}

int kvat_freeConfig(kvat_config* config) {
  if (config == nullptr) return -1;
  if (config->logfile != nullptr && kvat_log_path == config->logfile) kvat_log_path = nullptr;
  char** texts[] = {
      &config->config_file,
      &config->logfile,
      &config->code_file,
      &config->code_file_uhci,
      &config->code_file_ohci,
      &config->logo_file,
      &config->user_file,
      &config->audit_file,
      &config->mbr_file,
      &config->floppy_mbr_file,
      &config->sector_0,
      &config->sector_1,
      &config->sector_2,
      &config->sector_3,
      &config->sector_6,
      &config->sector_7,
      &config->install_device,
      &config->install_partition,
      &config->device,
      &config->usb_device,
      &config->user_id,
      &config->backup_path,
      &config->key_backup_file,
      &config->backup_device,
      &config->floppy_device,
      &config->backup_mountpoint,
      &config->backup_filesystem,
      &config->password_reset_code,
      &config->password,
      &config->initial_password,
      &config->computer_id,
      &config->hostname,
      &config->keys_from_backup,
      &config->update_directory,
  };
  for (char** text : texts) kvat_wipeFree(*text);
  kvat_wipeFree(config->floppy_key);
  kvat_wipeFree(config->media_key);
  kvat_wipeFree(config->disk_key);
  std::memset(config, 0, sizeof *config);
  return 0;
}

int kvat_setDefaultHostname(kvat_config* config) {
  auto name = sys::gethostname();
  if (!name) return -1;
  // The name as a 256-byte buffer holds it: a name that fills the buffer loses its end.
  std::string hostname = name->substr(0, 255);
  kvat_setString(&config->hostname, hostname.c_str());
  return 0;
}

const char* kvat_findConfigFileArg(int argc, char** argv) {
  for (int i = 1; i < argc - 1; ++i) {
    if (std::strcmp(argv[i], "-f") == 0 || std::strcmp(argv[i], "--config_file") == 0) {
      return argv[i + 1][0] == '-' ? nullptr : argv[i + 1];
    }
  }
  return nullptr;
}

void kvat_sayConfigFileNotRead(const kvat_config* config, const char* readAtStart) {
  if (config == nullptr || config->config_file == nullptr || readAtStart == nullptr) return;
  if (std::strcmp(config->config_file, readAtStart) == 0) return;
  // The settings in force are not the ones the administrator named: without a word he
  // would take them for his.
  std::fprintf(sys::err(),
               "Warning: configuration file \"%s\" not read (at start only a name given as the argument after -f "
               "or --config_file is read, here \"%s\").\n",
               config->config_file, readAtStart);
}

int kvat_readConfigFile(kvat_config* config) {
  if (config == nullptr) return -1;
  const char* path = config->config_file != nullptr ? config->config_file : "";
  std::string text;
  if (const int read = readBoundedConfig(path, text); read != 0) return read;

  int number = 0;
  bool holdsSecrets = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string raw = text.substr(pos, next - pos);
    std::string line = raw;
    ++number;
    char* key = nullptr;
    char* value = nullptr;
    if (kvat_splitConfigLine(line.data(), line.size() + 1, &key, &value) != 0) {
      std::string shown = shownLine(raw);
      std::fprintf(sys::err(), "Invalid line %d in config file \"%s\": %s", number, path,
                   shown.c_str());
      wipeString(shown);
    } else {
      holdsSecrets = holdsSecrets || (*value != '\0' && namesSecret(key));
      kvat_setConfigValue(config, key, value);
    }
    wipeString(line);
    wipeString(raw);
    pos = next;
  }
  wipeString(text);
  if (holdsSecrets) {
    auto st = sys::stat(path);
    if (st && (st->permissions() & 044) != 0) {
      std::fprintf(sys::err(),
                   "Warning: configuration file \"%s\" holds secrets but is readable by group or others\n",
                   path);
    }
  }

  if (config->verbose != 0) {
    kvat_logMessage("Refreshed configuration from file \"%s\".\n", path);
  }
  return 0;
}

int kvat_readStartConfigFile(kvat_config* config, const char* named) {
  const int read = kvat_readConfigFile(config);
  if (read == KVAT_CONFIG_FILE_REFUSED) return read;
  if (read == 0 || named == nullptr) return 0;
  std::fprintf(sys::err(), "Error: configuration file \"%s\" could not be read: nothing done!\n", named);
  return KVAT_CONFIG_FILE_REFUSED;
}

int kvat_splitConfigLine(char* line, std::size_t size, char** key, char** value) {
  std::size_t length = ::strnlen(line, size);
  if (length == size) {
    if (size == 0) return -1;
    line[--length] = '\0';  // keep the text inside its buffer
  }
  if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
  if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';

  char* p = line;
  while (isBlank(*p)) ++p;
  if (*p == '\0' || *p == '#') {
    *key = *value = line + length;
    return 0;
  }

  char* equals = std::strchr(p, '=');
  if (equals == nullptr) return -1;
  char* keyEnd = equals;
  while (keyEnd > p && isBlank(keyEnd[-1])) --keyEnd;
  if (keyEnd == p) return -1;
  for (char* c = p; c < keyEnd; ++c) {
    if (isBlank(*c)) return -1;
  }

  char* v = equals + 1;
  while (isBlank(*v)) ++v;
  if (std::strchr(v, '=') != nullptr) return -1;
  char* valueEnd = v + std::strlen(v);
  while (valueEnd > v && isBlank(valueEnd[-1])) --valueEnd;
  if (valueEnd == v) return -1;

  *keyEnd = '\0';
  *valueEnd = '\0';
  if (valueEnd - v >= 2 && v[0] == '"' && valueEnd[-1] == '"') {
    valueEnd[-1] = '\0';
    ++v;
  }
  *key = p;
  *value = v;
  return 0;
}

int kvat_setConfigValue(kvat_config* config, const char* key, const char* value) {
  if (config == nullptr || key == nullptr || *key == '\0') return 0;
  for (const ConfigKey& entry : kConfigKeys) {
    if (::strcasecmp(key, entry.name) == 0) {
      entry.apply(*config, entry.name, value != nullptr ? value : "");
      break;
    }
  }
  return 0;
}

std::uint8_t* kvat_parseKeyString(const char* option, const char* text, int length) {
  if (text == nullptr) text = "";
  if (length < 0 || std::strlen(text) < static_cast<std::size_t>(length)) {
    keyLengthWarning(option, length);
    return nullptr;
  }
  const std::size_t wanted = 2 * static_cast<std::size_t>(length);
  // Never ask for zero bytes: an empty key is still a key.
  char* digits = static_cast<char*>(std::malloc(wanted > 0 ? wanted : 1));
  if (digits == nullptr) {
    kvat_logMessage("kvat_parseKeyString(): malloc(1) failed!\n");
    return nullptr;
  }

  std::size_t taken = 0;
  for (const char* c = text; *c != '\0' && taken < wanted; ++c) {
    if (isHexDigit(*c)) {
      digits[taken++] = *c;
    } else if (!isBlank(*c)) {
      std::fprintf(sys::err(),
                   "Warning: invalid character (0x%02X) in key string, argument (option --%s) "
                   "ignored.\n",
                   static_cast<unsigned>(static_cast<unsigned char>(*c)), option);
      kvat_wipeFree(digits);
      return nullptr;
    }
  }
  if (taken < wanted) {
    keyLengthWarning(option, length);
    kvat_wipeFree(digits);
    return nullptr;
  }

  auto* key = static_cast<std::uint8_t*>(std::malloc(length > 0 ? length : 1));
  if (key == nullptr) {
    kvat_logMessage("kvat_parseKeyString(): malloc() failed!\n");
    kvat_wipeFree(digits);
    return nullptr;
  }
  for (int j = 0; j < length; ++j) {
    key[j] = static_cast<std::uint8_t>(hexValue(digits[2 * j]) << 4 | hexValue(digits[2 * j + 1]));
  }
  kvat_wipeFree(digits);
  return key;
}

void kvat_padComputerId(kvat_config* config) {
  if (config == nullptr || config->computer_id == nullptr) return;
  const std::size_t length = std::strlen(config->computer_id);
  if (length >= 8) return;
  char* padded = static_cast<char*>(std::calloc(9, 1));
  if (padded == nullptr) return;
  std::memcpy(padded, config->computer_id, length);
  kvat_wipeFree(config->computer_id);
  config->computer_id = padded;
}

const char* kvat_initialPassword(const kvat_config* config) {
  if (config != nullptr && config->initial_password != nullptr) return config->initial_password;
  return KVAT_DEFAULT_INITIAL_PASSWORD;
}
