// A backend for library tests: the host's files, with the process's streams captured,
// standard input scripted, the clock and the random source under the test's control, and
// mount and umount answered by the test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace kvat_test {

namespace sys = kvat::sys;

class ScriptedSystem : public sys::ForwardingSystem {
 public:
  ScriptedSystem();
  ~ScriptedSystem() override;

  std::FILE* out() override { return out_; }
  std::FILE* err() override { return err_; }
  std::FILE* in() override { return in_; }

  // What the process printed so far.
  std::string outText();
  std::string errText();
  // Replaces standard input; it ends after `text`.
  void setInput(const std::string& text);

  // --- clock: fixed unless set
  std::int64_t time() override;
  sys::BrokenDownTime localtime(std::int64_t t) override;
  void setClock(std::int64_t now, const sys::BrokenDownTime& local) {
    now_ = now;
    local_ = local;
  }

  // --- random source: the host's, or a counter (byte i of all drawn is first + i), or
  // failing with an errno.
  sys::Result<void> getRandom(std::span<std::byte> buffer) override;
  void useCountingRandom(std::uint8_t first = 1) {
    counting_ = true;
    next_ = first;
  }
  void failRandom(int errnum) { randomError_ = errnum; }
  std::size_t randomBytesDrawn() const { return drawn_; }

  // --- mounts: every call is recorded; the answers come from the hooks (default: success)
  struct MountCall {
    std::string source, target, fstype;
    unsigned long flags;
  };
  std::vector<MountCall> mounts;
  std::vector<std::string> umounts;
  std::function<sys::Result<void>(const MountCall&)> onMount;
  sys::Result<void> mount(std::string_view source, std::string_view target, std::string_view fstype,
                          unsigned long flags, const void* data) override;
  sys::Result<void> umount(std::string_view target) override;

  // --- stat answers for paths the host does not have (device nodes, mount points)
  std::function<std::optional<sys::Result<sys::Stat>>(std::string_view)> onStat;
  sys::Result<sys::Stat> stat(std::string_view path) override;

 private:
  static std::string drain(std::FILE* stream, char*& buffer, std::size_t& size);

  char* outBuffer_ = nullptr;
  std::size_t outSize_ = 0;
  char* errBuffer_ = nullptr;
  std::size_t errSize_ = 0;
  std::FILE* out_;
  std::FILE* err_;
  std::FILE* in_ = nullptr;
  std::string input_;

  std::int64_t now_ = 1000000000;  // Sun Sep  9 01:46:40 2001
  sys::BrokenDownTime local_{2001, 9, 9, 1, 46, 40, 0, 251, 0};

  bool counting_ = false;
  std::uint8_t next_ = 1;
  int randomError_ = 0;
  std::size_t drawn_ = 0;
};

// A process run by the real user `uid` with the effective user `euid` (they differ in a
// set-user-ID program).  The files of the host's user who runs the tests show as root's:
// they stand for the administrator's (the configuration file, say) also where the tests
// do not run as root.
class ScriptedUser : public ScriptedSystem {
 public:
  unsigned uid = 0, euid = 0;
  unsigned getuid() override { return uid; }
  unsigned geteuid() override { return euid; }
  sys::Result<sys::Stat> stat(std::string_view path) override { return asRoots(ScriptedSystem::stat(path)); }
  sys::Result<sys::Stat> lstat(std::string_view path) override { return asRoots(ScriptedSystem::lstat(path)); }
  sys::Result<sys::Stat> fstat(sys::Fd fd) override { return asRoots(ScriptedSystem::fstat(fd)); }

 private:
  static sys::Result<sys::Stat> asRoots(sys::Result<sys::Stat> st);
};

// What a program's main function returned and printed.
struct ProgramOutcome {
  int status;
  std::string out, err;
};

// Runs a program's main function with `args` (its name first) in `user`.
ProgramOutcome runProgram(ScriptedUser& user, int (*main)(int, char**), std::vector<std::string> args);
// The same in a ScriptedUser of the given real and effective user.
ProgramOutcome runProgramAs(int (*main)(int, char**), std::vector<std::string> args, unsigned uid,
                            unsigned euid);

// A fresh directory below the host's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Whole-file helpers on the host.
std::string readHostFile(const std::string& path);
void writeHostFile(const std::string& path, const std::string& content);

}  // namespace kvat_test
