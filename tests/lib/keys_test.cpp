// The process key record and key generation.

#include "lib/keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/key_backup.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;
using kvat_test::ScriptedSystem;
using kvat_test::TempDir;
using kvat_test::writeHostFile;

namespace {

// Each test runs against a scripted system backend and a temporary directory. SetUp allocates the
// process-wide key record and keeps a pointer to it. TearDown releases that record and the strings
// owned by config_.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvat_initGlobalData(), 0);
    record_ = kvat_getGlobalData();
  }
  void TearDown() override {
    kvat_freeGlobalData();
    kvat_freeConfig(&config_);
  }

  ScriptedSystem process_;
  // Members are constructed in declaration order, so scope_ installs process_ only after process_
  // exists, and it is destroyed before process_ is.
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
  kvat_config config_{};
  // This points at the global record and is not owned by the fixture; kvat_freeGlobalData in
  // TearDown releases it.
  kvat_global_data* record_ = nullptr;
};

// Compares against a static block of 2048 zero bytes, so n must not exceed 2048; whole key records
// are checked with it, so sizeof(kvat_global_data) has to fit.
bool isZero(const void* p, std::size_t n) {
  static const std::uint8_t zero[2048] = {};
  return std::memcmp(p, zero, n) == 0;
}

// Reads the fields in the order key generation must fill them and checks that each holds
// the next bytes of the counting random source.
class CountingCursor {
 public:
  explicit CountingCursor(std::uint8_t first) : next_(first) {}
  // Each call consumes size expected values. Starting from 1, a 32-byte key expects 1 to 32 and
  // the following 8-byte companion expects 33 to 40. next_ is 8-bit, so the expected value wraps
  // from 255 back to 0.
  void expect(const void* field, std::size_t size, const std::string& what) {
    const auto* bytes = static_cast<const std::uint8_t*>(field);
    for (std::size_t i = 0; i < size; ++i) {
      // ASSERT_EQ in a void helper returns only from expect, so the first mismatch ends this
      // field's check and the test continues with the next field.
      ASSERT_EQ(bytes[i], next_) << what << " byte " << i;
      ++next_;
    }
  }

 private:
  std::uint8_t next_;
};

TEST_F(KeysTest, RecordStartsZeroedAndIsReplacedOrReleased) {
  ASSERT_NE(record_, nullptr);
  EXPECT_TRUE(isZero(record_, sizeof *record_));
  record_->installation_id[0] = 7;
  // A second initialisation while a record exists gives a zeroed record again, so the byte just
  // written is no longer seen.
  ASSERT_EQ(kvat_initGlobalData(), 0);
  EXPECT_TRUE(isZero(kvat_getGlobalData(), sizeof(kvat_global_data)));
  kvat_freeGlobalData();
  EXPECT_EQ(kvat_getGlobalData(), nullptr);
  kvat_freeGlobalData();  // twice is harmless
}

TEST_F(KeysTest, GenerationDrawsEveryFieldFromTheRandomSourceInItsOrder) {
  // Expected draw order: entries 1 to 4 (40 bytes each, 160 in all), then entries 5 onward,
  // words_a, entry 0, keys_a, keys_b and the installation id. words_b is never drawn.
  process_.useCountingRandom(1);
  ASSERT_EQ(kvat_initKeys(&config_, record_), 0);

  CountingCursor cursor(1);
  for (int i = 1; i <= 4; ++i) {
    cursor.expect(record_->entries[i].key, 32, "key " + std::to_string(i));
    cursor.expect(record_->entries[i].companion, 8, "companion " + std::to_string(i));
  }
  for (int i = 5; i < KVAT_KEY_ENTRIES; ++i) {
    cursor.expect(record_->entries[i].key, 32, "key " + std::to_string(i));
    cursor.expect(record_->entries[i].companion, 8, "companion " + std::to_string(i));
  }
  cursor.expect(record_->words_a, 16, "words_a");
  cursor.expect(record_->entries[0].key, 32, "key 0");
  cursor.expect(record_->entries[0].companion, 8, "companion 0");
  cursor.expect(record_->keys_a, 128, "keys_a");
  cursor.expect(record_->keys_b, 256, "keys_b");
  cursor.expect(record_->installation_id, 8, "installation id");
  EXPECT_TRUE(isZero(record_->words_b, sizeof record_->words_b));
  // The count equals the record size minus words_b only while every other byte of the record is
  // drawn exactly once, so any new field changes this total unless it is drawn too.
  EXPECT_EQ(process_.randomBytesDrawn(), sizeof(kvat_global_data) - sizeof record_->words_b);
}

