// The configuration file against the record it produces.

#include "lib/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/log.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;
using kvat_test::readHostFile;
using kvat_test::ScriptedSystem;
using kvat_test::TempDir;
using kvat_test::writeHostFile;

namespace {

// Fixture giving each test a scripted system whose error output the tests compare, a temporary
// directory for the configuration file, and a value-initialized record that is freed after the
// test.
class ConfigTest : public ::testing::Test {
 protected:
  // kvat_log_path is a global, so clearing it keeps a pointer left by an earlier test from
  // reaching a record that is already freed or zeroed.
  void SetUp() override { kvat_log_path = nullptr; }
  void TearDown() override {
    // Freeing here releases every string that the test's reads stored, so a test may read many
    // times into the same record.
    kvat_freeConfig(&config_);
    // Cleared again so the next test starts without a log path, whatever this test pointed it at.
    kvat_log_path = nullptr;
  }

  // Writes the lines as the configuration file and reads it into the record.
  int read(const std::string& content) {
    // Each call rewrites the same file, so a read sees only the latest content while the record
    // keeps what earlier reads set.
    const std::string path = dir_ / "kelvatra.conf";
    writeHostFile(path, content);
    // Readable by root only, as a file with secrets must be.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // kvat_readConfigFile takes the file's path from the record's config_file, not from an
    // argument.
    kvat_setString(&config_.config_file, path.c_str());
    // The reader's result: 0 when the file was read. Other tests show -1 for a file that cannot be
    // read and KVAT_CONFIG_FILE_REFUSED for one it will not trust.
    return kvat_readConfigFile(&config_);
  }

  // Everything the code under test has printed as errors so far, accumulated over the whole test.
  // Tests that read several times compare only the part after a saved length.
  std::string errText() { return process_.errText(); }
  // The message expected for a rejected line. It holds the 1-based line number, which counts every
  // line including comments and blanks, then the quoted path, then the line as shown with its line
  // end.
  std::string invalid(int line, const std::string& shown) {
    return "Invalid line " + std::to_string(line) + " in config file \"" + config_.config_file +
           "\": " + shown;
  }

