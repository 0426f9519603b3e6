/*
 * Writes kvat_ctrl's version report and its usage texts to the system layer's standard output,
 * with version errors going to its error stream. The short usage is a table of printf formats that
 * both usages share. Under a restricted name, or without a record, the whole table is printed. The
 * full usage prints the table's first sixteen entries, inserts the two hard-disk commands, prints
 * the rest, and then adds the emergency-disk, install, deinstall, restore, update and user-file
 * sections. A small Writer builds those sections: it holds the stream, the program name and the
 * record, and prints the option lines that recur.
 */
#include "ctrl/usage.h"

#include <cstdio>

#include "lib/config.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// The short usage, line by line; a line with %s takes the program name, the first the
// version.
constexpr const char* kShortUsage[] = {
    "Kelvatra managment utility, Version %s (software version)\n",
    "usage:\n",
    " %s -h\n",
    " %s --help\n",
    "    -> print this message\n\n",
    " %s -V\n",
    " %s --version\n",
    "    -> print version information about this program, the driver and the loader\n\n",
    " %s [-v] --floppy_encrypted\n",
    "    -> switch floppy mode to encrypted (for all registered floppy drives),\n",
    "       does only work for floppies which are currently NOT mounted!\n",
    "        -v ... verbose (more infos)\n\n",
    " %s [-v] --floppy_plain\n",
    "    -> switch floppy mode to plain (for all registered floppy drives)\n",
    "       does only work for floppies which are currently NOT mounted!\n",
    "        -v ... verbose (more infos)\n\n",
    " %s --device_encrypted <device filename>\n",
    "    -> tries to change the encryption mode of the selected device to \"Encrypted\"\n",
    "       * in case of a hard disk the mode will change to \"Encryption requested\"\n",
    "       * in case of a floppy device or removable device this only works if\n",
    "         the device is NOT mounted\n\n",
    " %s --device_plain <device filename>\n",
    "    -> tries to change the encryption mode of the selected device to \"Plain\"\n",
    "       * in case of a hard disk the mode will change to \"Decryption requested\"\n",
    "       * in case of a floppy device or removable device this only works if\n",
    "         the device is NOT mounted\n\n",
    " %s [-v] --status\n",
    "    -> print status information of Kelvatra driver\n",
    "         -v ... verbose (more infos)\n\n",
    " %s [-v] --status=<device filename>\n",
    "    -> print Kelvatra related status information of the given device\n",
    "         -v ... verbose (more infos)\n\n",
};
// Counts the table's entries, 32 here, so kShortLines + 1 is the exclusive end that reaches the
// last entry under the 1-based numbering of printShortLines.
constexpr int kShortLines = sizeof kShortUsage / sizeof kShortUsage[0];

// Lines [from, to) of the short usage (1-based, as numbered in the text).
void printShortLines(std::FILE* out, const char* program, int from, int to) {
  // Index i - 1 turns the 1-based number into the array index. Only entry 1 receives the version
  // string and every other entry receives the program name. Entries without a %s leave that extra
  // argument unused, which printf-style formatting permits.
  for (int i = from; i < to; ++i) std::fprintf(out, kShortUsage[i - 1], i == 1 ? KVAT_CTRL_VERSION : program);
}

// Substitutes the fallback only for a null pointer; an empty string is returned unchanged.
const char* orDefault(const char* value, const char* fallback) {
  return value != nullptr ? value : fallback;
}

// The pieces that recur in the sections of the full usage.
struct Writer {
  // Every piece writes here; kvat_printUsage sets it to the standard output.
  std::FILE* out;
  // Fills the single %s of each synopsis format.
  const char* program;
  // Read only by logfile(), to show the record's log path, or the built-in default when none is
  // set.
  const kvat_config* config;

