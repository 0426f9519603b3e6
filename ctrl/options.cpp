/*
 * Builds a configuration's defaults, turns command-line options into kvat_config fields and
 * derives the settings that depend on them. Each long option is a table entry whose Action names
 * the kind of change and the member pointer it touches. kvat_parseOptions picks either the full
 * table or the restricted names, builds a getopt long table from them and feeds each option found
 * through apply; a fixed set of short letters maps to built-in actions. kvat_initConfig must run
 * first, because it sets the restricted flag that parsing reads. kvat_checkConfig runs after
 * parsing, because it relies on the final option values. Key and secret arguments are overwritten
 * in argv once parsing stops.
 */
#include "ctrl/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/command_line.h"
#include "lib/config.h"
#include "lib/driver_access.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/getopt.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

using TextField = char* kvat_config::*;
using ByteField = std::uint8_t kvat_config::*;
using KeyField = std::uint8_t* kvat_config::*;

// Picks the branch in apply and with it the Action field that branch reads: command for Command,
// text for the text kinds, number for Int16, byte and bit for the bit kinds, key for KeyText.
enum class Kind {
  Command,
  Verbose,
  Force,
  ConfigFile,
  Text,
  TextUnlessEmpty,
  InstallDevice,
  Int16,
  KeyboardLanguage,
  SetBit,
  ClearBit,
  BitByArgument,
  KeyText,
  Secret,  // a text that must not stay visible in the argument vector
};

// Fields a kind does not use stay null or zero, and sameAction compares every field, so two
// entries match only when their unused fields also match.
struct Action {
  Kind kind;
  int command = 0;
  TextField text = nullptr;
  std::int16_t kvat_config::*number = nullptr;
  ByteField byte = nullptr;
  std::uint8_t bit = 0;
  KeyField key = nullptr;
};

struct OptionSpec {
  const char* name;
  int hasArg;
  Action action;
};

// Shorthands for the three most common kinds; every other entry spells out its Action in full.
constexpr Action command(int code) { return {.kind = Kind::Command, .command = code}; }
constexpr Action text(TextField field) { return {.kind = Kind::Text, .text = field}; }
constexpr Action bit(ByteField field, std::uint8_t mask) {
  return {.kind = Kind::SetBit, .byte = field, .bit = mask};
}

using C = kvat_config;
using sys::kNoArgument;
using sys::kOptionalArgument;
using sys::kRequiredArgument;

