#include "daemon/kvatd.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/update_files.h"
#include "lib/command_line.h"
#include "lib/config.h"
#include "lib/driver_access.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/user_file_import.h"
#include "platform/sys/getopt.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr int kDefaultStartDelay = 10;
constexpr int kDefaultPeriod = 90;
// The longest time in minutes whose seconds a sleep still counts right.
constexpr std::int32_t kMaxMinutes = INT32_MAX / 60;
constexpr int kLogInfo = 6;

// Per process: in the simulated machine every process is a thread of one host process.
thread_local kvat_config kvatd_config{};
thread_local int kvatd_pid_fd = -1;  // open and locked for the rest of the process's life
// Set by the handlers, acted on by the main loop: nothing else is safe in a handler.
thread_local volatile std::sig_atomic_t hangupSeen = 0;
thread_local volatile std::sig_atomic_t terminateSeen = 0;

enum OptionId {
  kUserFile = 1000,
  kInstallDevice,
  kInstallPartition,
  kForce,
  kLogfile,
  kConfigFile,
  kComputerId,
  kHostname,
  kStartDelay,
  kPeriod,
  kUpdateDirectory,
  kRemoveUpdateFile,
};

constexpr sys::LongOption kOptions[] = {
    {"user_file", sys::kRequiredArgument, nullptr, kUserFile},
    {"install_device", sys::kRequiredArgument, nullptr, kInstallDevice},
    {"installation_device", sys::kRequiredArgument, nullptr, kInstallDevice},
    {"install_partition", sys::kRequiredArgument, nullptr, kInstallPartition},
    {"installation_partition", sys::kRequiredArgument, nullptr, kInstallPartition},
    {"force", sys::kNoArgument, nullptr, kForce},
    {"logfile", sys::kRequiredArgument, nullptr, kLogfile},
    {"verbose", sys::kNoArgument, nullptr, 'v'},
    {"version", sys::kNoArgument, nullptr, 'V'},
    {"help", sys::kNoArgument, nullptr, 'h'},
    {"config_file", sys::kRequiredArgument, nullptr, kConfigFile},
    {"computer_id", sys::kRequiredArgument, nullptr, kComputerId},
    {"hostname", sys::kRequiredArgument, nullptr, kHostname},
    {"daemon_start_delay", sys::kRequiredArgument, nullptr, kStartDelay},
    {"start_delay", sys::kRequiredArgument, nullptr, kStartDelay},
    {"daemon_period", sys::kRequiredArgument, nullptr, kPeriod},
    {"period", sys::kRequiredArgument, nullptr, kPeriod},
    {"update_directory", sys::kRequiredArgument, nullptr, kUpdateDirectory},
    {"remove_update_file", sys::kOptionalArgument, nullptr, kRemoveUpdateFile},
    {"remove_update_files", sys::kOptionalArgument, nullptr, kRemoveUpdateFile},
    {nullptr, 0, nullptr, 0},
};

