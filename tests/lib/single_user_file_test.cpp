// The single-user file: its byte layout, its three records deciphered independently
// (libcrypto's DES with the extended schedule, keys composed from the one-way
// function), the key derivation's cuts and repeats, and the temporary file.
#include "lib/single_user_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "lib/config.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/user_file.h"
#include "platform/sys/system.h"
#include "scripted_system.h"
#include "user_file_support.h"

namespace sys = kvat::sys;
using namespace kvat_test;

namespace {

// Remembers the temporary files the library creates; `full` makes /tmp a full file
// system: no new file, or (once one exists) only half of any write.
class TempFileWatch : public ScriptedSystem {
 public:
  // With NoFile the call fails with ENOSPC before any file exists. Otherwise the filled-in
  // template and the descriptor are kept, so TearDown can remove the file and write can recognize
  // it.
  sys::Result<sys::Fd> mkstemp(std::string& templ) override {
    if (full == Full::NoFile) return sys::Error{ENOSPC};
    auto fd = ScriptedSystem::mkstemp(templ);
    if (fd) {
      created.push_back(templ);
      tempFd = *fd;
    }
    return fd;
  }
  sys::Result<std::size_t> write(sys::Fd fd, std::span<const std::byte> data) override {
    // Only writes to the temporary file are cut to their first half: a 10-byte write passes 5
    // bytes, like a disk that fills up mid-write.
    if (full == Full::HalfWrites && fd == tempFd) data = data.first(data.size() / 2);
    return ScriptedSystem::write(fd, data);
  }
  enum class Full { No, NoFile, HalfWrites } full = Full::No;
  std::vector<std::string> created;
  sys::Fd tempFd = -1;
};

class SingleUserFile : public ::testing::Test {
 protected:
  // Key entry e is filled with 0x10 + e, and the settings are picked so each shows at a known
  // place in a deciphered part: entry 1 as 32 bytes of 0x11, usage count 300, lifetime 90.
  void SetUp() override {
    ASSERT_EQ(kvat_initGlobalData(), 0);
    record_ = kvat_getGlobalData();
    for (int e = 0; e < KVAT_KEY_ENTRIES; ++e) {
      std::memset(record_->entries[e].key, 0x10 + e, KVAT_KEY_LENGTH);
    }
    for (int i = 0; i < 4; ++i) record_->words_a[i] = 0xA0A0A000u + i;
    kvat_setString(&config_.user_id, "alice");
    kvat_setString(&config_.password_reset_code, "reset123");
    config_.password_usage_count = 300;
    config_.password_lifetime = 90;
    config_.password_flags = KVAT_PW_INITIAL_CHANGE | KVAT_PW_CHECK_LIFETIME;
    config_.flags_a = KVAT_CFG_UNINSTALLATION_ALLOWED;
    // Failures are logged to this file, so tests can search it.
    kvat_log_path = log_.c_str();
  }
  void TearDown() override {
    kvat_log_path = nullptr;
    // Temporary files land in /tmp, outside dir_, so they are removed by the paths mkstemp filled
    // in.
    for (const std::string& path : process_.created) std::filesystem::remove(path);
    kvat_freeGlobalData();
    kvat_freeConfig(&config_);
  }

  Bytes written() {
    // Writes the file through kvat_swWritePrfFile into a descriptor the test opens itself, apart
    // from the temporary file that kvat_swBuildPrfFile makes.
    const std::string path = dir_ / "prf";
    auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kTruncate, 0600);
    EXPECT_TRUE(fd);
    EXPECT_EQ(kvat_swWritePrfFile(&config_, 5, *fd), 0);
    (void)sys::close(*fd);
    return readFile(path);
  }

  // Member order matters: process_ is built before scope_ installs it, and dir_ before log_ uses
  // it.
  TempFileWatch process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
  std::string log_ = dir_ / "log";
  kvat_config config_{};
  kvat_global_data* record_ = nullptr;
};

