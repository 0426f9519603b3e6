// The daemon's pass over its update directory: which names are this computer's update
// files, the order they are imported in, and the refusal of anything another user could
// have planted or changed.
#include "daemon/update_files.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/log.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;
using kvat_test::ScriptedSystem;
using kvat_test::TempDir;

namespace {

TEST(UpdateFileName, TakesExactlyTheComputersTimeStampedNames) {
  const std::string prefix = kvatd_updatePrefix("AB12CD34");
  EXPECT_EQ(prefix, "rc_AB12CD34.");
  EXPECT_EQ(kvatd_updatePrefix("AB12CD34EXTRA"), "rc_AB12CD34.");
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {
      {"rc_AB12CD34.20050101120000", true},
      {"rc_AB12CD34.99999999999999", true},
      {"rc_AB12CD34.2005010112000", false},    // 25 characters
      {"rc_AB12CD34.2005010112000x", false},   // not a digit
      {"rc_XY98ZW76.20050101120000", false},   // another computer
      {"rc_AB12CD34.200501011200000", false},  // 27 characters
  };
  for (const Case& c : cases) EXPECT_EQ(kvatd_isUpdateFileName(c.name, prefix), c.taken) << c.name;
  // A shorter computer ID leaves more room for digits.
  EXPECT_TRUE(kvatd_isUpdateFileName("rc_AB12.123456789012345678", kvatd_updatePrefix("AB12")));
}

// Files are root's unless listed as another user's.
class Owners : public ScriptedSystem {
 public:
  std::set<std::string> foreign;
  sys::Result<sys::Stat> lstat(std::string_view path) override {
    auto st = ScriptedSystem::lstat(path);
    if (st) st->uid = foreign.contains(std::string(path)) ? 1000 : 0;
    return st;
  }
};

class UpdatePass : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.flags_a = KVAT_CFG_SOFTWARE_VERSION | KVAT_CFG_DAEMON_MODE;
    config_.verbose = 1;
    kvat_setString(&config_.computer_id, "AB12CD34");
    kvat_setString(&config_.update_directory, (dir_.path() + "/").c_str());
    kvat_setString(&config_.user_file, "/srv/users.prf");
    config_.flags_c = KVAT_CFG_REMOVE_UPDATE_FILE;
    log_ = logDir_ / "log";
    kvat_log_path = log_.c_str();
  }
  void TearDown() override {
    kvat_log_path = nullptr;
    kvat_freeConfig(&config_);
  }
  std::string file(const std::string& name, unsigned mode = 0644) {
    const std::string path = dir_ / name;
    kvat_test::writeHostFile(path, "update");
    EXPECT_TRUE(sys::chmod(path, mode));
    return path;
  }
  // The files the pass handed to the import, in order (the import's end line names each).
  std::vector<std::string> imported() {
    std::vector<std::string> names;
    std::istringstream lines(kvat_test::readHostFile(log_));
    for (std::string line; std::getline(lines, line);) {
      const auto from = line.find("Update of user file \"");
      if (from == std::string::npos) continue;
      const auto start = from + 21;
      names.push_back(line.substr(start, line.find('"', start) - start));
    }
    return names;
  }

  Owners process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_, logDir_;
  std::string log_;
  kvat_config config_{};
};

