// kvat_ctrl: one run, one command of the administration library; the command's result is
// the exit status.  Under its own name it offers the full option set to root only; under
// any other name (a link such as kvat_status) the restricted set to every user.
#include "ctrl/kvat_ctrl.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ctrl/options.h"
#include "ctrl/usage.h"
#include "lib/config.h"
#include "lib/emergency_disk.h"
#include "lib/install.h"
#include "lib/installation_update.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/state_changes.h"
#include "lib/status_report.h"
#include "lib/uninstall_commands.h"
#include "lib/user_file_dumps.h"
#include "lib/user_file_import.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr const char* kFullName = "kvat_ctrl";

const char* programName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

int dispatch(const char* program, kvat_config& config) {
  switch (config.command) {
    case KVAT_CMD_STATUS:
      return kvat_printDriverStatus(&config);
    case KVAT_CMD_INSTALL:
      return kvat_install(&config);
    case KVAT_CMD_UPDATE:
      return kvat_update(&config);
    case KVAT_CMD_VERSION:
      return kvat_printVersion(&config);
    case KVAT_CMD_HD_ENCRYPTED:
      return kvat_hdEncrypted(&config);
    case KVAT_CMD_HD_PLAIN:
      return kvat_hdPlain(&config);
    case KVAT_CMD_DEVICE_ENCRYPTED:
      return kvat_deviceEncrypted(&config);
    case KVAT_CMD_DEVICE_PLAIN:
      return kvat_devicePlain(&config);
    case KVAT_CMD_FLOPPY_ENCRYPTED:
      return kvat_floppyEncrypted(&config);
    case KVAT_CMD_FLOPPY_PLAIN:
      return kvat_floppyPlain(&config);
    case KVAT_CMD_UNINSTALL:
      return kvat_uninstall(&config);
    case KVAT_CMD_RESTORE:
      return kvat_uninstallUsingBackupFiles(&config);
    case KVAT_CMD_DUMP_USER_FILE:
      return kvat_dumpUserFile(&config);
    case KVAT_CMD_DUMP_USER_TABLE:
      return kvat_dumpUserTable(&config);
    case KVAT_CMD_IMPORT_USER_FILE:
      return kvat_updateUserFile(&config);
    case KVAT_CMD_CREATE_EMERGENCY_DISK:
      return kvat_createEmergencyDisk(&config);
    case KVAT_CMD_HELP:
      kvat_printUsage(program, &config, config.verbose);
      return -1;
    case KVAT_CMD_CONFLICT:
      std::fprintf(sys::err(), "Invalid parameters!\n");
      return -1;
    default:
      break;
  }
  kvat_printUsage(program, &config, 0);
  return -1;
}

}  // namespace

int kvat_ctrl_main(int argc, char** argv) {
  const char* program = programName(argc > 0 && argv[0] != nullptr ? argv[0] : kFullName);
  const bool full = std::strcmp(program, kFullName) == 0;
  kvat_log_path = nullptr;
  // Installed set-user-ID, any user would choose the configuration file and with it
  // the log file root writes to: refuse instead.
  if (sys::geteuid() != sys::getuid()) {
    std::fprintf(sys::err(), "%s: refusing to run set-user-ID\n", program);
    return 1;
  }
  if (full && sys::getuid() != 0) {
    std::fprintf(sys::err(), "%s: only root can do that\n", program);
    return 1;
  }

  // A signal that ends the program unwinds through here, from the first system call on
  // (the configuration's defaults ask for the host name): the keys are wiped and the
  // configuration freed on that way out as on every other.
  kvat_config config{};
  struct Release {
    kvat_config& config;
    ~Release() {
      kvat_freeGlobalData();
      kvat_freeConfig(&config);
      kvat_log_path = nullptr;
    }
  } release{config};
  const char* named = kvat_findConfigFileArg(argc, argv);
  kvat_initConfig(&config, named, !full);
  const std::string readAtStart = config.config_file != nullptr ? config.config_file : "";
  // A file others could have written would choose what root installs and where it logs.
  if (kvat_readStartConfigFile(&config, named) == KVAT_CONFIG_FILE_REFUSED) return 255;

  int result = -1;
  switch (kvat_parseOptions(&config, argc, argv)) {
    case ParseOutcome::ShowUsage:
      kvat_printUsage(program, &config, 0);
      break;
    case ParseOutcome::Refused:
      break;
    case ParseOutcome::Done:
      kvat_sayConfigFileNotRead(&config, readAtStart.c_str());
      kvat_checkConfig(&config);
      if (kvat_initGlobalData() != 0) {
        std::fprintf(sys::err(), "Error: unable to get memory.\n");
        break;
      }
      result = dispatch(program, config);
      break;
  }
  std::fflush(sys::out());
  return result & 0xFF;
}