// The full set, in its documented order.
const OptionSpec kFullOptions[] = {
    {"floppy_encrypted", kNoArgument, command(KVAT_CMD_FLOPPY_ENCRYPTED)},
    {"floppy_crypt", kNoArgument, command(KVAT_CMD_FLOPPY_ENCRYPTED)},
    {"floppy_plain", kNoArgument, command(KVAT_CMD_FLOPPY_PLAIN)},
    {"code_file", kRequiredArgument, text(&C::code_file)},
    {"logo_file", kRequiredArgument, text(&C::logo_file)},
    {"user_file", kRequiredArgument, text(&C::user_file)},
    {"audit_file", kRequiredArgument, text(&C::audit_file)},
    {"mbr_file", kRequiredArgument, text(&C::mbr_file)},
    {"floppy_mbr_file", kRequiredArgument, text(&C::floppy_mbr_file)},
    {"install_device", kRequiredArgument, {.kind = Kind::InstallDevice}},
    {"installation_device", kRequiredArgument, {.kind = Kind::InstallDevice}},
    {"install_partition", kRequiredArgument, text(&C::install_partition)},
    {"installation_partition", kRequiredArgument, text(&C::install_partition)},
    {"status", kOptionalArgument, command(KVAT_CMD_STATUS)},
    {"force", kNoArgument, {.kind = Kind::Force}},
    {"restore", kNoArgument, command(KVAT_CMD_RESTORE)},
    {"sector_0", kRequiredArgument, text(&C::sector_0)},
    {"sector_1", kRequiredArgument, text(&C::sector_1)},
    {"sector_2", kRequiredArgument, text(&C::sector_2)},
    {"sector_3", kRequiredArgument, text(&C::sector_3)},
    {"sector_6", kRequiredArgument, text(&C::sector_6)},
    {"sector_7", kRequiredArgument, text(&C::sector_7)},
    {"key_backup_file", kRequiredArgument, {.kind = Kind::TextUnlessEmpty, .text = &C::key_backup_file}},
    {"logfile", kRequiredArgument, text(&C::logfile)},
    {"hd_encrypted", kRequiredArgument, command(KVAT_CMD_HD_ENCRYPTED)},
    {"hd_crypt", kRequiredArgument, command(KVAT_CMD_HD_ENCRYPTED)},
    {"hd_plain", kRequiredArgument, command(KVAT_CMD_HD_PLAIN)},
    {"verbose", kNoArgument, {.kind = Kind::Verbose}},
    {"version", kNoArgument, command(KVAT_CMD_VERSION)},
    {"help", kNoArgument, command(KVAT_CMD_HELP)},
    {"install", kNoArgument, command(KVAT_CMD_INSTALL)},
    {"uninstall", kNoArgument, command(KVAT_CMD_UNINSTALL)},
    {"deinstall", kNoArgument, command(KVAT_CMD_UNINSTALL)},
    {"update", kNoArgument, command(KVAT_CMD_UPDATE)},
    {"config_file", kRequiredArgument, {.kind = Kind::ConfigFile}},
    {"user_id", kRequiredArgument, text(&C::user_id)},
    {"password_reset_code", kRequiredArgument, {.kind = Kind::Secret, .text = &C::password_reset_code}},
    {"password_usage_count", kRequiredArgument, {.kind = Kind::Int16, .number = &C::password_usage_count}},
    {"password_lifetime", kRequiredArgument, {.kind = Kind::Int16, .number = &C::password_lifetime}},
    {"password_fixed", kNoArgument, bit(&C::password_flags, KVAT_PW_FIXED)},
    {"password_no_initial_change", kNoArgument,
     {.kind = Kind::ClearBit, .byte = &C::password_flags, .bit = KVAT_PW_INITIAL_CHANGE}},
    {"floppy_device", kRequiredArgument, text(&C::floppy_device)},
    {"backup_device", kRequiredArgument, text(&C::backup_device)},
    {"backup_mountpoint", kRequiredArgument, text(&C::backup_mountpoint)},
    {"backup_filesystem", kRequiredArgument, text(&C::backup_filesystem)},
    {"backup_path", kRequiredArgument, {.kind = Kind::TextUnlessEmpty, .text = &C::backup_path}},
    {"key_backup_file", kRequiredArgument, {.kind = Kind::TextUnlessEmpty, .text = &C::key_backup_file}},
    {"activate_trevomi", kNoArgument, bit(&C::flags_b, KVAT_CFG_ACTIVATE_TREVOMI)},
    {"activate_single_signon", kNoArgument, bit(&C::flags_b, KVAT_CFG_ACTIVATE_SINGLE_SIGNON)},
    {"activate_quenrel", kNoArgument, bit(&C::flags_c, KVAT_CFG_ACTIVATE_QUENREL)},
    {"activate_secure_mail", kNoArgument, bit(&C::flags_b, KVAT_CFG_ACTIVATE_SECURE_MAIL)},
    {"activate_velistrom", kNoArgument, bit(&C::flags_b, KVAT_CFG_ACTIVATE_VELISTROM)},
    {"activate_orsolan_mail", kNoArgument, bit(&C::flags_b, KVAT_CFG_ACTIVATE_ORSOLAN_MAIL)},
    {"activate_orsolan_web", kNoArgument, bit(&C::flags_b, KVAT_CFG_ACTIVATE_ORSOLAN_WEB)},
    {"activate_hd_encryption", kNoArgument, bit(&C::flags_b, KVAT_CFG_ACTIVATE_HD_ENCRYPTION)},
    {"certificate_logon", kNoArgument, bit(&C::flags_b, KVAT_CFG_CERTIFICATE_LOGON)},
    {"uninstallation_allowed", kNoArgument, bit(&C::flags_a, KVAT_CFG_UNINSTALLATION_ALLOWED)},
    {"allow_change_floppy_mode", kNoArgument, bit(&C::flags_a, KVAT_CFG_ALLOW_CHANGE_FLOPPY_MODE)},
    {"allow_change_media_mode", kNoArgument, bit(&C::flags_a, KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE)},
    {"default_floppy_mode_encrypted", kNoArgument, bit(&C::flags_a, KVAT_CFG_DEFAULT_FLOPPY_MODE_ENCRYPTED)},
    {"default_media_mode_encrypted", kNoArgument, bit(&C::flags_a, KVAT_CFG_DEFAULT_MEDIA_MODE_ENCRYPTED)},
    {"single", kOptionalArgument, {.kind = Kind::BitByArgument, .byte = &C::flags_a, .bit = KVAT_CFG_SINGLE}},
    {"import_user_file", kNoArgument, command(KVAT_CMD_IMPORT_USER_FILE)},
    {"dump_user_file", kNoArgument, command(KVAT_CMD_DUMP_USER_FILE)},
    {"dump_user_table", kNoArgument, command(KVAT_CMD_DUMP_USER_TABLE)},
    {"computer_id", kRequiredArgument, text(&C::computer_id)},
    {"hostname", kRequiredArgument, text(&C::hostname)},
    {"dev_encrypted", kRequiredArgument, command(KVAT_CMD_DEVICE_ENCRYPTED)},
    {"dev_crypt", kRequiredArgument, command(KVAT_CMD_DEVICE_ENCRYPTED)},
    {"dev_plain", kRequiredArgument, command(KVAT_CMD_DEVICE_PLAIN)},
    {"device_encrypted", kRequiredArgument, command(KVAT_CMD_DEVICE_ENCRYPTED)},
    {"device_crypt", kRequiredArgument, command(KVAT_CMD_DEVICE_ENCRYPTED)},
    {"device_plain", kRequiredArgument, command(KVAT_CMD_DEVICE_PLAIN)},
    {"create_emergency_disk", kNoArgument, command(KVAT_CMD_CREATE_EMERGENCY_DISK)},
    {"floppy_key", kRequiredArgument, {.kind = Kind::KeyText, .key = &C::floppy_key}},
    {"media_key", kRequiredArgument, {.kind = Kind::KeyText, .key = &C::media_key}},
    {"disk_key", kRequiredArgument, {.kind = Kind::KeyText, .key = &C::disk_key}},
    {"keys_from_backup", kRequiredArgument, text(&C::keys_from_backup)},
    {"remove_user_file", kOptionalArgument,
     {.kind = Kind::BitByArgument, .byte = &C::flags_c, .bit = KVAT_CFG_REMOVE_USER_FILE}},
    {"keyboard_language", kRequiredArgument, {.kind = Kind::KeyboardLanguage}},
};
// Pins the table at 80 entries, so adding or removing an option also means changing this count.
static_assert(sizeof kFullOptions / sizeof kFullOptions[0] == 80);

