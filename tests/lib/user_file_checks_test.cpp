// The verdict on a user file (update file, edition, computer), the used-file stamp and
// the dumps of user files and update files.
#include "lib/user_file_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "central_files.h"
#include "abi/control.h"
#include "abi/ids.h"
#include "lib/config.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/single_user_file.h"
#include "lib/user_file.h"
#include "lib/user_file_dumps.h"
#include "platform/sys/system.h"
#include "scripted_system.h"
#include "user_file_support.h"

namespace sys = kvat::sys;
namespace central = kvat::central;
using namespace kvat_test;

namespace {

// Fixture with a temporary folder, a log file inside it, a zeroed config, and a central-file spec
// for computer AB12CD34 with the single user alice, who has password pw and reset code reset.
class UserFileChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_.computer_id = "AB12CD34";
    spec_.users = {{"alice", "pw", "reset"}};
    // kvat_log_path points into log_'s buffer, so TearDown clears it before the fixture and its
    // strings are destroyed.
    kvat_log_path = log_.c_str();
  }
  void TearDown() override {
    kvat_log_path = nullptr;
    kvat_freeConfig(&config_);
  }

  std::string put(const Bytes& bytes, const std::string& name = "file") { return writeFile(dir_ / name, bytes); }

  // The file is opened read-only and held in a UniqueFd, which closes it when verdict returns;
  // `version` receives the table version when the caller passes a place for it.
  int verdict(const Bytes& bytes, const char* computerId, std::uint16_t* version = nullptr) {
    auto fd = sys::open(put(bytes), sys::kReadOnly);
    EXPECT_TRUE(fd);
    sys::UniqueFd file(*fd);
    return kvat_checkPrfFile(&config_, computerId, version, file.get());
  }

  // Marks the driver information as valid; an inactive driver gets a state other than
  // KVAT_STATUS_OK, which the cases below treat as install mode.
  void driver(bool active, std::uint8_t productType) {
    config_.driver_info_valid = 1;
    config_.driver_info.state = active ? KVAT_STATUS_OK : 0x800008;
    config_.driver_info.product_type = productType;
  }

  ScriptedSystem process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
  // log_ is initialised from dir_, so dir_ has to be declared before it.
  std::string log_ = dir_ / "log";
  kvat_config config_{};
  central::UserFileSpec spec_;
};