// Minutes from the command line; a number beyond the record's range stays beyond the
// range the check accepts, instead of wrapping round into it.
std::int32_t minutesArgument(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

bool endsInDigit(const char* text) {
  const std::size_t length = std::strlen(text);
  return length > 0 && text[length - 1] >= '0' && text[length - 1] <= '9';
}

const char* programName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int endProcess(int status) {
  kvat_freeGlobalData();
  kvat_freeConfig(&kvatd_config);
  kvat_log_path = nullptr;
  return status;
}

// Removes the pid file when it still names this process.  An administrator may have
// removed it and started another daemon: the file under the name is then that one's,
// and removing it would let a third daemon start beside the second.
void removeOwnPidFile() {
  auto opened = sys::open(KVATD_PID_FILE, sys::kReadOnly | sys::kNoFollow);
  if (!opened) return;  // gone already: nothing to remove
  sys::UniqueFd file(*opened);
  char text[16] = {};
  auto got = sys::read(file.get(), std::as_writable_bytes(std::span(text, sizeof text - 1)));
  if (!got || std::string(text, *got) != std::to_string(sys::getpid()) + "\n") {
    kvat_logMessage("%s names another process: not removed.\n", KVATD_PID_FILE);
    return;
  }
  file.reset();
  (void)sys::unlink(KVATD_PID_FILE);
}

// Acts on the signals noted since the last look.  A refused configuration file or a
// failed re-check ends the process with status 1 (the pid file stays); SIGTERM ends it
// with status 0 and removes the pid file.  -1 while the daemon goes on, else the exit
// status.
int handleSignals() {
  if (hangupSeen != 0) {
    hangupSeen = 0;
    const std::string previousLog = kvatd_config.logfile != nullptr ? kvatd_config.logfile : "";
    // A file others could have written ends the daemon as a failed check does, its reason
    // in the log that is still the old one: nothing of the file is applied.
    if (kvat_readConfigFile(&kvatd_config) == KVAT_CONFIG_FILE_REFUSED) return endProcess(1);
    // Most reasons of a failed import are lines without a time stamp on standard error:
    // they follow the log to a new name, or into a new file of the same name once the
    // old one was moved away, instead of going on into a file nobody reads.  A new name
    // that cannot be opened would lose every time-stamped line without a word: they stay
    // with the others in the old log, which says so.  The check below then writes into
    // the log that is kept.
    if (kvatd_redirectOutput(&kvatd_config) != 0 && !previousLog.empty() && kvatd_config.logfile != nullptr &&
        previousLog != kvatd_config.logfile) {
      kvat_setString(&kvatd_config.logfile, previousLog.c_str());
      std::fprintf(sys::err(), "Logging goes on to %s.\n", kvatd_config.logfile);
    }
    if (kvatd_checkConfig(&kvatd_config) != 0) return endProcess(1);
  }
  if (terminateSeen != 0) {
    sys::syslog(kLogInfo, "Kelvatra daemon terminated.");
    if (kvatd_config.verbose > 1) kvat_logMessage("Kelvatra daemon terminated.\n");
    removeOwnPidFile();
    kvat_freeGlobalData();
    kvat_freeConfig(&kvatd_config);
    kvat_log_path = nullptr;
    return 0;
  }
  return -1;
}

// Sleeps the whole time, continuing after signals.  -1, or the exit status a signal
// asked for.  A signal noted while an import ran is acted on before the sleep starts:
// SIGTERM must not wait a whole period.
int sleepMinutes(int minutes) {
  unsigned left = minutes > 0 ? static_cast<unsigned>(minutes) * 60U : 0U;
  for (;;) {
    if (const int status = handleSignals(); status >= 0) return status;
    if (left == 0) return -1;
    left = sys::sleep(left);
  }
}

}  // namespace

int kvatd_initConfig(kvat_config* config, const char* configFile) {
  if (config == nullptr) return -1;
  *config = kvat_config{};
  kvat_setString(&config->config_file, configFile != nullptr ? configFile : KVAT_DEFAULT_CONFIG_FILE);
  kvat_setString(&config->logfile, KVAT_DAEMON_DEFAULT_LOGFILE);
  (void)kvat_setDefaultHostname(config);
  kvat_loadDriverInfo(config);
  config->flags_a |= KVAT_CFG_DAEMON_MODE;
  config->start_delay = kDefaultStartDelay;
  config->period = kDefaultPeriod;
  return 0;
}