// The restricted set: the diskette and device switches, status, version and help.
const char* const kRestrictedNames[] = {
    "floppy_encrypted", "floppy_crypt", "floppy_plain",     "dev_encrypted", "dev_crypt",
    "dev_plain",        "device_encrypted", "device_crypt", "device_plain",  "verbose",
    "version",          "status",           "help",
};

// 'f' and 't' take an argument, and 'i', 'd' and 'u' exist only in the full set; 't' is accepted
// but makes the parse show usage.
constexpr const char* kFullShort = "hidvVf:t:u";
constexpr const char* kRestrictedShort = "hvVf:t:";

// Linear search that returns the first entry with this name, or null; every name in
// kRestrictedNames is present in the table.
const OptionSpec* findSpec(const char* name) {
  for (const OptionSpec& spec : kFullOptions)
    if (std::strcmp(spec.name, name) == 0) return &spec;
  return nullptr;
}

// The actions are static, so the returned pointers stay valid after the call; a letter not listed
// returns null and the parse loop skips it.
const Action* actionOfShort(int c) {
  static const Action install = command(KVAT_CMD_INSTALL), uninstall = command(KVAT_CMD_UNINSTALL),
                      help = command(KVAT_CMD_HELP), version = command(KVAT_CMD_VERSION),
                      update = command(KVAT_CMD_UPDATE), verbose{.kind = Kind::Verbose},
                      configFile{.kind = Kind::ConfigFile};
  switch (c) {
    case 'i': return &install;
    case 'd': return &uninstall;
    case 'h': return &help;
    case 'V': return &version;
    case 'u': return &update;
    case 'v': return &verbose;
    case 'f': return &configFile;
    default: return nullptr;
  }
}