TEST_F(UserFileChecks, VerdictByKindEditionAndComputer) {
  const Bytes software = central::user_file(spec_);
  central::UserFileSpec tokenSpec = spec_;
  tokenSpec.users.clear();
  tokenSpec.token_user = true;
  const Bytes token = central::user_file(tokenSpec);
  central::UserFileSpec bothSpec = spec_;
  bothSpec.token_user = true;
  const Bytes both = central::user_file(bothSpec);
  central::UserFileSpec shortIdSpec = spec_;
  shortIdSpec.computer_id = "AB12";
  const Bytes shortId = central::user_file(shortIdSpec);
  const Bytes update = central::update_file({central::del_command("bob")});
  // A user file built from an empty spec, which holds no user records.
  Bytes noUsers = central::user_file({});
  Bytes stamped = software;
  // Zeroing the first 26 bytes matches the stamp's extent, which is a 4-byte mark, an 8-byte
  // computer ID and a 14-byte time; this wipes the TBS header, so the file is refused.
  std::memset(stamped.data(), 0, 26);
  // A TBS with the header and one user record but no computer ID record, followed by the seven
  // zero bytes that central files end with.
  const Bytes noComputerId = concat({tbs(concat({accessControlHeader(), tlv(0xB12B, Bytes(400, 1))})), Bytes(7, 0)});

  enum Driver { None, InstallMode, Software, Hardware };
  struct Case {
    const char* name;
    const Bytes& file;
    Driver driver;
    const char* computerId;
    int result;
    bool updateFlag;
  } cases[] = {
      {"software file for this computer", software, Software, "AB12CD34", 0, false},
      {"without a computer ID to compare", software, None, nullptr, 0, false},
      {"another computer", software, None, "AB12CD35", -19, false},
      {"software file on the token edition", software, Hardware, "AB12CD34", -20, false},
      {"an inactive driver makes no comparison", software, InstallMode, "AB12CD34", 0, false},
      {"token file on no driver", token, None, nullptr, 0, false},
      {"token file on the software edition", token, Software, nullptr, -20, false},
      {"user and token records: software edition", both, Software, nullptr, 0, false},
      {"short computer ID with its zero bytes", shortId, None, "AB12\0\0\0\0", 0, false},
      {"update file, even with a computer ID", update, None, "ZZZZZZZZ", 0, true},
      {"update file on the token edition", update, Hardware, nullptr, -20, false},
      {"update file on an inactive token driver", update, InstallMode, nullptr, 0, true},
      {"no user records", noUsers, None, nullptr, -20, false},
      {"stamped file", stamped, None, nullptr, -20, false},
      {"no computer ID record", noComputerId, None, "AB12CD34", -20, false},
      {"empty file", Bytes{}, None, nullptr, -16, false},
  };
  for (const Case& c : cases) {
    // Driver information is invalid unless the case's Driver value sets it again, so the previous
    // case's driver never carries over.
    config_.driver_info_valid = 0;
    if (c.driver == InstallMode) driver(false, KELVATRA_PRODUCT_TYPE_HARDWARE);
    if (c.driver == Software) driver(true, KELVATRA_PRODUCT_TYPE_SOFTWARE);
    if (c.driver == Hardware) driver(true, KELVATRA_PRODUCT_TYPE_HARDWARE);
    config_.flags_c = c.updateFlag ? 0 : KVAT_CFG_UPDATE_FILE;  // the verdict sets or clears it
    std::uint16_t version = 0;
    EXPECT_EQ(verdict(c.file, c.computerId, &version), c.result) << c.name;
    EXPECT_EQ((config_.flags_c & KVAT_CFG_UPDATE_FILE) != 0, c.updateFlag) << c.name;
    // The version is checked only for accepted user files; update files and refusals are not
    // expected to report one.
    if (c.result == 0 && !c.updateFlag) {
      EXPECT_EQ(version, 1) << c.name;
    }
  }
  EXPECT_EQ(kvat_checkPrfFile(&config_, nullptr, nullptr, -1), -10);
}

