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

#include "ctrl/kvat_ctrl.h"
#include "ctrl/options.h"
#include "ctrl/usage.h"
#include "lib/config.h"
#include "scripted_system.h"

namespace {

namespace fs = std::filesystem;
namespace sys = kvat::sys;

using Outcome = kvat_test::ProgramOutcome;

// Each test gets a configuration file in the temporary directory whose only line points the log
// into a directory that does not exist. That value is also what the full usage text shows as the
// logfile default, so the usage test depends on it.
class KvatCtrl : public testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time from sharing one
  // file. Tests that need other settings call writeConfig again after this.
  void SetUp() override {
    config = fs::temp_directory_path() / ("kvat_ctrl_test_" + std::to_string(::getpid()) + ".conf");
    writeConfig("logfile=/nonexistent/kvat.log\n");
  }
  // fs::remove returns false rather than throwing when the file is already gone.
  void TearDown() override { fs::remove(config); }

  // The administrator's file: root's (see ScriptedUser), mode 0644 whatever the umask.
  void writeConfig(const std::string& text) {
    // The temporary stream truncates the file, writes it and is closed at the end of this
    // statement, so the permissions below apply to the finished file.
    std::ofstream(config) << text;
    // Without perm_options this replaces the mode outright, giving 0644 whatever the umask. The
    // writable-configuration test adds group and others write to this and gets 0666.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  }

  // Runs the program as `name` with the configuration file and the arguments.
  Outcome run(const std::string& name, std::vector<std::string> args, unsigned uid = 0, unsigned euid = 0) {
    // The name becomes argv[0], followed by -f and this fixture's file, so the pre-scan always
    // finds the configuration. For example, run("kvat_status", {"-h"}) runs "kvat_status -f
    // <config> -h".
    args.insert(args.begin(), {name, "-f", config.string()});
    // The real and effective user ids default to 0, which is root.
    return kvat_test::runProgramAs(kvat_ctrl_main, std::move(args), uid, euid);
  }

  // This is the warning expected when a form of the option that the pre-scan misses names another
  // file. It names that file and also the one actually read, this fixture's.
  std::string notRead(const std::string& named) const {
    return "Warning: configuration file \"" + named +
           "\" not read (at start only a name given as the argument after -f or --config_file is read, here \"" +
           config.string() + "\").\n";
  }

  fs::path config;
};

// Each row is one whole command line, with the exact standard error and exit status expected.
// Standard output is not checked here.
TEST_F(KvatCtrl, CommandLinesAndTheirExitStatus) {
  // The name is argv[0], and it picks the program's behaviour: "kvat_status" accepts a restricted
  // set of options without root, and "/sbin/kvat_ctrl" shows that the error prefix uses only the
  // base name.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // A real id of 1000 with an effective id of 0 acts as a set-user-ID start; equal ids act as a
    // plain user or root.
    unsigned uid, euid;
    // In this table, 1 is given only for the root and set-user-ID refusals; every other error
    // gives 255.
    int status;
    std::string err;  // exact standard error
  };
  // Rows with status 0 and no error are commands that ran against the driverless host. "--stat" is
  // accepted as a unique prefix of "--status", while "--floppy" matches five names and is refused.
  // A partition name such as /dev/hda1 is refused, while the whole disk /dev/hda passes. "-t x"
  // and an empty command line give 255 with nothing on standard error. For misspelt names, the
  // messages show only the option name, never the text after it.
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
      // Forms of the option that the pre-scan does not see: the file read is another.
      {"kvat_ctrl", {"--config_file=/nonexistent/other.conf", "--status"}, 0, 0, 0, notRead("/nonexistent/other.conf")},
      {"kvat_status", {"-f/nonexistent/other.conf", "--status"}, 1000, 1000, 0, notRead("/nonexistent/other.conf")},
      {"kvat_ctrl", {"--installation_device=", "--status"}, 0, 0, 0, ""},
      {"kvat_ctrl", {"--keyboard_language=99", "--status"}, 0, 0, 0,
       "Warning: invalid keyboard language definition (99), resetting to default (0)\n"},
      {"kvat_ctrl", {"--disk_key=xyz", "--status"}, 0, 0, 0,
       "Warning: invalid key length (option --disk_key, expected length: 64 hexadecimal digits), argument ignored.\n"},
      {"kvat_ctrl", {"--install"}, 0, 0, 255,
       "Unable to install Kelvatra: driver must be in INSTALL MODE (current status: 0x00000001)!\n"},
      {"kvat_ctrl", {"-V"}, 0, 0, 255, "Unable to get version of driver!\n"},
      {"kvat_ctrl", {"-d"}, 0, 0, 255,
       "Error: Kelvatra seems not to be installed!\nopen: /dev/kvat: No such file or directory\n"
       " The Kelvatra module (\"kvat\") must be loaded.\n"},
      {"kvat_ctrl", {"--hd_plain"}, 0, 0, 255, "kvat_ctrl: option '--hd_plain' requires an argument\n"},
      {"kvat_ctrl", {"--floppy", "--status"}, 0, 0, 255,
       "kvat_ctrl: option '--floppy' is ambiguous; possibilities: '--floppy_encrypted' "
       "'--floppy_plain' '--floppy_mbr_file' '--floppy_device' '--floppy_key'\n"},
      {"kvat_ctrl", {"--status", "--foo"}, 0, 0, 255, "kvat_ctrl: unrecognized option '--foo'\n"},
      // What follows '=' of a misspelt name may be a key or a reset code.
      {"kvat_ctrl", {"nonoption", "--disk-key=00112233445566778899aabbccddeeff", "--status"}, 0, 0, 255,
       "kvat_ctrl: unrecognized option '--disk-key'\n"},
      {"kvat_ctrl", {"--disk_key00112233445566778899aabbccddeeff", "--status"}, 0, 0, 255,
       "kvat_ctrl: unrecognized option '--disk_key...'\n"},
      {"kvat_ctrl", {"--floppy=00112233445566778899aabbccddeeff", "--status"}, 0, 0, 255,
       "kvat_ctrl: option '--floppy' is ambiguous; possibilities: '--floppy_encrypted' "
       "'--floppy_plain' '--floppy_mbr_file' '--floppy_device' '--floppy_key'\n"},
      {"kvat_ctrl", {"-vx", "--status"}, 0, 0, 255, "kvat_ctrl: invalid option -- 'x'\n"},
      {"kvat_ctrl", {"-t", "x", "--status"}, 0, 0, 255, ""},
      {"kvat_ctrl", {}, 0, 0, 255, ""},
      {"kvat_ctrl", {"--stat", "/dev/hda", "extra"}, 0, 0, 0, ""},
      {"kvat_status", {"--install"}, 1000, 1000, 255, "kvat_status: unrecognized option '--install'\n"},
      {"kvat_status", {"--config_file", "x"}, 1000, 1000, 255,
       "kvat_status: unrecognized option '--config_file'\n"},
      {"kvat_status", {"-i"}, 1000, 1000, 255, "kvat_status: invalid option -- 'i'\n"},
  };
  // Every row starts a fresh run, so no state carries over from one row to the next.
  for (const Case& c : cases) {
    std::string line = c.name;
    for (const std::string& a : c.args) line += " " + a;
    // The command line is attached to every failed expectation, so the failing row can be told
    // apart.
    SCOPED_TRACE(line);
    const Outcome r = run(c.name, c.args, c.uid, c.euid);
    EXPECT_EQ(r.status, c.status);
    // Standard error is compared whole, so an extra warning line fails the row.
    EXPECT_EQ(r.err, c.err);
  }
}

