/*
 * Checks and carries out a loader installation described by a kvat_config, and can print its
 * settings for confirmation. kvat_install runs the steps in a fixed order: remember the user file,
 * prepare (keys for a single user, or the checked user file otherwise), check the settings, build
 * the single user's file, install the MBR, then hand over the user file and report. The file
 * checks share one pattern: kvat_checkFileReadable only logs, while kvat_requireReadableFile tells
 * the operator why on standard error. A scoped guard in kvat_install removes a user file made
 * during the run if the command ends early, while leaving the administrator's own file in place.
 */
#include "lib/install.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "abi/control.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "lib/boot_sectors.h"
#include "lib/computer_record.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/mbr_table.h"
#include "lib/questions.h"
#include "lib/single_user_file.h"
#include "lib/status_report.h"
#include "lib/user_file_checks.h"
#include "lib/user_file_import.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// Upper bound on strlen for the single user's ID and reset code: 16 characters pass, 17 are
// refused.
constexpr std::size_t kMaxIdLength = 16;

const char* yesNo(bool on) { return on ? "Yes" : "No"; }
const char* encrypted(bool on) { return on ? "Encrypted" : "Unencrypted"; }
const char* enabled(bool on) { return on ? "Enabled" : "Disabled"; }

// Maps a keyboard language index to its name: 2 gives "English UK"; 11, or any negative value,
// gives "invalid".
const char* languageName(int language) {
  static const char* const names[] = {"English US", "German",  "English UK", "French",    "Italian", "Spanish",
                                      "Swedish",    "Portuguese", "Belgian", "Norwegian", "Danish"};
  return language >= 0 && language < 11 ? names[language] : "invalid";
}

// A null path means the option was never set and is reported by option name; a set path must pass
// the readability check, which prints its own reason.
int requireFile(const char* path, const char* name) {
  if (path == nullptr) {
    std::fprintf(sys::err(), "Missing argument: %s\n", name);
    return -1;
  }
  return kvat_requireReadableFile(path);
}

// Null and "" both count as unset.
bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// A user file the installation made itself (the single-user file, or a central file
// rebuilt without this computer's record) carries the disk keys, in the single-user
// case under the published initial password: a failed installation must not leave it
// in /tmp.  The administrator's own file (`given`) is never removed here.
void dropTemporaryUserFile(kvat_config* config, const std::string& given) {
  // Nothing to remove unless the flag marks the file as removable and a path is set.
  if ((config->flags_c & KVAT_CFG_REMOVE_USER_FILE) == 0 || config->user_file == nullptr) return;
  // Compared as text, so a path equal to the administrator's file is never unlinked, even when it
  // is held in a different buffer.
  if (given == config->user_file) return;
  (void)sys::unlink(config->user_file);
  // Clearing the flag makes a second call a no-op.
  config->flags_c &= static_cast<std::uint8_t>(~KVAT_CFG_REMOVE_USER_FILE);
}

}  // namespace

// Three checks in turn (exists, non-empty, opens read-only); each failure only logs and gives -1,
// and a null path gives -1 without a log line.
int kvat_checkFileReadable(const char* path) {
  if (path == nullptr) return -1;
  auto st = sys::stat(path);
  if (!st) {
    kvat_logMessage("kvat_checkFileReadable(): file %s not found!\n", path);
    return -1;
  }
  // A zero-length file counts as invalid, not just a missing one.
  if (st->size <= 0) {
    kvat_logMessage("kvat_checkFileReadable(): file %s has size 0!\n", path);
    return -1;
  }
  // Opened and closed at once, only to prove the process can read it.
  auto opened = sys::open(path, sys::kReadOnly);
  if (!opened) {
    kvat_logMessage("kvat_checkFileReadable(): unable to open file %s!\n", path);
    return -1;
  }
  (void)sys::close(*opened);
  return 0;
}

// Runs the same checks again to find a reason to print, since kvat_checkFileReadable gives only
// -1.
int kvat_requireReadableFile(const char* path) {
  if (kvat_checkFileReadable(path) == 0) return 0;
  std::string why;
  if (auto st = sys::stat(path); !st) {
    why = sys::errorText(st.error());
  } else if (st->size <= 0) {
    why = "empty";
  } else if (auto opened = sys::open(path, sys::kReadOnly); !opened) {
    why = sys::errorText(opened.error());
  } else {
    (void)sys::close(*opened);
  }
  // The reason stays empty when the second pass succeeds, for example when the file changed
  // between the two checks; the file is still refused.
  if (why.empty()) {
    std::fprintf(sys::err(), "File \"%s\" is invalid!\n", path);
  } else {
    std::fprintf(sys::err(), "File \"%s\" is invalid (%s)!\n", path, why.c_str());
  }
  return -1;
}