// A file cut on its way (a copy still running) would go onto the disk with users or
// reset records missing and be consumed: refused, and said on standard error even in
// the quietest daemon.  The zero bytes behind a central file's TBS are no part of it.
TEST_F(UserFileChecks, CutFilesAreRefusedWithTheirReasonAtEveryVerbosity) {
  // The TBS length is read from bytes 2 to 5; the file's last record is alice's reset record of
  // 404 bytes (a 4-byte header and 400 value bytes), which starts at file offset 6 + tbsLength -
  // 404.
  const Bytes whole = central::user_file(spec_);
  const std::uint32_t tbsLength = u32At(whole, 2);
  const Bytes update = central::update_file({central::del_command("bob"), central::del_command("carol")});
  Bytes lastRecordLong = whole;  // the TBS as long as the file, its last record longer
  // Bytes 2 and 3 of that record are its length; writing A0 01 sets it to 0x01A0 = 416, which is
  // 16 bytes more than the table has left.
  lastRecordLong[6 + tbsLength - 404 + 2] = 0xA0;
  lastRecordLong[6 + tbsLength - 404 + 3] = 0x01;
  Bytes trailingGarbage = whole;  // one byte behind the last record, inside the TBS
  // Inserts one byte at the table's end and raises the low byte of the TBS length by one, so the
  // table covers the stray byte.
  trailingGarbage.insert(trailingGarbage.begin() + 6 + tbsLength, 0x7F);
  trailingGarbage[2] = static_cast<std::uint8_t>(trailingGarbage[2] + 1);
  Bytes shortUser = whole;  // a user record of four bytes before the last record
  // A user-record tag (0xB12B, little-endian) with length 0, inserted before the last record; the
  // TBS length grows by its 4 bytes.
  const Bytes shortRecord = {0x2B, 0xB1, 0, 0};
  shortUser.insert(shortUser.begin() + 6 + tbsLength - 404, shortRecord.begin(), shortRecord.end());
  shortUser[2] = static_cast<std::uint8_t>(shortUser[2] + 4);
  Bytes updateWithTail = update;
  updateWithTail.push_back(0);
  // Keeps the first n bytes. Example: cutting to 500 leaves 500 - 6 = 494 bytes of table, which is
  // the "494" in the message.
  const auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  // For "only the update mark", 2 bytes remain of the 4-byte header that the block needs, which
  // gives "2 of its 4 bytes".
  struct Case {
    const char* name;
    Bytes file;
    int result;
    std::string said;  // on standard error
  } cases[] = {
      {"whole central file", whole, 0, ""},
      {"without its closing zeros", cut(whole, whole.size() - 7), 0, ""},
      {"cut inside a record", cut(whole, 500), -20,
       "is truncated: it holds 494 of its " + std::to_string(tbsLength) + " bytes!\n"},
      {"cut at a record's end", cut(whole, 6 + tbsLength - 404), -20,
       "is truncated: it holds " + std::to_string(tbsLength - 404) + " of its " + std::to_string(tbsLength) +
           " bytes!\n"},
      {"last record past the table's end", lastRecordLong, -20,
       "is damaged: its record at byte " + std::to_string(tbsLength - 404) + " of its table runs past the end!\n"},
      {"a stray byte behind the last record", trailingGarbage, -20,
       "is damaged: its record at byte " + std::to_string(tbsLength) + " of its table runs past the end!\n"},
      {"a user record too short to be one", shortUser, -20,
       "is damaged: its user record at byte " + std::to_string(tbsLength - 404) + " is too short!\n"},
      {"whole update file", update, 0, ""},
      {"update file with bytes behind its block", updateWithTail, 0, ""},
      {"update file cut", cut(update, update.size() - 1), -20,
       "is truncated: it holds " + std::to_string(update.size() - 1) + " of its " + std::to_string(update.size()) +
           " bytes!\n"},
      {"only the update mark", cut(update, 2), -20, "is truncated: it holds 2 of its 4 bytes!\n"},
  };
  // Daemon mode at verbosity 0 is the quietest setting, yet the refusals below must still appear
  // on standard error.
  config_.flags_a = KVAT_CFG_DAEMON_MODE;
  config_.verbose = 0;
  // This path is quoted at the start of every expected message.
  kvat_setString(&config_.user_file, "/srv/users.prf");
  for (const Case& c : cases) {
    const std::size_t before = process_.errText().size();
    EXPECT_EQ(verdict(c.file, nullptr), c.result) << c.name;
    const std::string said = process_.errText().substr(before);
    if (c.said.empty()) {
      EXPECT_EQ(said, "") << c.name;
    } else {
      EXPECT_EQ(said, "Error: the user file \"/srv/users.prf\" " + c.said) << c.name;
    }
  }
}

// Verbosity 2 writes nothing about the wrong computer ID to the log file, and verbosity 3 writes
// the line; the return code is -19 either way.
TEST_F(UserFileChecks, WrongComputerIdIsLoggedInTheDaemonOnlyFromVerbosityThree) {
  const Bytes software = central::user_file(spec_);
  config_.flags_a = KVAT_CFG_DAEMON_MODE;
  for (std::uint8_t verbose : {2, 3}) {
    config_.verbose = verbose;
    EXPECT_EQ(verdict(software, "AB12CD35"), -19);
    EXPECT_EQ(readHostFile(log_).find("wrong computer ID in prf-file.") != std::string::npos, verbose == 3);
  }
}

