// The system-call boundary of the library and the programs.  Everything they ask of the
// operating system goes through `sys::`, shaped like POSIX, so that the same code runs on
// the host (plain libc) and inside the simulated machine (the calling thread's simulated
// process).  Numbers that cross the boundary use Linux values: open flags, file modes,
// errno, signal numbers, directory-entry types.
//
// A backend is chosen per thread: `sys()` is the backend installed for the calling thread,
// or the host backend when none is.  The simulated machine runs each simulated process in
// its own host thread and installs that process's backend there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi/control.h"
#include "platform/sys/result.h"

namespace kvat::sys {

using Fd = int;

// Open flags (Linux values).
inline constexpr unsigned kReadOnly = 00;
inline constexpr unsigned kWriteOnly = 01;
inline constexpr unsigned kReadWrite = 02;
inline constexpr unsigned kAccessModeMask = 03;
inline constexpr unsigned kCreate = 0100;
inline constexpr unsigned kExclusive = 0200;
inline constexpr unsigned kTruncate = 01000;
inline constexpr unsigned kAppend = 02000;
inline constexpr unsigned kDirectory = 0200000;
inline constexpr unsigned kNoFollow = 0400000;
inline constexpr unsigned kCloseOnExec = 02000000;

inline constexpr bool opensForWriting(unsigned flags) {
  return (flags & kAccessModeMask) != kReadOnly;
}

enum class Whence { Set, Current, End };

// File-type bits of Stat::mode (Linux values).
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeBlockDevice = 0060000;
inline constexpr std::uint32_t kTypeCharDevice = 0020000;
inline constexpr std::uint32_t kTypeDirectory = 0040000;
inline constexpr std::uint32_t kTypeRegular = 0100000;
inline constexpr std::uint32_t kTypeSymlink = 0120000;

struct Stat {
  std::uint64_t dev = 0;  // device of the file system holding the file
  std::uint64_t ino = 0;
  std::uint64_t rdev = 0;  // device number of a device node, glibc encoding
  std::uint32_t mode = 0;  // type and permission bits
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::int64_t blksize = 0;
  std::int64_t blocks = 0;
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;

  bool isBlockDevice() const { return (mode & kTypeMask) == kTypeBlockDevice; }
  bool isDirectory() const { return (mode & kTypeMask) == kTypeDirectory; }
  bool isRegular() const { return (mode & kTypeMask) == kTypeRegular; }
  bool isSymlink() const { return (mode & kTypeMask) == kTypeSymlink; }
  std::uint32_t permissions() const { return mode & 07777; }
};

struct StatFs {
  std::int64_t type = 0;  // file-system magic
  std::int64_t bsize = 0;
  std::int64_t blocks = 0;
  std::int64_t bfree = 0;
  std::int64_t bavail = 0;
  std::int64_t files = 0;
  std::int64_t ffree = 0;
};

// A disk's geometry as HDIO_GETGEO gives it: the first track holds `sectors` sectors.
struct DiskGeometry {
  unsigned heads = 0;
  unsigned sectors = 0;  // per track
  unsigned cylinders = 0;
  std::uint64_t start = 0;  // a partition's first sector, 0 for a whole disk
};

struct DirEntry {
  std::string name;
  std::uint8_t type = 0;  // DT_* value (0 unknown, 4 directory, 8 regular file, ...)
};

// Local time of day.
struct BrokenDownTime {
  int year = 0;     // calendar year, e.g. 2026
  int month = 0;    // 1 to 12
  int day = 0;      // 1 to 31
  int hour = 0;     // 0 to 23
  int minute = 0;   // 0 to 59
  int second = 0;   // 0 to 60
  int weekday = 0;  // 0 Sunday to 6 Saturday
  int yearday = 0;  // 0 to 365
  int isdst = 0;
};

class System {
 public:
  virtual ~System() = default;

  // --- standard streams of the calling process
  virtual std::FILE* out() = 0;
  virtual std::FILE* err() = 0;
  virtual std::FILE* in() = 0;