// Values of long options: their index in the table, above every short option character.
constexpr int kLongBase = 0x100;

// An entry that has the same kind but a different target field, or a different argument
// requirement, counts as a different action.
bool sameAction(const OptionSpec& a, const OptionSpec& b) {
  const Action &x = a.action, &y = b.action;
  return a.hasArg == b.hasArg && x.kind == y.kind && x.command == y.command && x.text == y.text &&
         x.number == y.number && x.byte == y.byte && x.bit == y.bit && x.key == y.key;
}

// The value of an entry is kLongBase plus its index in kFullOptions, so the base stays right even
// for the reordered restricted list. For example, install_device (index 9) gets 0x109, and
// installation_device (index 10) matches it and reuses 0x109.
std::vector<sys::LongOption> longTable(const std::vector<const OptionSpec*>& specs) {
  std::vector<sys::LongOption> table;
  for (const OptionSpec* spec : specs) {
    // Entries that act alike share a value, so that a prefix of only those is unique.
    const int value = kLongBase + static_cast<int>(spec - kFullOptions);
    int shared = value;
    for (const sys::LongOption& earlier : table) {
      const OptionSpec& other = kFullOptions[earlier.val - kLongBase];
      if (sameAction(other, *spec)) {
        shared = earlier.val;
        break;
      }
    }
    table.push_back({spec->name, spec->hasArg, nullptr, shared});
  }
  // The all-zero entry ends the table for the option scanner.
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// "/dev/sda" passes and "/dev/sda1" fails, so partition names are refused; an empty text passes.
bool endsInDigit(const char* text) {
  const std::size_t length = std::strlen(text);
  return length > 0 && text[length - 1] >= '0' && text[length - 1] <= '9';
}

void chooseCommand(kvat_config& config, int code) {
  // A second command turns the choice into KVAT_CMD_CONFLICT, and it stays there because later
  // commands also see a choice already made.
  config.command = config.command != KVAT_CMD_NONE ? KVAT_CMD_CONFLICT : code;
}

// Applies one option; false when the run must stop (the message is out).
bool apply(kvat_config& config, const char* name, const Action& action, char* arg,
           std::vector<char*>& secrets) {
  switch (action.kind) {
    case Kind::Command:
      chooseCommand(config, action.command);
      // Commands with an argument, such as hd_encrypted, or status given a value, store it as the
      // device; status without a value leaves the device unchanged.
      if (arg != nullptr) kvat_setString(&config.device, arg);
      break;
    case Kind::Verbose:
      ++config.verbose;
      break;
    case Kind::Force:
      ++config.force;
      break;
    case Kind::ConfigFile:
      // Only records the path; this parser does not read the file.
      kvat_setString(&config.config_file, arg);
      break;
    case Kind::Text:
      kvat_setString(&(config.*action.text), arg);
      break;
    case Kind::Secret:
      kvat_setString(&(config.*action.text), arg);
      // Keeps the pointer into argv so the loop's end can wipe it.
      secrets.push_back(arg);
      break;
    case Kind::TextUnlessEmpty:
      // An empty argument keeps whatever value is already set, such as the default key backup
      // file.
      if (*arg != '\0') kvat_setString(&(config.*action.text), arg);
      break;
    case Kind::InstallDevice:
      // Returning false makes the parse end as Refused.
      if (endsInDigit(arg)) {
        std::fprintf(sys::err(), "%s does not look like a device!\n", arg);
        return false;
      }
      kvat_setString(&config.install_device, arg);
      break;
    case Kind::Int16:
      // Base 10, and text that is not a number gives 0. The result is cut to 16 bits, so "70000"
      // becomes 4464; a value of 0 later turns off the matching check flag.
      config.*action.number = static_cast<std::int16_t>(std::strtol(arg, nullptr, 10));
      break;
    case Kind::KeyboardLanguage:
      // The value is cut to 8 bits, so "-1" becomes 255; kvat_checkConfig resets any result above
      // 10.
      config.keyboard_language = static_cast<std::uint8_t>(std::strtol(arg, nullptr, 10));
      break;
    case Kind::SetBit:
      config.*action.byte |= action.bit;
      break;
    case Kind::ClearBit:
      config.*action.byte &= static_cast<std::uint8_t>(~action.bit);
      break;
    case Kind::BitByArgument:
      // No argument, or a non-zero number, sets the bit, while "0" or non-numeric text clears it:
      // --single sets KVAT_CFG_SINGLE and --single=0 clears it.
      if (arg == nullptr || std::strtol(arg, nullptr, 10) != 0)
        config.*action.byte |= action.bit;
      else
        config.*action.byte &= static_cast<std::uint8_t>(~action.bit);
      break;
    case Kind::KeyText:
      // Wipes and frees the previous key before parsing a new one at key_length bytes, so a
      // repeated option does not leave the old key in memory.
      kvat_wipeFree(config.*action.key);
      config.*action.key = kvat_parseKeyString(name, arg, config.key_length);
      secrets.push_back(arg);
      break;
  }
  return true;
}

}  // namespace