// The stamp writes 0 0 22 0, then the computer ID padded with spaces to 8 bytes (all spaces when
// there is none), then a 14-character time. A 10-byte file grows to 26 bytes; in a 100-byte file
// the last 74 bytes stay as they were.
TEST_F(UserFileChecks, StampCarriesComputerIdAndTimeOverTheStartOfTheFile) {
  const std::string shortFile = put(Bytes(10, 0xEE), "short");
  const std::string longFile = put(Bytes(100, 0xEE), "long");
  EXPECT_EQ(kvat_stampUserFile(&config_, shortFile.c_str()), 0);
  kvat_setString(&config_.computer_id, "AB12");
  EXPECT_EQ(kvat_stampUserFile(&config_, longFile.c_str()), 0);
  const Bytes time = {'2', '0', '0', '1', '0', '9', '0', '9', '0', '1', '4', '6', '4', '0'};
  EXPECT_EQ(readFile(shortFile), concat({{0, 0, 22, 0}, Bytes(8, ' '), time}));
  EXPECT_EQ(readFile(longFile), concat({{0, 0, 22, 0, 'A', 'B', '1', '2', ' ', ' ', ' ', ' '}, time, Bytes(74, 0xEE)}));

  // A link is never followed: the stamp would land in whatever it names.
  std::filesystem::create_symlink(longFile, dir_ / "link");
  // A path that is a symbolic link and a missing path both give -16, and the longer file behind
  // the link keeps its stamp; a null path gives -10.
  EXPECT_EQ(kvat_stampUserFile(&config_, (dir_ / "link").c_str()), -16);
  EXPECT_EQ(kvat_stampUserFile(&config_, (dir_ / "missing").c_str()), -16);
  EXPECT_EQ(kvat_stampUserFile(&config_, nullptr), -10);
}

// --- dumps

class Dumps : public UserFileChecks {
 protected:
  // Writes the file as "dumped" in the folder and points config_.user_file at it before dumping.
  int dump(const Bytes& file) {
    kvat_setString(&config_.user_file, put(file, "dumped").c_str());
    return kvat_dumpUserFile(&config_);
  }
  // Builds the expected line: the label, then each of the 16 OWF bytes as two upper-case hex
  // digits and a space; hex[4] fits two digits, the space and the terminating NUL.
  static std::string owfLine(const char* label, const std::string& userId) {
    std::string line = label;
    char hex[4];
    for (std::uint8_t b : owfOf(userId)) {
      std::snprintf(hex, sizeof hex, "%02X ", b);
      line += hex;
    }
    return line + "\n";
  }
};

// bob has no reset code, and the dump shows no reset OWF line for him. The key record is inserted
// before the seven trailing zeros, and the TBS length is raised by 9, its 4-byte header plus 5 key
// bytes.
TEST_F(Dumps, CentralUserFile) {
  spec_.users.push_back({"bob", "pw", ""});
  Bytes file = central::user_file(spec_);
  const Bytes tv = tlv(0xB12E, {1, 2, 3, 4, 5});
  file.insert(file.end() - 7, tv.begin(), tv.end());
  file[2] += 9;
  config_.verbose = 1;
  ASSERT_EQ(dump(file), 0);
  EXPECT_EQ(process_.outText(),
            "User file \"" + std::string(config_.user_file) + "\" seems to be valid.\n" +
                "Version of file structure (table ID): 1\n"
                "Computer ID (hex): 41 42 31 32 43 44 33 34 (\"AB12CD34\")\n"
                "Creation date of file content: 14.12.2026\n" +
                owfLine(" OWF of User ID: ", "alice") + owfLine(" OWF of User ID: ", "bob") +
                owfLine(" OWF of User ID (password reset code): ", "alice") +
                "A Trevomi Key was detected (length: 5)\n");
  // The heading for the user records goes to standard error, while the records themselves go to
  // standard output.
  EXPECT_EQ(process_.errText(), "Following user records found:\n");
}

// Writing a single-user file needs kvat_initGlobalData first; its dump prints the computer ID as
// hex with no quoted text, and the file lists a "Service" user after alice.
TEST_F(Dumps, SingleUserFileShowsItsComputerIdInHexOnly) {
  ASSERT_EQ(kvat_initGlobalData(), 0);
  kvat_setString(&config_.user_id, "alice");
  kvat_setString(&config_.password_reset_code, "reset");
  const std::string path = dir_ / "single";
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate, 0600);
  ASSERT_TRUE(fd);
  ASSERT_EQ(kvat_swWritePrfFile(&config_, 5, *fd), 0);
  (void)sys::close(*fd);
  kvat_freeGlobalData();
  ASSERT_EQ(dump(readFile(path)), 0);
  EXPECT_EQ(process_.outText(),
            "Version of file structure (table ID): 1\n"
            "Computer ID (hex): 47 89 38 82 68 29 88 97\n"
            "Creation date of file content: 09.09.2001\n" +
                owfLine(" OWF of User ID: ", "alice") + owfLine(" OWF of User ID: ", "Service") +
                owfLine(" OWF of User ID (password reset code): ", "alice"));
}