int kvatd_parseOptions(int argc, char** argv, kvat_config* config, const char* program) {
  sys::GetoptState state;
  for (;;) {
    const int option = kvat_getoptLong(state, argc, argv, "hvVf:", kOptions, nullptr);
    const char* arg = state.optarg;
    switch (option) {
      case -1:
        return 0;
      case kUserFile:
        kvat_setString(&config->user_file, arg);
        break;
      case kInstallDevice:
        if (endsInDigit(arg)) {
          std::fprintf(sys::err(), "%s does not look like a device!\n", arg);
          return -1;
        }
        kvat_setString(&config->install_device, arg);
        break;
      case kInstallPartition:
        kvat_setString(&config->install_partition, arg);
        break;
      case kLogfile:
        kvat_setString(&config->logfile, arg);
        break;
      case 'v':
        ++config->verbose;
        break;
      case 'V':
        std::fprintf(sys::out(), "Version of kvatd: %s\n", KVATD_VERSION);
        return 1;
      case 'h':
        kvatd_printUsage(program, config);
        return 1;
      case 'f':
      case kConfigFile:
        kvat_setString(&config->config_file, arg);
        break;
      case kComputerId:
        kvat_setString(&config->computer_id, arg);
        break;
      case kHostname:
        kvat_setString(&config->hostname, arg);
        break;
      case kStartDelay:
        config->start_delay = minutesArgument(arg);
        break;
      case kPeriod:
        config->period = minutesArgument(arg);
        break;
      case kUpdateDirectory:
        kvat_setString(&config->update_directory, arg);
        break;
      case kRemoveUpdateFile:
        if (arg == nullptr || std::strtol(arg, nullptr, 10) != 0)
          config->flags_c |= KVAT_CFG_REMOVE_UPDATE_FILE;
        else
          config->flags_c &= static_cast<std::uint8_t>(~KVAT_CFG_REMOVE_UPDATE_FILE);
        break;
      default:  // --force, an unknown option or a missing argument
        kvatd_printUsage(program, config);
        return -1;
    }
  }
}

int kvatd_checkConfig(kvat_config* config) {
  kvat_log_path = config->logfile;
  kvat_padComputerId(config);
  if (config->hostname == nullptr || config->hostname[0] == '\0') {
    std::fprintf(sys::err(), "Undefined hostname (use option --%s)!\n", "hostname");
    return -1;
  }
  // The command line refuses a device that is no whole disk; from the configuration file
  // it would let the daemon run on and have every import fail, without a word at the
  // daemon's usual verbosity.
  if (const char* device = config->install_device; device != nullptr) {
    // An empty name would be refused by the system alone, without saying which setting.
    if (device[0] == '\0') {
      std::fprintf(sys::err(), "Undefined install device (use option --%s)!\n", "install_device");
      return -1;
    }
    if (endsInDigit(device)) {
      std::fprintf(sys::err(), "%s does not look like a device!\n", device);
      return -1;
    }
    // Only the name is judged: a stick that holds the installation may come later.
    if (kvat_sayWhyDiskUnusable(device, "the daemon's imports", false)) return -1;
  }
  // A period of 0 or less would have the daemon import without ever sleeping, deaf to
  // SIGTERM and holding the machine; one too long for a sleep to count would wrap round
  // to a short one.  Either gets the default, as 0 always did.
  if (config->period <= 0 || config->period > kMaxMinutes) {
    kvat_logMessage("Invalid timer period: %i minutes -> changed to default value: %i minutes\n", config->period,
                    kDefaultPeriod);
    config->period = kDefaultPeriod;
  }
  if (config->start_delay < 0 || config->start_delay > kMaxMinutes) {
    kvat_logMessage("Invalid start delay: %i minutes -> changed to default value: %i minutes\n",
                    config->start_delay, kDefaultStartDelay);
    config->start_delay = kDefaultStartDelay;
  }
  return 0;
}