// Fills the global key data, then copies its installation ID into driver_info and sets product
// type 1; a nonzero kvat_initKeys result is passed on unchanged and nothing is copied.
int kvat_prepareSingleInstallation(kvat_config* config) {
  kvat_global_data* keys = kvat_getGlobalData();
  const int result = kvat_initKeys(config, keys);
  if (result != 0) return result;
  std::memcpy(config->driver_info.installation_id, keys->installation_id, sizeof config->driver_info.installation_id);
  config->driver_info.product_type = 1;
  return 0;
}

// Return codes: -10 for a missing user file, hostname or computer ID; -16 when the file cannot be
// opened; -19 for a computer ID mismatch; otherwise the result of the file check or of the
// software-edition update.
int kvat_openUserFile(kvat_config* config) {
  if (config->user_file == nullptr) {
    std::fprintf(sys::err(), "Missing argument %s\n", "user_file");
    return -10;
  }
  auto opened = sys::open(config->user_file, sys::kReadOnly);
  if (!opened) {
    std::fprintf(sys::err(), "Error: unable to open user file \"%s\"\n", config->user_file);
    sys::perror(config->user_file, opened.error());
    return -16;
  }
  int fd = *opened;
  std::uint16_t version = 0;
  int result = kvat_checkPrfFile(config, config->computer_id, &version, fd);
  // Only a valid file reaches the software-edition step below; any check failure skips it.
  if (result == -19) {
    // Not the ID itself: it protects the key of the computer record, and the daemon's
    // standard error is its world-readable log.
    std::fputs("Error: the configured computer ID differs from the computer ID in user file!\n", sys::err());
  } else if (result != 0) {
    std::fprintf(sys::err(), "Error: the user file \"%s\" is invalid!\n", config->user_file);
  } else if ((config->flags_a & KVAT_CFG_SOFTWARE_VERSION) != 0) {
    if (empty(config->hostname)) {
      std::fprintf(sys::err(), "Undefined hostname (use option --%s)!\n", "hostname");
      result = -10;
    } else if (empty(config->computer_id)) {
      std::fprintf(sys::err(), "Undefined Computer ID (use option --%s)!\n", "computer_id");
      result = -10;
    } else if ((result = kvat_swUpdateUserFile(config, &fd)) != 0 && !kvat_swSayNoComputerRecord(config, result)) {
      std::fprintf(sys::err(), "Invalid user file \"%s\"!\n", config->user_file);
    }
  }
  (void)sys::close(fd);
  return result;
}

// Only the software edition or an automatic installation opens and checks the user file here;
// otherwise 0, and kvat_checkInstallSettings later only checks that the file is readable.
int kvat_prepareVCInstallation(kvat_config* config) {
  if ((config->flags_a & KVAT_CFG_SOFTWARE_VERSION) == 0 && (config->flags_c & KVAT_CFG_AUTOMATIC_INSTALLATION) == 0)
    return 0;
  return kvat_openUserFile(config);
}

// The table's code entry, and the emergency diskette's code, start behind the two
// key-block sectors.
int kvat_requireLoaderCode(const char* codeFile) {
  auto st = sys::stat(codeFile);
  const long long size = st ? static_cast<long long>(st->size) : 0;
  // The size must be strictly larger than the key-block sectors: with two 512-byte sectors, a
  // 1024-byte file is refused and a 1025-byte one passes. A file that cannot be stat'ed counts as
  // size 0 and is refused.
  if (size > static_cast<long long>(KVAT_CODE_KEY_BLOCK_SECTORS) * KVAT_SECTOR_SIZE) return 0;
  std::fprintf(sys::err(), "Invalid code file \"%s\" (no loader code behind its first %d bytes)!\n", codeFile,
               static_cast<int>(KVAT_CODE_KEY_BLOCK_SECTORS) * KVAT_SECTOR_SIZE);
  return -1;
}