// A configuration that is no regular file is not read (/dev/zero would be read until the
// memory ran out).  Named on the command line, a file not read stops the command: the
// defaults in its place would be taken for the settings named.  The default file missing
// leaves the defaults.
TEST_F(KvatCtrl, ConfigurationFilesNamedButNotReadStopTheCommand) {
  // Unlike the fixture's run, these argument vectors are complete and name only their own
  // configuration file, after the command.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
  };
  // Each row gives two lines on standard error, first the cause and then the refusal, and nothing
  // on standard output.
  const Case cases[] = {
      {{"kvat_ctrl", "--status", "-f", "/dev/zero"},
       255,
       "Error: configuration file \"/dev/zero\" is not a regular file, not read!\n"
       "Error: configuration file \"/dev/zero\" could not be read: nothing done!\n",
       ""},
      {{"kvat_ctrl", "--status", "--config_file", "/nonexistent.conf"},
       255,
       "/nonexistent.conf: No such file or directory\n"
       "Error: configuration file \"/nonexistent.conf\" could not be read: nothing done!\n",
       ""},
  };
  for (const Case& c : cases) {
    // Index 3 holds the configuration's name in both rows.
    SCOPED_TRACE(c.args[3]);
    // Runs as root directly, without the fixture's "-f <config>", so the file named in the row is
    // the only one named.
    const Outcome r = kvat_test::runProgramAs(kvat_ctrl_main, c.args, 0, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// A configuration that group or others may write would let any user choose what root
// installs and where it logs: root's program stops before it acts on any of it.
TEST_F(KvatCtrl, ConfigurationOthersMayWriteStopsRootBeforeAnySetting) {
  // The copy is needed because replace_extension changes the path in place; the member keeps its
  // ".conf". For example, /tmp/kvat_ctrl_test_42.conf gives /tmp/kvat_ctrl_test_42.log.
  const fs::path log = fs::path(config).replace_extension(".log");
  // A log path that does exist, so the program could create the log if it acted on this setting.
  writeConfig("logfile=" + log.string() + "\nverbose=1\n");
  // The add option keeps the 0644 from writeConfig, so the mode becomes 0666, the value the
  // expected message reports.
  fs::permissions(config, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  // Both the file's verbose=1 and -v ask for output, so empty standard output shows that nothing
  // ran.
  const Outcome r = run("kvat_ctrl", {"--status", "-v"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error: configuration file \"" + config.string() +
                       "\" can be written by group or others (mode 0666): refused, nothing done!\n");
  EXPECT_EQ(r.out, "");
  // The log was never created, which proves its setting was not used.
  EXPECT_FALSE(fs::exists(log));
}

// A signal that ends the program reaches it as an unwinding out of a system call.  One
// that comes while the configuration's defaults are set (at the host name, after two of
// its strings) frees them on the way out: the sanitizer build reports them otherwise.
TEST_F(KvatCtrl, ASignalWhileTheDefaultsAreSetLeavesNothingAllocated) {
  // A type the program cannot know, so only unwinding carries it back to the test.
  struct Ended {};
  // Replaces only the host-name query of the scripted user; every other call keeps the
  // ScriptedUser behaviour.
  struct EndedAtTheHostName : kvat_test::ScriptedUser {
    sys::Result<std::string> gethostname() override { throw Ended{}; }
  } user;
  // The assertion only shows that the unwinding reached the test. Whether anything was left
  // allocated is reported by the sanitizer build.
  EXPECT_THROW(kvat_test::runProgram(user, kvat_ctrl_main, {"kvat_ctrl", "-f", config.string(), "--status"}), Ended);
}

// On a host without the driver, the status the library reports is the code 0x00000001, the same
// status the failed --install row prints.
TEST_F(KvatCtrl, StatusWithoutADriverIsTheLibrarysCode) {
  EXPECT_EQ(run("kvat_ctrl", {"--status"}).out, "0x00000001\n");
  // The restricted name run as an ordinary user still gets the verbose status lines.
  const Outcome verbose = run("kvat_status", {"-v", "--status"}, 1000, 1000);
  // Only the text before "The following" is compared. If that text were absent, find would return
  // npos and substr would take the whole output.
  EXPECT_EQ(verbose.out.substr(0, verbose.out.find("The following")),
            "Error: device /dev/kvat not found!\nFloppy is currently switched to PLAIN\n");
}

// The usage texts, whole: the short one of the restricted set and the full one, in
// pieces that the name and the verbosity choose.  PROGRAM stands for the program's name.
constexpr const char* kUsageHead = R"(Kelvatra managment utility, Version 0.6 (software version)
usage:
 PROGRAM -h
 PROGRAM --help
    -> print this message

 PROGRAM -V
 PROGRAM --version
    -> print version information about this program, the driver and the loader

 PROGRAM [-v] --floppy_encrypted
    -> switch floppy mode to encrypted (for all registered floppy drives),
       does only work for floppies which are currently NOT mounted!
        -v ... verbose (more infos)

 PROGRAM [-v] --floppy_plain
    -> switch floppy mode to plain (for all registered floppy drives)
       does only work for floppies which are currently NOT mounted!
        -v ... verbose (more infos)

)";
// These lines appear only in kvat_ctrl's full usage; the short usage of kvat_status goes straight
// from the head to the tail.
constexpr const char* kHardDiskLines = R"( PROGRAM --hd_encrypted <device filename>
    -> changes the encryption mode of the selected hard disk device to "Encryption requested"

 PROGRAM --hd_plain <device filename>
    -> changes the encryption mode of the selected hard disk device to "Decryption requested"

)";
// This part is shared by the short and the full usage.
constexpr const char* kUsageTail = R"( PROGRAM --device_encrypted <device filename>
    -> tries to change the encryption mode of the selected device to "Encrypted"
       * in case of a hard disk the mode will change to "Encryption requested"
       * in case of a floppy device or removable device this only works if
         the device is NOT mounted

 PROGRAM --device_plain <device filename>
    -> tries to change the encryption mode of the selected device to "Plain"
       * in case of a hard disk the mode will change to "Decryption requested"
       * in case of a floppy device or removable device this only works if
         the device is NOT mounted

 PROGRAM [-v] --status
    -> print status information of Kelvatra driver
         -v ... verbose (more infos)

 PROGRAM [-v] --status=<device filename>
    -> print Kelvatra related status information of the given device
         -v ... verbose (more infos)

)";
// This text stops at the install section's logfile line, whose default shows this fixture's
// configured log and not a built-in one.
constexpr const char* kSectionsToTheLogfile = R"( PROGRAM --create_emergency_disk [OPTIONS]
    -> creates a bootable floppy disk for the case that the hard disk MBR is corrupted
         -f <filename> ... name of configuration file, default is "/etc/kelvatra.conf"
         --floppy_device <device filename> ... floppy device (default is "/dev/fd0")
         --floppy_mbr_file <filename> ... MBR image for the floppy disk
         --code_file <filename> ... Kelvatra code file

 PROGRAM -i [OPTIONS]
    -> install Kelvatra
         -v ... verbose
         -f <filename> ... name of configuration file, default is "/etc/kelvatra.conf"
                           (most of command line options can be set in that file)
         --single ... single user installation (not based on the central administration)
                   (--single=0 disabled the option if enabled via config file)
         --force ... no check for an existing installation,
                   no confirmation of the settings
         --code_file <filename> ... Kelvatra code file
         --logo_file <filename> ... Kelvatra logo file
         --user_file <filename> ... user file (installation for the central administration)
         --remove_user_file ... remove the user file after the installation
                   (--remove_user_file=0 disabled the option if enabled via config file)
         --mbr_file <filename> ... Kelvatra MBR file
         --installation_device <device filename> ... to explicitely define destination hard
               disk device (not partition!) for installation, normally not needed
         --logfile <filename> ... name of logfile (default is "/nonexistent/kvat.log")
)";
// Part of the full usage only with -v and -h together, as the table in the usage test selects.
constexpr const char* kPartitionLines =
    R"(         --install_partition <device filename> ... partition for the Kelvatra files
               (mounted, writable partition of the installation disk)
)";
constexpr const char* kSectionsAfterThePartition =
    R"(         --computer_id <computer id> ... the computer ID as defined in Vellocon as "Computer SN"
               (only used for Vellocon based installations)
         --hostname <hostname> ... the host name as defined in Vellocon as "Computer Name"
               (only used for Vellocon based installations)
         --keyboard_language <number> ... keyboard layout of the loader
               (default is 0: English US)

        the following options are only used for single user installation (--single):
         --user_id <user id> ... user ID
         --password_reset_code <code> ... password reset code
         --floppy_key <key> ... floppy key
         --media_key <key> ... removable media key
         --disk_key <key> ... hard disk key
               (string must be a hexadecimal encoded key of length 32)
               (secrets on the command line are visible to other users: put them into
               the configuration file and make it readable by root only)
         --keys_from_backup <filename> ... take the keys from this key backup file
               instead of generating new keys
         --password_lifetime <days> ... lifetime of the password
               (0 = no check)
         --password_usage_count <count> ... number of logons with one password
               (0 = no check)
         --password_no_initial_change ... no password change at the first logon
         --password_fixed ... the user cannot change the password
         --backup_device <device filename> ... device of the key backup disk
         --backup_mountpoint <directory> ... mount point of the key backup disk
         --backup_filesystem <type> ... file system of the key backup disk
               (default is "vfat")
         --backup_path <directory> ... write the key backup into this directory
         --key_backup_file <filename> ... name of the key backup file (default is "SecurityInfo.dat")
         --uninstallation_allowed ... the user may uninstall Kelvatra
               (uninstallation by the pre-boot authentication)
         --allow_change_floppy_mode ... the user may switch the floppy mode
         --allow_change_media_mode ... the user may switch the removable media mode
         --default_floppy_mode_encrypted ... floppies are encrypted after boot
         --default_media_mode_encrypted ... removable media are encrypted after boot
               (floppies and removable media are plain after boot otherwise)
         --activate_trevomi ... (not used in Linux version)
         --activate_single_signon ... (not used in Linux version)
         --activate_quenrel ... (not used in Linux version)
         --activate_secure_mail ... (not used in Linux version)
         --activate_velistrom ... (not used in Linux version)
         --activate_orsolan_mail ... (not used in Linux version)
         --activate_orsolan_web ... (not used in Linux version)
         --certificate_logon ... (not used in Linux version)

 PROGRAM -d [OPTIONS]
    -> deinstall Kelvatra
         -f <filename> ... name of configuration file, default is "/etc/kelvatra.conf"
                           (most of command line options can be set in that file)
         --installation_device <device filename> ... to explicitely define destination hard
               disk device (not partition!) where Kelvatra is installed
         --logfile <filename> ... name of logfile (default is "/nonexistent/kvat.log")

 PROGRAM --restore [OPTIONS]
    -> replaces the Kelvatra sectors in hard disks with backup sectors from files
         -f <filename> ... name of configuration file, default is "/etc/kelvatra.conf"
                           (most of command line options can be set in that file)
         --force ... no question before writing to disk
         --installation_device <device filename> ... to explicitely define destination hard
               disk device (not partition!) where Kelvatra should be uninstalled
         --sector_0 <filename> ... backup file of sector 0
         --sector_1 <filename> ... backup file of sector 1
         --sector_6 <filename> ... backup file of sector 6
         --logfile <filename> ... name of logfile (default is "/nonexistent/kvat.log")

 PROGRAM -u [OPTIONS]
    -> updates the Kelvatra loader (and/or logo)
         -v ... verbose
         -f <filename> ... name of configuration file, default is "/etc/kelvatra.conf"
                           (most of command line options can be set in that file)
         --force ... no confirmation of the settings
         --code_file <filename> ... new Kelvatra code file
         --logo_file <filename> ... new Kelvatra logo file
         --user_file <filename> ... new user file
         --remove_user_file ... remove the user file after the update
                   (--remove_user_file=0 disabled the option if enabled via config file)
         --mbr_file <filename> ... new Kelvatra MBR file
         --logfile <filename> ... name of logfile (default is "/nonexistent/kvat.log")
         --installation_device <device filename> ... to explicitely define destination hard
               disk device (not partition!) where Kelvatra is installed

 PROGRAM --import_user_file [OPTIONS]
    -> imports a Kelvatra user file for pre-boot-pki mode
         -f <filename> ... name of configuration file, default is "/etc/kelvatra.conf"
                           (most of command line options can be set in that file)
         --installation_device <device filename> ... to explicitely define destination hard
               disk device (not partition!) where Kelvatra is installed
         --user_file <filename> ... user or update file
         --computer_id <computer id> ... the computer ID as defined in Vellocon as "Computer SN"
               (only used for Vellocon based installations)
         --hostname <hostname> ... the host name as defined in Vellocon as "Computer Name"
               (only used for Vellocon based installations)
         --remove_user_file ... remove the user file after the import
                   (--remove_user_file=0 disabled the option if enabled via config file)

 PROGRAM --dump_user_file [OPTIONS]
    -> prints the data of a Kelvatra user file to STDOUT
         -f <filename> ... name of configuration file, default is "/etc/kelvatra.conf"
                           (most of command line options can be set in that file)
         --user_file <filename> ... the user file
)";
// Appears in the full usage whenever -v is given, whether the command is -h or an unknown option.
constexpr const char* kUserTableSection = R"(
 PROGRAM --dump_user_table [OPTIONS]
    -> prints a summary of the current Kelvatra user table to STDOUT
)";