TEST_F(SingleUserFile, LayoutAndRecordsDecipherUnderTheirPasswords) {
  process_.useCountingRandom(1);
  const Bytes file = written();
  // 1263 = a 44-byte head + three 404-byte records (4 bytes of tag and length, then a 400-byte
  // body) + 7 zero bytes. The records therefore start at 44, 448 and 852.
  ASSERT_EQ(file.size(), 1263u);
  // The head holds tag 0xB125 with the 4-byte length 0x4E9 = 1257 (the rest of the file), then the
  // 0xB120 access-control header of version 1, then tag 0xB123 with the scripted clock's date as
  // eight digits, then tag 0xB12A with 8 bytes.
  const Bytes head = {0x25, 0xB1, 0xE9, 0x04, 0x00, 0x00, 0x20, 0xB1, 0x0A, 0x00, 0xC4, 0x66, 0xD7, 0x39,
                      0xBA, 0x82, 0xC0, 0x4F, 0x01, 0x00, 0x23, 0xB1, 0x08, 0x00, '2',  '0',  '0',  '1',
                      '0',  '9',  '0',  '9',  0x2A, 0xB1, 0x08, 0x00, 0x47, 0x89, 0x38, 0x82, 0x68, 0x29,
                      0x88, 0x97};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 44), head);
  EXPECT_EQ(Bytes(file.end() - 7, file.end()), Bytes(7, 0));

  // The service password: 16 bytes drawn after the 8 random bytes of the part.
  std::string service;
  // Counting from 1, the part's 8 random bytes are 1..8, and the service password takes the next
  // draws, 9..24.
  for (int i = 9; i <= 24; ++i) service += static_cast<char>(i);
  struct Expect {
    std::size_t offset;
    std::uint16_t tag, innerTag;
    std::string userId, password;
  } records[] = {
      {44, 0xB12B, 0xB12B, "alice", "glade947"},
      {448, 0xB12D, 0xB12D, "alice", "reset123"},
      {852, 0xB12B, 0xB12B, "Service", service},
  };
  // Each record holds a tag, the length 400, the user ID's one-way value, and a 384-byte part
  // enciphered under the key made from user ID and password. The part repeats the tag, gives the
  // length 380 (384 - 4), and holds the random bytes, the one-way value again and the settings.
  for (const Expect& r : records) {
    SCOPED_TRACE(r.userId + " at " + std::to_string(r.offset));
    EXPECT_EQ(u16At(file, r.offset), r.tag);
    EXPECT_EQ(u16At(file, r.offset + 2), 400);
    const Block16 owf = owfOf(r.userId);
    EXPECT_EQ(0, std::memcmp(&file[r.offset + 4], owf.data(), 16));
    const Bytes part = decipherPart(&file[r.offset + 20], recordKeyOf(r.userId, r.password));
    EXPECT_EQ(u16At(part, 0), r.innerTag);
    EXPECT_EQ(u16At(part, 2), 380);
    // All three parts carry the same bytes 1..8, so these are drawn once per file, not once per
    // record.
    EXPECT_EQ(Bytes(part.begin() + 4, part.begin() + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(0, std::memcmp(&part[12], owf.data(), 16));
    EXPECT_EQ(Bytes(part.begin() + 28, part.begin() + 31), Bytes(3, 5));
    EXPECT_EQ(Bytes(part.begin() + 31, part.begin() + 63), Bytes(32, 0x11));  // entry 1
    EXPECT_EQ(Bytes(part.begin() + 63, part.begin() + 95), Bytes(32, 0x12));
    EXPECT_EQ(Bytes(part.begin() + 95, part.begin() + 127), Bytes(32, 0x13));
    EXPECT_EQ(u16At(part, 127), 300);
    EXPECT_EQ(u16At(part, 129), 1);
    EXPECT_EQ(Bytes(part.begin() + 131, part.begin() + 139), (Bytes{2, 0, 0, 2, 0, 1, 0, 1}));
    EXPECT_EQ(u16At(part, 139), 90);
    EXPECT_EQ(part[141], KVAT_PW_INITIAL_CHANGE | KVAT_PW_CHECK_LIFETIME);
    EXPECT_EQ(part[142], 6);
    EXPECT_EQ(part[143], 16);
    EXPECT_EQ(Bytes(part.begin() + 144, part.begin() + 152), (Bytes{0x21, 0xFC, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(part.begin() + 152, part.begin() + 248), Bytes(96, 0x09));
    // Only the first and last of the four words_a values are checked.
    EXPECT_EQ(u32At(part, 248), 0xA0A0A000u);
    EXPECT_EQ(u32At(part, 260), 0xA0A0A003u);
    // The part's last 120 bytes, offsets 264 to 383, are zero.
    EXPECT_EQ(Bytes(part.begin() + 264, part.end()), Bytes(120, 0));
  }
}

// Random bytes taken as a text end at the first zero byte: the service password never
// holds one, so it is never empty or short.
TEST_F(SingleUserFile, ServicePasswordHasSixteenNonZeroCharacters) {
  // Counting from 245, the part takes 245..252 and the password starts 253, 254, 255, then 0 as
  // the 8-bit counter wraps.
  process_.useCountingRandom(256 - 8 - 3);  // the fourth password byte is drawn as 0
  const Bytes file = written();
  // The 16 draws run 253..255, 0, 1..12, and the zero slot gets the draw after them, 13.
  std::string service = {'\xFD', '\xFE', '\xFF', '\x0D'};  // the 0 replaced by the next draw
  for (int i = 1; i <= 12; ++i) service += static_cast<char>(i);
  const Bytes part = decipherPart(&file[852 + 20], recordKeyOf("Service", service));
  EXPECT_EQ(u16At(part, 0), 0xB12B);
  // The record must open only under the full 16-character password, not under an empty one.
  const Bytes emptyPassword = decipherPart(&file[852 + 20], recordKeyOf("Service", ""));
  EXPECT_NE(u16At(emptyPassword, 0), 0xB12B);
}

TEST_F(SingleUserFile, InitialPasswordIsASetting) {
  kvat_setString(&config_.initial_password, "welcome!");
  const Bytes file = written();
  // The configured initial password replaces the one the first record otherwise gets ("glade947"
  // in the layout test).
  EXPECT_EQ(u16At(decipherPart(&file[44 + 20], recordKeyOf("alice", "welcome!")), 0), 0xB12B);
}

TEST(KeyDerivation, CutsAndRepeatsToSixteenBytes) {
  struct Case {
    const char* userId;
    const char* password;
    const char* sameAsUserId;
    const char* sameAsPassword;
  } cases[] = {
      {"a-user-id-longer-than-16", "pw", "a-user-id-longer", "pw"},
      {"bob", "0123456789abcdefXYZ", "bob", "0123456789abcdef"},
      {"bob", "abc", "bob", "abcabcabcabcabca"},
      {"bob", "", "bob", ""},  // sixteen zero bytes, by the reference below
  };
  for (const Case& c : cases) {
    std::uint8_t owf[16], key[16], owf2[16], key2[16];
    ASSERT_EQ(kvat_swCalculateKeysFromPassword(c.userId, c.password, owf, key), 0);
    ASSERT_EQ(kvat_swCalculateKeysFromPassword(c.sameAsUserId, c.sameAsPassword, owf2, key2), 0);
    EXPECT_EQ(0, std::memcmp(owf, owf2, 16)) << c.userId;
    EXPECT_EQ(0, std::memcmp(key, key2, 16)) << c.userId << " " << c.password;
    // recordKeyOf recomputes the key on its own, so the library is checked against a reference and
    // not only against itself.
    const Block16 expect = recordKeyOf(c.userId, c.password);
    EXPECT_EQ(0, std::memcmp(key, expect.data(), 16)) << c.userId << " " << c.password;
  }
  std::uint8_t owf[16], key[16];
  // A null user ID or a null password is rejected with -10.
  EXPECT_EQ(kvat_swCalculateKeysFromPassword(nullptr, "x", owf, key), -10);
  EXPECT_EQ(kvat_swCalculateKeysFromPassword("x", nullptr, owf, key), -10);
}

TEST_F(SingleUserFile, TemporaryFileIsOwnerOnlyAndNamedInTheConfiguration) {
  // Building makes one mkstemp file. Its path goes into the configuration together with the flag
  // to remove it.
  ASSERT_EQ(kvat_swBuildPrfFile(&config_), 0);
  ASSERT_EQ(process_.created.size(), 1u);
  ASSERT_NE(config_.user_file, nullptr);
  EXPECT_EQ(std::string(config_.user_file), process_.created[0]);
  EXPECT_TRUE(std::string(config_.user_file).starts_with("/tmp/kvat_"));
  EXPECT_NE(config_.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
  struct stat st {};
  ASSERT_EQ(::stat(config_.user_file, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The size is the same 1263 bytes as the file written through a caller's descriptor.
  EXPECT_EQ(st.st_size, 1263);
}

TEST_F(SingleUserFile, FailedWriteLeavesNoFileAndNoChange) {
  // A preset user file shows that a failed build leaves the configuration untouched.
  kvat_setString(&config_.user_file, "/root/central.prf");
  // Failing random draws make the write fail after mkstemp has made the temporary file, and that
  // file must be gone afterwards.
  process_.failRandom(EIO);
  EXPECT_NE(kvat_swBuildPrfFile(&config_), 0);
  ASSERT_EQ(process_.created.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(process_.created[0]));
  EXPECT_STREQ(config_.user_file, "/root/central.prf");
  EXPECT_EQ(config_.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
  EXPECT_NE(readHostFile(log_).find("kvat_swBuildPrfFile(): kvat_swWritePrfFile() failed."),
            std::string::npos);
}

// A full /tmp ends the single user's file with the system's reason on standard error,
// whether the file cannot be made or not be filled.
TEST_F(SingleUserFile, AFullTemporaryFolderIsSaid) {
  // A full /tmp shows in both ways, mkstemp refusing or writes coming up short, and each must
  // return -16.
  for (const auto full : {TempFileWatch::Full::NoFile, TempFileWatch::Full::HalfWrites}) {
    SCOPED_TRACE(static_cast<int>(full));
    process_.full = full;
    EXPECT_EQ(kvat_swBuildPrfFile(&config_), -16);
    // The last line standard error holds.
    const std::string err = process_.errText();
    // The search starts at size - 2 to skip the text's final newline, so it finds the newline
    // before the last line. With none, npos + 1 is 0 and the whole text is taken.
    const std::string said = err.substr(err.rfind('\n', err.size() - 2) + 1);
    const std::string doing = full == TempFileWatch::Full::NoFile ? "create" : "write";
    EXPECT_TRUE(said.starts_with("Unable to " + doing + " the temporary file \"/tmp/kvat_")) << said;
    EXPECT_TRUE(said.ends_with("\": No space left on device!\n")) << said;
    // The configuration does not name a file that was never completed.
    EXPECT_EQ(config_.user_file, nullptr);
  }
  // With HalfWrites too, the file that was made is deleted.
  for (const std::string& path : process_.created) EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