  // Writes the text verbatim with fputs, so a % in it is never treated as a conversion.
  void line(const char* text) const { std::fputs(text, out); }
  void synopsis(const char* format) const { std::fprintf(out, format, program); }
  void option(const char* format, const char* name) const { std::fprintf(out, format, name); }
  // The emergency-disk section passes true and gets only the -f line. Every later section passes
  // false and also gets the reminder that most options can go into that file.
  void configFile(bool first) const {
    std::fprintf(out,
                 "         -f <filename> ... name of configuration file, default is \"%s\"\n",
                 KVAT_DEFAULT_CONFIG_FILE);
    if (!first) line("                           (most of command line options can be set in that file)\n");
  }
  // Tells the reader that a flag switched on in the configuration file can be switched off again
  // with =0 on the command line.
  void zeroDisables(const char* name) const {
    std::fprintf(out, "                   (--%s=0 disabled the option if enabled via config file)\n", name);
  }
  // blankAfter ends the section with an empty line, for sections where the logfile option is the
  // last one.
  void logfile(bool blankAfter) const {
    std::fprintf(out, "         --%s <filename> ... name of logfile (default is \"%s\")\n", "logfile",
                 orDefault(config->logfile, KVAT_CTRL_DEFAULT_LOGFILE));
    if (blankAfter) line("\n");
  }
  // purpose completes the sentence begun on the first line, e.g. "where Kelvatra is installed".
  void installationDevice(const char* purpose) const {
    std::fprintf(out,
                 "         --%s <device filename> ... to explicitely define destination hard\n",
                 "installation_device");
    std::fprintf(out, "               disk device (not partition!) %s\n", purpose);
  }
};

}  // namespace

int kvat_printVersion(const kvat_config* config) {
  std::FILE* out = sys::out();
  // The program's own version goes out before anything is checked, so it appears even when the
  // call then returns -1.
  std::fprintf(out, "Version of kvat_ctrl: %s (Software-Version)\n", KVAT_CTRL_VERSION);
  // Without a record, or with driver information marked invalid, only the error message follows
  // and nothing about the driver or loader is printed.
  if (config == nullptr || !config->driver_info_valid) {
    std::fprintf(sys::err(), "Unable to get version of driver!\n");
    return -1;
  }
  const kvat_driver_info& info = config->driver_info;
  // The driver's two version parts print as decimal numbers.
  std::fprintf(out, "Version of Kelvatra driver: %d.%d\n", info.driver_version_high, info.driver_version_low);
  // A loader version of 0 means no loader is installed. Otherwise the part above the low byte and
  // the low byte print in hex: 0x0102 gives "1.2" and 0x0A10 gives "A.10".
  if (info.loader_version != 0) {
    std::fprintf(out, "Version of Kelvatra loader: %X.%X\n", info.loader_version >> 8,
                 info.loader_version & 0xFF);
  } else {
    std::fprintf(out, "Version of Kelvatra loader: - (loader not installed)\n");
  }
  return 0;
}

void kvat_printShortUsage(const char* program) {
  // Prints entries 1 through kShortLines, that is, the whole table.
  printShortLines(sys::out(), program, 1, kShortLines + 1);
}