int kvat_checkInstallSettings(kvat_config* config) {
  const std::uint32_t status = kvat_getDriverStatus();
  // Install mode is required; a driver reporting OK without it is already installed, and any other
  // status is printed in hex.
  if ((status & KVAT_STATUS_INSTALLATION_MODE) == 0) {
    if ((status & KVAT_STATUS_OK) != 0) {
      std::fputs("Kelvatra driver already installed!\n", sys::err());
    } else {
      std::fprintf(sys::err(), "Unable to install Kelvatra: driver must be in INSTALL MODE "
                               "(current status: 0x%08lX)!\n",
                   static_cast<unsigned long>(status));
      if (config->verbose) std::fputs("load driver in install mode: \"modprobe kvat install=1\"!\n", sys::err());
    }
    return -1;
  }
  const bool single = (config->flags_a & KVAT_CFG_SINGLE) != 0;
  // Set before any file is checked, so driver_info carries the type even when a later check fails.
  config->driver_info.installation_type = single ? 0 : 1;
  // Short-circuits: only the first missing or unreadable file among logo, MBR and code is
  // reported.
  if (requireFile(config->logo_file, "logo_file") != 0 || requireFile(config->mbr_file, "mbr_file") != 0 ||
      requireFile(config->code_file, "code_file") != 0)
    return -1;
  if (kvat_getLoaderVersion(config) == KVAT_NOT_A_CODE_FILE) {
    kvat_logMessage("kvat_checkInstallSettings(): invalid code file \"%s\" (signature wrong)!\n", config->code_file);
    // Refused with a log line alone the administrator would see only the exit status.
    std::fprintf(sys::err(), "Invalid code file \"%s\" (signature wrong)!\n", config->code_file);
    return -1;
  }
  // A file too long to count would leave the loader nothing to start as well.
  if (kvat_requireLoaderCode(config->code_file) != 0) return -1;
  {
    auto st = sys::stat(config->code_file);
    KELVATRA_MBR_TABLE probe{};
    const long long size = st ? static_cast<long long>(st->size) : 0;
    // A throwaway table gets a code entry of the file's size at offset 0, so a file too large for
    // the entry is refused before anything is written.
    if (kvat_setMbrTableFileEntry(&probe, KVAT_LOADER_FILE_CODE, 0, static_cast<std::uint64_t>(size)) != 0) {
      std::fprintf(sys::err(), "Invalid code file \"%s\" (too large for the Kelvatra table)!\n", config->code_file);
      return -1;
    }
  }
  // User and audit files are optional at this point, but a named one must be readable.
  for (const char* optional : {config->user_file, config->audit_file}) {
    if (optional != nullptr && kvat_requireReadableFile(optional) != 0) return -1;
  }
  if (single) {
    // An empty text ('--user_id=') is no setting either: installed, it leaves a loader
    // whose only user nobody can name, and the machine does not start.
    if (config->user_id == nullptr || *config->user_id == '\0') {
      std::fprintf(sys::err(), "Missing argument: %s\n", "user_id");
      return -1;
    }
    // strlen counts bytes, so a 16-character ID in a multibyte encoding can still be refused.
    if (std::strlen(config->user_id) > kMaxIdLength) {
      std::fprintf(sys::err(), "The defined user ID (%s) is too long (maximum 16 characters)\n", config->user_id);
      return -1;
    }
    // The reset code is a secret: its length is reported, never the text.
    if (config->password_reset_code == nullptr || *config->password_reset_code == '\0') {
      std::fprintf(sys::err(), "Missing argument: %s\n", "password_reset_code");
      return -1;
    }
    if (std::strlen(config->password_reset_code) > kMaxIdLength) {
      std::fputs("The defined password reset code is too long (maximum 16 characters)\n", sys::err());
      return -1;
    }
  } else if (config->user_file == nullptr) {
    std::fprintf(sys::err(), "Missing argument: %s\n", "user_file");
    return -1;
  }
  return 0;
}

