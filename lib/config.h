// The configuration record of both programs and the configuration file.
//
// Every text field points to a zero-terminated heap string that the record owns, or is
// null; every key field points to a heap buffer of key_length bytes that the record owns,
// or is null.  Replace values only through kvat_setString (or the file reader), release
// them only through kvat_freeConfig: both wipe what they release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/control.h"

inline constexpr const char* KVAT_DEFAULT_CONFIG_FILE = "/etc/kelvatra.conf";
// A configuration file larger than this is refused: 69 keys with values of a path's
// length and comments stay far below it.
inline constexpr std::size_t KVAT_MAX_CONFIG_FILE_SIZE = std::size_t{1} << 20;
inline constexpr const char* KVAT_CTRL_DEFAULT_LOGFILE = "/var/log/kvat_install.log";
inline constexpr const char* KVAT_DAEMON_DEFAULT_LOGFILE = "/var/log/kvatd.log";
inline constexpr const char* KVAT_DEFAULT_SECTOR_0 = "kvat_backup_s0";
inline constexpr const char* KVAT_DEFAULT_SECTOR_1 = "kvat_backup_s1";
inline constexpr const char* KVAT_DEFAULT_SECTOR_2 = "kvat_backup_s2";
inline constexpr const char* KVAT_DEFAULT_SECTOR_3 = "kvat_backup_s3";
inline constexpr const char* KVAT_DEFAULT_SECTOR_6 = "kvat_backup_s6";
inline constexpr const char* KVAT_DEFAULT_SECTOR_7 = "kvat_backup_s7";
inline constexpr const char* KVAT_DEFAULT_USB_DEVICE = "/dev/usb/acr30";
inline constexpr const char* KVAT_DEFAULT_KEY_BACKUP_FILE = "SecurityInfo.dat";
inline constexpr const char* KVAT_DEFAULT_BACKUP_DEVICE = "/dev/fd0";
inline constexpr const char* KVAT_DEFAULT_FLOPPY_DEVICE = "/dev/fd0";
inline constexpr const char* KVAT_DEFAULT_BACKUP_MOUNTPOINT = "/mnt";
inline constexpr const char* KVAT_DEFAULT_BACKUP_FILESYSTEM = "vfat";
// The password that a single-user installation gives its user until the first change.
inline constexpr const char* KVAT_DEFAULT_INITIAL_PASSWORD = "glade947";

// Bits of kvat_config.flags_a
inline constexpr std::uint8_t KVAT_CFG_SOFTWARE_VERSION = 0x01;
inline constexpr std::uint8_t KVAT_CFG_DAEMON_MODE = 0x02;
inline constexpr std::uint8_t KVAT_CFG_SINGLE = 0x04;
inline constexpr std::uint8_t KVAT_CFG_UNINSTALLATION_ALLOWED = 0x08;
inline constexpr std::uint8_t KVAT_CFG_ALLOW_CHANGE_FLOPPY_MODE = 0x10;
inline constexpr std::uint8_t KVAT_CFG_DEFAULT_FLOPPY_MODE_ENCRYPTED = 0x20;
inline constexpr std::uint8_t KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE = 0x40;
inline constexpr std::uint8_t KVAT_CFG_DEFAULT_MEDIA_MODE_ENCRYPTED = 0x80;

// Bits of kvat_config.flags_b
inline constexpr std::uint8_t KVAT_CFG_CERTIFICATE_LOGON = 0x01;
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_SECURE_MAIL = 0x02;
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_VELISTROM = 0x04;
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_ORSOLAN_MAIL = 0x08;
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_ORSOLAN_WEB = 0x10;
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_HD_ENCRYPTION = 0x20;
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_TREVOMI = 0x40;
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_SINGLE_SIGNON = 0x80;

// Bits of kvat_config.flags_c
inline constexpr std::uint8_t KVAT_CFG_ACTIVATE_QUENREL = 0x01;
inline constexpr std::uint8_t KVAT_CFG_RESTRICTED_NAME = 0x02;
inline constexpr std::uint8_t KVAT_CFG_REMOVE_USER_FILE = 0x04;
inline constexpr std::uint8_t KVAT_CFG_REMOVE_UPDATE_FILE = 0x08;
inline constexpr std::uint8_t KVAT_CFG_AUTOMATIC_INSTALLATION = 0x10;
inline constexpr std::uint8_t KVAT_CFG_UPDATE_FILE = 0x20;

// Bits of kvat_config.password_flags
inline constexpr std::uint8_t KVAT_PW_INITIAL_CHANGE = 0x01;
inline constexpr std::uint8_t KVAT_PW_FIXED = 0x02;
inline constexpr std::uint8_t KVAT_PW_CHECK_LIFETIME = 0x04;
inline constexpr std::uint8_t KVAT_PW_CHECK_USAGE_COUNT = 0x08;