// The table holds only a record of tag 0xB121; each missing record is reported, on standard error
// or standard output, and the dump still returns 0.
TEST_F(Dumps, MissingRecordsPrintTheirLinesAndTheDumpGoesOn) {
  ASSERT_EQ(dump(concat({tbs(concat({accessControlHeader(), tlv(0xB121, {9})})), Bytes(7, 0)})), 0);
  EXPECT_EQ(process_.outText(),
            "Version of file structure (table ID): 1\n"
            " No user record found!\n"
            " No user password reset record found!\n");
  EXPECT_EQ(process_.errText(),
            "strange format of user file: no computer ID tag found (returncode -20)!\n"
            "No creation date information found in user file (returncode -20)!\n"
            "Following user records found:\n");
}

TEST_F(Dumps, UpdateFileOneLinePerCommand) {
  // An unknown tag is printed in decimal: 0xBB77 = 187 × 256 + 119 = 47991.
  central::UpdateCommand odd{0xBB77, 3, {1, 2}};
  central::UpdateCommand shortKey = central::add_tv_key_command({0xAB, 0xCD});
  central::UpdateCommand overCount = central::del_all_except_command({"carol"});
  // The dump prints the count from the header (9) but lists only the one OWF that the payload
  // holds.
  overCount.payload[0] = 9;  // claims nine OWFs and holds one
  const Bytes file = central::update_file({central::add_command({"alice", "pw", "reset"}, {}, {}),
                                           central::del_command("bob"),
                                           central::del_all_except_command({"alice", "carol"}),
                                           central::add_tv_key_command({1, 2, 3, 4, 5, 6, 7, 8}),
                                           shortKey, overCount, odd});
  ASSERT_EQ(dump(file), 0);
  EXPECT_EQ(process_.outText(),
            "Kelvatra update file detected\n"
            "ADD command (version 1):\n" + owfLine(" OWF of User ID: ", "alice") +
                "DEL command (version 1):\n" + owfLine(" OWF of User ID: ", "bob") +
                "DEL_ALL_EXCEPT command (version 1), exceptions (2):\n" + owfLine(" OWF of User ID: ", "alice") +
                owfLine(" OWF of User ID: ", "carol") +
                "ADD_TV_KEY command (version 1, key length 8): key: (not shown)\n"
                "ADD_TV_KEY command (version 1, key length 2): key: (not shown)\n"
                "DEL_ALL_EXCEPT command (version 1), exceptions (9):\n" + owfLine(" OWF of User ID: ", "carol") +
                "invalid command (47991)\n");
}

// An ADD carries a password-reset record whether or not the user has a reset code: the
// one without is sealed under a code nobody knows, not under the empty one, which would
// give the disk keys to anyone who knows the user ID.
TEST(CentralUpdateFile, AnAddWithoutAResetCodeSealsItsResetRecordUnderNoKnownCode) {
  // The reset record follows the OWF and the user record in the ADD payload. The lambda derives
  // the key from "dave" and the code it is given, runs kvat_cryptUserPart over the part with that
  // key, and reports true only if both the outer tag and the inner tag are the reset tag.
  const auto opens = [](const central::UpdateCommand& add, const char* code) {
    const std::size_t at = KVAT_OWF_LENGTH + sizeof(kvat_prf_user_record);
    EXPECT_EQ(add.payload.size(), at + sizeof(kvat_prf_user_record));
    kvat_prf_user_record reset{};
    std::memcpy(&reset, add.payload.data() + at, sizeof reset);
    std::uint8_t owf[16], key[16];
    kvat_swCalculateKeysFromPassword("dave", code, owf, key);
    kvat_cryptUserPart(0, reset.part, key);
    kvat_prf_user_data plain{};
    std::memcpy(&plain, reset.part, sizeof plain);
    return kvat_getU16(add.payload.data() + at) == KVAT_TAG_PASSWORD_RESET &&
           plain.inner_tag == KVAT_TAG_PASSWORD_RESET;
  };
  const central::DiskKeys keys = central::keys_from_seed("seed");
  EXPECT_TRUE(opens(central::add_command({"dave", "pw-dave", "rs-dave"}, keys, {}), "rs-dave"));
  // An ADD built with no reset code must not open with the empty code.
  EXPECT_FALSE(opens(central::add_command({"dave", "pw-dave", ""}, keys, {}), ""));
}

