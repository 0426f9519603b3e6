#include "lib/uninstall_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abi/control.h"
#include "abi/ids.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/key_backup.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/mbr_table.h"
#include "lib/questions.h"
#include "lib/uninstall.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr int kRefused = -15;
// A disk encrypted, decryption requested, or a background conversion under way.
constexpr std::uint32_t kNotDecrypted = KVAT_STATUS_HD_CRYPTED | KVAT_STATUS_HD_DECRYPTION_REQUESTED |
                                        KVAT_STATUS_HD_BACKGROUND_ENCRYPTION |
                                        KVAT_STATUS_HD_BACKGROUND_DECRYPTION;

// Waits for one line on standard input; false at its end.
bool waitForEnter() {
  char line[256];
  return kvat_readAnswerLine(line, sizeof line);
}

// A disk without the product table, or one whose table says plain or encryption
// requested: no data on it depends on the table.
bool tableDecrypted(const char* disk) {
  if (kvat_checkInstallSignature(disk) != 0) return true;
  KELVATRA_MBR_TABLE table;
  if (kvat_readMbrTable(disk, &table) != 0) return false;
  if (table.hd_encryption_status != KELVATRA_HD_PLAIN &&
      table.hd_encryption_status != KELVATRA_HD_ENCRYPTION_REQUESTED) {
    kvat_logMessage("kvat_uninstall(): table of \"%s\" has hd_encryption_status %d\n", disk,
                    table.hd_encryption_status);
    return false;
  }
  return true;
}