  // Must be declared before scope_. Members are built in order and destroyed in reverse, so the
  // scripted system is installed for the whole test and removed before it is destroyed.
  ScriptedSystem process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
  // Value-initialized, so every pointer starts null and every number and flag byte starts at 0.
  kvat_config config_{};
};

// Turns a null string into printable text, so failures name a missing value and std::string is
// never built from a null pointer.
const char* str(const char* s) { return s != nullptr ? s : "(null)"; }

TEST_F(ConfigTest, EveryTextKeyAndAliasNamesItsField) {
  // Each case pairs a key with a pointer to the char* member it must set, so one loop covers every
  // text field.
  struct Case {
    const char* key;
    char* kvat_config::*field;
  };
  // The last four rows show two spellings each for install_device and install_partition.
  const Case cases[] = {
      {"code_file", &kvat_config::code_file},
      {"code_file_uhci", &kvat_config::code_file_uhci},
      {"code_file_ohci", &kvat_config::code_file_ohci},
      {"logo_file", &kvat_config::logo_file},
      {"user_file", &kvat_config::user_file},
      {"audit_file", &kvat_config::audit_file},
      {"mbr_file", &kvat_config::mbr_file},
      {"floppy_mbr_file", &kvat_config::floppy_mbr_file},
      {"key_backup_file", &kvat_config::key_backup_file},
      {"sector_0", &kvat_config::sector_0},
      {"sector_1", &kvat_config::sector_1},
      {"sector_2", &kvat_config::sector_2},
      {"sector_3", &kvat_config::sector_3},
      {"sector_6", &kvat_config::sector_6},
      {"sector_7", &kvat_config::sector_7},
      {"logfile", &kvat_config::logfile},
      {"usb_device", &kvat_config::usb_device},
      {"user_id", &kvat_config::user_id},
      {"password_reset_code", &kvat_config::password_reset_code},
      {"backup_device", &kvat_config::backup_device},
      {"floppy_device", &kvat_config::floppy_device},
      {"backup_mountpoint", &kvat_config::backup_mountpoint},
      {"backup_filesystem", &kvat_config::backup_filesystem},
      {"backup_path", &kvat_config::backup_path},
      {"password", &kvat_config::password},
      {"initial_password", &kvat_config::initial_password},
      {"computer_id", &kvat_config::computer_id},
      {"hostname", &kvat_config::hostname},
      {"keys_from_backup", &kvat_config::keys_from_backup},
      {"update_directory", &kvat_config::update_directory},
      {"install_device", &kvat_config::install_device},
      {"installation_device", &kvat_config::install_device},
      {"install_partition", &kvat_config::install_partition},
      {"installation_partition", &kvat_config::install_partition},
  };
  for (const Case& c : cases) {
    // The field gets another value first, so the check proves the read replaces an existing string
    // and does not only fill an empty one.
    kvat_setString(&(config_.*c.field), "old");
    // Each value is built from its key, for example "code_file=/v/code_file", so a key stored in
    // the wrong field shows up as a mismatch.
    ASSERT_EQ(read(std::string(c.key) + "=/v/" + c.key + "\n"), 0);
    EXPECT_STREQ(str(config_.*c.field), (std::string("/v/") + c.key).c_str()) << c.key;
  }
  EXPECT_EQ(errText(), "");
}

TEST_F(ConfigTest, NumberKeysKeepTheLowOrderBitsOfTheirWidth) {
  // The fields differ in type and width, so each case reads its field through a function that
  // returns long.
  struct Case {
    const char* line;
    std::function<long(const kvat_config&)> field;
    long expected;
  };
  // Values keep the low bits of their field. verbose=300 gives 300-256=44, so verbose keeps 8
  // bits; 70000-65536=4464 for 16-bit fields; 4294967297 is 2^32+1 and gives 1 for period. Leading
  // digits are read and the rest ignored, so "12abc" gives 12 and "abc" gives 0. Names ignore case
  // and blanks around '=', and aliases share one field.
  const Case cases[] = {
      {"verbose=2", [](auto& c) { return c.verbose; }, 2},
      {"Verbose = 2", [](auto& c) { return c.verbose; }, 2},
      {"verbose=300", [](auto& c) { return c.verbose; }, 44},
      {"verbose=abc", [](auto& c) { return c.verbose; }, 0},
      {"verbose=12abc", [](auto& c) { return c.verbose; }, 12},
      {"verbose=+7", [](auto& c) { return c.verbose; }, 7},
      {"force=3", [](auto& c) { return c.force; }, 3},
      {"password_usage_count=-5", [](auto& c) { return c.password_usage_count; }, -5},
      {"password_lifetime=70000", [](auto& c) { return c.password_lifetime; }, 4464},
      {"token_detect_time=120", [](auto& c) { return c.token_detect_time; }, 120},
      {"token_detect_timeout=70000", [](auto& c) { return c.token_detect_time; }, 4464},
      {"usb_driver_access_method=2", [](auto& c) { return c.usb_driver_access_method; }, 2},
      {"keyboard_language=300", [](auto& c) { return c.keyboard_language; }, 44},
      {"daemon_start_delay=5", [](auto& c) { return c.start_delay; }, 5},
      {"start_delay=-6", [](auto& c) { return c.start_delay; }, -6},
      {"daemon_period=30", [](auto& c) { return c.period; }, 30},
      {"PERIOD=45", [](auto& c) { return c.period; }, 45},
      {"period=4294967297", [](auto& c) { return c.period; }, 1},
  };
  for (const Case& c : cases) {
    // Every line is valid, so the read succeeds even where the number wraps or has no digits.
    ASSERT_EQ(read(std::string(c.line) + "\n"), 0);
    EXPECT_EQ(c.field(config_), c.expected) << c.line;
  }
  EXPECT_EQ(errText(), "");
}

TEST_F(ConfigTest, BooleanKeysMoveTheirBitBothWays) {
  // Flags are bits in a few byte fields. Each case names the byte and the single bit that its key
  // controls.
  struct Case {
    const char* key;
    std::uint8_t kvat_config::*field;
    std::uint8_t bit;
  };
  // The last two rows show remove_update_file and remove_update_files controlling one bit.
  const Case cases[] = {
      {"password_fixed", &kvat_config::password_flags, KVAT_PW_FIXED},
      {"activate_trevomi", &kvat_config::flags_b, KVAT_CFG_ACTIVATE_TREVOMI},
      {"activate_single_signon", &kvat_config::flags_b, KVAT_CFG_ACTIVATE_SINGLE_SIGNON},
      {"activate_quenrel", &kvat_config::flags_c, KVAT_CFG_ACTIVATE_QUENREL},
      {"single", &kvat_config::flags_a, KVAT_CFG_SINGLE},
      {"activate_secure_mail", &kvat_config::flags_b, KVAT_CFG_ACTIVATE_SECURE_MAIL},
      {"activate_velistrom", &kvat_config::flags_b, KVAT_CFG_ACTIVATE_VELISTROM},
      {"activate_orsolan_mail", &kvat_config::flags_b, KVAT_CFG_ACTIVATE_ORSOLAN_MAIL},
      {"activate_orsolan_web", &kvat_config::flags_b, KVAT_CFG_ACTIVATE_ORSOLAN_WEB},
      {"activate_hd_encryption", &kvat_config::flags_b, KVAT_CFG_ACTIVATE_HD_ENCRYPTION},
      {"certificate_logon", &kvat_config::flags_b, KVAT_CFG_CERTIFICATE_LOGON},
      {"uninstallation_allowed", &kvat_config::flags_a, KVAT_CFG_UNINSTALLATION_ALLOWED},
      {"allow_change_floppy_mode", &kvat_config::flags_a, KVAT_CFG_ALLOW_CHANGE_FLOPPY_MODE},
      {"allow_change_media_mode", &kvat_config::flags_a, KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE},
      {"default_floppy_mode_encrypted", &kvat_config::flags_a,
       KVAT_CFG_DEFAULT_FLOPPY_MODE_ENCRYPTED},
      {"default_media_mode_encrypted", &kvat_config::flags_a,
       KVAT_CFG_DEFAULT_MEDIA_MODE_ENCRYPTED},
      {"automatic_installation", &kvat_config::flags_c, KVAT_CFG_AUTOMATIC_INSTALLATION},
      {"remove_user_file", &kvat_config::flags_c, KVAT_CFG_REMOVE_USER_FILE},
      {"remove_update_file", &kvat_config::flags_c, KVAT_CFG_REMOVE_UPDATE_FILE},
      {"remove_update_files", &kvat_config::flags_c, KVAT_CFG_REMOVE_UPDATE_FILE},
  };
  for (const Case& c : cases) {
    const std::string key = c.key;
    // The byte is cleared before the read, so equality with c.bit shows the key set its own bit
    // and touched no other.
    config_.*c.field = 0;
    ASSERT_EQ(read(key + "=1\n"), 0);
    EXPECT_EQ(config_.*c.field, c.bit) << key << "=1 sets only its bit";
    ASSERT_EQ(read(key + "=0\n"), 0);
    EXPECT_EQ(config_.*c.field, 0) << key << "=0";
    // All bits are set, so clearing one bit while the other seven stay is visible; for a bit of
    // 0x04, 0xFF becomes 0xFB.
    config_.*c.field = 0xFF;
    ASSERT_EQ(read(key + "=yes\n"), 0);  // no digits: reads as 0
    EXPECT_EQ(config_.*c.field, 0xFF & ~c.bit) << key << "=yes clears only its bit";
  }
  // The one inverted key.
  config_.password_flags = KVAT_PW_INITIAL_CHANGE;
  // A value of 1 clears KVAT_PW_INITIAL_CHANGE and 0 sets it, the reverse of every other boolean
  // key.
  ASSERT_EQ(read("password_no_initial_change=1\n"), 0);
  EXPECT_EQ(config_.password_flags, 0);
  ASSERT_EQ(read("password_no_initial_change=0\n"), 0);
  EXPECT_EQ(config_.password_flags, KVAT_PW_INITIAL_CHANGE);
  EXPECT_EQ(errText(), "");
}

TEST_F(ConfigTest, KeysReadAsHexDigitsOfTheRecordKeyLength) {
  // The record's key_length decides how many hex digits a key must have: 32 bytes need 64 digits.
  config_.key_length = 32;
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    char byte[3];
    // The bytes i*7+1 run from 1 to 218, so each fits in a byte and differs from its neighbours,
    // which exposes any shift or swap.
    std::snprintf(byte, sizeof byte, "%02X", i * 7 + 1);
    hex += byte;
  }
  // Blanks and a tab in the middle of the digits are skipped, and text after the 64th digit is
  // ignored.
  const std::string spaced = hex.substr(0, 10) + " \t " + hex.substr(10);
  ASSERT_EQ(read("disk_key = " + spaced + " and then anything\n"), 0);
  ASSERT_NE(config_.disk_key, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(config_.disk_key[i], i * 7 + 1) << i;
  EXPECT_EQ(errText(), "");

  // A refused text drops the key that was there.
  ASSERT_EQ(read("disk_key=" + hex.substr(0, 63) + "\n"), 0);
  EXPECT_EQ(config_.disk_key, nullptr);
  EXPECT_EQ(errText(),
            "Warning: invalid key length (option --disk_key, expected length: 64 hexadecimal digits), "
            "argument ignored.\n");

  // A non-hex 'g' after 40 digits refuses the key, and the warning gives the character's code.
  ASSERT_EQ(read("floppy_key=" + hex.substr(0, 40) + "g" + hex.substr(40) + "\n"), 0);
  EXPECT_EQ(config_.floppy_key, nullptr);
  EXPECT_NE(errText().find("Warning: invalid character (0x67) in key string, argument (option "
                           "--floppy_key) ignored.\n"),
            std::string::npos);

  // Key names match whatever their case, as for the other keys.
  ASSERT_EQ(read("MEDIA_KEY=" + hex + "\n"), 0);
  ASSERT_NE(config_.media_key, nullptr);
  EXPECT_EQ(config_.media_key[31], 31 * 7 + 1);

  // A record without key length (the daemon's) gets an empty key for every text.
  config_.key_length = 0;
  // With key_length 0 no length or digit check applies, so even "zz" leaves a non-null key.
  ASSERT_EQ(read("disk_key=zz\n"), 0);
  EXPECT_NE(config_.disk_key, nullptr);
}

TEST_F(ConfigTest, LineSyntaxCommentsQuotesAndLineEnds) {
  // A '#' after leading blanks starts a comment, and blank lines are skipped. One enclosing pair
  // of quotes is removed, so "x"y" keeps its inner quote, and a '#' inside a value is kept. A CR
  // before the LF is dropped, an unknown key is ignored without a message, tabs may surround '=',
  // and a last line without a line end is read.
  const std::string content =
      "  # comment\n"
      "#user_file=/commented\n"
      "\n"
      "   \t \n"
      "user_file = \"/tmp/a b\"\r\n"
      "code_file=a # b\n"
      "logo_file=\"\"\n"
      "mbr_file=\"x\"y\"\n"
      "audit_file=\"\"q\"\"\n"
      "unknown_key=1\n"
      "hostname\t=\tlast-line-without-end";
  ASSERT_EQ(read(content), 0);
  EXPECT_STREQ(str(config_.user_file), "/tmp/a b");
  EXPECT_STREQ(str(config_.code_file), "a # b");
  // Empty quotes give an empty string, not null.
  EXPECT_STREQ(str(config_.logo_file), "");
  EXPECT_STREQ(str(config_.mbr_file), "x\"y");
  // Only the outermost pair is removed: ""q"" becomes "q" with its quotes.
  EXPECT_STREQ(str(config_.audit_file), "\"q\"");
  EXPECT_STREQ(str(config_.hostname), "last-line-without-end");
  EXPECT_EQ(errText(), "");
}

TEST_F(ConfigTest, InvalidLinesAreReportedWithTheirNumberAndSkipped) {
  const std::string content =
      "user_file=/a=b\n"
      "=1\n"
      "user file=1\n"
      "user_file=\n"
      "no equals sign\n"
      "verbose=3\n"
      "last=line=without-end";
  ASSERT_EQ(read(content), 0);
  // user_file started null and its line is rejected, so it stays null. The valid verbose line
  // among the rejected ones is still applied.
  EXPECT_EQ(config_.user_file, nullptr);
  EXPECT_EQ(config_.verbose, 3);
  // Each rejected line is shown with its own line end; the last line has none, so none is shown
  // for it.
  EXPECT_EQ(errText(), invalid(1, "user_file=/a=b\n") + invalid(2, "=1\n") +
                           invalid(3, "user file=1\n") + invalid(4, "user_file=\n") +
                           invalid(5, "no equals sign\n") + invalid(7, "last=line=without-end"));
}

TEST_F(ConfigTest, InvalidLineNamingASecretDoesNotShowIt) {
  // Each line has a second '='. For secret keys the shown text keeps the key and its blanks up to
  // '=' and replaces the rest with ***, whatever the case, as DISK_KEY shows. user_id is shown
  // whole.
  ASSERT_EQ(read("password = old=new\n"
                 "DISK_KEY=00=11\n"
                 "user_id=a=b\n"),
            0);
  EXPECT_EQ(errText(), invalid(1, "password =***\n") + invalid(2, "DISK_KEY=***\n") +
                           invalid(3, "user_id=a=b\n"));
}

// A typo before the '=' (or no '=' at all) makes the line invalid, but it still begins
// with the secret's name: what follows the name is not shown either.
TEST_F(ConfigTest, InvalidLineStartingWithASecretsNameDoesNotShowIt) {
  // For a secret's name, the name and the single character after it are kept, with any leading
  // blanks, and the rest becomes ***. The name must be followed by a character that cannot be part
  // of a name, so "passwords" is shown whole. A bare name with only a line end has nothing to
  // hide.
  const struct {
    const char* line;
    const char* shown;
  } rows[] = {
      {"password_reset_code reset-4711\n", "password_reset_code ***\n"},
      {"  Password_Reset_Code:reset-4711\n", "  Password_Reset_Code:***\n"},
      {"password reset-4711 = x\n", "password ***\n"},
      {"disk_key\t0011 2233=\n", "disk_key\t***\n"},
      {"media_key: 00112233", "media_key:***"},
      // No secret follows the bare name, and a name that only begins like one is not one.
      {"password_reset_code\n", "password_reset_code\n"},
      {"passwords reset-4711\n", "passwords reset-4711\n"},
      {"user_id alice\n", "user_id alice\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // errText accumulates over the loop, so only the text added by this read is compared.
    const std::string before = errText();
    ASSERT_EQ(read(row.line), 0);
    EXPECT_EQ(errText().substr(before.size()), invalid(1, row.shown));
  }
}

TEST_F(ConfigTest, SecretsInAFileOthersMayReadAreWarnedAbout) {
  // Secrets in a file that group or others may read draw the warning. An owner-only file, or a
  // file without secrets, does not.
  struct Case {
    const char* content;
    std::filesystem::perms mode;
    bool warned;
  };
  using P = std::filesystem::perms;
  for (const Case& c : {Case{"password_reset_code=abc\n", P::owner_read | P::group_read, true},
                        Case{"Disk_Key=" "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n",
                             P::owner_read | P::others_read, true},
                        Case{"password_reset_code=abc\n", P::owner_read | P::owner_write, false},
                        Case{"user_id=alice\n", P::owner_read | P::group_read | P::others_read, false}}) {
    SCOPED_TRACE(c.content);
    // The file is written here and not through read(), which would force an owner-only mode.
    const std::string path = dir_ / "kelvatra.conf";
    writeHostFile(path, c.content);
    std::filesystem::permissions(path, c.mode);
    const std::string before = errText();
    kvat_setString(&config_.config_file, path.c_str());
    // The warning does not stop the read: the result is still 0.
    ASSERT_EQ(kvat_readConfigFile(&config_), 0);
    const std::string warning = "Warning: configuration file \"" + path +
                                "\" holds secrets but is readable by group or others\n";
    EXPECT_EQ(errText().substr(before.size()), c.warned ? warning : "");
  }
}

TEST_F(ConfigTest, LongLinesAreStoredWholeAndShownCut) {
  // 6000 characters, more than the 4095 that are shown, so a stored value must not be cut to a
  // fixed line buffer.
  const std::string longValue(6000, 'v');
  ASSERT_EQ(read("update_directory=" + longValue + "\n"), 0);
  EXPECT_EQ(std::string(str(config_.update_directory)), longValue);

  // The second '=' makes this line invalid. Only its first 4095 characters are shown, followed by
  // a line end.
  const std::string longInvalid = "x=" + std::string(5000, 'w') + "=\n";
  ASSERT_EQ(read(longInvalid), 0);
  EXPECT_EQ(errText(), invalid(1, longInvalid.substr(0, 4095) + "\n"));
}

TEST_F(ConfigTest, MissingFileIsReportedAndLeavesTheRecord) {
  kvat_setString(&config_.user_file, "/kept");
  const std::string path = dir_ / "missing.conf";
  kvat_setString(&config_.config_file, path.c_str());
  // The result is -1 and the message is the path followed by the system's error text; the earlier
  // user_file stays.
  EXPECT_EQ(kvat_readConfigFile(&config_), -1);
  EXPECT_EQ(errText(), path + ": No such file or directory\n");
  EXPECT_STREQ(str(config_.user_file), "/kept");
}

// Only a regular file of a configuration's size is read: a device (-f /dev/zero), a pipe
// or a directory would be read for ever or block, a huge file would fill the memory.
// Nothing of a refused file reaches the record.
TEST_F(ConfigTest, OnlyARegularFileOfBoundedSizeIsRead) {
  const std::string fifo = dir_ / "pipe";
  // Mode 0600 gives the owner read access, so only the file's kind can be the reason for refusing
  // it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string lines;
  while (lines.size() <= KVAT_MAX_CONFIG_FILE_SIZE) lines += "user_file=/from-the-file\n";
  const std::string huge = dir_ / "huge.conf";
  // Lines are added until the total exceeds KVAT_MAX_CONFIG_FILE_SIZE, so this file is just over
  // the limit.
  writeHostFile(huge, lines);
  const std::string largest = dir_ / "largest.conf";
  const std::string first = "user_file=/from-the-file\n";
  // Exactly KVAT_MAX_CONFIG_FILE_SIZE bytes: the first line, a '#', limit-len(first)-2 more '#'
  // and a line end. For a limit of 100 and a 25-byte first line that is 25+1+73+1=100.
  writeHostFile(largest, first + "#" + std::string(KVAT_MAX_CONFIG_FILE_SIZE - first.size() - 2, '#') + "\n");
  // Writable by their owner only, as an administrator's file is, whatever the umask the
  // tests run under: these cases are about the kind and the size.
  using P = std::filesystem::perms;
  for (const std::string& path : {huge, largest}) {
    // Group and others may read but not write, so neither the ownership check nor the mode check
    // refuses these files.
    std::filesystem::permissions(path, P::owner_read | P::owner_write | P::group_read | P::others_read);
  }

  const std::string notRegular = "\" is not a regular file, not read!\n";
  const std::string tooLarge =
      "\" is larger than " + std::to_string(KVAT_MAX_CONFIG_FILE_SIZE) + " bytes, not read!\n";
  struct Case {
    std::string path;
    int result;
    std::string says;  // after "Error: configuration file \"<path>"; empty: nothing
  };
  // A character device, the pipe, a directory and the oversized file each give -1 with their
  // message. The file exactly at the limit is read with no message.
  for (const Case& c : {Case{"/dev/zero", -1, notRegular}, Case{fifo, -1, notRegular},
                        Case{dir_.path(), -1, notRegular}, Case{huge, -1, tooLarge}, Case{largest, 0, ""}}) {
    SCOPED_TRACE(c.path);
    // Reset before each case, so only an accepted file can change user_file.
    kvat_setString(&config_.user_file, "/kept");
    const std::string before = errText();
    kvat_setString(&config_.config_file, c.path.c_str());
    EXPECT_EQ(kvat_readConfigFile(&config_), c.result);
    EXPECT_EQ(errText().substr(before.size()), c.says.empty() ? "" : "Error: configuration file \"" + c.path + c.says);
    EXPECT_STREQ(str(config_.user_file), c.result == 0 ? "/from-the-file" : "/kept");
  }
}

// Root takes no setting from a file that a user other than root or the caller owns, or
// that group or others may write: he would choose root's log, the loader files root
// installs and the rest.  Nothing of such a file reaches the record; an ordinary user
// still reads root's file.
TEST_F(ConfigTest, RootReadsOnlyAFileNoOtherUserCouldHaveWritten) {
  // A process of `user` (real and effective) that sees regular files as `owner`'s.
  struct Reader : kvat_test::ScriptedUser {
    // The uid that fstat reports as the owner of any regular file.
    unsigned owner = 0;
    // Only regular files get the faked owner; every other fstat result comes from the scripted
    // user unchanged.
    sys::Result<sys::Stat> fstat(sys::Fd fd) override {
      auto st = ScriptedUser::fstat(fd);
      if (st && st->isRegular()) st->uid = owner;
      return st;
    }
  };
  struct Case {
    // user is the reader's real and effective uid, owner is the uid the file appears to have, mode
    // holds its permissions, and why is the expected refusal reason.
    unsigned user, owner;
    std::filesystem::perms mode;
    std::string why;  // after the file's name; empty: read
  };
  using P = std::filesystem::perms;
  const P rw = P::owner_read | P::owner_write, all = P::group_read | P::others_read;
  const std::string open = "can be written by group or others (mode ";
  // Ownership is judged before the mode, so the file owned by 1000 that others may also write is
  // reported only as another user's. The message gives the mode in octal: rw|all|group_write is
  // 0664. The last row shows a non-root user reading root's file.
  const std::vector<Case> cases = {
      {0, 0, rw | all, ""},
      {0, 0, rw, ""},
      {0, 0, rw | all | P::group_write, open + "0664)"},
      {0, 0, rw | all | P::others_write, open + "0646)"},
      {0, 0, rw | all | P::group_write | P::others_write, open + "0666)"},
      {0, 1000, rw | all, "belongs to another user (uid 1000)"},
      {0, 1000, rw | all | P::others_write, "belongs to another user (uid 1000)"},
      {1000, 0, rw | all, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "user " << c.user << ", owner " << c.owner << ", mode 0" << std::oct
                                    << static_cast<unsigned>(c.mode));
    const std::string path = dir_ / "kelvatra.conf";
    // Two settings, so a refusal can be shown to apply neither of them, not just the first.
    writeHostFile(path, "user_file=/from-the-file\nlogfile=/from-the-file.log\n");
    std::filesystem::permissions(path, c.mode);
    kvat_setString(&config_.config_file, path.c_str());
    kvat_setString(&config_.user_file, "/kept");
    kvat_setString(&config_.logfile, "/kept.log");
    Reader reader;
    reader.uid = reader.euid = c.user;
    reader.owner = c.owner;
    int result = 0;
    {
      // The inner scope installs the reader for the read only and restores the fixture's system
      // before the checks.
      sys::ScopedSystem scope(reader);
      result = kvat_readConfigFile(&config_);
    }
    if (c.why.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(reader.errText(), "");
      EXPECT_STREQ(str(config_.user_file), "/from-the-file");
    } else {
      // A refusal returns KVAT_CONFIG_FILE_REFUSED, which differs from the -1 for a file that
      // cannot be read, and both settings keep their earlier values.
      EXPECT_EQ(result, KVAT_CONFIG_FILE_REFUSED);
      EXPECT_EQ(reader.errText(), "Error: configuration file \"" + path + "\" " + c.why + ": refused, nothing done!\n");
      EXPECT_STREQ(str(config_.user_file), "/kept");
      EXPECT_STREQ(str(config_.logfile), "/kept.log");
    }
  }
}

TEST_F(ConfigTest, VerboseReadIsLoggedOnceTheLogHasAPath) {
  const std::string logPath = dir_ / "kvatd.log";
  kvat_setString(&config_.logfile, logPath.c_str());
  // Points the global log path at the record's own string.
  kvat_log_path = config_.logfile;
  // The verbose value read from this same file is enough for the refresh to be logged, and the log
  // then holds exactly one line.
  ASSERT_EQ(read("verbose=1\n"), 0);
  EXPECT_EQ(readHostFile(logPath), "Sun Sep  9 01:46:40 2001 Refreshed configuration from file \"" +
                                       std::string(config_.config_file) + "\".\n");
}

TEST_F(ConfigTest, ReplacedLogfileTakesTheLogAlong) {
  const std::string first = dir_ / "first.log", second = dir_ / "second.log";
  kvat_setString(&config_.logfile, first.c_str());
  kvat_log_path = config_.logfile;
  // The read replaces the logfile string, and kvat_log_path must follow it to the new string
  // instead of keeping the old one.
  ASSERT_EQ(read("logfile=" + second + "\n"), 0);
  EXPECT_EQ(kvat_log_path, config_.logfile);
  // The message must land in the new file.
  kvat_logMessage("after\n");
  EXPECT_NE(readHostFile(second), "");

  // Freeing the record also clears kvat_log_path, since it pointed at the record's string.
  kvat_freeConfig(&config_);
  EXPECT_EQ(kvat_log_path, nullptr);
}

TEST_F(ConfigTest, FreeReleasesEverythingAndZeroesTheRecord) {
  kvat_setString(&config_.user_id, "alice");
  kvat_setString(&config_.password, "secret");
  config_.key_length = 32;
  // The parsed key is handed to the record, whose free must release it.
  config_.disk_key = kvat_parseKeyString("disk_key", std::string(64, 'a').c_str(), 32);
  config_.verbose = 2;
  // A nested number field, so the check covers members that are not strings.
  config_.driver_info.state = 0x10000;
  EXPECT_EQ(kvat_freeConfig(&config_), 0);
  static const kvat_config zero{};
  // A byte comparison with a value-initialized record, so every pointer, number and flag must be
  // zero after the free.
  EXPECT_EQ(std::memcmp(&config_, &zero, sizeof zero), 0);
  // A null record is rejected with -1.
  EXPECT_EQ(kvat_freeConfig(nullptr), -1);
}

TEST(ConfigFileArgument, FirstDashFOrConfigFileDecides) {
  struct Case {
    std::vector<const char*> args;
    const char* expected;
  };
  // The first -f or --config_file with a value after it decides. A value starting with '-' is not
  // taken, and an option at the end has no value. The joined "--config_file=" form and the bundled
  // "-vf" are not recognized.
  const Case cases[] = {
      {{"kvat_ctrl", "-f", "/etc/other.conf", "--status"}, "/etc/other.conf"},
      {{"kvat_ctrl", "--config_file", "/x.conf"}, "/x.conf"},
      {{"kvat_ctrl", "-v", "-f", "-v"}, nullptr},
      {{"kvat_ctrl", "-f", "a", "-f", "b"}, "a"},
      {{"kvat_ctrl", "--status", "-f"}, nullptr},  // nothing after it
      {{"kvat_ctrl", "--config_file=/x.conf", "-vf", "y"}, nullptr},
      {{"kvat_ctrl"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // argv must be char**, so the string literals are cast; kvat_findConfigFileArg is only
    // expected to read them.
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    const char* found = kvat_findConfigFileArg(static_cast<int>(argv.size()), argv.data());
    // The argument count identifies the failing case in the message.
    EXPECT_STREQ(str(found), str(c.expected)) << c.args.size();
  }
}

TEST(ConfigHelpers, ShortComputerIdIsPaddedToNineBytes) {
  kvat_config config{};
  // Four characters are padded with five zero bytes to nine; memcmp checks all nine bytes, past
  // the terminator.
  kvat_setString(&config.computer_id, "ab12");
  kvat_padComputerId(&config);
  const char expected[9] = {'a', 'b', '1', '2', 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(config.computer_id, expected, 9), 0);

  kvat_setString(&config.computer_id, "ABCDEFGHI");
  // A nine-character id needs no padding, and the test expects the same buffer back.
  char* before = config.computer_id;
  kvat_padComputerId(&config);
  EXPECT_EQ(config.computer_id, before);
  EXPECT_STREQ(config.computer_id, "ABCDEFGHI");
  kvat_freeConfig(&config);
}

TEST(ConfigHelpers, InitialPasswordIsASettingWithTheBuiltInDefault) {
  kvat_config config{};
  // With no setting, or with no record at all, the built-in default is returned.
  EXPECT_STREQ(kvat_initialPassword(&config), "glade947");
  EXPECT_STREQ(kvat_initialPassword(nullptr), "glade947");
  kvat_setString(&config.initial_password, "Start-2026");
  EXPECT_STREQ(kvat_initialPassword(&config), "Start-2026");
  kvat_freeConfig(&config);
}

TEST(ConfigHelpers, HostNameIsCutTo255Characters) {
  // Forwards every call to the host but answers gethostname from name, failing with EFAULT when
  // name is empty.
  struct Named : kvat::sys::ForwardingSystem {
    using ForwardingSystem::ForwardingSystem;
    sys::Result<std::string> gethostname() override {
      if (name.empty()) return sys::Error{EFAULT};
      return name;
    }
    std::string name;
  } backend(sys::hostSystem());
  sys::ScopedSystem scope(backend);
  kvat_config config{};

  // 300 characters are cut to 255.
  backend.name = std::string(300, 'h');
  ASSERT_EQ(kvat_setDefaultHostname(&config), 0);
  EXPECT_EQ(std::string(config.hostname), std::string(255, 'h'));

  backend.name = "";
  // A failing gethostname returns -1 and keeps the hostname set before.
  EXPECT_EQ(kvat_setDefaultHostname(&config), -1);
  EXPECT_EQ(std::string(config.hostname), std::string(255, 'h'));
  kvat_freeConfig(&config);
}

}  // namespace