// Returns 0 at once when forced; otherwise 0 for a y or Y answer and 1 for anything else.
// Verbosity 0 shows device, type and user ID, verbosity 1 adds the rest, and verbosity 2 also
// lists the sector backup files.
int kvat_confirmInstallSettings(kvat_config* config, const kvat_mount_entry* entry, const char* disk) {
  if (config->force) return 0;
  FILE* out = sys::out();
  const bool single = (config->flags_a & KVAT_CFG_SINGLE) != 0;
  const bool verbose = config->verbose >= 1;
  const auto s = [](const char* t) { return t != nullptr ? t : ""; };
  std::fprintf(out, "%s\n", std::string(96, '*').c_str());
  std::fputs("Please confirm the following settings Kelvatra for installation:\n\n", out);
  std::fprintf(out, " Installation Device: ......................................... %s\n", s(disk));
  // The type text carries its own newline, so a blank line follows it.
  std::fprintf(out, " Installation Type: ........................................... %s\n",
               single ? "Single User Installation\n" : "Vellocon based Installation\n");
  if (single) std::fprintf(out, " User ID: ..................................................... %s\n",
                           s(config->user_id));
  if (verbose && single) {
    std::fprintf(out, " Initial User Password: ....................................... %s\n",
                 kvat_initialPassword(config));
    // Secrets stay off the screen: the operator entered it and can check the backup.
    std::fputs(" Password Reset Code: ......................................... (not shown)\n", out);
  }
  if (verbose && !single) {
    std::fprintf(out, " Computer Name (hostname): .................................... %s\n", s(config->hostname));
    std::fprintf(out, " Computer ID: ................................................. %s\n", s(config->computer_id));
  }
  if (verbose) {
    std::fprintf(out, " Kelvatra Files Path: ......................................... %s (%s)\n",
                 entry != nullptr ? s(entry->mount_point) : "", entry != nullptr ? s(entry->device) : "");
    std::fprintf(out, " Source of Kelvatra code file: ................................ %s\n", s(config->code_file));
    std::fprintf(out, " Source of Kelvatra logo file: ................................ %s\n", s(config->logo_file));
    std::fprintf(out, " Source of Kelvatra MBR  file: ................................ %s\n", s(config->mbr_file));
    if (config->audit_file != nullptr)
      std::fprintf(out, " Source of Kelvatra audit file: ............................... %s\n", config->audit_file);
  }
  if (config->verbose >= 2) {
    // The two arrays pair up by index: names[i] is the backup file for sector sectors[i]; sectors
    // 4 and 5 are not listed.
    const char* names[] = {config->sector_0, config->sector_1, config->sector_2,
                           config->sector_3, config->sector_6, config->sector_7};
    const int sectors[] = {0, 1, 2, 3, 6, 7};
    for (int i = 0; i < 6; ++i)
      std::fprintf(out, " Backup file for original HD sector %d: ....................... %s\n",
                   sectors[i], s(names[i]));
  }
  if (verbose) {
    std::fprintf(out, " Defined Keyboad Language for Kelvatra loader: ................ %i (%s)\n",
                 config->keyboard_language, languageName(config->keyboard_language));
  }
  if (verbose && single) {
    if (config->keys_from_backup != nullptr)
      std::fprintf(out, " Import FD-, MD- and HD key from file: ........................ %s\n",
                   config->keys_from_backup);
    if (config->disk_key != nullptr) std::fputs(" User defined hard disk key:\n  (not shown)\n", out);
    if (config->floppy_key != nullptr) std::fputs(" User defined floppy disk key:\n  (not shown)\n", out);
    if (config->media_key != nullptr) std::fputs(" User defined removable media key:\n  (not shown)\n", out);
    if (config->backup_path != nullptr) {
      std::fprintf(out, " Path for key backup: ......................................... %s\n", config->backup_path);
    } else {
      std::fprintf(out, " Device file for key backup (floppy): ......................... %s\n",
                   s(config->backup_device));
      std::fprintf(out, " Mount point for key backup (floppy): ......................... %s\n",
                   s(config->backup_mountpoint));
      std::fprintf(out, " Filesystem type for key backup (floppy): ..................... %s\n",
                   s(config->backup_filesystem));
    }
    // Each flag is passed as a masked bit, which converts to true when set.
    const std::uint8_t a = config->flags_a, b = config->flags_b;
    std::fprintf(out, " User is allowed to uninstall Kelvatra: ....................... %s\n",
                 yesNo(a & KVAT_CFG_UNINSTALLATION_ALLOWED));
    // Password change is shown as allowed unless KVAT_PW_FIXED is set.
    std::fprintf(out, " User is allowed to change his Password: ...................... %s\n",
                 yesNo(!(config->password_flags & KVAT_PW_FIXED)));
    if (config->password_flags & KVAT_PW_CHECK_LIFETIME)
      std::fprintf(out, " Password lifetime: ........................................... %d days\n",
                   config->password_lifetime);
    if (config->password_flags & KVAT_PW_CHECK_USAGE_COUNT)
      std::fprintf(out, " Maximum number of logons without password change: ............ %d\n",
                   config->password_usage_count);
    std::fprintf(out, " Default encryption mode for floppy disc: ..................... %s\n",
                 encrypted(a & KVAT_CFG_DEFAULT_FLOPPY_MODE_ENCRYPTED));
    std::fprintf(out, " User is allowed change removable media encryption mode (*): .. %s\n",
                 yesNo(a & KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE));
    std::fprintf(out, " Default encryption mode for removable media (*): ............. %s\n",
                 encrypted(a & KVAT_CFG_DEFAULT_MEDIA_MODE_ENCRYPTED));
    std::fprintf(out, " Certificate based logon (*): ................................. %s\n",
                 enabled(b & KVAT_CFG_CERTIFICATE_LOGON));
    std::fprintf(out, " Secure Mail (*): ............................................. %s\n",
                 enabled(b & KVAT_CFG_ACTIVATE_SECURE_MAIL));
    std::fprintf(out, " Velistrom (*): ............................................... %s\n",
                 enabled(b & KVAT_CFG_ACTIVATE_VELISTROM));
    std::fprintf(out, " Orsolan Email (*): ....................... %s\n", enabled(b & KVAT_CFG_ACTIVATE_ORSOLAN_MAIL));
    std::fprintf(out, " Orsolan Web Access (*): .................. %s\n", enabled(b & KVAT_CFG_ACTIVATE_ORSOLAN_WEB));
    std::fprintf(out, " Trevomi (*): ................................................. %s\n",
                 enabled(b & KVAT_CFG_ACTIVATE_TREVOMI));
    std::fprintf(out, " Single Sign On (*): .......................................... %s\n",
                 enabled(b & KVAT_CFG_ACTIVATE_SINGLE_SIGNON));
    std::fprintf(out, " Quenrel (*): ................................................. %s\n",
                 enabled(config->flags_c & KVAT_CFG_ACTIVATE_QUENREL));
    std::fputs("\n (*) means: only used in Windows version of Kelvatra.\n\n", out);
    std::fputs("If you confirm these settings, the Kelvatra loader will be installed\n", out);
    std::fputs("and the MBR of the Hard Disk will be modified\n", out);
  }
  // Only a "y" confirms; the end of the input confirms nothing.
  const char answer = kvat_askUser("\nIs that correct (y/N)? ");
  return answer == 'y' || answer == 'Y' ? 0 : 1;
}

