// Key backups: the 528-byte record, short files, the backup directory, the diskette with
// its mount rules, and the installation's dialogue.

#include "lib/key_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;
using kvat_test::readHostFile;
using kvat_test::ScriptedSystem;
using kvat_test::TempDir;
using kvat_test::writeHostFile;

namespace {

// Fixture that gives each test a scripted system, a fresh global key record, a config naming the
// backup file, and a log file inside the temporary directory.
class KeyBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A counting random source makes the values drawn by kvat_initKeys predictable from run to
    // run.
    process_.useCountingRandom(1);
    ASSERT_EQ(kvat_initGlobalData(), 0);
    record_ = kvat_getGlobalData();
    ASSERT_EQ(kvat_initKeys(&config_, record_), 0);
    // words_b gets distinct non-zero words, so its 16 bytes can be recognised at offset 352 of a
    // written record.
    for (int i = 0; i < 4; ++i) record_->words_b[i] = 0xB0B0B000u + i;
    kvat_setString(&config_.key_backup_file, "SecurityInfo.dat");
    // Tests that check logged messages and errno values read them back from this path.
    kvat_log_path = logPath_.c_str();
  }
  void TearDown() override {
    // The log path points into dir_, which is destroyed along with the fixture, so the global
    // pointer is reset first.
    kvat_log_path = nullptr;
    kvat_freeGlobalData();
    kvat_freeConfig(&config_);
  }

  // Writes the process's record with kvat_writeKeyBackup into a file and returns its bytes.
  std::string writtenBackup(std::uint8_t number = 1) {
    const std::string path = dir_ / "direct.dat";
    // Removed first because the open below uses exclusive creation, which would fail on a file
    // left by an earlier call in the same test.
    std::filesystem::remove(path);
    auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kExclusive, 0600);
    EXPECT_TRUE(fd);
    // EXPECT is used rather than ASSERT because this helper returns a value; after a failure the
    // helper still goes on to read whatever was written.
    EXPECT_EQ(kvat_writeKeyBackup(&config_, *fd, number, record_), 0);
    (void)sys::close(*fd);
    return readHostFile(path);
  }

  // Writes the given bytes, of any length including none, to a file and runs kvat_readKeyBackup on
  // it with the caller's config and record, returning its result.
  int readBackup(const std::string& bytes, kvat_config* config, kvat_global_data* record) {
    const std::string path = dir_ / "read.dat";
    writeHostFile(path, bytes);
    auto fd = sys::open(path, sys::kReadOnly);
    EXPECT_TRUE(fd);
    const int rc = kvat_readKeyBackup(config, *fd, record);
    (void)sys::close(*fd);
    return rc;
  }

  // Points the backup at /dev/fd0, mounted as vfat on the diskette temp dir; with backup_path
  // unset, kvat_createKeyBackup then mounts instead of writing into a directory.
  void useDiskette() {
    kvat_setString(&config_.backup_device, "/dev/fd0");
    kvat_setString(&config_.backup_mountpoint, diskette_.path().c_str());
    kvat_setString(&config_.backup_filesystem, "vfat");
  }
  std::string disketteFile() const { return diskette_ / "SecurityInfo.dat"; }

  // Lets stat report /dev/fd0 as a block device whose file system is (or is not) the one
  // under the diskette mount point.
  void deviceNodeMatchesMountPoint(bool matches) {
    struct stat st {};
    ASSERT_EQ(::stat(diskette_.path().c_str(), &st), 0);
    // Adding 1 to st_dev guarantees a device number that differs from the mount point's.
    const std::uint64_t rdev = matches ? st.st_dev : st.st_dev + 1;
    // Only stat of /dev/fd0 is scripted; returning nullopt leaves every other path unscripted.
    process_.onStat = [rdev](std::string_view path) -> std::optional<sys::Result<sys::Stat>> {
      if (path != "/dev/fd0") return std::nullopt;
      sys::Stat node;
      node.mode = sys::kTypeBlockDevice | 0660;
      node.rdev = rdev;
      return sys::Result<sys::Stat>(node);
    };
  }

  // Members are initialised in declaration order: process_ exists before scope_ installs it, and
  // dir_ exists before logPath_, which is built from it.
  ScriptedSystem process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
  TempDir diskette_;
  const std::string logPath_ = dir_ / "kvat_install.log";
  kvat_config config_{};
  kvat_global_data* record_ = nullptr;
};