// The whole-disk nodes of /dev that the built-in list leaves out (hdg, sdg and on): the
// driver takes, and the loader converts, every IDE and SCSI disk.
std::vector<std::string> unlistedDisks() {
  std::vector<std::string> found;
  auto entries = sys::readDir("/dev");
  if (!entries) return found;
  for (const sys::DirEntry& e : *entries) {
    const std::string& name = e.name;
    if (name.size() < 3 || !(name.starts_with("hd") || name.starts_with("sd"))) continue;
    if (!std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    const std::string path = "/dev/" + name;
    bool listed = false;
    for (int i = 0; kvat_disk_list[i][0] != '\0' && !listed; ++i) listed = path == kvat_disk_list[i];
    if (!listed) found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The driver's word says nothing about disks it does not manage (installation mode, or
// no driver at all), yet the uninstallation takes the loader away, and a restore writes
// sectors 1 and 3 back over a table.  A table that says encrypted or converting guards
// data that only the loader's log-on reaches, on a disk of the list or beyond it.
// `also` is a disk to judge as well.
bool everyTableDecrypted(const char* also = nullptr) {
  if (also != nullptr && !tableDecrypted(also)) return false;
  for (int i = 0; kvat_disk_list[i][0] != '\0'; ++i) {
    if (!tableDecrypted(kvat_disk_list[i])) return false;
  }
  for (const std::string& disk : unlistedDisks()) {
    if (!tableDecrypted(disk.c_str())) return false;
  }
  return true;
}

// Reads key backups until one of this very installation has been presented.  0, or -1
// when standard input ends first or the machine has no backup drive of that name.
int keyBackupDialogue(kvat_config* config, const kvat_driver_info& info) {
  for (;;) {
    if (kvat_restoreKeysFromBackup(config) != 0) {
      std::fprintf(sys::err(), "Reading of key backup failed!\n");
      // Without the device, asking for a disk again and again leads nowhere.
      if (kvat_explainBackupFailure(config, true) != 0) return -1;
      std::fprintf(sys::out(), "Reading key backup: Please ensure that backup disk is in the drive <Enter> ");
    } else {
      const kvat_global_data* keys = kvat_getGlobalData();
      if (keys != nullptr &&
          std::memcmp(keys->installation_id, info.installation_id, sizeof info.installation_id) == 0)
        return 0;
      std::fprintf(sys::err(), "This floppy does not belong to the current installation!\n");
      std::fprintf(sys::out(), "Please ensure that backup disk of the current installation is in the drive <Enter> ");
    }
    std::fflush(sys::out());
    if (!waitForEnter()) return -1;
  }
}

}  // namespace

int kvat_uninstall(kvat_config* config) {
  if (config == nullptr) return -1;
  std::FILE* err = sys::err();
  kvat_driver_info info{};
  const int got = kvat_getDriverInfo(&info);
  if (got != 0) {
    kvat_logMessage("kvat_uninstall(): kvat_getDriverInfo() failed, returncode: %d\n", got);
    if (!config->force) {
      std::fprintf(err, "Error: Kelvatra seems not to be installed!\n");
      // Most often it is the driver that gives no answer, not the disk.
      kvat_sayWhyControlDeviceFails();
      return got;
    }
    // Forced on without a driver: judged as a software installation in installation
    // mode, so that the tables on the disks decide below.
    info.state = KVAT_STATUS_INSTALLATION_MODE;
  }
  const bool installationMode = (info.state & KVAT_STATUS_INSTALLATION_MODE) != 0;
  if (installationMode) {
    info.product_type = 1;
    const bool single = (config->flags_a & KVAT_CFG_SINGLE) != 0;
    info.installation_type = single ? 0 : 1;
    if (config->verbose >= 1) {
      std::fprintf(err, got != 0 ? "Remark: no Kelvatra driver answers, the uninstallation is forced.\n"
                                 : "Remark: Kelvatra driver is in installation mode.\n");
      std::fprintf(err, single ? "Assumption: Single User Installation.\n"
                               : "Assumption: Vellocon based Installation.\n");
    }
  }
  if ((info.state & kNotDecrypted) != 0 || !everyTableDecrypted()) {
    std::fprintf(err, "Unable to Uninstall Kelvatra because not all Hard disks are decrypted!\n");
    return kRefused;
  }
  if (!config->force) {
    if (info.product_type != 1) {
      std::fprintf(err, "Unable to Uninstall this Kelvatra Version: non-software installation found!\n");
      return kRefused;
    }
    // The dialogue ends only when the input does; after its last prompt the operator
    // would otherwise see the command end without a word.
    if (info.installation_type == 0 && !installationMode && keyBackupDialogue(config, info) != 0) {
      std::fprintf(err, "No key backup of this installation read: nothing changed!\n");
      return -1;
    }
  }
  if (kvat_uninstallMbr(config) != 0) return -1;
  std::fprintf(sys::out(), "Uninstallation of Kelvatra finished.\n");
  // Media elsewhere (in a drawer, with a colleague) are out of reach of any check here.
  std::fprintf(sys::out(), "Diskettes and removable disks encrypted under this installation stay encrypted: only an "
                           "installation with its keys (--keys_from_backup) reads them again.\n");
  return 0;
}

int kvat_uninstallUsingBackupFiles(kvat_config* config) {
  if (config == nullptr) return -1;
  // A wrong device name is said as such, before the driver is asked about it; a name
  // without a '/' gets its own refusal from the restore.
  const char* named = config->install_device;
  // A drive with no disk behind it says so ("No such device or address"): the missing
  // backup files would hide it.
  if (named != nullptr && std::strchr(named, '/') != nullptr &&
      (kvat_sayWhyNoDisk(named) || kvat_sayWhyNodeDoesNotOpen(named, sys::kReadOnly))) {
    std::fprintf(sys::err(), "Unable to uninstall on device \"%s\"!\n", named);
    return -1;
  }
  const std::uint32_t status = kvat_getDriverStatus();
  if ((status & (KVAT_STATUS_OK | KVAT_STATUS_DEINSTALLATION_ALLOWED)) == KVAT_STATUS_OK) {
    std::fprintf(sys::err(), "Unable to uninstall Kelvatra: user is not allowed to uninstall!\n");
    return -1;
  }
  // Every sector goes back through the driver's sector requests, and the product tables
  // that pick the disks are read through them too: without a driver that answers, the
  // restore would find no disk and write nothing, on the road taken when the system is
  // broken.
  if ((status & KVAT_STATUS_UNREACHABLE) != 0) {
    std::fprintf(sys::err(), "Unable to restore the sector backups: no Kelvatra driver answers (status: 0x%08X), "
                             "and the sectors are written through it!\n", static_cast<unsigned>(status));
    std::fputs("Please load the driver in installation mode: \"modprobe kvat install=1\"!\n", sys::err());
    return -1;
  }
  // The backup files hold the sectors from before the installation: written back over
  // an encrypted or converting disk they take its table, and with it the disk and the
  // key backup on it, out of reach.  Force does not change that.
  if ((status & kNotDecrypted) != 0 || !everyTableDecrypted(config->install_device)) {
    std::fprintf(sys::err(), "Unable to uninstall Kelvatra: please decrypt all disks first (status: 0x%08X)!\n",
                 static_cast<unsigned>(status));
    return -1;
  }
  int result = 0;
  if (const char* disk = config->install_device) {
    if (!config->force && kvat_checkInstallSignature(disk) == 1) {
      char question[4096];
      std::snprintf(question, sizeof question,
                    "Kelvatra Signature was NOT found on device \"%s\".\nRestore anyway? (y/N) ", disk);
      const char answer = kvat_askUser(question);
      // Declined, or no answer at all: a restore that wrote nothing must not look done.
      if (answer != 'y' && answer != 'Y') {
        std::fprintf(sys::err(), "Restore not confirmed: nothing written to \"%s\"!\n", disk);
        return -1;
      }
    }
    if (kvat_doUninstallUsingBackupFiles(config, disk) != 0) {
      std::fprintf(sys::err(), "Unable to uninstall on device \"%s\"!\n", disk);
      result = -1;
    }
  } else {
    int found = 0;
    for (int i = 0; kvat_disk_list[i][0] != '\0'; ++i) {
      const char* listed = kvat_disk_list[i];
      if (kvat_checkInstallSignature(listed) != 0) continue;
      // A disk of which no sector came back (run where its backup files are not, say)
      // is a failed restore, as for a named disk.
      if (kvat_doUninstallUsingBackupFiles(config, listed) != 0) {
        std::fprintf(sys::err(), "Unable to uninstall on device \"%s\"!\n", listed);
        result = -1;
      }
      ++found;
    }
    if (found == 0) {
      // Said at every verbosity: the restore asked for did nothing.
      kvat_logMessage("kvat_uninstallUsingBackupFiles(): No Kelvatra installation found!\n");
      std::fprintf(sys::out(), "No Kelvatra installation found!\n");
      result = -1;
    }
  }
  sys::sync();
  return result;
}