int kvatd_lockPidFile() {
  if (kvatd_pid_fd < 0) {
    auto fd = sys::open(KVATD_PID_FILE, sys::kReadWrite | sys::kCreate, 0644);
    if (!fd) {
      std::fprintf(sys::err(), "can't open or create %s: %s\n", KVATD_PID_FILE,
                   sys::errorText(fd.error()).c_str());
      return -1;
    }
    sys::UniqueFd file(*fd);
    if (auto locked = sys::flockExclusiveNonBlocking(file.get()); !locked) {
      char text[16] = {};
      auto got = sys::read(file.get(), std::as_writable_bytes(std::span(text, sizeof text - 1)));
      const int otherPid = got ? std::atoi(text) : 0;
      std::fprintf(sys::err(), "can't lock %s, otherpid may be %d: %s\n", KVATD_PID_FILE, otherPid,
                   sys::errorText(locked.error()).c_str());
      return -1;
    }
    (void)sys::setCloseOnExec(file.get());
    kvatd_pid_fd = file.release();
  }
  const std::string line = std::to_string(sys::getpid()) + "\n";
  // A full file system lets the file be created but not written: a start script would
  // find no process ID to stop, so the daemon does not start, and says why.
  const auto refuse = [](int error) {
    std::fprintf(sys::err(), "can't write %s: %s\n", KVATD_PID_FILE, sys::errorText(error).c_str());
    return -1;
  };
  if (auto moved = sys::lseek(kvatd_pid_fd, 0, sys::Whence::Set); !moved) return refuse(moved.error());
  if (auto written = sys::writeAll(kvatd_pid_fd, std::as_bytes(std::span(line.data(), line.size()))); !written)
    return refuse(written.error());
  if (auto cut = sys::ftruncate(kvatd_pid_fd, static_cast<std::int64_t>(line.size())); !cut)
    return refuse(cut.error());
  return 0;
}

int kvatd_redirectOutput(const kvat_config* config) {
  if (config == nullptr || config->logfile == nullptr) return -1;
  {
    // A link or another user's file is refused with its reason, and so is not used.
    int openError = 0;
    const int probe = kvat_openLogFile(config->logfile, true, &openError);
    if (probe == -2) {
      std::fprintf(sys::err(), "can't open logfile %s: %s\n", config->logfile, sys::errorText(openError).c_str());
    }
    if (probe < 0) return -1;
    (void)sys::close(probe);
  }
  std::fflush(sys::out());
  std::fflush(sys::err());
  for (sys::Fd fd : {0, 1, 2}) (void)sys::close(fd);
  (void)sys::open("/dev/null", sys::kReadWrite);
  // Judged again: whatever took the name since the probe gets nothing, /dev/null does.
  if (kvat_openLogFile(config->logfile, false, nullptr) < 0) (void)sys::open("/dev/null", sys::kReadWrite);
  (void)sys::dup(1);
  std::setvbuf(sys::out(), nullptr, _IONBF, 0);
  return 0;
}