  // --- files and directories
  virtual Result<Fd> open(std::string_view path, unsigned flags, unsigned mode = 0) = 0;
  virtual Result<void> close(Fd fd) = 0;
  virtual Result<std::size_t> read(Fd fd, std::span<std::byte> buffer) = 0;
  virtual Result<std::size_t> write(Fd fd, std::span<const std::byte> data) = 0;
  virtual Result<std::int64_t> lseek(Fd fd, std::int64_t offset, Whence whence) = 0;
  virtual Result<void> fsync(Fd fd) = 0;
  virtual Result<void> ftruncate(Fd fd, std::int64_t length) = 0;
  virtual Result<Stat> stat(std::string_view path) = 0;
  virtual Result<Stat> lstat(std::string_view path) = 0;  // a symbolic link itself
  virtual Result<void> symlink(std::string_view target, std::string_view path) = 0;
  virtual Result<std::string> readlink(std::string_view path) = 0;
  virtual Result<Stat> fstat(Fd fd) = 0;
  virtual Result<StatFs> statfs(std::string_view path) = 0;
  virtual Result<StatFs> fstatfs(Fd fd) = 0;
  virtual Result<void> chmod(std::string_view path, unsigned mode) = 0;
  virtual Result<void> fchmod(Fd fd, unsigned mode) = 0;
  virtual Result<void> mkdir(std::string_view path, unsigned mode) = 0;
  virtual Result<void> rmdir(std::string_view path) = 0;
  virtual Result<void> unlink(std::string_view path) = 0;
  virtual Result<void> rename(std::string_view from, std::string_view to) = 0;
  virtual Result<std::string> realpath(std::string_view path) = 0;
  // The entries of a directory, "." and ".." included, in no particular order.
  virtual Result<std::vector<DirEntry>> readDir(std::string_view path) = 0;
  // `templ` ends in "XXXXXX", which is replaced; the file is created with mode 0600.
  virtual Result<Fd> mkstemp(std::string& templ) = 0;
  // As mkstemp, for a directory created with mode 0700; returns its name.
  virtual Result<std::string> mkdtemp(std::string templ) = 0;
  virtual Result<Fd> dup(Fd fd) = 0;
  virtual Result<void> setCloseOnExec(Fd fd) = 0;
  virtual Result<void> flockExclusiveNonBlocking(Fd fd) = 0;
  virtual void sync() = 0;
  virtual unsigned umask(unsigned mask) = 0;  // returns the previous mask

  // --- file-system requests
  virtual Result<int> figetbsz(Fd fd) = 0;
  virtual Result<int> fibmap(Fd fd, int logicalBlock) = 0;  // 0 past the end or in a hole
  virtual Result<void> ext2SetFlags(Fd fd, std::uint32_t flags) = 0;
  virtual Result<void> reiserfsUnpack(Fd fd) = 0;
  virtual Result<DiskGeometry> diskGeometry(Fd fd) = 0;  // HDIO_GETGEO on a disk's node

  // --- control device: one ioctl on an open control-device descriptor; the request
  // number goes through unchanged.  The result is the driver's non-negative answer.
  virtual Result<int> kvatIoctlNone(Fd ctl, std::uint32_t request) = 0;
  virtual Result<int> kvatIoctlValue(Fd ctl, std::uint32_t request, std::uint32_t value) = 0;
  virtual Result<int> kvatIoctlWord(Fd ctl, std::uint32_t request, std::uint32_t& word) = 0;
  virtual Result<int> kvatIoctlBuffer(Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) = 0;

  // --- mounts
  virtual Result<void> mount(std::string_view source, std::string_view target,
                             std::string_view fstype, unsigned long flags, const void* data) = 0;
  virtual Result<void> umount(std::string_view target) = 0;