TEST_F(KeysTest, TwoKeySetsShareNothing) {
  ASSERT_EQ(kvat_initKeys(&config_, record_), 0);
  const kvat_global_data first = *record_;
  ASSERT_EQ(kvat_initKeys(&config_, record_), 0);

  std::set<std::string> keys;
  for (const kvat_global_data* r : {&first, static_cast<const kvat_global_data*>(record_)}) {
    EXPECT_FALSE(isZero(r->installation_id, 8));
    for (const auto& entry : r->entries) {
      // Building each string with an explicit length of 32 keeps zero bytes inside the key. The
      // set collapses duplicates, so its size of 2 × KVAT_KEY_ENTRIES means no key repeats within
      // or across the two records.
      keys.emplace(reinterpret_cast<const char*>(entry.key), 32);
    }
  }
  EXPECT_EQ(keys.size(), 2u * KVAT_KEY_ENTRIES);
  EXPECT_NE(std::memcmp(first.installation_id, record_->installation_id, 8), 0);
}

TEST_F(KeysTest, KeyOptionsReplaceTheStartOfTheKeyAndRenewItsCompanion) {
  process_.useCountingRandom(1);
  config_.key_length = 16;
  config_.disk_key = kvat_parseKeyString("disk_key", std::string(32, 'e').c_str(), 16);
  ASSERT_EQ(kvat_initKeys(&config_, record_), 0);

  // In the counting fill, entry 1's key holds the values 1 to 32. Bytes 16 to 31 expected as 1+i
  // (17 to 32) therefore show that the hard-disk entry is entry 1, and the floppy key's first byte
  // of 41 places the floppy entry right after it.
  const kvat_key_entry& disk = record_->entries[KVAT_ENTRY_HARD_DISK];
  // Thirty-two 'e' hex digits parse to 16 bytes of 0xEE, which overwrite only the first key_length
  // bytes.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(disk.key[i], 0xEE) << i;
  for (int i = 16; i < 32; ++i) EXPECT_EQ(disk.key[i], 1 + i) << i;  // from the first fill
  // The companion comes from the draw after entries 1 to 4 (160 bytes).
  for (int i = 0; i < 8; ++i) EXPECT_EQ(disk.companion[i], std::uint8_t(161 + i)) << i;
  // The diskette key is untouched by the option.
  EXPECT_EQ(record_->entries[KVAT_ENTRY_FLOPPY].key[0], 41);

  // A length above 32 copies 32 bytes.
  kvat_wipeFree(config_.disk_key);
  config_.disk_key = nullptr;
  config_.key_length = 40;
  // Eighty '5' digits parse to 40 bytes of 0x55, but only 32 of them reach the key.
  config_.media_key = kvat_parseKeyString("media_key", std::string(80, '5').c_str(), 40);
  ASSERT_EQ(kvat_initKeys(&config_, record_), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(record_->entries[KVAT_ENTRY_MEDIA].key[i], 0x55);

  // So does a negative length (a file's "key_length=-1"), rather than a size_t copy of
  // about 2^64 bytes.
  kvat_wipeFree(config_.media_key);
  config_.media_key = nullptr;
  config_.floppy_key = kvat_parseKeyString("floppy_key", std::string(64, '7').c_str(), 32);
  config_.key_length = -1;
  ASSERT_EQ(kvat_initKeys(&config_, record_), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(record_->entries[KVAT_ENTRY_FLOPPY].key[i], 0x77);
}

TEST_F(KeysTest, FailingRandomSourceFailsGeneration) {
  // With the random source failing, generation returns -1 and the record is left all zero.
  process_.failRandom(ENOSYS);
  EXPECT_EQ(kvat_initKeys(&config_, record_), -1);
  EXPECT_TRUE(isZero(record_, sizeof *record_));
  // A null record yields -10, which is distinct from the -1 of a failed draw.
  EXPECT_EQ(kvat_initKeys(&config_, nullptr), -10);
}

TEST_F(KeysTest, KeysFromBackupTakeEntriesOneToFourAndTheUserSettings) {
  ASSERT_EQ(kvat_initKeys(&config_, record_), 0);
  const kvat_global_data old = *record_;
  kvat_setString(&config_.user_id, "former user");
  config_.password_flags = KVAT_PW_FIXED;
  config_.password_usage_count = 12;
  kvat_setString(&config_.password_reset_code, "0123456789abcdef");
  const std::string path = dir_ / "SecurityInfo.dat";
  {
    auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate, 0600);
    ASSERT_TRUE(fd);
    // The backup carries the current entries together with the user settings just set in config_.
    ASSERT_EQ(kvat_writeKeyBackup(&config_, *fd, 1, record_), 0);
    (void)sys::close(*fd);
  }

  kvat_config fresh{};
  kvat_setString(&fresh.keys_from_backup, path.c_str());
  // Loading into a fresh config restores entries 1 to 4 byte for byte, regenerates the other
  // entries and the installation id, and copies the user settings into fresh.
  ASSERT_EQ(kvat_initKeys(&fresh, record_), 0);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(std::memcmp(&record_->entries[i], &old.entries[i], sizeof old.entries[i]), 0) << i;
  }
  EXPECT_NE(std::memcmp(record_->installation_id, old.installation_id, 8), 0);
  EXPECT_NE(std::memcmp(&record_->entries[0], &old.entries[0], sizeof old.entries[0]), 0);
  EXPECT_NE(std::memcmp(record_->entries[18].key, old.entries[18].key, 32), 0);
  EXPECT_STREQ(fresh.user_id, "former user");
  EXPECT_EQ(fresh.password_flags, KVAT_PW_FIXED);
  EXPECT_EQ(fresh.password_usage_count, 12);
  EXPECT_STREQ(fresh.password_reset_code, "0123456789abcdef");
  // fresh holds strings set here and by the load; config_ is freed by TearDown instead.
  kvat_freeConfig(&fresh);
}