// No driver here: every import fails, and a failed file holds back the newer ones until
// it is gone, each pass saying so.
TEST_F(UpdatePass, ImportsOldestFirstAndAFailedFileHoldsBackTheNewerOnes) {
  const std::string march = file("rc_AB12CD34.20050301120000");
  const std::string february = file("rc_AB12CD34.20050201120000");
  const std::string january = file("rc_AB12CD34.20050101120000");
  file("rc_XY98ZW76.20050101120000");
  file("notes.txt");
  const std::string waits = "not imported: the later update files wait until it is imported or removed.\n";
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), 0);
  EXPECT_EQ(imported(), std::vector<std::string>{january});
  EXPECT_NE(kvat_test::readHostFile(log_).find("Update file \"" + january + "\" " + waits), std::string::npos);
  ASSERT_TRUE(sys::unlink(january));
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), 0);
  EXPECT_EQ(imported(), (std::vector<std::string>{january, february}));
  EXPECT_NE(kvat_test::readHostFile(log_).find("Update file \"" + february + "\" " + waits), std::string::npos);
  ASSERT_TRUE(sys::unlink(february));
  // Nothing waits for the last one: no such line.
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), 0);
  EXPECT_EQ(imported(), (std::vector<std::string>{january, february, march}));
  EXPECT_EQ(kvat_test::readHostFile(log_).find(march + "\" " + waits), std::string::npos);
  EXPECT_STREQ(config_.user_file, "/srv/users.prf");
  EXPECT_EQ(config_.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
}

// A SIGTERM noted while the pass looks at a file stops it before the next file; the
// configured user file and its mark are back all the same.  (A failed import ends the
// pass of itself: the first file is one passed over, so that the stop is what ends it.)
int asked = 0;
bool stopAfterTheFirst() { return asked++ >= 1; }

TEST_F(UpdatePass, AStopNotedEndsThePassBeforeTheNextFile) {
  file("rc_AB12CD34.20050101120000", 0664);
  file("rc_AB12CD34.20050201120000");
  file("rc_AB12CD34.20050301120000");
  config_.flags_c |= KVAT_CFG_REMOVE_USER_FILE;
  asked = 0;
  EXPECT_EQ(kvatd_importUpdateFiles(&config_, stopAfterTheFirst), 0);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(imported(), std::vector<std::string>{});
  EXPECT_STREQ(config_.user_file, "/srv/users.prf");
  EXPECT_NE(config_.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
}

// Refused files are never imported and hold back nothing: the newest file, after them,
// still goes to the import.
TEST_F(UpdatePass, RefusesWhatAnotherUserCouldHavePlanted) {
  const std::string good = file("rc_AB12CD34.20050106120000");
  const std::string groupWritable = file("rc_AB12CD34.20050102120000", 0664);
  const std::string foreign = file("rc_AB12CD34.20050103120000");
  process_.foreign.insert(foreign);
  const std::string link = dir_ / "rc_AB12CD34.20050104120000";
  ASSERT_TRUE(sys::symlink("/etc/passwd", link));
  ASSERT_TRUE(sys::mkdir(dir_ / "rc_AB12CD34.20050105120000", 0755));
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), 0);
  EXPECT_EQ(imported(), std::vector<std::string>{good});
  const std::string err = process_.errText();
  for (const char* why : {"writable by group or others", "not owned by root", "a symbolic link",
                          "not a regular file"}) {
    EXPECT_NE(err.find(why), std::string::npos) << why << "\n" << err;
  }

  // The same for the directory: nothing in it is imported.
  ASSERT_TRUE(sys::chmod(dir_.path(), 0777));
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), -1);
  EXPECT_EQ(imported(), std::vector<std::string>{good});
}

TEST_F(UpdatePass, NoPassWithoutEditionDirectoryOrComputerId) {
  config_.verbose = 3;
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), 0);  // an empty directory
  config_.flags_a &= static_cast<std::uint8_t>(~KVAT_CFG_SOFTWARE_VERSION);
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), -1);
  config_.flags_a |= KVAT_CFG_SOFTWARE_VERSION;
  kvat_setString(&config_.computer_id, nullptr);
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), -1);
  kvat_setString(&config_.update_directory, nullptr);
  EXPECT_EQ(kvatd_importUpdateFiles(&config_), -1);
  EXPECT_EQ(process_.errText(),
            "Incremental Update not supported in Kelvatra USB version\n"
            "Incremental Update impossible: no computer ID defined\n"
            "Incremental Update impossible: no update directory defined\n");
}

}  // namespace