  // --- process
  virtual unsigned getuid() = 0;
  virtual unsigned geteuid() = 0;  // differs from getuid in a set-user-ID program
  virtual int getpid() = 0;
  virtual Result<int> fork() = 0;
  virtual Result<int> setsid() = 0;
  using SignalHandler = void (*)(int);
  virtual Result<void> signal(int sig, SignalHandler handler) = 0;
  virtual unsigned sleep(unsigned seconds) = 0;  // returns the seconds left when interrupted
  [[noreturn]] virtual void exit(int status) = 0;
  virtual std::int64_t time() = 0;
  virtual long clock() = 0;
  virtual BrokenDownTime localtime(std::int64_t t) = 0;
  virtual Result<std::string> gethostname() = 0;
  virtual void syslog(int priority, std::string_view message) = 0;
  // Fills the buffer from the system's cryptographically secure random source.
  virtual Result<void> getRandom(std::span<std::byte> buffer) = 0;
};

// The calling thread's backend; the host backend when none is installed.
System& sys();
System& hostSystem();

// Installs a backend for the calling thread for the lifetime of the object and puts the
// previous one back afterwards.  The backend must outlive the object.
class ScopedSystem {
 public:
  explicit ScopedSystem(System& backend);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
};

// ---------------------------------------------------------------------------------
// POSIX-shaped calls on the current backend.

inline std::FILE* out() { return sys().out(); }
inline std::FILE* err() { return sys().err(); }
inline std::FILE* in() { return sys().in(); }

inline Result<Fd> open(std::string_view path, unsigned flags, unsigned mode = 0) {
  return sys().open(path, flags, mode);
}
inline Result<void> close(Fd fd) { return sys().close(fd); }
inline Result<std::size_t> read(Fd fd, std::span<std::byte> buffer) {
  return sys().read(fd, buffer);
}
inline Result<std::size_t> write(Fd fd, std::span<const std::byte> data) {
  return sys().write(fd, data);
}
inline Result<std::int64_t> lseek(Fd fd, std::int64_t offset, Whence whence) {
  return sys().lseek(fd, offset, whence);
}
inline Result<void> fsync(Fd fd) { return sys().fsync(fd); }
inline Result<void> ftruncate(Fd fd, std::int64_t length) { return sys().ftruncate(fd, length); }
inline Result<Stat> stat(std::string_view path) { return sys().stat(path); }
inline Result<Stat> lstat(std::string_view path) { return sys().lstat(path); }
inline Result<void> symlink(std::string_view target, std::string_view path) {
  return sys().symlink(target, path);
}
inline Result<std::string> readlink(std::string_view path) { return sys().readlink(path); }
inline Result<Stat> fstat(Fd fd) { return sys().fstat(fd); }
inline Result<StatFs> statfs(std::string_view path) { return sys().statfs(path); }
inline Result<StatFs> fstatfs(Fd fd) { return sys().fstatfs(fd); }
inline Result<void> chmod(std::string_view path, unsigned mode) { return sys().chmod(path, mode); }
inline Result<void> fchmod(Fd fd, unsigned mode) { return sys().fchmod(fd, mode); }
inline Result<void> mkdir(std::string_view path, unsigned mode) { return sys().mkdir(path, mode); }
inline Result<void> rmdir(std::string_view path) { return sys().rmdir(path); }
inline Result<void> unlink(std::string_view path) { return sys().unlink(path); }
inline Result<void> rename(std::string_view from, std::string_view to) {
  return sys().rename(from, to);
}
inline Result<std::string> realpath(std::string_view path) { return sys().realpath(path); }
inline Result<std::vector<DirEntry>> readDir(std::string_view path) { return sys().readDir(path); }
inline Result<Fd> mkstemp(std::string& templ) { return sys().mkstemp(templ); }
inline Result<std::string> mkdtemp(std::string templ) { return sys().mkdtemp(std::move(templ)); }
inline Result<Fd> dup(Fd fd) { return sys().dup(fd); }
inline Result<void> setCloseOnExec(Fd fd) { return sys().setCloseOnExec(fd); }
inline Result<void> flockExclusiveNonBlocking(Fd fd) { return sys().flockExclusiveNonBlocking(fd); }
inline void sync() { sys().sync(); }
inline unsigned umask(unsigned mask) { return sys().umask(mask); }

inline Result<int> figetbsz(Fd fd) { return sys().figetbsz(fd); }
inline Result<int> fibmap(Fd fd, int logicalBlock) { return sys().fibmap(fd, logicalBlock); }
inline Result<void> ext2SetFlags(Fd fd, std::uint32_t flags) {
  return sys().ext2SetFlags(fd, flags);
}
inline Result<void> reiserfsUnpack(Fd fd) { return sys().reiserfsUnpack(fd); }
inline Result<DiskGeometry> diskGeometry(Fd fd) { return sys().diskGeometry(fd); }

inline Result<int> kvatIoctlNone(Fd ctl, std::uint32_t request) {
  return sys().kvatIoctlNone(ctl, request);
}
inline Result<int> kvatIoctlValue(Fd ctl, std::uint32_t request, std::uint32_t value) {
  return sys().kvatIoctlValue(ctl, request, value);
}
inline Result<int> kvatIoctlWord(Fd ctl, std::uint32_t request, std::uint32_t& word) {
  return sys().kvatIoctlWord(ctl, request, word);
}
inline Result<int> kvatIoctlBuffer(Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) {
  return sys().kvatIoctlBuffer(ctl, request, buffer);
}

inline Result<void> mount(std::string_view source, std::string_view target, std::string_view fstype,
                          unsigned long flags, const void* data) {
  return sys().mount(source, target, fstype, flags, data);
}
inline Result<void> umount(std::string_view target) { return sys().umount(target); }

inline unsigned getuid() { return sys().getuid(); }
inline unsigned geteuid() { return sys().geteuid(); }
inline int getpid() { return sys().getpid(); }
inline Result<int> fork() { return sys().fork(); }
inline Result<int> setsid() { return sys().setsid(); }
inline Result<void> signal(int sig, System::SignalHandler handler) {
  return sys().signal(sig, handler);
}
inline unsigned sleep(unsigned seconds) { return sys().sleep(seconds); }
[[noreturn]] inline void exit(int status) {
  sys().exit(status);
  std::abort();  // not reached: no backend returns from exit
}
inline std::int64_t time() { return sys().time(); }
inline long clock() { return sys().clock(); }
inline BrokenDownTime localtime(std::int64_t t) { return sys().localtime(t); }
inline Result<std::string> gethostname() { return sys().gethostname(); }
inline void syslog(int priority, std::string_view message) { sys().syslog(priority, message); }
inline Result<void> getRandom(std::span<std::byte> buffer) { return sys().getRandom(buffer); }

// ---------------------------------------------------------------------------------
// Helpers built on the calls above.

// The C library's text for an errno value (glibc wording in both backends).
std::string errorText(int errnum);

// perror with an explicit errno: "s: text\n" (just "text\n" for a null or empty s) on the
// calling process's standard error.
void perror(const char* s, int errnum);

// Reads a whole file.
Result<std::string> readFile(std::string_view path);

// Writes all of `data`, continuing after short writes; stops at the first failure.
Result<void> writeAll(Fd fd, std::span<const std::byte> data);

// While one of these lives in the calling thread, a signal that would end the process
// waits for the next system call after it, as a blocked signal waits: a destructor's
// system calls must not end the process by throwing out of the destructor, and a span of
// writes that must end whole (new loader files and the table that names them) is not cut.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};
bool signalsHeld();

// An owned descriptor, closed through the calling thread's backend when the object goes
// (so it must not outlive the backend that opened it).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(Fd fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  Fd get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  Fd release() {
    Fd fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(Fd fd = -1) {
    if (fd_ >= 0) {
      SignalsHeld held;
      (void)sys().close(fd_);
    }
    fd_ = fd;
  }

 private:
  Fd fd_ = -1;
};

}  // namespace kvat::sys