void kvatd_printUsage(const char* program, const kvat_config* config) {
  std::FILE* out = sys::out();
  const char* logfile = config != nullptr && config->logfile != nullptr ? config->logfile : "";
  std::fprintf(out, "Kelvatra daemon, Version %s\n", KVATD_VERSION);
  std::fprintf(out, " The daemon periodically imports a Kelvatra user file or incremental update files\n");
  std::fprintf(out, " from a defined location.\n\n");
  std::fprintf(out, "usage:\n");
  std::fprintf(out, " %s -h\n", program);
  std::fprintf(out, " %s --help\n", program);
  std::fprintf(out, "    -> print this message\n\n");
  std::fprintf(out, " %s -V\n", program);
  std::fprintf(out, " %s --version\n", program);
  std::fprintf(out, "    -> print version information about this program\n\n");
  std::fprintf(out, " %s [-v] [-f <filename>] [--%s <filename>] [--%s]\n", program, "user_file",
               "remove_user_file");
  std::fprintf(out, "    [--%s <filename>] [--%s] [--%s <filename>]\n", "update_directory",
               "remove_update_file", "logfile");
  std::fprintf(out, "    [--%s <minutes>] [--%s <minutes>] [--%s <string>]\n", "start_delay", "period",
               "computer_id");
  std::fprintf(out, "    [--%s <device filename>]\n", "install_device");
  std::fprintf(out, "    -> start the daemon\n");
  std::fprintf(out, "         -v ... write more information into logfile\n");
  std::fprintf(out, "         -f <filename> ... name of configuration file, default is \"%s\"\n",
               KVAT_DEFAULT_CONFIG_FILE);
  std::fprintf(out, "                           (most of command line options can be set in that file)\n");
  std::fprintf(out, "         --%s <filename> ... name of Kelvatra user file\n", "user_file");
  std::fprintf(out, "         --%s ... if set, then the user file will be removed after import\n",
               "remove_user_file");
  std::fprintf(out, "                   (--%s=0 disabled the option if enabled via config file)\n",
               "remove_user_file");
  std::fprintf(out, "         --%s <directory> ... name of directory where incremental update files\n",
               "update_directory");
  std::fprintf(out, "                    are expected (only used in software version)\n");
  std::fprintf(out, "         --%s ... if set, then the update file will be removed after import\n",
               "remove_update_file");
  std::fprintf(out, "                   (--%s=0 disabled the option if enabled via config file)\n",
               "remove_update_file");
  std::fprintf(out, "         --%s <filename> ... name of logfile (default is \"%s\")\n", "logfile", logfile);
  std::fprintf(out, "         --%s <minutes> ... sleep this number of minutes until first import starts\n",
               "start_delay");
  std::fprintf(out, "         --%s <minutes> ... time periode in minutes for import of Kelvatra user file\n",
               "period");
  std::fprintf(out, "         --%s <string> ... defines the computer ID (defined in Vellocon\n", "computer_id");
  std::fprintf(out, "                           as \"Computer SN\")\n");
  std::fprintf(out, "         --%s <string> defines the hostname (defined in Vellocon as \"Computer Name\")\n",
               "hostname");
  std::fprintf(out, "         --%s <device filename> ... to explicitely define destination hard\n",
               "install_device");
  std::fprintf(out, "             disk device (not partition!) where Kelvatra is installed (normally not needed)\n");
}

void kvatd_onHangup(int) { hangupSeen = 1; }
void kvatd_onTerminate(int) { terminateSeen = 1; }