// Replaces every "PROGRAM" (7 characters) with the name, and each search resumes at the inserted
// name. The program name must therefore not contain "PROGRAM", or the loop would find it again.
std::string named(std::string text, const std::string& program) {
  for (std::size_t at = text.find("PROGRAM"); at != std::string::npos; at = text.find("PROGRAM", at))
    text.replace(at, 7, program);
  return text;
}

TEST_F(KvatCtrl, UsageTextsAreWholeForEachNameAndVerbosity) {
  // The short usage is only the head and the tail, with the name put in.
  const std::string shortUsage = named(std::string(kUsageHead) + kUsageTail, "kvat_status");
  // Asking for help and giving an unknown option both print the same usage on standard output,
  // with status 255.
  for (const char* arg : {"-h", "--foo"}) {
    SCOPED_TRACE(arg);
    const Outcome restricted = run("kvat_status", {arg}, 1000, 1000);
    EXPECT_EQ(restricted.status, 255);
    EXPECT_EQ(restricted.out, shortUsage);
  }

  // The two flags choose the optional pieces, so one expected text is assembled per row.
  struct Case {
    std::vector<std::string> args;
    bool partitionLines, userTableSection;
  };
  // -h alone gives neither optional piece, -v -h gives both, -v --foo gives only the user table,
  // and no command at all gives neither.
  for (const Case& c : {Case{{"-h"}, false, false}, Case{{"-v", "-h"}, true, true},
                        Case{{"-v", "--foo"}, false, true}, Case{{}, false, false}}) {
    SCOPED_TRACE(c.args.empty() ? "no command" : c.args.back());
    // The logfile lines show the configured file, not the default.
    const std::string expected =
        named(std::string(kUsageHead) + kHardDiskLines + kUsageTail + kSectionsToTheLogfile +
                  (c.partitionLines ? kPartitionLines : "") + kSectionsAfterThePartition +
                  (c.userTableSection ? kUserTableSection : ""),
              "kvat_ctrl");
    const Outcome full = run("kvat_ctrl", c.args);
    EXPECT_EQ(full.status, 255);
    // Standard output is compared whole, so a missing or extra line anywhere fails the row.
    EXPECT_EQ(full.out, expected);
  }
}