// Returns -1 for a null config or for a failed settings check or MBR install, the preparation's
// own code when preparation fails, -16 when the single user's file cannot be built, and 0 on
// success.
int kvat_install(kvat_config* config) {
  if (config == nullptr) return -1;
  const bool single = (config->flags_a & KVAT_CFG_SINGLE) != 0;
  // Copied now, before preparation can point config->user_file at a file made during the run, so
  // the guard and the hand-over can tell the administrator's path apart.
  const std::string given = config->user_file != nullptr ? config->user_file : "";
  // However the command ends before the table is on the disk, the table made on the way
  // goes: a refusal, a declined question, and a signal too (Ctrl-C at the question ends
  // the program through here).  Signals wait while it goes: a destructor's system call must
  // not end the program.
  struct TemporaryUserFile {
    kvat_config* config;
    const std::string& given;
    ~TemporaryUserFile() {
      const sys::SignalsHeld uncut;
      dropTemporaryUserFile(config, given);
    }
  } temporary{config, given};
  // Taken before preparation, while config->user_file still names the administrator's file.
  const kvat_kept_user_file kept = kvat_keepUserFile(config);
  const int prepared = single ? kvat_prepareSingleInstallation(config) : kvat_prepareVCInstallation(config);
  if (prepared != 0) {
    kvat_logMessage(single ? "kvat_install(): kvat_prepareSingleInstallation() failed (returncode: %d).\n"
                           : "kvat_install(): kvat_prepareVCInstallation() failed (returncode: %d).\n",
                    prepared);
    return prepared;
  }
  if (kvat_checkInstallSettings(config) != 0) return -1;
  // The single user's file is built only after every setting has passed.
  if (single && kvat_swBuildPrfFile(config) != 0) return -16;
  // A signal held by the disk work ends the program once the outcome has been said.
  std::optional<sys::SignalsHeld> uncut;
  if (kvat_installMbr(config, uncut) != 0) return -1;
  // The administrator's central file goes only now that the installation stands: the
  // table made of it kept it in place until then.  A single user's file is made here.
  kvat_consumeUserFile(config, single ? kvat_kept_user_file{given, false} : kept);
  kvat_logMessage("Installation successful.\n");
  std::fputs("Installation successful.\n", sys::out());
  if (single) {
    // The initial password is printed only for single-user installations, and only after success.
    std::fprintf(sys::out(), "Remark: Your initial password is \"%s\" (must be changed at first logon).\n",
                 kvat_initialPassword(config));
  }
  if (config->verbose >= 1) std::fputs("Please reboot to activate the installed Kelvatra loader!\n", sys::out());
  return 0;
}
