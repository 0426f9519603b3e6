// The log file: line format, one open and close per line, creation mode, silent failures.

#include "lib/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;
using kvat_test::readHostFile;
using kvat_test::ScriptedSystem;
using kvat_test::TempDir;

namespace {

// The fixed broken-down clock makes every line's time text predictable.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_.setClock(1780477501, sys::BrokenDownTime{2026, 6, 3, 9, 5, 1, 3, 153, 0});
    // kvat_log_path is a global that points into a test's string, so it is cleared on both ends so
    // that no test writes through a dangling pointer.
    kvat_log_path = nullptr;
  }
  void TearDown() override { kvat_log_path = nullptr; }

  std::string logFile() const { return dir_ / "kvat_install.log"; }

  ScriptedSystem process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
};

// Restores the previous umask in its destructor, so a failing assertion cannot leave the process
// mask changed.
class UmaskGuard {
 public:
  explicit UmaskGuard(unsigned mask) : previous_(sys::umask(mask)) {}
  ~UmaskGuard() { sys::umask(previous_); }

 private:
  unsigned previous_;
};

// Counts the entries of /proc/self/fd, which is Linux-only. The iterator's own descriptor is
// counted on every call, so before and after counts still compare equally.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(LogTest, LineIsCtimeTextBlankAndMessage) {
  const std::string path = logFile();
  kvat_log_path = path.c_str();
  // Each line is the ctime-style time text, one blank, then the formatted message; no newline is
  // added.
  kvat_logMessage("kvat_getDriverStatus(): no device file (%s) found!\n", "/dev/kvat");
  kvat_logMessage("cycle %d\n", 2);
  EXPECT_EQ(readHostFile(path),
            "Wed Jun  3 09:05:01 2026 kvat_getDriverStatus(): no device file (/dev/kvat) found!\n"
            "Wed Jun  3 09:05:01 2026 cycle 2\n");
  EXPECT_EQ(process_.outText() + process_.errText(), "");
}

TEST_F(LogTest, CtimeFieldsArePaddedAsTheCLibraryDoes) {
  const std::string path = logFile();
  kvat_log_path = path.c_str();
  // The raw time is 0 yet the text reads 1999, so the text is built from the broken-down time. A
  // day of 25 shows as two digits, while a day of 1 is padded with a space ("Jan  1").
  process_.setClock(0, sys::BrokenDownTime{1999, 12, 25, 23, 0, 9, 6, 358, 0});
  kvat_logMessage("x\n");
  process_.setClock(0, sys::BrokenDownTime{2038, 1, 1, 0, 0, 0, 5, 0, 0});
  kvat_logMessage("y\n");
  EXPECT_EQ(readHostFile(path), "Sat Dec 25 23:00:09 1999 x\nFri Jan  1 00:00:00 2038 y\n");
}

TEST_F(LogTest, MessagesWithoutLineEndShareOneLine) {
  const std::string path = logFile();
  kvat_log_path = path.c_str();
  kvat_logMessage("can't fork");
  kvat_logMessage("next\n");
  EXPECT_EQ(readHostFile(path),
            "Wed Jun  3 09:05:01 2026 can't forkWed Jun  3 09:05:01 2026 next\n");
}

TEST_F(LogTest, FileIsOpenedAndClosedOnEveryCall) {
  const std::string path = logFile();
  kvat_log_path = path.c_str();
  const int before = openDescriptors();
  kvat_logMessage("first\n");
  EXPECT_EQ(openDescriptors(), before);

  // Another process rotates the log between two lines.
  std::filesystem::rename(path, path + ".1");
  // After the rename, this call creates a new file at the old path, which shows the log is
  // reopened on every call.
  kvat_logMessage("second\n");
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(readHostFile(path + ".1"), "Wed Jun  3 09:05:01 2026 first\n");
  EXPECT_EQ(readHostFile(path), "Wed Jun  3 09:05:01 2026 second\n");
}

TEST_F(LogTest, NewFileIsReadableByAllWritableByOwnerWhateverTheUmask) {
  // A file mode of 0644 under the masks 0, 077 and 022 alike shows the mode is applied regardless
  // of the umask.
  for (unsigned mask : {0u, 077u, 022u}) {
    UmaskGuard guard(mask);
    const std::string path = dir_ / ("log" + std::to_string(mask));
    kvat_log_path = path.c_str();
    kvat_logMessage("line\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << std::oct << mask;
    // umask returns the previous mask, so getting mask back shows the log call restored it.
    EXPECT_EQ(sys::umask(mask), mask) << "umask must be put back";
  }
}

TEST_F(LogTest, WithoutPathOrWithoutFileNothingHappens) {
  UmaskGuard guard(027);
  const std::string unreachable = dir_ / "no-such-dir/kvat.log";
  // A null path, an empty path and a path inside a missing directory must create nothing, print
  // nothing, and leave the umask at 027.
  for (const char* path : {static_cast<const char*>(nullptr), "", unreachable.c_str()}) {
    kvat_log_path = path;
    kvat_logMessage("lost %d\n", 1);
    EXPECT_EQ(sys::umask(027), 027u);
  }
  EXPECT_FALSE(std::filesystem::exists(unreachable));
  EXPECT_EQ(process_.outText() + process_.errText(), "");
}

}  // namespace