void kvat_printUsage(const char* program, const kvat_config* config, int verbose) {
  // No record, or a run under a restricted name, falls back to the short usage, so the full text
  // appears only when a record says the name is not restricted.
  if (config == nullptr || (config->flags_c & KVAT_CFG_RESTRICTED_NAME)) {
    kvat_printShortUsage(program);
    return;
  }
  const Writer w{sys::out(), program, config};
  // Entries 1 to 16 run through the --floppy_plain section. The two hard-disk commands come next,
  // ahead of --device_encrypted at entry 17, and the following call prints entry 17 through the
  // end.
  printShortLines(w.out, program, 1, 17);
  w.synopsis(" %s --hd_encrypted <device filename>\n");
  w.line("    -> changes the encryption mode of the selected hard disk device to \"Encryption requested\"\n\n");
  w.synopsis(" %s --hd_plain <device filename>\n");
  w.line("    -> changes the encryption mode of the selected hard disk device to \"Decryption requested\"\n\n");
  printShortLines(w.out, program, 17, kShortLines + 1);

  w.synopsis(" %s --create_emergency_disk [OPTIONS]\n");
  w.line("    -> creates a bootable floppy disk for the case that the hard disk MBR is corrupted\n");
  // true: this first section gets the -f line without the note about the file's contents.
  w.configFile(true);
  std::fprintf(w.out, "         --%s <device filename> ... floppy device (default is \"%s\")\n",
               "floppy_device", KVAT_DEFAULT_FLOPPY_DEVICE);
  w.option("         --%s <filename> ... MBR image for the floppy disk\n", "floppy_mbr_file");
  w.option("         --%s <filename> ... Kelvatra code file\n", "code_file");

  // The leading newline separates this section from the emergency-disk one, which ends without a
  // blank line.
  w.synopsis("\n %s -i [OPTIONS]\n");
  w.line("    -> install Kelvatra\n");
  w.line("         -v ... verbose\n");
  w.configFile(false);
  w.option("         --%s ... single user installation (not based on the central administration)\n", "single");
  w.zeroDisables("single");
  w.option("         --%s ... no check for an existing installation,\n", "force");
  w.line("                   no confirmation of the settings\n");
  w.option("         --%s <filename> ... Kelvatra code file\n", "code_file");
  w.option("         --%s <filename> ... Kelvatra logo file\n", "logo_file");
  w.option("         --%s <filename> ... user file (installation for the central administration)\n", "user_file");
  w.option("         --%s ... remove the user file after the installation\n", "remove_user_file");
  w.zeroDisables("remove_user_file");
  w.option("         --%s <filename> ... Kelvatra MBR file\n", "mbr_file");
  w.installationDevice("for installation, normally not needed");
  w.logfile(false);
  // The verbose parameter, not the record's verbose count, decides whether the install_partition
  // option is listed.
  if (verbose != 0) {
    w.option("         --%s <device filename> ... partition for the Kelvatra files\n", "install_partition");
    w.line("               (mounted, writable partition of the installation disk)\n");
  }
  w.option("         --%s <computer id> ... the computer ID as defined in Vellocon as \"Computer SN\"\n",
           "computer_id");
  w.line("               (only used for Vellocon based installations)\n");
  w.option("         --%s <hostname> ... the host name as defined in Vellocon as \"Computer Name\"\n", "hostname");
  w.line("               (only used for Vellocon based installations)\n");
  w.option("         --%s <number> ... keyboard layout of the loader\n", "keyboard_language");
  w.line("               (default is 0: English US)\n");
  // Every option from here to the end of the install section applies only together with --single.
  std::fprintf(w.out, "\n        the following options are only used for single user installation (--%s):\n", "single");
  w.option("         --%s <user id> ... user ID\n", "user_id");
  w.option("         --%s <code> ... password reset code\n", "password_reset_code");
  w.option("         --%s <key> ... floppy key\n", "floppy_key");
  w.option("         --%s <key> ... removable media key\n", "media_key");
  w.option("         --%s <key> ... hard disk key\n", "disk_key");
  std::fprintf(w.out, "               (string must be a hexadecimal encoded key of length %i)\n", 32);
  w.line("               (secrets on the command line are visible to other users: put them into\n");
  w.line("               the configuration file and make it readable by root only)\n");
  w.option("         --%s <filename> ... take the keys from this key backup file\n", "keys_from_backup");
  w.line("               instead of generating new keys\n");
  w.option("         --%s <days> ... lifetime of the password\n", "password_lifetime");
  w.line("               (0 = no check)\n");
  w.option("         --%s <count> ... number of logons with one password\n", "password_usage_count");
  w.line("               (0 = no check)\n");
  w.option("         --%s ... no password change at the first logon\n", "password_no_initial_change");
  w.option("         --%s ... the user cannot change the password\n", "password_fixed");
  w.option("         --%s <device filename> ... device of the key backup disk\n", "backup_device");
  w.option("         --%s <directory> ... mount point of the key backup disk\n", "backup_mountpoint");
  w.option("         --%s <type> ... file system of the key backup disk\n", "backup_filesystem");
  std::fprintf(w.out, "               (default is \"%s\")\n", KVAT_DEFAULT_BACKUP_FILESYSTEM);
  w.option("         --%s <directory> ... write the key backup into this directory\n", "backup_path");
  std::fprintf(w.out, "         --%s <filename> ... name of the key backup file (default is \"%s\")\n",
               "key_backup_file", KVAT_DEFAULT_KEY_BACKUP_FILE);
  w.option("         --%s ... the user may uninstall Kelvatra\n", "uninstallation_allowed");
  w.line("               (uninstallation by the pre-boot authentication)\n");
  w.option("         --%s ... the user may switch the floppy mode\n", "allow_change_floppy_mode");
  w.option("         --%s ... the user may switch the removable media mode\n", "allow_change_media_mode");
  w.option("         --%s ... floppies are encrypted after boot\n", "default_floppy_mode_encrypted");
  w.option("         --%s ... removable media are encrypted after boot\n", "default_media_mode_encrypted");
  w.line("               (floppies and removable media are plain after boot otherwise)\n");
  // Each name gets the same not-used line, so listing another such option only takes adding its
  // name here.
  for (const char* name : {"activate_trevomi", "activate_single_signon", "activate_quenrel",
                           "activate_secure_mail", "activate_velistrom", "activate_orsolan_mail",
                           "activate_orsolan_web", "certificate_logon"})
    w.option("         --%s ... (not used in Linux version)\n", name);

  // Deinstall, restore, update and the two user-file sections follow, each built from the same
  // Writer pieces. Each ends with a blank line or begins with a newline, so sections stay
  // separated.
  w.synopsis("\n %s -d [OPTIONS]\n");
  w.line("    -> deinstall Kelvatra\n");
  w.configFile(false);
  w.installationDevice("where Kelvatra is installed");
  w.logfile(true);

  w.synopsis(" %s --restore [OPTIONS]\n");
  w.line("    -> replaces the Kelvatra sectors in hard disks with backup sectors from files\n");
  w.configFile(false);
  w.option("         --%s ... no question before writing to disk\n", "force");
  w.installationDevice("where Kelvatra should be uninstalled");
  w.option("         --%s <filename> ... backup file of sector 0\n", "sector_0");
  w.option("         --%s <filename> ... backup file of sector 1\n", "sector_1");
  w.option("         --%s <filename> ... backup file of sector 6\n", "sector_6");
  w.logfile(true);

  w.synopsis(" %s -u [OPTIONS]\n");
  w.line("    -> updates the Kelvatra loader (and/or logo)\n");
  w.line("         -v ... verbose\n");
  w.configFile(false);
  w.option("         --%s ... no confirmation of the settings\n", "force");
  w.option("         --%s <filename> ... new Kelvatra code file\n", "code_file");
  w.option("         --%s <filename> ... new Kelvatra logo file\n", "logo_file");
  w.option("         --%s <filename> ... new user file\n", "user_file");
  w.option("         --%s ... remove the user file after the update\n", "remove_user_file");
  w.zeroDisables("remove_user_file");
  w.option("         --%s <filename> ... new Kelvatra MBR file\n", "mbr_file");
  w.logfile(false);
  w.installationDevice("where Kelvatra is installed");
  w.line("\n");

  w.synopsis(" %s --import_user_file [OPTIONS]\n");
  w.line("    -> imports a Kelvatra user file for pre-boot-pki mode\n");
  w.configFile(false);
  w.installationDevice("where Kelvatra is installed");
  w.option("         --%s <filename> ... user or update file\n", "user_file");
  w.option("         --%s <computer id> ... the computer ID as defined in Vellocon as \"Computer SN\"\n",
           "computer_id");
  w.line("               (only used for Vellocon based installations)\n");
  w.option("         --%s <hostname> ... the host name as defined in Vellocon as \"Computer Name\"\n", "hostname");
  w.line("               (only used for Vellocon based installations)\n");
  w.option("         --%s ... remove the user file after the import\n", "remove_user_file");
  w.zeroDisables("remove_user_file");

  w.synopsis("\n %s --dump_user_file [OPTIONS]\n");
  w.line("    -> prints the data of a Kelvatra user file to STDOUT\n");
  w.configFile(false);
  w.option("         --%s <filename> ... the user file\n", "user_file");

  // Unlike the install_partition lines, this section depends on the record's verbose count rather
  // than on the verbose parameter.
  if (config->verbose != 0) {
    w.synopsis("\n %s --dump_user_table [OPTIONS]\n");
    w.line("    -> prints a summary of the current Kelvatra user table to STDOUT\n");
  }
}
