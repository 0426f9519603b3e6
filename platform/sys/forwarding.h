// A backend that passes every call on to another one.  Tests and fault injection derive
// from it and override only the calls they want to change.
#pragma once

#include <cstdlib>
#include <utility>

#include "platform/sys/system.h"

namespace kvat::sys {

// Every override passes its arguments to the target unchanged and returns the target's result,
// errors included. Each call is forwarded on its own: overriding open alone leaves stat, mkdir and
// the rest going straight to the target, so a change in one call does not show in the others.
class ForwardingSystem : public System {
 public:
  // The target is held by reference and not owned, so it must outlive this object, and it cannot
  // be swapped later.
  explicit ForwardingSystem(System& target) : target_(target) {}

  // These are the target's own FILE pointers, and writes made through them bypass any override of
  // write().
  std::FILE* out() override { return target_.out(); }
  std::FILE* err() override { return target_.err(); }
  std::FILE* in() override { return target_.in(); }
  Result<Fd> open(std::string_view path, unsigned flags, unsigned mode) override {
    return target_.open(path, flags, mode);
  }
  Result<void> close(Fd fd) override { return target_.close(fd); }
  Result<std::size_t> read(Fd fd, std::span<std::byte> buffer) override {
    return target_.read(fd, buffer);
  }
  Result<std::size_t> write(Fd fd, std::span<const std::byte> data) override {
    return target_.write(fd, data);
  }
  Result<std::int64_t> lseek(Fd fd, std::int64_t offset, Whence whence) override {
    return target_.lseek(fd, offset, whence);
  }
  Result<void> fsync(Fd fd) override { return target_.fsync(fd); }
  Result<void> ftruncate(Fd fd, std::int64_t length) override {
    return target_.ftruncate(fd, length);
  }
  Result<Stat> stat(std::string_view path) override { return target_.stat(path); }
  Result<Stat> lstat(std::string_view path) override { return target_.lstat(path); }
  Result<void> symlink(std::string_view target, std::string_view path) override {
    return target_.symlink(target, path);
  }
  Result<std::string> readlink(std::string_view path) override { return target_.readlink(path); }
  Result<Stat> fstat(Fd fd) override { return target_.fstat(fd); }
  Result<StatFs> statfs(std::string_view path) override { return target_.statfs(path); }
  Result<StatFs> fstatfs(Fd fd) override { return target_.fstatfs(fd); }
  Result<void> chmod(std::string_view path, unsigned mode) override {
    return target_.chmod(path, mode);
  }
  Result<void> fchmod(Fd fd, unsigned mode) override { return target_.fchmod(fd, mode); }
  Result<void> mkdir(std::string_view path, unsigned mode) override {
    return target_.mkdir(path, mode);
  }
  Result<void> rmdir(std::string_view path) override { return target_.rmdir(path); }
  Result<void> unlink(std::string_view path) override { return target_.unlink(path); }
  Result<void> rename(std::string_view from, std::string_view to) override {
    return target_.rename(from, to);
  }
  Result<std::string> realpath(std::string_view path) override { return target_.realpath(path); }
  Result<std::vector<DirEntry>> readDir(std::string_view path) override {
    return target_.readDir(path);
  }
  // The template is passed by reference, so the name the target fills in reaches the caller.
  // mkdtemp takes its template by value and returns the name instead.
  Result<Fd> mkstemp(std::string& templ) override { return target_.mkstemp(templ); }
  Result<std::string> mkdtemp(std::string templ) override {
    return target_.mkdtemp(std::move(templ));
  }
  Result<Fd> dup(Fd fd) override { return target_.dup(fd); }
  Result<void> setCloseOnExec(Fd fd) override { return target_.setCloseOnExec(fd); }
  Result<void> flockExclusiveNonBlocking(Fd fd) override {
    return target_.flockExclusiveNonBlocking(fd);
  }
  void sync() override { target_.sync(); }
  unsigned umask(unsigned mask) override { return target_.umask(mask); }
  Result<int> figetbsz(Fd fd) override { return target_.figetbsz(fd); }
  Result<DiskGeometry> diskGeometry(Fd fd) override { return target_.diskGeometry(fd); }
  Result<int> fibmap(Fd fd, int logicalBlock) override { return target_.fibmap(fd, logicalBlock); }
  Result<void> ext2SetFlags(Fd fd, std::uint32_t flags) override {
    return target_.ext2SetFlags(fd, flags);
  }
  Result<void> reiserfsUnpack(Fd fd) override { return target_.reiserfsUnpack(fd); }
  Result<int> kvatIoctlNone(Fd ctl, std::uint32_t request) override {
    return target_.kvatIoctlNone(ctl, request);
  }
  Result<int> kvatIoctlValue(Fd ctl, std::uint32_t request, std::uint32_t value) override {
    return target_.kvatIoctlValue(ctl, request, value);
  }
  // word is in and out: whatever the target stores in it reaches the caller.
  Result<int> kvatIoctlWord(Fd ctl, std::uint32_t request, std::uint32_t& word) override {
    return target_.kvatIoctlWord(ctl, request, word);
  }
  // The buffer is passed by reference as well, so the target's changes to it come back.
  Result<int> kvatIoctlBuffer(Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) override {
    return target_.kvatIoctlBuffer(ctl, request, buffer);
  }
  // data is handed on as an opaque pointer, neither read nor copied here.
  Result<void> mount(std::string_view source, std::string_view target, std::string_view fstype,
                     unsigned long flags, const void* data) override {
    return target_.mount(source, target, fstype, flags, data);
  }
  Result<void> umount(std::string_view target) override { return target_.umount(target); }
  unsigned getuid() override { return target_.getuid(); }
  unsigned geteuid() override { return target_.geteuid(); }
  int getpid() override { return target_.getpid(); }
  Result<int> fork() override { return target_.fork(); }
  Result<int> setsid() override { return target_.setsid(); }
  Result<void> signal(int sig, SignalHandler handler) override {
    return target_.signal(sig, handler);
  }
  // Returns the target's count of seconds left unslept.
  unsigned sleep(unsigned seconds) override { return target_.sleep(seconds); }
  // Callers rely on [[noreturn]], and returning from such a function is undefined behaviour; the
  // abort turns a target that returns into a process abort.
  [[noreturn]] void exit(int status) override {
    target_.exit(status);
    std::abort();  // not reached: the target does not return either
  }
  std::int64_t time() override { return target_.time(); }
  long clock() override { return target_.clock(); }
  BrokenDownTime localtime(std::int64_t t) override { return target_.localtime(t); }
  Result<std::string> gethostname() override { return target_.gethostname(); }
  void syslog(int priority, std::string_view message) override {
    target_.syslog(priority, message);
  }
  Result<void> getRandom(std::span<std::byte> buffer) override { return target_.getRandom(buffer); }

 protected:
  // Protected, so only derived classes reach the target, for example to log a call and then return
  // inner().read(fd, buffer) unchanged.
  System& inner() { return target_; }

 private:
  // A reference member makes copy assignment implicitly deleted.
  System& target_;
};

}  // namespace kvat::sys