// Returns -1 on a null config. Otherwise it resets every field before filling in defaults, and
// restricted sets the flag that kvat_parseOptions reads to choose its option set.
int kvat_initConfig(kvat_config* config, const char* configFile, bool restricted) {
  if (config == nullptr) return -1;
  *config = kvat_config{};
  kvat_setString(&config->config_file, configFile != nullptr ? configFile : KVAT_DEFAULT_CONFIG_FILE);
  kvat_setString(&config->logfile, KVAT_CTRL_DEFAULT_LOGFILE);
  kvat_setDefaultHostname(config);
  kvat_loadDriverInfo(config);
  config->token_detect_time = 90;
  config->usb_driver_access_method = 0;
  config->password_flags = KVAT_PW_INITIAL_CHANGE;
  config->password_usage_count = 100;
  config->password_lifetime = 60;
  // Runs after kvat_loadDriverInfo and keeps only the KVAT_CFG_SOFTWARE_VERSION bit of whatever
  // flags_a holds at that point.
  config->flags_a = static_cast<std::uint8_t>(
      (config->flags_a & KVAT_CFG_SOFTWARE_VERSION) | KVAT_CFG_SINGLE | KVAT_CFG_UNINSTALLATION_ALLOWED |
      KVAT_CFG_ALLOW_CHANGE_FLOPPY_MODE | KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE);
  config->flags_b = KVAT_CFG_ACTIVATE_HD_ENCRYPTION;
  config->flags_c = restricted ? KVAT_CFG_RESTRICTED_NAME : 0;
  // The byte count that KeyText options are parsed to.
  config->key_length = 32;
  config->keyboard_language = 0;
  kvat_setString(&config->sector_0, KVAT_DEFAULT_SECTOR_0);
  kvat_setString(&config->sector_1, KVAT_DEFAULT_SECTOR_1);
  kvat_setString(&config->sector_2, KVAT_DEFAULT_SECTOR_2);
  kvat_setString(&config->sector_3, KVAT_DEFAULT_SECTOR_3);
  kvat_setString(&config->sector_6, KVAT_DEFAULT_SECTOR_6);
  kvat_setString(&config->sector_7, KVAT_DEFAULT_SECTOR_7);
  kvat_setString(&config->key_backup_file, KVAT_DEFAULT_KEY_BACKUP_FILE);
  kvat_setString(&config->usb_device, KVAT_DEFAULT_USB_DEVICE);
  kvat_setString(&config->backup_device, KVAT_DEFAULT_BACKUP_DEVICE);
  kvat_setString(&config->backup_mountpoint, KVAT_DEFAULT_BACKUP_MOUNTPOINT);
  kvat_setString(&config->backup_filesystem, KVAT_DEFAULT_BACKUP_FILESYSTEM);
  return 0;
}