TEST_F(KeysTest, UnusableKeyBackupFailsBeforeTheRecordChanges) {
  const std::string missing = dir_ / "missing.dat";
  const std::string shortFile = dir_ / "short.dat";
  // A 152-byte file is too short to be a backup, so it fails as invalid rather than as unopenable.
  writeHostFile(shortFile, std::string(152, 'x'));
  // The caller's own, writable by nobody else whatever the umask: short is all that is
  // wrong with it.
  std::filesystem::permissions(shortFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  kvat_setString(&config_.keys_from_backup, missing.c_str());
  EXPECT_EQ(kvat_initKeys(&config_, record_), -16);
  EXPECT_EQ(process_.errText(),
            "Error: unable to open key file (" + missing + ")!\n" + missing + ": No such file or directory\n");

  kvat_setString(&config_.keys_from_backup, shortFile.c_str());
  config_.verbose = 1;
  EXPECT_EQ(kvat_initKeys(&config_, record_), -16);
  EXPECT_NE(process_.errText().find("Error: invalid key file (" + shortFile +
                                    ")!\nThe file must be a key backup, created by a Kelvatra "
                                    "installation.\n"),
            std::string::npos);
  // Both failures return -16 before anything is written, so the record stays zeroed.
  EXPECT_TRUE(isZero(record_, sizeof *record_));
}

}  // namespace
