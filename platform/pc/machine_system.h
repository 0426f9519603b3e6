// The machine backend of the system-call boundary, and the host thread that runs one
// simulated process after the other (a forked child continues in its parent's thread).
//
// The thread is a simulated kernel task whose files are the process's descriptor
// table, so kernel code resolves the caller's descriptors through `current`.  Every
// call of the boundary first delivers the process's pending signals (running their
// handlers), then does its work for the calling thread's process.  The standard
// streams are FILE*s over descriptors 0, 1 and 2 of whatever process runs now.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/system.h"
#include "platform/pc/process.h"
#include "platform/pc/virtual_clock.h"
#include "sim/kernel.h"

namespace sim {
class Pc;
}

namespace sim::vfs {
class OpenFile;
}

namespace sim::pc {

class MachineSystem final : public kvat::sys::System {
 public:
  MachineSystem(Pc& pc, std::unique_ptr<Process> first, ProgramEntry entry,
                std::vector<std::string> args, bool terminal);
  ~MachineSystem() override;

  // Starts the thread; returns the first process's pid once it has one.
  int start();
  void join();
  // The thread has run its last process to the end.
  bool done() const { return done_.load(); }

  // The thread's share in machine time; it passes from parent to child at a fork.
  VirtualClock::Participant& participant() { return participant_; }

  std::FILE* out() override { return out_; }
  std::FILE* err() override { return err_; }
  std::FILE* in() override { return in_; }

  kvat::sys::Result<kvat::sys::Fd> open(std::string_view path, unsigned flags, unsigned mode) override;
  kvat::sys::Result<void> close(kvat::sys::Fd fd) override;
  kvat::sys::Result<std::size_t> read(kvat::sys::Fd fd, std::span<std::byte> buffer) override;
  kvat::sys::Result<std::size_t> write(kvat::sys::Fd fd, std::span<const std::byte> data) override;
  kvat::sys::Result<std::int64_t> lseek(kvat::sys::Fd fd, std::int64_t offset, kvat::sys::Whence whence) override;
  kvat::sys::Result<void> fsync(kvat::sys::Fd fd) override;
  kvat::sys::Result<void> ftruncate(kvat::sys::Fd fd, std::int64_t length) override;
  kvat::sys::Result<kvat::sys::Stat> stat(std::string_view path) override;
  kvat::sys::Result<kvat::sys::Stat> lstat(std::string_view path) override;
  kvat::sys::Result<void> symlink(std::string_view target, std::string_view path) override;
  kvat::sys::Result<std::string> readlink(std::string_view path) override;
  kvat::sys::Result<kvat::sys::Stat> fstat(kvat::sys::Fd fd) override;
  kvat::sys::Result<kvat::sys::StatFs> statfs(std::string_view path) override;
  kvat::sys::Result<kvat::sys::StatFs> fstatfs(kvat::sys::Fd fd) override;
  kvat::sys::Result<void> chmod(std::string_view path, unsigned mode) override;
  kvat::sys::Result<void> fchmod(kvat::sys::Fd fd, unsigned mode) override;
  kvat::sys::Result<void> mkdir(std::string_view path, unsigned mode) override;
  kvat::sys::Result<void> rmdir(std::string_view path) override;
  kvat::sys::Result<void> unlink(std::string_view path) override;
  kvat::sys::Result<void> rename(std::string_view from, std::string_view to) override;
  kvat::sys::Result<std::string> realpath(std::string_view path) override;
  kvat::sys::Result<std::vector<kvat::sys::DirEntry>> readDir(std::string_view path) override;
  kvat::sys::Result<kvat::sys::Fd> mkstemp(std::string& templ) override;
  kvat::sys::Result<std::string> mkdtemp(std::string templ) override;
  kvat::sys::Result<kvat::sys::Fd> dup(kvat::sys::Fd fd) override;
  kvat::sys::Result<void> setCloseOnExec(kvat::sys::Fd fd) override;
  kvat::sys::Result<void> flockExclusiveNonBlocking(kvat::sys::Fd fd) override;
  void sync() override;
  unsigned umask(unsigned mask) override;

  kvat::sys::Result<int> figetbsz(kvat::sys::Fd fd) override;
  kvat::sys::Result<kvat::sys::DiskGeometry> diskGeometry(kvat::sys::Fd fd) override;
  kvat::sys::Result<int> fibmap(kvat::sys::Fd fd, int logicalBlock) override;
  kvat::sys::Result<void> ext2SetFlags(kvat::sys::Fd fd, std::uint32_t flags) override;
  kvat::sys::Result<void> reiserfsUnpack(kvat::sys::Fd fd) override;

  kvat::sys::Result<int> kvatIoctlNone(kvat::sys::Fd ctl, std::uint32_t request) override;
  kvat::sys::Result<int> kvatIoctlValue(kvat::sys::Fd ctl, std::uint32_t request, std::uint32_t value) override;
  kvat::sys::Result<int> kvatIoctlWord(kvat::sys::Fd ctl, std::uint32_t request, std::uint32_t& word) override;
  kvat::sys::Result<int> kvatIoctlBuffer(kvat::sys::Fd ctl, std::uint32_t request,
                                         kvat_ioctl_buffer& buffer) override;

  kvat::sys::Result<void> mount(std::string_view source, std::string_view target,
                                std::string_view fstype, unsigned long flags, const void* data) override;
  kvat::sys::Result<void> umount(std::string_view target) override;

  unsigned getuid() override;
  unsigned geteuid() override;
  int getpid() override;
  kvat::sys::Result<int> fork() override;
  kvat::sys::Result<int> setsid() override;
  kvat::sys::Result<void> signal(int sig, SignalHandler handler) override;
  unsigned sleep(unsigned seconds) override;
  [[noreturn]] void exit(int status) override;
  std::int64_t time() override;
  long clock() override;
  kvat::sys::BrokenDownTime localtime(std::int64_t t) override;
  kvat::sys::Result<std::string> gethostname() override;
  void syslog(int priority, std::string_view message) override;
  kvat::sys::Result<void> getRandom(std::span<std::byte> buffer) override;

  // The standard streams' path to the descriptors: no signal delivery, no throwing.
  kvat::sys::Result<std::size_t> streamRead(int fd, std::span<std::byte> buffer) noexcept;
  kvat::sys::Result<std::size_t> streamWrite(int fd, std::span<const std::byte> data) noexcept;

 private:
  void body();
  // Runs at the start of every call: delivers signals, counts processor time.
  Process& enter();
  // Runs the handlers of pending signals (or ends the process); the number of handlers run.
  int deliverSignals();
  void attachTask();
  void finish(const ProcessExit& how);
  kvat::sys::Result<int> ioctl(kvat::sys::Fd fd, unsigned int cmd, unsigned long arg);
  template <class F>
  auto withFile(kvat::sys::Fd fd, F&& f);

  Pc& pc_;
  Process* process_;  // the process running now: the child after a fork
  std::unique_ptr<Process> first_;
  ProgramEntry entry_;
  std::vector<std::string> args_;
  bool terminal_;
  VirtualClock::Participant participant_;
  std::optional<sim::AttachedTask> task_;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace sim::pc
