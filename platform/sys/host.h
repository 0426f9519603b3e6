// The host backend: plain libc on the development machine.
//
// It refuses to open block devices for writing, and to write to them, unless raw disk
// writes are enabled explicitly (KVAT_ALLOW_RAW_DISKS=1 in the environment): the
// installation probes and writes the first byte of every disk it finds, which nobody wants
// on a workstation by accident.
#pragma once

#include "platform/sys/system.h"

namespace kvat::sys {

struct HostOptions {
  bool allowRawDiskWrites = false;
};

// KVAT_ALLOW_RAW_DISKS=1 enables raw disk writes; any other value or none does not.
bool rawDiskWritesEnabledBy(const char* environmentValue);
HostOptions hostOptionsFromEnvironment();

// True when a write-open of, or a write to, a file of this mode must be refused.
bool refusesRawDiskWrite(std::uint32_t mode, const HostOptions& options);

class HostSystem final : public System {
 public:
  explicit HostSystem(HostOptions options = hostOptionsFromEnvironment()) : options_(options) {}

  std::FILE* out() override;
  std::FILE* err() override;
  std::FILE* in() override;

  Result<Fd> open(std::string_view path, unsigned flags, unsigned mode) override;
  Result<void> close(Fd fd) override;
  Result<std::size_t> read(Fd fd, std::span<std::byte> buffer) override;
  Result<std::size_t> write(Fd fd, std::span<const std::byte> data) override;
  Result<std::int64_t> lseek(Fd fd, std::int64_t offset, Whence whence) override;
  Result<void> fsync(Fd fd) override;
  Result<void> ftruncate(Fd fd, std::int64_t length) override;
  Result<Stat> stat(std::string_view path) override;
  Result<Stat> lstat(std::string_view path) override;
  Result<void> symlink(std::string_view target, std::string_view path) override;
  Result<std::string> readlink(std::string_view path) override;
  Result<Stat> fstat(Fd fd) override;
  Result<StatFs> statfs(std::string_view path) override;
  Result<StatFs> fstatfs(Fd fd) override;
  Result<void> chmod(std::string_view path, unsigned mode) override;
  Result<void> fchmod(Fd fd, unsigned mode) override;
  Result<void> mkdir(std::string_view path, unsigned mode) override;
  Result<void> rmdir(std::string_view path) override;
  Result<void> unlink(std::string_view path) override;
  Result<void> rename(std::string_view from, std::string_view to) override;
  Result<std::string> realpath(std::string_view path) override;
  Result<std::vector<DirEntry>> readDir(std::string_view path) override;
  Result<Fd> mkstemp(std::string& templ) override;
  Result<std::string> mkdtemp(std::string templ) override;
  Result<Fd> dup(Fd fd) override;
  Result<void> setCloseOnExec(Fd fd) override;
  Result<void> flockExclusiveNonBlocking(Fd fd) override;
  void sync() override;
  unsigned umask(unsigned mask) override;

  Result<int> figetbsz(Fd fd) override;
  Result<DiskGeometry> diskGeometry(Fd fd) override;
  Result<int> fibmap(Fd fd, int logicalBlock) override;
  Result<void> ext2SetFlags(Fd fd, std::uint32_t flags) override;
  Result<void> reiserfsUnpack(Fd fd) override;

  Result<int> kvatIoctlNone(Fd ctl, std::uint32_t request) override;
  Result<int> kvatIoctlValue(Fd ctl, std::uint32_t request, std::uint32_t value) override;
  Result<int> kvatIoctlWord(Fd ctl, std::uint32_t request, std::uint32_t& word) override;
  Result<int> kvatIoctlBuffer(Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) override;

  Result<void> mount(std::string_view source, std::string_view target, std::string_view fstype,
                     unsigned long flags, const void* data) override;
  Result<void> umount(std::string_view target) override;

  unsigned getuid() override;
  unsigned geteuid() override;
  int getpid() override;
  Result<int> fork() override;
  Result<int> setsid() override;
  Result<void> signal(int sig, SignalHandler handler) override;
  unsigned sleep(unsigned seconds) override;
  [[noreturn]] void exit(int status) override;
  std::int64_t time() override;
  long clock() override;
  BrokenDownTime localtime(std::int64_t t) override;
  Result<std::string> gethostname() override;
  void syslog(int priority, std::string_view message) override;
  Result<void> getRandom(std::span<std::byte> buffer) override;

 private:
  HostOptions options_;
};

}  // namespace kvat::sys