int kvatd_main(int argc, char** argv) {
  const char* program = programName(argc > 0 && argv[0] != nullptr ? argv[0] : "kvatd");
  kvat_log_path = nullptr;
  hangupSeen = 0;
  terminateSeen = 0;
  kvatd_pid_fd = -1;
  // Installed set-user-ID, any user would choose the configuration file and with it the
  // files root reads, imports and writes to: refuse instead.
  if (sys::geteuid() != sys::getuid()) {
    std::fprintf(sys::err(), "%s: refusing to run set-user-ID\n", program);
    return 1;
  }
  if (sys::getuid() != 0) {
    std::fprintf(sys::err(), "%s: only root can do that\n", program);
    return 1;
  }

  const char* named = kvat_findConfigFileArg(argc, argv);
  kvatd_initConfig(&kvatd_config, named);
  const std::string readAtStart = kvatd_config.config_file != nullptr ? kvatd_config.config_file : "";
  if (kvat_readStartConfigFile(&kvatd_config, named) == KVAT_CONFIG_FILE_REFUSED) return endProcess(255);
  switch (kvatd_parseOptions(argc, argv, &kvatd_config, program)) {
    case 1:
      return endProcess(0);
    case -1:
      return endProcess(255);
    default:
      break;
  }
  kvat_sayConfigFileNotRead(&kvatd_config, readAtStart.c_str());
  if (kvatd_checkConfig(&kvatd_config) != 0) return endProcess(255);
  if (kvat_initGlobalData() != 0) return endProcess(255);

  const unsigned state = kvatd_config.driver_info.state;
  if (kvatd_config.driver_info_valid != 0 &&
      (((state & KVAT_STATUS_OK) != 0 && kvatd_config.driver_info.installation_type == 0) ||
       ((state & KVAT_STATUS_INSTALLATION_MODE) != 0 && (kvatd_config.flags_a & KVAT_CFG_SINGLE) != 0))) {
    std::fprintf(sys::err(), "Single User Installation of Kelvatra detected -> daemon exited.\n");
    if (kvatd_config.verbose != 0)
      std::fprintf(sys::err(), "Use Kelvatra daemon only for Vellocon based installations!\n");
    return endProcess(0);
  }

  // A daemon that can never import would run on without a word at its usual verbosity.
  const auto defined = [](const char* setting) { return setting != nullptr && setting[0] != '\0'; };
  if (!defined(kvatd_config.user_file) && !defined(kvatd_config.update_directory)) {
    std::fprintf(sys::err(), "Nothing to import: neither a user file (option --user_file) nor an update directory "
                             "(option --update_directory) is defined!\n");
    return endProcess(255);
  }
  if (defined(kvatd_config.update_directory) && !defined(kvatd_config.computer_id)) {
    std::fprintf(sys::err(), "Warning: no computer ID defined (option --computer_id): the update files in %s are "
                             "never imported.\n", kvatd_config.update_directory);
  } else if (defined(kvatd_config.update_directory) && std::strlen(kvatd_config.computer_id) < 8) {
    // The names keep their length of 26 characters whatever the ID: the administration's
    // files named after a short ID are shorter and are never taken.  The ID itself stays
    // out of the log.
    std::fprintf(sys::err(), "Warning: the computer ID (option --computer_id) has fewer than 8 characters: update "
                             "files in %s are imported only under names of 26 characters (\"rc_\", the ID, \".\" and "
                             "digits to fill).\n", kvatd_config.update_directory);
  }

  if (kvatd_lockPidFile() != 0) return endProcess(255);
  (void)sys::signal(SIGHUP, kvatd_onHangup);
  (void)sys::signal(SIGTERM, kvatd_onTerminate);

  // Nothing buffered may be written twice, by parent and child.
  std::fflush(sys::out());
  std::fflush(sys::err());
  auto pid = sys::fork();
  if (!pid) {
    // No daemon runs: a start script must not take this for a successful start.
    kvat_logMessage("can't fork");
    return endProcess(255);
  }
  // The parent's part ends here: status 0 and nothing else, since the child shares the
  // locked pid file and every other resource it holds.
  if (*pid > 0) sys::exit(0);
  (void)sys::setsid();
  if (kvatd_lockPidFile() != 0) return endProcess(255);
  (void)kvatd_redirectOutput(&kvatd_config);

  const std::string started = std::string("Kelvatra daemon version ") + KVATD_VERSION + " started.";
  sys::syslog(kLogInfo, started);
  if (kvatd_config.verbose > 1) {
    kvat_logMessage("Kelvatra daemon version %s started.\n", KVATD_VERSION);
    kvat_logMessage("start delay is %i minutes, period is %i minutes.\n", kvatd_config.start_delay,
                    kvatd_config.period);
  }

  if (const int status = sleepMinutes(kvatd_config.start_delay); status >= 0) return status;
  for (;;) {
    // The configured user file deserves the same distrust as the update files: whoever
    // could change it would decide who logs on.  It is imported in every cycle while it
    // is there: a kept central file puts back the table it describes, and only the
    // update files still in the directory are applied over it again.
    if (kvatd_mayImportUserFile(kvatd_config.user_file)) (void)kvat_updateUserFile(&kvatd_config);
    // Signals are looked at between imports: SIGTERM ends the daemon before the next one.
    if (const int status = handleSignals(); status >= 0) return status;
    (void)kvatd_importUpdateFiles(&kvatd_config, [] { return terminateSeen != 0; });
    if (const int status = sleepMinutes(kvatd_config.period); status >= 0) return status;
  }
}