struct kvat_config {
  char* config_file;
  char* logfile;
  char* code_file;
  char* code_file_uhci;
  char* code_file_ohci;
  char* logo_file;
  char* user_file;
  char* audit_file;
  char* mbr_file;
  char* floppy_mbr_file;
  char* sector_0;
  char* sector_1;
  char* sector_2;
  char* sector_3;
  char* sector_6;
  char* sector_7;
  char* install_device;
  char* install_partition;
  char* device;
  char* usb_device;
  char* user_id;
  char* backup_path;
  char* key_backup_file;
  char* backup_device;
  char* floppy_device;
  char* backup_mountpoint;
  char* backup_filesystem;
  char* password_reset_code;
  char* password;
  // The initial password of a single-user installation; null means the built-in default
  // (kvat_initialPassword).
  char* initial_password;
  char* computer_id;
  char* hostname;
  char* keys_from_backup;
  char* update_directory;
  std::uint8_t* floppy_key;
  std::uint8_t* media_key;
  std::uint8_t* disk_key;
  std::uint8_t verbose;
  std::uint8_t force;
  std::int32_t command;
  std::uint8_t driver_info_valid;
  kvat_driver_info driver_info;
  std::uint16_t token_detect_time;
  std::uint8_t usb_driver_access_method;
  std::uint8_t password_flags;
  std::int16_t password_usage_count;
  std::int16_t password_lifetime;
  std::int32_t key_length;
  std::uint8_t keyboard_language;
  std::int32_t start_delay;
  std::int32_t period;
  std::uint8_t flags_a;
  std::uint8_t flags_b;
  std::uint8_t flags_c;
};

// Releases (and wipes) the field's current string and stores a fresh copy of the text;
// the field is null for a null text or when memory runs out.  A log path that named the
// old string follows to the new one.  Always 0.
int kvat_setString(char** field, const char* text);

// -1 without a record; otherwise wipes and releases every text and key field, zeroes the
// whole record and returns 0.
int kvat_freeConfig(kvat_config* config);

// hostname := the system's host name, cut to 255 characters.  0; -1 (hostname unchanged)
// when the system does not tell it.
int kvat_setDefaultHostname(kvat_config* config);

// The configuration file named by "-f NAME" or "--config_file NAME" among arguments 1 to
// argc-2, found before the options are parsed; null when the first such option is followed
// by an option, or when there is none.
const char* kvat_findConfigFileArg(int argc, char** argv);

// After the command line: when it named another configuration file than the one read
// before it (the pre-scan does not see "--config_file=NAME", "-fNAME" or "-vf NAME"), says
// on standard error which file was read (or tried) instead.
void kvat_sayConfigFileNotRead(const kvat_config* config, const char* readAtStart);

// kvat_readConfigFile's result for a file that root may not take settings from.
inline constexpr int KVAT_CONFIG_FILE_REFUSED = -2;

// Reads the file named by config_file and applies every key line.  0; -1 (with the error
// text on standard error) when the file cannot be read, is not a regular file or is
// larger than KVAT_MAX_CONFIG_FILE_SIZE; nothing of such a file is applied.  Run by root,
// KVAT_CONFIG_FILE_REFUSED (with the file and why on standard error) for a file that a
// user other than root or the caller owns, or that group or others may write: nothing of
// it is applied, and the caller must act on none of its settings.
int kvat_readConfigFile(kvat_config* config);

// kvat_readConfigFile at a program's start, where `named` is the file the command line
// names (kvat_findConfigFileArg), or null for the default one.  A named file that cannot
// be read stops the program as a refused one does: the defaults in its place would be
// taken for the administrator's settings.  0, or KVAT_CONFIG_FILE_REFUSED said on stderr.
int kvat_readStartConfigFile(kvat_config* config, const char* named);

// Splits one line in place.  0 for a usable line: key and value point into the line, both
// empty for a comment or blank line; -1 for an invalid line.  `size` bounds the line.
int kvat_splitConfigLine(char* line, std::size_t size, char** key, char** value);

// Applies one key (compared without regard to case); unknown keys are ignored.  Always 0.
int kvat_setConfigValue(kvat_config* config, const char* key, const char* value);

// The key of a hexadecimal key text: a heap buffer of `length` bytes (never null for
// length 0), or null with a warning on standard error for a text that is too short or holds
// a character that is neither a hex digit nor a blank or tab.  `option` names the option
// in the warnings.
std::uint8_t* kvat_parseKeyString(const char* option, const char* text, int length);

// A computer ID shorter than 8 characters becomes a 9-byte buffer holding the same
// characters followed by zero bytes, so that 8-byte comparisons read zeros after it.
void kvat_padComputerId(kvat_config* config);

// The initial password of single-user installations: the setting, else the built-in
// default.
const char* kvat_initialPassword(const kvat_config* config);
