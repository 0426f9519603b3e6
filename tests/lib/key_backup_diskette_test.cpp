// Key backups on a diskette of the simulated PC: the library runs as a process of the
// machine, mounts the drive itself, writes the backup into the diskette's file system and
// reads it back; backups that cannot be read are refused without touching anything.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "lib/config.h"
#include "lib/key_backup.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "platform/machine/floppy.h"
#include "platform/sys/system.h"
#include "vfs_support.h"

namespace sys = kvat::sys;

namespace {

constexpr const char* kLog = "/var/log/kvat_install.log";
constexpr const char* kBackupFile = "/mnt/SecurityInfo.dat";

// The library's settings for the diskette in the first drive.  The machine's diskettes
// carry ext2, which is what its kernel can mount.
struct DisketteConfig {
  kvat_config config{};
  DisketteConfig() {
    kvat_setString(&config.key_backup_file, KVAT_DEFAULT_KEY_BACKUP_FILE);
    kvat_setString(&config.backup_device, KVAT_DEFAULT_BACKUP_DEVICE);
    kvat_setString(&config.backup_mountpoint, KVAT_DEFAULT_BACKUP_MOUNTPOINT);
    kvat_setString(&config.backup_filesystem, "ext2");
  }
  ~DisketteConfig() { kvat_freeConfig(&config); }
  kvat_config* operator->() { return &config; }
  kvat_config* get() { return &config; }
};

// The user settings that travel with the keys.
struct UserSettings {
  std::string userId;
  std::string resetCode;
  int passwordFlags = 0, usageCount = 0, lifetime = 0;