// Takes the slice of a written file that holds one field at its fixed offset.
std::string bytesAt(const std::string& file, std::size_t offset, std::size_t size) {
  return file.substr(offset, size);
}
std::string bytesOf(const void* p, std::size_t size) {
  return std::string(static_cast<const char*>(p), size);
}

// The first 32 bytes are laid out as follows: a 2-byte marker, the installation ID at 2, the
// backup number at 10, the user ID zero-padded to 16 bytes at 11, flags at 27, then usage count
// and lifetime as little-endian 16-bit values at 28. So 0x1234 gives 34 12 and -2 gives FE FF.
TEST_F(KeyBackupTest, RecordLayoutIsByteExact) {
  kvat_setString(&config_.user_id, "alice");
  kvat_setString(&config_.password_reset_code, "abc");
  config_.password_flags = 0x0B;
  config_.password_usage_count = 0x1234;
  config_.password_lifetime = -2;
  const std::string file = writtenBackup(2);
  ASSERT_EQ(file.size(), 528u);

  EXPECT_EQ(bytesAt(file, 0, 2), std::string("\x02\x04", 2));
  EXPECT_EQ(bytesAt(file, 2, 8), bytesOf(record_->installation_id, 8));
  EXPECT_EQ(file[10], 2);
  EXPECT_EQ(bytesAt(file, 11, 16), std::string("alice\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(file[27], 0x0B);
  EXPECT_EQ(bytesAt(file, 28, 4), std::string("\x34\x12\xFE\xFF", 4));
  // Entries 1 to 4 follow from offset 32 as 40-byte pairs of companion and key, so entry 4 ends at
  // 192.
  for (int e = 1; e <= 4; ++e) {
    const std::size_t at = 32 + 40 * (e - 1);
    EXPECT_EQ(bytesAt(file, at, 8), bytesOf(record_->entries[e].companion, 8)) << e;
    EXPECT_EQ(bytesAt(file, at + 8, 32), bytesOf(record_->entries[e].key, 32)) << e;
  }
  // For these entries only the 32-byte key is stored, without its companion, and not in entry
  // order; entry 21 sits after words_a, at 432.
  const std::pair<std::size_t, int> spareKeys[] = {{192, 18}, {224, 17}, {256, 7},
                                                   {288, 15}, {320, 11}, {432, 21}};
  for (auto [offset, entry] : spareKeys) {
    EXPECT_EQ(bytesAt(file, offset, 32), bytesOf(record_->entries[entry].key, 32)) << entry;
  }
  EXPECT_EQ(bytesAt(file, 352, 16), bytesOf(record_->words_b, 16));
  // The reset code is repeated to fill 16 bytes: three characters give five copies plus one more
  // character.
  EXPECT_EQ(bytesAt(file, 368, 16), "abcabcabcabcabca");
  EXPECT_EQ(bytesAt(file, 384, 32), bytesOf(record_->keys_a[2], 32));
  EXPECT_EQ(bytesAt(file, 416, 16), bytesOf(record_->words_a, 16));
  EXPECT_EQ(bytesAt(file, 464, 32), bytesOf(record_->keys_b[2], 32));
  EXPECT_EQ(bytesAt(file, 496, 32), bytesOf(record_->keys_b[6], 32));
}

TEST_F(KeyBackupTest, UserIdAndResetCodeRoundTrip) {
  struct Case {
    const char* user;
    const char* resetCode;
    const char* initialPassword;
    const char* userBack;
    std::string resetBack;
  };
  // A 16-character user ID is kept and a 17th character is cut; a missing user ID reads back as
  // the demo name. A reset code longer than 16 is cut. A missing reset code falls back to the
  // initial password repeated, or to a fixed value when that is missing too. An empty reset code
  // stays empty.
  const Case cases[] = {
      {"alice", "abc", nullptr, "alice", "abcabcabcabcabca"},
      {"0123456789ABCDEF", "0123456789abcdefXYZW", nullptr, "0123456789ABCDEF", "0123456789abcdef"},
      {"0123456789ABCDEFG", nullptr, nullptr, "0123456789ABCDEF", "glade947glade947"},
      {nullptr, nullptr, nullptr, "Demo User", "glade947glade947"},
      {"bob", nullptr, "Start-2026", "bob", "Start-2026Start-"},
      {"bob", "", nullptr, "bob", ""},
  };
  for (const Case& c : cases) {
    kvat_setString(&config_.user_id, c.user);
    kvat_setString(&config_.password_reset_code, c.resetCode);
    kvat_setString(&config_.initial_password, c.initialPassword);
    // Only config_ changes between cases, while the record stays the same.
    const std::string file = writtenBackup();

    // A zeroed config and record stand for a fresh process; kvat_freeConfig releases the strings
    // the reader sets.
    kvat_config back{};
    kvat_global_data restored{};
    ASSERT_EQ(readBackup(file, &back, &restored), 0);
    EXPECT_STREQ(back.user_id, c.userBack);
    EXPECT_EQ(std::string(back.password_reset_code), c.resetBack) << c.userBack;
    kvat_freeConfig(&back);
  }
}

// Writes with sample password settings and checks that every slot in the layout comes back
// unchanged: companion and key for entries 1 to 4, but only the key for the spare entries.
TEST_F(KeyBackupTest, EveryBackedUpSlotComesBack) {
  config_.password_flags = 0x03;
  config_.password_usage_count = 100;
  config_.password_lifetime = 60;
  const std::string file = writtenBackup();
  kvat_config back{};
  kvat_global_data restored{};
  ASSERT_EQ(readBackup(file, &back, &restored), 0);

  EXPECT_EQ(bytesOf(restored.installation_id, 8), bytesOf(record_->installation_id, 8));
  for (int e : {1, 2, 3, 4}) {
    EXPECT_EQ(bytesOf(&restored.entries[e], 40), bytesOf(&record_->entries[e], 40)) << e;
  }
  for (int e : {7, 11, 15, 17, 18, 21}) {
    EXPECT_EQ(bytesOf(restored.entries[e].key, 32), bytesOf(record_->entries[e].key, 32)) << e;
  }
  EXPECT_EQ(bytesOf(restored.words_a, 16), bytesOf(record_->words_a, 16));
  EXPECT_EQ(bytesOf(restored.words_b, 16), bytesOf(record_->words_b, 16));
  EXPECT_EQ(bytesOf(restored.keys_a[2], 32), bytesOf(record_->keys_a[2], 32));
  EXPECT_EQ(bytesOf(restored.keys_b[2], 32), bytesOf(record_->keys_b[2], 32));
  EXPECT_EQ(bytesOf(restored.keys_b[6], 32), bytesOf(record_->keys_b[6], 32));
  // Entry 0 is never backed up.
  EXPECT_EQ(bytesOf(&restored.entries[0], 40), std::string(40, '\0'));
  EXPECT_EQ(back.password_flags, 0x03);
  EXPECT_EQ(back.password_usage_count, 100);
  EXPECT_EQ(back.password_lifetime, 60);
  kvat_freeConfig(&back);
}

// A truncated file is accepted from 153 bytes up, while 152 bytes, which hold entries 1 to 3
// whole, are refused. Each later field is restored only when the file reaches that field's end
// offset.
TEST_F(KeyBackupTest, ShortFileGivesTheFieldsItReachesAndNothingElse) {
  const std::string full = writtenBackup();
  struct Field {
    std::size_t end;
    const char* name;
    std::function<bool(const kvat_global_data&)> restored;
  };
  const kvat_global_data& r = *record_;
  auto key = [&](int e) {
    return [&r, e](const kvat_global_data& x) {
      return std::memcmp(x.entries[e].key, r.entries[e].key, 32) == 0;
    };
  };
  // Each field is listed with the offset at which it ends. At length 383, for example, words_b
  // (ending at 368) is restored but keys_a 2 (ending at 416) is not.
  const Field fields[] = {
      {192, "entry 4", [&](auto& x) { return std::memcmp(&x.entries[4], &r.entries[4], 40) == 0; }},
      {224, "key 18", key(18)},
      {256, "key 17", key(17)},
      {288, "key 7", key(7)},
      {320, "key 15", key(15)},
      {352, "key 11", key(11)},
      {368, "words_b", [&](auto& x) { return std::memcmp(x.words_b, r.words_b, 16) == 0; }},
      {416, "keys_a 2", [&](auto& x) { return std::memcmp(x.keys_a[2], r.keys_a[2], 32) == 0; }},
      {432, "words_a", [&](auto& x) { return std::memcmp(x.words_a, r.words_a, 16) == 0; }},
      {464, "key 21", key(21)},
      {496, "keys_b 2", [&](auto& x) { return std::memcmp(x.keys_b[2], r.keys_b[2], 32) == 0; }},
      {528, "keys_b 6", [&](auto& x) { return std::memcmp(x.keys_b[6], r.keys_b[6], 32) == 0; }},
  };

  // The lengths sit just below, at and on the field ends 192, 384 and 528, plus the shortest
  // accepted length, 153.
  for (std::size_t length : {153u, 191u, 192u, 367u, 383u, 384u, 415u, 527u, 528u}) {
    kvat_config back{};
    kvat_global_data restored;
    // Filling with 0xEE makes an unread field differ from the written one, so a field the reader
    // skipped fails its memcmp instead of matching zero by chance.
    std::memset(&restored, 0xEE, sizeof restored);
    ASSERT_EQ(readBackup(full.substr(0, length), &back, &restored), 0) << length;
    EXPECT_EQ(bytesOf(restored.installation_id, 8), bytesOf(r.installation_id, 8));
    EXPECT_EQ(bytesOf(&restored.entries[3], 40), bytesOf(&r.entries[3], 40));
    for (const Field& f : fields) {
      EXPECT_EQ(f.restored(restored), length >= f.end) << f.name << " from " << length;
    }
    // The reset code occupies bytes 368 to 383, so it is set only once all 16 bytes are present,
    // that is from length 384.
    EXPECT_EQ(back.password_reset_code != nullptr, length >= 384) << length;
    kvat_freeConfig(&back);
  }

  kvat_config back{};
  kvat_global_data untouched{};
  // At 152 bytes the reader refuses, and the record and config keep their all-zero state with no
  // user ID.
  EXPECT_EQ(readBackup(full.substr(0, 152), &back, &untouched), -1);
  EXPECT_EQ(bytesOf(&untouched, sizeof untouched), std::string(sizeof untouched, '\0'));
  EXPECT_EQ(back.user_id, nullptr);
  // An empty file fails too, and the log reports errno 0 for it.
  EXPECT_EQ(readBackup("", &back, &untouched), -1);
  EXPECT_NE(readHostFile(logPath_).find(
                "kvat_readKeyBackup(): unable to read data from file (errno is 0)\n"),
            std::string::npos);
}

// A backup without a hard-disk key (zeros) is no installation's: taken, the loader would
// encrypt the disk under a key anyone knows.
TEST_F(KeyBackupTest, ABackupWithoutAHardDiskKeyIsRefused) {
  std::string file = writtenBackup();
  // This is the offset of the key in the first entry the record holds, which is the key zeroed
  // here.
  const std::size_t key = offsetof(kvat_key_backup_record, entries) + offsetof(kvat_key_backup_entry, key);
  file.replace(key, KVAT_KEY_LENGTH, std::string(KVAT_KEY_LENGTH, '\0'));
  kvat_config back{};
  kvat_global_data untouched{};
  // Refused before anything is copied: record and config stay zero, and the reason goes to stderr.
  EXPECT_EQ(readBackup(file, &back, &untouched), -1);
  EXPECT_EQ(bytesOf(&untouched, sizeof untouched), std::string(sizeof untouched, '\0'));
  EXPECT_EQ(back.user_id, nullptr);
  EXPECT_NE(
      process_.errText().find("Error: the file holds no hard-disk key, it is no key backup of an installation!\n"),
      std::string::npos);
  kvat_freeConfig(&back);
}

TEST_F(KeyBackupTest, AnotherBackupNumberAndInstallationAreReadAndItsInstallationIdShows) {
  // The reader does not test the number; the caller compares the installation ID.
  std::string file = writtenBackup();
  // Byte 10 is the backup number and byte 2 is the first byte of the installation ID; both changes
  // are accepted, and the altered ID is what comes back.
  file[10] = 9;
  file[2] ^= 0x5A;
  kvat_config back{};
  kvat_global_data restored{};
  ASSERT_EQ(readBackup(file, &back, &restored), 0);
  EXPECT_NE(bytesOf(restored.installation_id, 8), bytesOf(record_->installation_id, 8));
  EXPECT_EQ(restored.installation_id[0], std::uint8_t(record_->installation_id[0] ^ 0x5A));
  kvat_freeConfig(&back);
}

// Any other file of the length (a settings file named by mistake) would give an
// installation keys out of bytes that are no secret.
TEST_F(KeyBackupTest, AFileWithoutTheMarkerIsRefused) {
  std::string file = writtenBackup();
  // Only the two marker bytes are overwritten and everything else still reads as a valid backup,
  // so the marker check alone must refuse it.
  file[0] = file[1] = '\xFF';
  kvat_config back{};
  kvat_global_data untouched{};
  EXPECT_EQ(readBackup(file, &back, &untouched), -1);
  EXPECT_EQ(bytesOf(&untouched, sizeof untouched), std::string(sizeof untouched, '\0'));
  EXPECT_EQ(back.user_id, nullptr);
  EXPECT_NE(process_.errText().find(
                "Error: the file does not begin with the marker of a key backup, it is no key backup!\n"),
            std::string::npos);
  kvat_freeConfig(&back);
}

// With the installation ID zeroed, the writer refuses, leaves the file empty and logs the reason.
TEST_F(KeyBackupTest, RecordWithoutInstallationIdIsNeverWritten) {
  std::memset(record_->installation_id, 0, 8);
  const std::string path = dir_ / "never.dat";
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate, 0600);
  ASSERT_TRUE(fd);
  EXPECT_EQ(kvat_writeKeyBackup(&config_, *fd, 1, record_), -1);
  (void)sys::close(*fd);
  EXPECT_EQ(readHostFile(path), "");
  EXPECT_NE(
      readHostFile(logPath_).find("kvat_writeKeyBackup(): keys are not correctly initialized!\n"),
      std::string::npos);
}

// An existing world-readable file at the target is replaced by a regular owner-only file holding
// exactly the bytes kvat_writeKeyBackup produces.
TEST_F(KeyBackupTest, BackupDirectoryGetsAnOwnerOnlyFileThatReplacesAnOldOne) {
  kvat_setString(&config_.backup_path, dir_.path().c_str());
  const std::string path = dir_ / "SecurityInfo.dat";
  writeHostFile(path, "an old backup");
  ::chmod(path.c_str(), 0644);
  // umask 0 makes sure the 0600 checked below comes from the mode the code sets, not from a
  // process mask clearing bits.
  const unsigned previous = sys::umask(0);
  const int rc = kvat_createKeyBackup(&config_, 1);
  sys::umask(previous);
  ASSERT_EQ(rc, 0);

  struct stat st {};
  // lstat is used so that a symlink left at the path would not count as a regular file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The record is unchanged, so the file must match a direct write byte for byte.
  EXPECT_EQ(readHostFile(path), writtenBackup());
  // A backup directory needs no mount.
  EXPECT_TRUE(process_.mounts.empty());

  // And it restores into the process's record.
  const kvat_global_data saved = *record_;
  // After reinitialising, record_ is fetched again, and the restore must refill it from the file
  // under backup_path.
  ASSERT_EQ(kvat_initGlobalData(), 0);
  record_ = kvat_getGlobalData();
  ASSERT_EQ(kvat_restoreKeysFromBackup(&config_), 0);
  EXPECT_EQ(bytesOf(record_->installation_id, 8), bytesOf(saved.installation_id, 8));
  EXPECT_EQ(bytesOf(&record_->entries[1], 40), bytesOf(&saved.entries[1], 40));
}

// Create and restore both fail on a missing directory: stderr gets one path-and-reason line for
// each, and the log names the function, the file and errno 2.
TEST_F(KeyBackupTest, MissingBackupDirectoryFailsWithItsReason) {
  const std::string missing = dir_ / "gone";
  kvat_setString(&config_.backup_path, missing.c_str());
  EXPECT_EQ(kvat_createKeyBackup(&config_, 1), -1);
  EXPECT_EQ(kvat_restoreKeysFromBackup(&config_), -1);
  const std::string file = missing + "/SecurityInfo.dat";
  EXPECT_EQ(process_.errText(),
            file + ": No such file or directory\n" + file + ": No such file or directory\n");
  const std::string log = readHostFile(logPath_);
  EXPECT_NE(log.find("kvat_createKeyBackup(): unable to create backup file \"" + file +
                     "\" (errno=2)!\n"),
            std::string::npos);
  EXPECT_NE(log.find("kvat_restoreKeysFromBackup(): unable to open backup file \"" + file +
                     "\" (errno=2)!\n"),
            std::string::npos);
}

TEST_F(KeyBackupTest, IncompleteWriteLeavesNoBackupBehind) {
  // Replaces write with one that accepts at most 100 bytes per call, so the 528-byte record is
  // never written whole; this inner scope takes over from the fixture's system.
  struct ShortWrites : ScriptedSystem {
    sys::Result<std::size_t> write(sys::Fd, std::span<const std::byte> data) override {
      return std::min<std::size_t>(100, data.size());
    }
  } process;
  sys::ScopedSystem scope(process);
  kvat_setString(&config_.backup_path, dir_.path().c_str());
  EXPECT_EQ(kvat_createKeyBackup(&config_, 1), -1);
  // No file is left under the backup name after the failed write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "SecurityInfo.dat"));
  // The short write sets no errno, so the reported reason reads Success.
  EXPECT_EQ(process.errText(), "write: Success\n");
}

// With diskette settings, create mounts /dev/fd0 on the mount point as vfat with no flags, writes
// the 528-byte file and unmounts; restore repeats the mount and unmount.
TEST_F(KeyBackupTest, DisketteIsMountedForTheBackupAndUnmountedAfterwards) {
  useDiskette();
  ASSERT_EQ(kvat_createKeyBackup(&config_, 1), 0);
  ASSERT_EQ(process_.mounts.size(), 1u);
  EXPECT_EQ(process_.mounts[0].source, "/dev/fd0");
  EXPECT_EQ(process_.mounts[0].target, diskette_.path());
  EXPECT_EQ(process_.mounts[0].fstype, "vfat");
  EXPECT_EQ(process_.mounts[0].flags, 0ul);
  EXPECT_EQ(process_.umounts, std::vector<std::string>{diskette_.path()});
  EXPECT_EQ(readHostFile(disketteFile()).size(), 528u);

  ASSERT_EQ(kvat_restoreKeysFromBackup(&config_), 0);
  EXPECT_EQ(process_.mounts.size(), 2u);
  EXPECT_EQ(process_.umounts.size(), 2u);
}

// Without force, an existing file on the diskette is kept and create fails with File exists, yet
// the diskette is still unmounted; with force set, the file is replaced.
TEST_F(KeyBackupTest, ExistingBackupOnTheDisketteIsKeptWithoutForce) {
  useDiskette();
  writeHostFile(disketteFile(), "older backup");
  EXPECT_EQ(kvat_createKeyBackup(&config_, 1), -1);
  EXPECT_EQ(readHostFile(disketteFile()), "older backup");
  EXPECT_EQ(process_.errText(), disketteFile() + ": File exists\n");
  EXPECT_EQ(process_.umounts.size(), 1u);

  config_.force = 1;
  EXPECT_EQ(kvat_createKeyBackup(&config_, 1), 0);
  EXPECT_EQ(readHostFile(disketteFile()).size(), 528u);
}

// When mount reports EBUSY, the device number of /dev/fd0 is compared with that of the mount
// point. If they are equal, the drive is already mounted there, and it is used in place and left
// mounted.
TEST_F(KeyBackupTest, BusyMountIsUsedInPlaceOnlyWhenItIsTheBackupDevice) {
  useDiskette();
  process_.onMount = [](const auto&) { return sys::Result<void>(sys::Error{EBUSY}); };

  deviceNodeMatchesMountPoint(true);
  ASSERT_EQ(kvat_createKeyBackup(&config_, 1), 0);
  EXPECT_TRUE(process_.umounts.empty());  // not ours to unmount
  EXPECT_EQ(readHostFile(disketteFile()).size(), 528u);
  ASSERT_EQ(kvat_restoreKeysFromBackup(&config_), 0);
  EXPECT_TRUE(process_.umounts.empty());

  // Something else is mounted there: the keys must not go into it.
  std::filesystem::remove(disketteFile());
  // A different device number means some other file system is mounted there, so create fails with
  // the EBUSY text and logs the device, target and type.
  deviceNodeMatchesMountPoint(false);
  EXPECT_EQ(kvat_createKeyBackup(&config_, 1), -1);
  EXPECT_FALSE(std::filesystem::exists(disketteFile()));
  EXPECT_EQ(process_.errText(), "/dev/fd0: Device or resource busy\n");
  EXPECT_NE(readHostFile(logPath_).find("kvat_createKeyBackup(): unable to mount backup device "
                                        "\"/dev/fd0\" to \"" +
                                        diskette_.path() + "\" (vfat) (errno=16)!\n"),
            std::string::npos);
}

// A mount that fails with ENXIO fails create and restore alike; since nothing was mounted, nothing
// is unmounted.
TEST_F(KeyBackupTest, FailedMountFailsBothWays) {
  useDiskette();
  process_.onMount = [](const auto&) { return sys::Result<void>(sys::Error{ENXIO}); };
  EXPECT_EQ(kvat_createKeyBackup(&config_, 1), -1);
  EXPECT_EQ(kvat_restoreKeysFromBackup(&config_), -1);
  EXPECT_TRUE(process_.umounts.empty());
  EXPECT_EQ(process_.errText(),
            "/dev/fd0: No such device or address\n/dev/fd0: No such device or address\n");
  EXPECT_NE(readHostFile(logPath_).find("kvat_restoreKeysFromBackup(): unable to mount backup "
                                        "device \"/dev/fd0\""),
            std::string::npos);
}

// --- the installation's dialogue

class BackupDialogueTest : public KeyBackupTest {
 protected:
  // Every dialogue test uses the diskette, and by default every mount succeeds.
  void SetUp() override {
    KeyBackupTest::SetUp();
    useDiskette();
    // This only makes stat of the drive succeed; mounts here never report EBUSY, so the mismatch
    // plays no part.
    deviceNodeMatchesMountPoint(false);  // the drive's node exists
    // Every mount sees a fresh diskette, unless a test makes the mount fail.
    process_.onMount = [this](const auto&) -> sys::Result<void> {
      ++mountCalls_;
      // Mount call n fails when n is at most failFirstMounts_ or above succeedingMounts_. With
      // failFirstMounts_ = 2, calls 1 and 2 fail and call 3 goes through.
      if (mountCalls_ <= failFirstMounts_ || mountCalls_ > succeedingMounts_) {
        return sys::Error{ENXIO};
      }
      // A successful mount moves an earlier backup aside, suffixed with the call number, to stand
      // for the disk swapped out, so every backup meets an empty diskette and needs no force.
      if (std::filesystem::exists(disketteFile())) {
        std::filesystem::rename(disketteFile(), disketteFile() + "." + std::to_string(mountCalls_));
      }
      return {};
    };
  }
  static constexpr const char* kInsert =
      "Creation of key backup: Please ensure that backup disk is in the drive <Enter> ";
  static constexpr const char* kSecond = "Create a second backup (recommended)? (y/N) ";

  // Counts mount attempts; tests that loop reset it themselves.
  int mountCalls_ = 0;
  int failFirstMounts_ = 0;
  int succeedingMounts_ = 1000;
};

// The input gives Enter for the first disk, y for a second backup, and Enter for the second disk.
// Mount call 2 renames the first backup to .2, so that file holds number 1 at byte 10 and the
// current file holds number 2.
TEST_F(BackupDialogueTest, TwoBackupsWhenTheOperatorAsks) {
  process_.setInput("\ny\n\n");
  EXPECT_EQ(kvat_createKeyBackups(&config_), 0);
  EXPECT_EQ(process_.outText(), std::string(kInsert) + kSecond + kInsert);
  EXPECT_EQ(readHostFile(disketteFile() + ".2")[10], 1);  // the first disk, swapped out
  EXPECT_EQ(readHostFile(disketteFile())[10], 2);
}

// Each answer is tried in turn with process_.mounts cleared, and the list must then hold only the
// first backup's mount; end of input counts as no.
TEST_F(BackupDialogueTest, SecondBackupIsDeclinedByEmptyOrNoOrEndOfInput) {
  for (const char* answer : {"\n", "n\n", "N\n", ""}) {
    mountCalls_ = 0;
    process_.mounts.clear();
    process_.setInput(std::string("\n") + answer);
    EXPECT_EQ(kvat_createKeyBackups(&config_), 0);
    EXPECT_EQ(process_.mounts.size(), 1u) << "answer " << answer;
  }
}

// The question names (y/N) but every answer other than empty, N or n goes on.
TEST_F(BackupDialogueTest, SecondBackupIsMadeForEveryOtherAnswer) {
  // The leading space makes " n" a different answer, so it too leads to a second mount, just like
  // Y, j and x.
  for (const char* answer : {"Y\n", "j\n", "x\n", " n\n"}) {
    mountCalls_ = 0;
    process_.setInput(std::string("\n") + answer + "\n");
    EXPECT_EQ(kvat_createKeyBackups(&config_), 0);
    EXPECT_EQ(mountCalls_, 2) << "answer " << answer;
  }
}

// Two failing mounts come before one that succeeds. The insert prompt shows three times before the
// question, each failure prints its text once, and the final n declines the second backup.
TEST_F(BackupDialogueTest, FirstBackupIsRepeatedUntilItSucceeds) {
  failFirstMounts_ = 2;
  process_.setInput("\n\n\nn\n");
  EXPECT_EQ(kvat_createKeyBackups(&config_), 0);
  EXPECT_EQ(mountCalls_, 3);
  EXPECT_EQ(process_.outText(), std::string(kInsert) + kInsert + kInsert + kSecond);
  const std::string err = process_.errText();
  // Each failure says what stands in the way and which setting avoids the drive.
  const std::string failed =
      "/dev/fd0: No such device or address\nCreation of key backup failed!\n"
      "There is no disk in the backup drive \"/dev/fd0\", or the machine has no such drive.\n"
      "To write the key backup into a directory instead, set backup_path (option --backup_path=DIR, or "
      "backup_path=DIR in the configuration file).\n";
  EXPECT_EQ(err, failed + failed);
  EXPECT_EQ(readHostFile(disketteFile()).size(), 528u);
}

// Every mount fails; the two Enters allow two attempts, and end of input at the third prompt ends
// the dialogue with -1.
TEST_F(BackupDialogueTest, EndOfInputStopsARepeatingFirstBackupWithFailure) {
  failFirstMounts_ = 1000;
  process_.setInput("\n\n");
  EXPECT_EQ(kvat_createKeyBackups(&config_), -1);
  EXPECT_EQ(mountCalls_, 2);
}

// A failing backup device says what stands in the way and names backup_path; a device
// that does not exist at all ends the dialogue, since no disk could help.
TEST_F(BackupDialogueTest, EachFailureOfTheBackupDeviceSaysWhy) {
  const std::string hint =
      "To write the key backup into a directory instead, set backup_path (option --backup_path=DIR, or "
      "backup_path=DIR in the configuration file).\n";
  struct Case {
    int errnum;
    bool node;
    std::string says;  // after the failure line
    int result, mounts;
  };
  // ENXIO and ENOMEDIUM give the same no-disk text, and EINVAL names the file system; in those
  // cases the two Enters allow two attempts before end of input. When stat of the node fails with
  // ENOENT, one attempt ends the dialogue.
  const Case cases[] = {
      {ENXIO, true, "There is no disk in the backup drive \"/dev/fd0\", or the machine has no such drive.\n", -1, 2},
      {ENOMEDIUM, true, "There is no disk in the backup drive \"/dev/fd0\", or the machine has no such drive.\n", -1,
       2},
      {EINVAL, true, "The disk in \"/dev/fd0\" holds no vfat file system.\n", -1, 2},
      {ENOENT, false, "There is no backup drive \"/dev/fd0\" on this machine.\n", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    if (!c.node) {
      // Set only in the last case, so earlier cases keep the SetUp stat that finds the node.
      process_.onStat = [](std::string_view path) -> std::optional<sys::Result<sys::Stat>> {
        if (path != "/dev/fd0") return std::nullopt;
        return sys::Result<sys::Stat>(sys::Error{ENOENT});
      };
    }
    mountCalls_ = 0;
    // Captures c by reference; the lambda is replaced on every iteration before use.
    process_.onMount = [&](const auto&) -> sys::Result<void> {
      ++mountCalls_;
      return sys::Error{c.errnum};
    };
    // stderr accumulates across cases, so only the part written by this case is compared.
    const std::string before = process_.errText();
    process_.setInput("\n\n");
    EXPECT_EQ(kvat_createKeyBackups(&config_), c.result);
    EXPECT_EQ(mountCalls_, c.mounts);
    const std::string failed = "/dev/fd0: " + std::string(std::strerror(c.errnum)) +
                               "\nCreation of key backup failed!\n" + c.says + hint;
    EXPECT_EQ(process_.errText().substr(before.size()), c.mounts == 1 ? failed : failed + failed);
  }
}

// Only the first mount succeeds. After the second backup fails, an empty answer to Try again
// retries with mount 3 and no new insert prompt, and x ends the retries. The result is still 0
// because the first backup was written.
TEST_F(BackupDialogueTest, FailedSecondBackupAsksWhetherToTryAgain) {
  succeedingMounts_ = 1;
  process_.setInput("\ny\n\n\nx\n");
  EXPECT_EQ(kvat_createKeyBackups(&config_), 0);
  EXPECT_EQ(mountCalls_, 3);  // the second backup, then once more after the empty answer
  EXPECT_EQ(process_.outText(),
            std::string(kInsert) + kSecond + kInsert + "Try again? <Y/n> Try again? <Y/n> ");
}

// With backup_path set, or with force on the diskette, one backup numbered 1 is written and
// nothing is asked; only the forced run mounts.
TEST_F(BackupDialogueTest, BackupDirectoryOrForceAsksNothing) {
  kvat_setString(&config_.backup_path, dir_.path().c_str());
  EXPECT_EQ(kvat_createKeyBackups(&config_), 0);
  kvat_setString(&config_.backup_path, nullptr);
  config_.force = 1;
  EXPECT_EQ(kvat_createKeyBackups(&config_), 0);
  EXPECT_EQ(process_.outText(), "");
  EXPECT_EQ(readHostFile(dir_ / "SecurityInfo.dat")[10], 1);
  EXPECT_EQ(readHostFile(disketteFile())[10], 1);
  EXPECT_EQ(mountCalls_, 1);
}

}  // namespace
