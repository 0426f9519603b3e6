// kvat_ctrl on the host, which has no driver: the program-name test, the root and
// set-user-ID checks, the command line over the configuration file, the usage texts and
// the exit statuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ctrl/options.h"
#include "lib/config.h"
#include "scripted_system.h"

int kvat_ctrl_main(int argc, char** argv);

namespace {

namespace fs = std::filesystem;
namespace sys = kvat::sys;

using Outcome = kvat_test::ProgramOutcome;

class KvatCtrl : public testing::Test {
 protected:
  void SetUp() override {
    config = fs::temp_directory_path() / ("kvat_ctrl_test_" + std::to_string(::getpid()) + ".conf");
    writeConfig("logfile=/nonexistent/kvat.log\n");
  }
  void TearDown() override { fs::remove(config); }

  void writeConfig(const std::string& text) { std::ofstream(config) << text; }

  // Runs the program as `name` with the configuration file and the arguments.
  Outcome run(const std::string& name, std::vector<std::string> args, unsigned uid = 0, unsigned euid = 0) {
    args.insert(args.begin(), {name, "-f", config.string()});
    return kvat_test::runProgramAs(kvat_ctrl_main, std::move(args), uid, euid);
  }

  fs::path config;
};

TEST_F(KvatCtrl, CommandLinesAndTheirExitStatus) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    unsigned uid, euid;
    int status;
    std::string err;  // exact standard error
  };
  const std::vector<Case> cases = {
      {"kvat_ctrl", {"--status"}, 1000, 1000, 1, "kvat_ctrl: only root can do that\n"},
      {"/sbin/kvat_ctrl", {"--status"}, 1000, 1000, 1, "kvat_ctrl: only root can do that\n"},
      {"kvat_status", {"--status"}, 1000, 0, 1, "kvat_status: refusing to run set-user-ID\n"},
      {"kvat_ctrl", {"--status"}, 0, 0, 0, ""},
      {"kvat_status", {"--status"}, 1000, 1000, 0, ""},
      {"kvat_ctrl", {"--install", "--install"}, 0, 0, 255, "Invalid parameters!\n"},
      {"kvat_ctrl", {"--install", "--update"}, 0, 0, 255, "Invalid parameters!\n"},
      {"kvat_ctrl", {"--install_device=/dev/hda1", "--status"}, 0, 0, 255,
       "/dev/hda1 does not look like a device!\n"},
      {"kvat_ctrl", {"--install_device=/dev/hda", "--status"}, 0, 0, 0, ""},
      {"kvat_ctrl", {"--installation_device=", "--status"}, 0, 0, 0, ""},
      {"kvat_ctrl", {"--keyboard_language=99", "--status"}, 0, 0, 0,
       "Warning: invalid keyboard language definition (99), resetting to default (0)\n"},
      {"kvat_ctrl", {"--disk_key=xyz", "--status"}, 0, 0, 0,
       "Warning: invalid key length (option --disk_key, expected length: 32), argument ignored.\n"},
      {"kvat_ctrl", {"--install"}, 0, 0, 255,
       "Unable to install Kelvatra: driver must be in INSTALL MODE (current status: 0x00000001)!\n"},
      {"kvat_ctrl", {"-V"}, 0, 0, 255, "Unable to get version of driver!\n"},
      {"kvat_ctrl", {"--hd_plain"}, 0, 0, 255, "kvat_ctrl: option '--hd_plain' requires an argument\n"},
      {"kvat_ctrl", {"--floppy", "--status"}, 0, 0, 255,
       "kvat_ctrl: option '--floppy' is ambiguous; possibilities: '--floppy_encrypted' "
       "'--floppy_plain' '--floppy_mbr_file' '--floppy_device' '--floppy_key'\n"},
      {"kvat_ctrl", {"--status", "--foo"}, 0, 0, 255, "kvat_ctrl: unrecognized option '--foo'\n"},
      {"kvat_ctrl", {"-t", "x", "--status"}, 0, 0, 255, ""},
      {"kvat_ctrl", {}, 0, 0, 255, ""},
      {"kvat_ctrl", {"--stat", "/dev/hda", "extra"}, 0, 0, 0, ""},
      {"kvat_status", {"--install"}, 1000, 1000, 255, "kvat_status: unrecognized option '--install'\n"},
      {"kvat_status", {"--config_file", "x"}, 1000, 1000, 255,
       "kvat_status: unrecognized option '--config_file'\n"},
      {"kvat_status", {"-i"}, 1000, 1000, 255, "kvat_status: invalid option -- 'i'\n"},
  };
  for (const Case& c : cases) {
    std::string line = c.name;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const Outcome r = run(c.name, c.args, c.uid, c.euid);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(KvatCtrl, StatusWithoutADriverIsTheLibrarysCode) {
  EXPECT_EQ(run("kvat_ctrl", {"--status"}).out, "0x00000001\n");
  const Outcome verbose = run("kvat_status", {"-v", "--status"}, 1000, 1000);
  EXPECT_EQ(verbose.out.substr(0, verbose.out.find("The following")),
            "Error: device /dev/kvat not found!\nFloppy is currently switched to PLAIN\n");
}

TEST_F(KvatCtrl, UsageTextsFollowNameAndVerbosity) {
  const Outcome restricted = run("kvat_status", {"-h"}, 1000, 1000);
  EXPECT_EQ(restricted.status, 255);
  EXPECT_EQ(restricted.out.substr(0, restricted.out.find('\n') + 1),
            "Kelvatra managment utility, Version 0.6 (software version)\n");
  EXPECT_TRUE(restricted.out.ends_with(
      "\n kvat_status [-v] --status=<device filename>\n"
      "    -> print Kelvatra related status information of the given device\n"
      "         -v ... verbose (more infos)\n\n"));
  EXPECT_EQ(restricted.out.find("--hd_plain"), std::string::npos);
  EXPECT_EQ(restricted.out, run("kvat_status", {"--foo"}, 1000, 1000).out);

  struct Case {
    std::vector<std::string> args;
    bool partitionLines, userTableSection;
  };
  for (const Case& c : {Case{{"-h"}, false, false}, Case{{"-v", "-h"}, true, true},
                        Case{{"-v", "--foo"}, false, true}}) {
    SCOPED_TRACE(c.args.back());
    const Outcome full = run("kvat_ctrl", c.args);
    EXPECT_EQ(full.status, 255);
    EXPECT_NE(full.out.find(" kvat_ctrl --hd_plain <device filename>\n"), std::string::npos);
    EXPECT_EQ(full.out.find("--install_partition") != std::string::npos, c.partitionLines);
    EXPECT_EQ(full.out.find("\n kvat_ctrl --dump_user_table [OPTIONS]\n") != std::string::npos,
              c.userTableSection);
    // The logfile lines show the configured file, not the default.
    EXPECT_NE(full.out.find("--logfile <filename> ... name of logfile (default is \"/nonexistent/kvat.log\")"),
              std::string::npos);
  }
}

// The record after the defaults, the file and the command line.
struct Parsed {
  kvat_config config{};
  ParseOutcome outcome{};
  std::vector<std::string> argvAfter;
  ~Parsed() { kvat_freeConfig(&config); }
};

void parse(Parsed& p, const fs::path& file, std::vector<std::string> args, bool restricted = false) {
  args.insert(args.begin(), "kvat_ctrl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kvat_test::ScriptedSystem quiet;
  sys::ScopedSystem scoped(quiet);
  kvat_initConfig(&p.config, file.c_str(), restricted);
  (void)kvat_readConfigFile(&p.config);
  p.outcome = kvat_parseOptions(&p.config, static_cast<int>(args.size()), argv.data());
  for (std::size_t i = 0; i < args.size(); ++i) p.argvAfter.emplace_back(argv[i], std::strlen(argv[i]));
}

TEST_F(KvatCtrl, CommandLineOverTheConfigurationFile) {
  writeConfig("single=1\nverbose=2\nbackup_path=/var/backup\nremove_user_file=1\n");
  Parsed p;
  parse(p, config, {"--single=0", "-v", "--backup_path=", "--remove_user_file", "--status=/dev/sda",
                    "--password_lifetime=0", "--keyboard_language", "7"});
  EXPECT_EQ(p.outcome, ParseOutcome::Done);
  EXPECT_EQ(p.config.flags_a & KVAT_CFG_SINGLE, 0);
  EXPECT_EQ(p.config.verbose, 3);
  EXPECT_STREQ(p.config.backup_path, "/var/backup");
  EXPECT_NE(p.config.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
  EXPECT_EQ(p.config.command, KVAT_CMD_STATUS);
  EXPECT_STREQ(p.config.device, "/dev/sda");
  EXPECT_EQ(p.config.keyboard_language, 7);
  kvat_checkConfig(&p.config);
  EXPECT_EQ(p.config.password_flags & KVAT_PW_CHECK_LIFETIME, 0);
  EXPECT_NE(p.config.password_flags & KVAT_PW_CHECK_USAGE_COUNT, 0);
  EXPECT_STREQ(p.config.floppy_device, "/dev/fd0");

  Parsed plain;
  parse(plain, config, {"--status", "--single"});
  EXPECT_EQ(plain.config.device, nullptr);
  EXPECT_NE(plain.config.flags_a & KVAT_CFG_SINGLE, 0);
}

TEST_F(KvatCtrl, SecretsLeaveTheArgumentVector) {
  const std::string key(64, 'a');
  Parsed p;
  parse(p, config, {"--disk_key=" + key, "--password_reset_code", "reset-me", "--user_id", "alice",
                    "--floppy_key", key, "-i"});
  EXPECT_EQ(p.outcome, ParseOutcome::Done);
  ASSERT_NE(p.config.disk_key, nullptr);
  EXPECT_EQ(p.config.disk_key[0], 0xAA);
  ASSERT_NE(p.config.floppy_key, nullptr);
  EXPECT_STREQ(p.config.password_reset_code, "reset-me");
  for (const std::string& arg : p.argvAfter) {
    EXPECT_EQ(arg.find("reset-me"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("aaaa"), std::string::npos) << arg;
  }
  EXPECT_NE(std::find(p.argvAfter.begin(), p.argvAfter.end(), "alice"), p.argvAfter.end());
  EXPECT_NE(std::find(p.argvAfter.begin(), p.argvAfter.end(), "--disk_key="), p.argvAfter.end());
}

}  // namespace