// A key handed over in an update file is key material: its dump names the command and
// the key's length, and no byte of the key, whatever its length.
TEST_F(Dumps, UpdateFileKeyBytesAreNotShown) {
  // A 16-byte key and a 3-byte key share their first bytes, whose hex forms are then searched for
  // in both dumps.
  const Bytes keys[] = {
      {0x5A, 0x17, 0xC3, 0x9E, 0x42, 0xD8, 0x6B, 0xF1, 0x0C, 0xA5, 0x73, 0xE9, 0x2D, 0xB6, 0x81, 0x4F},
      {0x5A, 0x17, 0xC3}};
  for (const Bytes& key : keys) {
    SCOPED_TRACE(key.size());
    // Only the output added by this dump is examined, since the earlier iteration's output is
    // still in outText().
    const std::string before = process_.outText();
    ASSERT_EQ(dump(central::update_file({central::add_tv_key_command(key)})), 0);
    const std::string said = process_.outText().substr(before.size());
    EXPECT_NE(said.find("key length " + std::to_string(key.size()) + "): key: (not shown)\n"), std::string::npos)
        << said;
    // The lower-case forms are searched for too, so no spelling of a key byte can appear.
    for (const char* bytes : {"5A", "17", "C3", "5a", "c3"}) EXPECT_EQ(said.find(bytes), std::string::npos) << said;
  }
}

TEST_F(Dumps, DamagedUpdateFilesAndStampedFilesAreRefused) {
  Bytes overlong = central::update_file({central::del_command("bob")});
  // Byte 6 is the low byte of the first command's length: the 4-byte block header and the 2-byte
  // tag come before it.
  overlong[6] = 40;  // the command claims more than the block holds
  EXPECT_EQ(dump(overlong), -20);
  EXPECT_EQ(process_.errText(), "Invalid update data\n");
  // A file cut short says so, whether the verdict or the dump itself finds it.
  Bytes blockPastEnd = central::update_file({central::del_command("bob")});
  // The block's length is set to 200, so with its 4-byte header the file claims 204 bytes while
  // holding far fewer.
  blockPastEnd[2] = 200;
  EXPECT_EQ(dump(blockPastEnd), -20);
  EXPECT_NE(process_.errText().find("is truncated: it holds " + std::to_string(blockPastEnd.size()) +
                                    " of its 204 bytes!\n"),
            std::string::npos)
      << process_.errText();
  {
    auto fd = sys::open(put(blockPastEnd), sys::kReadOnly);
    ASSERT_TRUE(fd);
    sys::UniqueFd file(*fd);
    // kvat_dumpUpdateFile, called directly without the verdict, reports the cut in its own
    // wording.
    EXPECT_EQ(kvat_dumpUpdateFile(&config_, file.get()), -20);
    EXPECT_NE(process_.errText().find("Invalid update data: the file is truncated, it holds " +
                                      std::to_string(blockPastEnd.size()) + " of its 204 bytes\n"),
              std::string::npos);
  }

  Bytes stamped = central::user_file(spec_);
  std::memset(stamped.data(), 0, 26);
  // A stamped file is refused with -20, and the error names the file.
  EXPECT_EQ(dump(stamped), -20);
  EXPECT_NE(process_.errText().find("Error: Invalid user file \"" + std::string(config_.user_file) + "\"!\n"),
            std::string::npos);

  // No path gives -10; a path that does not exist gives -16, with the open error followed by the
  // path and the system's reason.
  kvat_setString(&config_.user_file, nullptr);
  EXPECT_EQ(kvat_dumpUserFile(&config_), -10);
  kvat_setString(&config_.user_file, (dir_ / "none").c_str());
  EXPECT_EQ(kvat_dumpUserFile(&config_), -16);
  EXPECT_NE(process_.errText().find("Unable to open user file!\n" + dir_ / "none" + ": No such file or directory\n"),
            std::string::npos);
}

}  // namespace
