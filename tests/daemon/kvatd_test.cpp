// kvatd on the host up to the point where it would lock its pid file: the root and
// set-user-ID checks, the command line and the exit statuses of its refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/kvatd.h"
#include "lib/config.h"
#include "lib/log.h"
#include "scripted_system.h"

namespace {

namespace fs = std::filesystem;

using Outcome = kvat_test::ProgramOutcome;

class Kvatd : public testing::Test {
 protected:
  void SetUp() override {
    config = fs::temp_directory_path() / ("kvatd_test_" + std::to_string(::getpid()) + ".conf");
    std::ofstream(config) << "logfile=/nonexistent/kvatd.log\n";
    // The administrator's file: root's (see ScriptedUser), mode 0644 whatever the umask.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  }
  void TearDown() override { fs::remove(config); }

  Outcome run(std::vector<std::string> args, unsigned uid = 0, unsigned euid = 0) {
    args.insert(args.begin(), {"kvatd", "-f", config.string()});
    return kvat_test::runProgramAs(kvatd_main, std::move(args), uid, euid);
  }

  std::string notRead(const std::string& named) const {
    return "Warning: configuration file \"" + named +
           "\" not read (at start only a name given as the argument after -f or --config_file is read, here \"" +
           config.string() + "\").\n";
  }

  fs::path config;
};

TEST_F(Kvatd, CommandLinesThatStopBeforeThePidFile) {
  const std::string usageStart = "Kelvatra daemon, Version 0.2\n";
  struct Case {
    std::vector<std::string> args;
    unsigned uid, euid;
    int status;
    std::string outStart;  // standard output starts with this
    std::string err;       // exact standard error
  };
  const std::vector<Case> cases = {
      {{"-V"}, 1000, 1000, 1, "", "kvatd: only root can do that\n"},
      {{"-V"}, 1000, 0, 1, "", "kvatd: refusing to run set-user-ID\n"},
      {{"-V"}, 0, 0, 0, "Version of kvatd: 0.2\n", ""},
      {{"--version"}, 0, 0, 0, "Version of kvatd: 0.2\n", ""},
      {{"-h"}, 0, 0, 0, usageStart, ""},
      {{"--hostname=h", "--help"}, 0, 0, 0, usageStart, ""},
      {{"--force"}, 0, 0, 255, usageStart, ""},
      {{"--foo"}, 0, 0, 255, usageStart, "kvatd: unrecognized option '--foo'\n"},
      {{"--disk_key=00112233445566778899aabbccddeeff"}, 0, 0, 255, usageStart,
       "kvatd: unrecognized option '--disk_key'\n"},
      {{"--remove_user_file"}, 0, 0, 255, usageStart, "kvatd: unrecognized option '--remove_user_file'\n"},
      {{"--logfile"}, 0, 0, 255, usageStart, "kvatd: option '--logfile' requires an argument\n"},
      {{"-x"}, 0, 0, 255, usageStart, "kvatd: invalid option -- 'x'\n"},
      {{"--install_device=/dev/hda1"}, 0, 0, 255, "", "/dev/hda1 does not look like a device!\n"},
      {{"--installation_device", "/dev/sda2", "-V"}, 0, 0, 255, "", "/dev/sda2 does not look like a device!\n"},
      {{"--install_device=/dev/hda", "-V"}, 0, 0, 0, "Version of kvatd: 0.2\n", ""},
      {{"--install_device="}, 0, 0, 255, "", "Undefined install device (use option --install_device)!\n"},
      {{"--hostname="}, 0, 0, 255, "", "Undefined hostname (use option --hostname)!\n"},
      {{"--hostname=h"}, 0, 0, 255, "",
       "Nothing to import: neither a user file (option --user_file) nor an update directory (option "
       "--update_directory) is defined!\n"},
      // Forms of the option that the pre-scan does not see: the file read is another.
      {{"--config_file=/nonexistent/other.conf", "--hostname="}, 0, 0, 255, "",
       notRead("/nonexistent/other.conf") + "Undefined hostname (use option --hostname)!\n"},
      {{"-f/nonexistent/other.conf", "--hostname="}, 0, 0, 255, "",
       notRead("/nonexistent/other.conf") + "Undefined hostname (use option --hostname)!\n"},
  };
  for (const Case& c : cases) {
    std::string line = "kvatd";
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const Outcome r = run(c.args, c.uid, c.euid);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
    if (c.outStart.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
  // Named where the pre-scan sees it, a file that cannot be read stops the daemon.
  const Outcome r = kvat_test::runProgramAs(kvatd_main, {"kvatd", "-f", "/nonexistent/other.conf"}, 0, 0);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "/nonexistent/other.conf: No such file or directory\n"
                   "Error: configuration file \"/nonexistent/other.conf\" could not be read: nothing done!\n");
}

// A configuration that group or others may write is a refused start, said before any
// setting of it (its log among them) is used.
TEST_F(Kvatd, ConfigurationOthersMayWriteIsARefusedStart) {
  fs::permissions(config, fs::perms::group_write, fs::perm_options::add);
  // An empty host name would stop the start too, later: the refusal comes first.
  const Outcome r = run({"--hostname="});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: configuration file \"" + config.string() +
                       "\" can be written by group or others (mode 0664): refused, nothing done!\n");
  EXPECT_EQ(r.out, "");
}

TEST(KvatdOptions, ActInTheOrderGivenOverTheDefaults) {
  kvat_config config;
  ASSERT_EQ(kvatd_initConfig(&config, "/nonexistent.conf"), 0);
  EXPECT_EQ(config.start_delay, 10);
  EXPECT_EQ(config.period, 90);
  EXPECT_STREQ(config.logfile, "/var/log/kvatd.log");
  EXPECT_NE(config.flags_a & KVAT_CFG_DAEMON_MODE, 0);

  std::vector<std::string> args = {"kvatd", "--period", "5", "--start_delay=0", "-v", "-v",
                                   "--remove_update_files", "--user_file", "/a", "--user_file=/b",
                                   "--computer_id=1234567890", "--period=0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(kvatd_parseOptions(static_cast<int>(args.size()), argv.data(), &config, "kvatd"), 0);
  EXPECT_EQ(config.start_delay, 0);
  EXPECT_EQ(config.verbose, 2);
  EXPECT_STREQ(config.user_file, "/b");
  EXPECT_NE(config.flags_c & KVAT_CFG_REMOVE_UPDATE_FILE, 0);
  kvat_setString(&config.logfile, nullptr);  // no log file on the host
  ASSERT_EQ(kvatd_checkConfig(&config), 0);
  EXPECT_EQ(config.period, 90);  // 0 falls back to the default

  std::vector<std::string> off = {"kvatd", "--remove_update_file=0"};
  std::vector<char*> offArgv = {off[0].data(), off[1].data(), nullptr};
  ASSERT_EQ(kvatd_parseOptions(2, offArgv.data(), &config, "kvatd"), 0);
  EXPECT_EQ(config.flags_c & KVAT_CFG_REMOVE_UPDATE_FILE, 0);
  kvat_freeConfig(&config);
}

// A period or start delay that no sleep can count right (none, negative, or so long that
// its seconds wrap round) gets the default, with a line in the log; a delay of 0 starts
// at once.  Numbers beyond 32 bits on the command line do not wrap into the range.
TEST(KvatdOptions, OutOfRangePeriodsAndStartDelaysGetTheDefault) {
  const fs::path log = fs::temp_directory_path() / ("kvatd_period_" + std::to_string(::getpid()) + ".log");
  struct Case {
    std::string period, delay;
    std::int32_t wantPeriod, wantDelay;
    std::string logged;  // a line of the log, or nothing
  };
  const std::vector<Case> cases = {
      {"5", "0", 5, 0, ""},
      {"35791394", "35791394", 35791394, 35791394, ""},  // the longest count of seconds
      {"0", "10", 90, 10, "Invalid timer period: 0 minutes -> changed to default value: 90 minutes\n"},
      {"-1", "10", 90, 10, "Invalid timer period: -1 minutes -> changed to default value: 90 minutes\n"},
      {"35791395", "10", 90, 10, "Invalid timer period: 35791395 minutes -> changed to default value: 90 minutes\n"},
      {"99999999999", "10", 90, 10,
       "Invalid timer period: 2147483647 minutes -> changed to default value: 90 minutes\n"},
      {"60", "-5", 60, 10, "Invalid start delay: -5 minutes -> changed to default value: 10 minutes\n"},
      {"60", "-99999999999", 60, 10,
       "Invalid start delay: -2147483648 minutes -> changed to default value: 10 minutes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("period " + c.period + ", start delay " + c.delay);
    fs::remove(log);
    kvat_config config;
    ASSERT_EQ(kvatd_initConfig(&config, "/nonexistent.conf"), 0);
    std::vector<std::string> args = {"kvatd", "--hostname=h", "--period=" + c.period, "--start_delay=" + c.delay,
                                     "--logfile=" + log.string(), "--user_file=/nonexistent/users.prf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(kvatd_parseOptions(static_cast<int>(args.size()), argv.data(), &config, "kvatd"), 0);
    ASSERT_EQ(kvatd_checkConfig(&config), 0);
    EXPECT_EQ(config.period, c.wantPeriod);
    EXPECT_EQ(config.start_delay, c.wantDelay);
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    kvat_log_path = nullptr;
    kvat_freeConfig(&config);
  }
  fs::remove(log);
}

}  // namespace