  void applyTo(kvat_config* config) const {
    kvat_setString(&config->user_id, userId.c_str());
    kvat_setString(&config->password_reset_code, resetCode.c_str());
    config->password_flags = static_cast<std::uint8_t>(passwordFlags);
    config->password_usage_count = static_cast<std::int16_t>(usageCount);
    config->password_lifetime = static_cast<std::int16_t>(lifetime);
  }
  static UserSettings of(const kvat_config& config) {
    return {config.user_id != nullptr ? config.user_id : "(none)",
            config.password_reset_code != nullptr ? config.password_reset_code : "(none)",
            config.password_flags, config.password_usage_count, config.password_lifetime};
  }
  bool operator==(const UserSettings&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const UserSettings& u) {
    return os << u.userId << "/" << u.resetCode << "/" << u.passwordFlags << "/" << u.usageCount
              << "/" << u.lifetime;
  }
};

const UserSettings kInstalled{"alice", "r3set", 0x05, 12, 90};
const UserSettings kPrevious{"previous", "kept", 0x77, 7, 7};

// What a process left behind of its key record and user settings.
struct ProcessKeys {
  int result = -99;
  kvat_global_data record{};
  UserSettings settings;
};

// The part of a key record that a backup carries; every other byte zero.
kvat_global_data backedUp(const kvat_global_data& from) {
  kvat_global_data to{};
  std::memcpy(to.installation_id, from.installation_id, sizeof to.installation_id);
  for (int e : {1, 2, 3, 4}) to.entries[e] = from.entries[e];
  for (int e : {7, 11, 15, 17, 18, 21}) {
    std::memcpy(to.entries[e].key, from.entries[e].key, KVAT_KEY_LENGTH);
  }
  std::memcpy(to.words_a, from.words_a, sizeof to.words_a);
  std::memcpy(to.words_b, from.words_b, sizeof to.words_b);
  std::memcpy(to.keys_a[2], from.keys_a[2], KVAT_KEY_LENGTH);
  std::memcpy(to.keys_b[2], from.keys_b[2], KVAT_KEY_LENGTH);
  std::memcpy(to.keys_b[6], from.keys_b[6], KVAT_KEY_LENGTH);
  return to;
}

bool sameBytes(const kvat_global_data& a, const kvat_global_data& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class KeyBackupDiskette : public kvat_test::vfs::PcFixture {
 protected:
  void SetUp() override {
    PcFixture::SetUp();
    if (HasFatalFailure()) return;
    floppies_ = std::make_unique<sim::FloppyDrives>(pc->hardware());
    sim::FloppySpec drive;
    drive.medium = true;  // a blank 1.44 MB diskette
    floppies_->add_drive(drive);
    sim::vfs::Ext2FormatOptions format;
    format.blockSize = 1024;
    format.bytesPerInode = 4096;
    ASSERT_TRUE(pc->format("/dev/fd0", format));
  }
  void TearDown() override {
    floppies_.reset();  // the drives go before the machine they sit in
    PcFixture::TearDown();
  }

  // The installation's side: a fresh key set with the user's settings, backed up to the
  // diskette as backup number 1.
  ProcessKeys install(std::string* err = nullptr) {
    ProcessKeys made;
    auto run = this->run([&made] {
      kvat_log_path = kLog;
      DisketteConfig config;
      kInstalled.applyTo(config.get());
      if (kvat_initGlobalData() != 0) return 1;
      kvat_global_data* record = kvat_getGlobalData();
      if (kvat_initKeys(config.get(), record) != 0) return 2;
      // Never generated, but a backup keeps whatever the record holds.
      for (std::uint32_t i = 0; i < 4; ++i) record->words_b[i] = 0xB0B0B000u + i;
      made.result = kvat_createKeyBackup(config.get(), 1);
      made.record = *record;
      made.settings = UserSettings::of(config.config);
      kvat_freeGlobalData();
      return 0;
    });
    EXPECT_EQ(run.exit.status, 0);
    if (err != nullptr) {
      *err = run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
    return made;
  }

  // The uninstallation's side: a process whose key record and user settings hold
  // `before` restores them from the diskette.
  ProcessKeys restore(const kvat_global_data& before, std::string* err = nullptr) {
    ProcessKeys after;
    auto run = this->run([&] {
      kvat_log_path = kLog;
      DisketteConfig config;
      kPrevious.applyTo(config.get());
      if (kvat_initGlobalData() != 0) return 1;
      kvat_global_data* record = kvat_getGlobalData();
      *record = before;
      after.result = kvat_restoreKeysFromBackup(config.get());
      after.record = *record;
      after.settings = UserSettings::of(config.config);
      kvat_freeGlobalData();
      return 0;
    });
    EXPECT_EQ(run.exit.status, 0);
    if (err != nullptr) *err = run.err;
    return after;
  }

  // Runs `body` with the diskette mounted at /mnt from the console.
  template <class F>
  void onDiskette(F&& body) {
    ASSERT_TRUE(pc->mount("/dev/fd0", "/mnt", "ext2"));
    body();
    ASSERT_TRUE(pc->umount("/mnt"));
  }

  // Where the first 1024 bytes of the backup file lie on the diskette, in blocks.
  int dataBlock() {
    int block = 0;
    auto run = this->run([&block] {
      if (!sys::mount("/dev/fd0", "/mnt", "ext2", 0, nullptr)) return 1;
      auto fd = sys::open(kBackupFile, sys::kReadOnly);
      if (fd) {
        auto mapped = sys::fibmap(*fd, 0);
        if (mapped) block = *mapped;
        (void)sys::close(*fd);
      }
      (void)sys::umount("/mnt");
      return 0;
    });
    EXPECT_EQ(run.exit.status, 0);
    return block;
  }

  std::string log() {
    auto text = pc->cat(kLog);
    return text ? *text : std::string();
  }

  std::unique_ptr<sim::FloppyDrives> floppies_;
};

TEST_F(KeyBackupDiskette, BackupWrittenAndReadBackRestoresTheKeyRecordExactly) {
  const ProcessKeys installed = install();
  ASSERT_EQ(installed.result, 0) << log();
  EXPECT_FALSE(pc->vfs().mounted("/mnt"));  // mounted for the backup only

  onDiskette([&] {
    auto files = pc->ls("/mnt");
    ASSERT_TRUE(files);
    const sim::Listing* backup = nullptr;
    for (const sim::Listing& file : *files) {
      if (file.name == "SecurityInfo.dat") backup = &file;
    }
    ASSERT_NE(backup, nullptr);
    EXPECT_TRUE(backup->stat.isRegular());
    EXPECT_EQ(backup->stat.permissions(), 0600u);
    EXPECT_EQ(backup->stat.size, 528);
    auto bytes = pc->cat(kBackupFile);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 2), std::string("\x02\x04", 2));
    EXPECT_EQ(bytes->substr(2, 8), std::string(reinterpret_cast<const char*>(
                                                   installed.record.installation_id),
                                               8));
    EXPECT_EQ((*bytes)[10], 1);
  });

  // A process with nothing in its record gets back exactly what the backup carries.
  const ProcessKeys restored = restore(kvat_global_data{});
  ASSERT_EQ(restored.result, 0) << log();
  EXPECT_TRUE(sameBytes(restored.record, backedUp(installed.record)));
  UserSettings restoredSettings = kInstalled;
  restoredSettings.resetCode = "r3setr3setr3setr";  // repeated to the field's 16 bytes
  EXPECT_EQ(restored.settings, restoredSettings);
  EXPECT_FALSE(pc->vfs().mounted("/mnt"));
}

TEST_F(KeyBackupDiskette, UnreadableOrShortBackupIsRefusedAndChangesNothing) {
  const ProcessKeys installed = install();
  ASSERT_EQ(installed.result, 0);
  std::string full;
  onDiskette([&] { full = pc->cat(kBackupFile).value(); });
  ASSERT_EQ(full.size(), 528u);

  // What the restoring process holds beforehand: a complete, different key set.
  kvat_global_data before{};
  std::memset(&before, 0x5A, sizeof before);

  struct Case {
    const char* name;
    std::string content;  // written over the backup file
    bool unreadable;      // the sectors of the file's data fail to read
    int errnum;
    std::string says;  // on standard error: the reason, never "Success"
  };
  const Case cases[] = {
      {"empty file", "", false, 0, "Error: the file holds only 0 bytes, it is no key backup!\n"},
      {"152 bytes", full.substr(0, 152), false, 0, "Error: the file holds only 152 bytes, it is no key backup!\n"},
      {"unreadable sectors", full, true, EIO, "read: " + std::string(std::strerror(EIO)) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onDiskette([&] { ASSERT_TRUE(pc->writeFile(kBackupFile, c.content, 0600)); });
    if (c.unreadable) {
      const int block = dataBlock();
      ASSERT_GT(block, 0);
      sim::ErrorRule unreadable;
      unreadable.first = std::uint64_t(block) * 2;
      unreadable.count = 2;
      unreadable.writes = false;
      floppies_->disk(0).inject_error(unreadable);
    }
    const std::string logBefore = log();

    std::string err;
    const ProcessKeys after = restore(before, &err);
    floppies_->disk(0).clear_errors();

    EXPECT_EQ(after.result, -1);
    EXPECT_TRUE(sameBytes(after.record, before));
    EXPECT_EQ(after.settings, kPrevious);
    EXPECT_EQ(err, c.says);
    EXPECT_NE(log().substr(logBefore.size())
                  .find("kvat_readKeyBackup(): unable to read data from file (errno is " +
                        std::to_string(c.errnum) + ")\n"),
              std::string::npos);
    EXPECT_FALSE(pc->vfs().mounted("/mnt"));
    onDiskette([&] { EXPECT_EQ(pc->cat(kBackupFile).value(), c.content); });
  }
}

TEST_F(KeyBackupDiskette, MountedDisketteIsUsedInPlaceButNoOtherFileSystemAtTheMountPoint) {
  // Mounted by the operator: used where it is, and left mounted.
  ASSERT_TRUE(pc->mount("/dev/fd0", "/mnt", "ext2"));
  const ProcessKeys installed = install();
  ASSERT_EQ(installed.result, 0) << log();
  EXPECT_TRUE(pc->vfs().mounted("/mnt"));
  EXPECT_EQ(pc->cat(kBackupFile).value().size(), 528u);
  const ProcessKeys restored = restore(kvat_global_data{});
  EXPECT_EQ(restored.result, 0);
  EXPECT_TRUE(sameBytes(restored.record, backedUp(installed.record)));
  EXPECT_TRUE(pc->vfs().mounted("/mnt"));
  ASSERT_TRUE(pc->umount("/mnt"));

  // Mounted elsewhere: /mnt is a plain folder of the root file system, which must not
  // receive the keys, nor be taken for the diskette.
  ASSERT_TRUE(pc->mount("/dev/fd0", "/root", "ext2"));
  std::string err;
  EXPECT_EQ(install(&err).result, -1);
  EXPECT_EQ(err, "/dev/fd0: Device or resource busy\n");
  EXPECT_FALSE(pc->cat(kBackupFile));
  EXPECT_NE(log().find("kvat_createKeyBackup(): unable to mount backup device \"/dev/fd0\" to "
                       "\"/mnt\" (ext2) (errno=16)!\n"),
            std::string::npos);
  ASSERT_TRUE(pc->writeFile(kBackupFile, std::string(528, 'x'), 0600));
  EXPECT_EQ(restore(kvat_global_data{}, &err).result, -1);
  EXPECT_EQ(err, "/dev/fd0: Device or resource busy\n");
  ASSERT_TRUE(pc->umount("/root"));
}

}  // namespace