// Returns -1 on a null config. Point kvat_log_path at the final log file only here, after the
// options, so that --logfile takes effect.
int kvat_checkConfig(kvat_config* config) {
  if (config == nullptr) return -1;
  kvat_log_path = config->logfile;
  auto setIf = [config](std::uint8_t mask, bool on) {
    if (on)
      config->password_flags |= mask;
    else
      config->password_flags &= static_cast<std::uint8_t>(~mask);
  };
  // With the defaults of 60 and 100 both checks are on; --password_lifetime=0 turns the lifetime
  // check off.
  setIf(KVAT_PW_CHECK_LIFETIME, config->password_lifetime != 0);
  setIf(KVAT_PW_CHECK_USAGE_COUNT, config->password_usage_count != 0);
  kvat_padComputerId(config);
  // The default floppy device applies only when nothing earlier set one.
  if (config->floppy_device == nullptr) kvat_setString(&config->floppy_device, KVAT_DEFAULT_FLOPPY_DEVICE);
  // Valid keyboard languages are 0 to 10.
  if (config->keyboard_language > 10) {
    std::fprintf(sys::err(),
                 "Warning: invalid keyboard language definition (%i), resetting to default (0)\n",
                 config->keyboard_language);
    config->keyboard_language = 0;
  }
  return 0;
}

ParseOutcome kvat_parseOptions(kvat_config* config, int argc, char** argv) {
  const bool restricted = (config->flags_c & KVAT_CFG_RESTRICTED_NAME) != 0;
  std::vector<const OptionSpec*> specs;
  if (restricted) {
    // In restricted mode the list holds 13 specs, in the order of the names.
    for (const char* name : kRestrictedNames) specs.push_back(findSpec(name));
  } else {
    for (const OptionSpec& spec : kFullOptions) specs.push_back(&spec);
  }
  const std::vector<sys::LongOption> table = longTable(specs);

  sys::GetoptState state;
  std::vector<char*> secrets;
  ParseOutcome outcome = ParseOutcome::Done;
  for (;;) {
    int index = -1;
    // index is the position of the match in table, which is also its position in specs, because
    // longTable adds one entry per spec in order.
    const int c = kvat_getoptLong(state, argc, argv, restricted ? kRestrictedShort : kFullShort, table.data(),
                                  &index);
    if (c == -1) break;
    // An unknown option and -t both end the parse with usage.
    if (c == '?' || c == 't') {
      outcome = ParseOutcome::ShowUsage;
      break;
    }
    // Short letters are below 0x100. Options that share a value are told apart by index, not by c.
    const OptionSpec* spec = c >= kLongBase ? specs[static_cast<std::size_t>(index)] : nullptr;
    const Action* action = spec != nullptr ? &spec->action : actionOfShort(c);
    if (action == nullptr) continue;
    // Short options pass an empty name.
    if (!apply(*config, spec != nullptr ? spec->name : "", *action, state.optarg, secrets)) {
      outcome = ParseOutcome::Refused;
      break;
    }
  }
  // Anyone may read a process's arguments: keep secrets out of them from here on.
  for (char* secret : secrets) kvat_wipe(secret, std::strlen(secret));
  return outcome;
}
