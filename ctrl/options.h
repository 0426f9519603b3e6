// kvat_ctrl's configuration record: its defaults, the command line over it and the
// checks after it.
#pragma once

#include <cstdint>

struct kvat_config;

// Command codes of kvat_config.command.
enum kvat_ctrl_command : std::int32_t {
  KVAT_CMD_NONE = 0,
  KVAT_CMD_INSTALL = 1,
  KVAT_CMD_UNINSTALL = 2,
  KVAT_CMD_FLOPPY_ENCRYPTED = 4,
  KVAT_CMD_FLOPPY_PLAIN = 5,
  KVAT_CMD_STATUS = 6,
  KVAT_CMD_RESTORE = 8,
  KVAT_CMD_HELP = 9,
  KVAT_CMD_UPDATE = 10,
  KVAT_CMD_HD_ENCRYPTED = 11,
  KVAT_CMD_HD_PLAIN = 12,
  KVAT_CMD_VERSION = 13,
  KVAT_CMD_IMPORT_USER_FILE = 17,
  KVAT_CMD_DUMP_USER_FILE = 18,
  KVAT_CMD_DEVICE_ENCRYPTED = 19,
  KVAT_CMD_DEVICE_PLAIN = 20,
  KVAT_CMD_CREATE_EMERGENCY_DISK = 21,
  KVAT_CMD_DUMP_USER_TABLE = 22,
  KVAT_CMD_CONFLICT = 0xFFFF,
};

// Zeroes the record and sets kvat_ctrl's defaults (with the driver information and the
// host name); `restricted` marks a run under another name than kvat_ctrl.  0, or -1
// without a record.
int kvat_initConfig(kvat_config* config, const char* configFile, bool restricted);

// What follows the command line: the log path, the password checks, the computer ID,
// the floppy device and the keyboard language.  0, or -1 without a record.
int kvat_checkConfig(kvat_config* config);

enum class ParseOutcome {
  Done,        // every option read; config->command holds the command
  ShowUsage,   // unknown option, missing argument or -t: print the usage
  Refused,     // an argument was refused with its own message
};

// Applies the command-line options of the mode (the restricted set when the record says
// so) over the record.  Secrets given as arguments are wiped from argv once read.
ParseOutcome kvat_parseOptions(kvat_config* config, int argc, char** argv);