// The version texts, whole, for each kind of driver information.
TEST(KvatCtrlVersion, ProgramDriverAndLoaderVersions) {
  // driverInfo sets driver_info_valid, and loader is the 16-bit loader version as the driver would
  // report it.
  struct Case {
    bool driverInfo;
    std::uint16_t loader;
    int result;
    std::string out, err;
  };
  // The program's own version line comes first in every row, even when the driver information is
  // missing.
  const std::string program = "Version of kvat_ctrl: 0.6 (Software-Version)\n";
  // Loader 0 prints "not installed". For other values, the high byte and the low byte are printed
  // in hexadecimal without leading zeros: 0x0102 gives "1.2" and 0x1A0F gives "1A.F". Without
  // driver information, the result is -1 and a line goes to standard error.
  const Case cases[] = {
      {false, 0, -1, program, "Unable to get version of driver!\n"},
      {true, 0, 0, program + "Version of Kelvatra driver: 0.8\n"
                             "Version of Kelvatra loader: - (loader not installed)\n", ""},
      {true, 0x0102, 0, program + "Version of Kelvatra driver: 0.8\nVersion of Kelvatra loader: 1.2\n", ""},
      {true, 0x1A0F, 0, program + "Version of Kelvatra driver: 0.8\nVersion of Kelvatra loader: 1A.F\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader);
    kvat_test::ScriptedSystem process;
    // Sends the program's output into `process` while `scoped` lives, and outText and errText read
    // it from there.
    sys::ScopedSystem scoped(process);
    // Value-initialised, so every field not set below stays zero.
    kvat_config config{};
    config.driver_info_valid = c.driverInfo ? 1 : 0;
    config.driver_info.driver_version_high = 0;
    // With high part 0 and low part 8, the driver line reads "0.8".
    config.driver_info.driver_version_low = 8;
    config.driver_info.loader_version = c.loader;
    EXPECT_EQ(kvat_printVersion(&config), c.result);
    EXPECT_EQ(process.outText(), c.out);
    EXPECT_EQ(process.errText(), c.err);
  }
}

// The record after the defaults, the file and the command line.
struct Parsed {
  // Zeroed before kvat_initConfig fills it.
  kvat_config config{};
  ParseOutcome outcome{};
  // The argument strings as they read after parsing, to show what the parser overwrote in place.
  std::vector<std::string> argvAfter;
  // Frees what initialisation, the file and parsing left in config. The tests always pass Parsed
  // by reference.
  ~Parsed() { kvat_freeConfig(&config); }
};

// Builds a C argument vector whose pointers lead into args' own buffers, so whatever the parser
// overwrites is visible afterwards. args must not grow while argv is in use.
void parse(Parsed& p, const fs::path& file, std::vector<std::string> args, bool restricted = false) {
  args.insert(args.begin(), "kvat_ctrl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // Terminates argv with a null entry, as getopt-style parsing expects at argv[argc].
  argv.push_back(nullptr);
  kvat_test::ScriptedSystem quiet;
  // Output from these calls is discarded; only the resulting record is examined.
  sys::ScopedSystem scoped(quiet);
  // Defaults come first, then the file, then the command line, so each later source overrides the
  // earlier one.
  kvat_initConfig(&p.config, file.c_str(), restricted);
  (void)kvat_readConfigFile(&p.config);
  // argc counts the program name that was inserted at the front.
  p.outcome = kvat_parseOptions(&p.config, static_cast<int>(args.size()), argv.data());
  // Each entry is read up to its first NUL, so a value cleared in place reads as empty. For
  // example, "--disk_key=<key>" comes back as "--disk_key=".
  for (std::size_t i = 0; i < args.size(); ++i) p.argvAfter.emplace_back(argv[i], std::strlen(argv[i]));
}

TEST_F(KvatCtrl, CommandLineOverTheConfigurationFile) {
  // The file sets single, verbose 2, a backup path and remove_user_file, which the command line
  // then partly overrides.
  writeConfig("single=1\nverbose=2\nbackup_path=/var/backup\nremove_user_file=1\n");
  Parsed p;
  // --single=0 clears the file's flag, and -v raises the verbosity from 2 to 3. The empty
  // "--backup_path=" leaves the file's path in place. "--status=/dev/sda" sets both the command
  // and the device, and the keyboard language is given as a separate argument.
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
  // The password flags and the floppy default are checked only after this call. A lifetime of 0
  // turns the lifetime check off, while the usage-count check is on although no count was given.
  kvat_checkConfig(&p.config);
  EXPECT_EQ(p.config.password_flags & KVAT_PW_CHECK_LIFETIME, 0);
  EXPECT_NE(p.config.password_flags & KVAT_PW_CHECK_USAGE_COUNT, 0);
  EXPECT_STREQ(p.config.floppy_device, "/dev/fd0");

  Parsed plain;
  // A bare --status leaves the device unset. The file's single=1 and the bare --single both leave
  // the flag on.
  parse(plain, config, {"--status", "--single"});
  EXPECT_EQ(plain.config.device, nullptr);
  EXPECT_NE(plain.config.flags_a & KVAT_CFG_SINGLE, 0);
}

TEST_F(KvatCtrl, SecretsLeaveTheArgumentVector) {
  // 64 hexadecimal digits, the length the key warning in the command-line table asks for.
  const std::string key(64, 'a');
  Parsed p;
  // Secrets are given both joined with '=' and as separate arguments; "-i" makes install the
  // command.
  parse(p, config, {"--disk_key=" + key, "--password_reset_code", "reset-me", "--user_id", "alice",
                    "--floppy_key", key, "-i"});
  EXPECT_EQ(p.outcome, ParseOutcome::Done);
  ASSERT_NE(p.config.disk_key, nullptr);
  // The digits "aa" decode to the first key byte, 0xAA.
  EXPECT_EQ(p.config.disk_key[0], 0xAA);
  ASSERT_NE(p.config.floppy_key, nullptr);
  EXPECT_STREQ(p.config.password_reset_code, "reset-me");
  // No argument string may still hold the reset code or any run of four 'a's, which each 64-digit
  // key would contain.
  for (const std::string& arg : p.argvAfter) {
    EXPECT_EQ(arg.find("reset-me"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("aaaa"), std::string::npos) << arg;
  }
  // The user id is not treated as a secret and stays in the vector.
  EXPECT_NE(std::find(p.argvAfter.begin(), p.argvAfter.end(), "alice"), p.argvAfter.end());
  // The option name stays while the key after '=' is gone.
  EXPECT_NE(std::find(p.argvAfter.begin(), p.argvAfter.end(), "--disk_key="), p.argvAfter.end());
}

}  // namespace
