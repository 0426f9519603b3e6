/*
 * Implements each system call of the boundary for whichever simulated process the host thread runs
 * now, and drives that thread from first program entry to last exit. start() spawns the thread,
 * which attaches a kernel task, registers the process and runs the program through body();
 * finish() tears the process down, whether it ended by returning, by exit(), by a signal or by
 * throwing. Every call goes through enter(), which first delivers pending signals and charges
 * processor time, then resolves descriptors through the process's file table or path lookups
 * through the machine's file system. fork() swaps process_ to the child in the same thread, so all
 * later calls act for the child.
 */
#include "platform/pc/machine_system.h"

#include <stdio_ext.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <future>

#include "kernel/sched.h"
#include "platform/vfs/open_file.h"
#include "platform/pc/pc.h"
#include "sim/vfs.h"

namespace sim::pc {

using kvat::sys::Error;
using kvat::sys::Result;
using vfs::Credentials;
using vfs::OpenFile;
using vfs::Vfs;

using kvat::sys::BrokenDownTime;
using kvat::sys::DirEntry;
using kvat::sys::Fd;
using kvat::sys::Stat;
using kvat::sys::StatFs;
using kvat::sys::Whence;

namespace {

// Processor time a call of the boundary costs, in clock() ticks (microseconds).
constexpr long kTicksPerCall = 10;
// Signal that signal() refuses to change and whose delivery always ends the process, whatever
// handler is recorded.
constexpr int kSigKill = 9;

// The standard streams: stdio FILEs over a process's descriptors.
struct StreamCookie {
  // The thread's system whose streamRead and streamWrite carry the stream's data.
  MachineSystem* system;
  // Descriptor of the running process the stream reads or writes, looked up anew on every
  // transfer.
  int fd;
};

// Adapts stdio's read callback: a failed read sets errno from the error and returns -1, as
// fopencookie expects.
ssize_t cookieRead(void* cookie, char* buffer, std::size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  auto n = c->system->streamRead(c->fd, {reinterpret_cast<std::byte*>(buffer), size});
  if (!n) {
    errno = n.error();
    return -1;
  }
  return static_cast<ssize_t>(*n);
}

ssize_t cookieWrite(void* cookie, const char* buffer, std::size_t size) {
  auto* c = static_cast<StreamCookie*>(cookie);
  auto n = c->system->streamWrite(c->fd, {reinterpret_cast<const std::byte*>(buffer), size});
  if (!n) {
    errno = n.error();
    return -1;
  }
  return static_cast<ssize_t>(*n);
}

int cookieClose(void* cookie) {
  delete static_cast<StreamCookie*>(cookie);  // the descriptor stays the process's
  return 0;
}

// No seek function is given, so these streams cannot seek. A cookie allocated here is freed by
// cookieClose when the stream is closed.
std::FILE* openStream(MachineSystem* system, int fd, const char* mode, int buffering) {
  cookie_io_functions_t functions{cookieRead, cookieWrite, nullptr, cookieClose};
  std::FILE* stream = ::fopencookie(new StreamCookie{system, fd}, mode, functions);
  // Unbuffered streams get size 0; others a BUFSIZ buffer that stdio allocates itself.
  if (stream != nullptr) std::setvbuf(stream, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
  return stream;
}

// Signals that are dropped rather than fatal when no handler is set.
bool defaultIgnores(int sig) {
  return sig == 17 /* SIGCHLD */ || sig == SIGCONT || sig == 23 /* SIGURG */ || sig == 28 /* SIGWINCH */;
}

}  // namespace

// process_ points into first_ until start() hands first_ to the Pc; process_ stays valid after
// that handoff.
MachineSystem::MachineSystem(Pc& pc, std::unique_ptr<Process> first, ProgramEntry entry,
                             std::vector<std::string> args, bool terminal)
    : pc_(pc),
      process_(first.get()),
      first_(std::move(first)),
      entry_(std::move(entry)),
      args_(std::move(args)),
      terminal_(terminal) {}

// Joins so the thread never outlives the object it calls through.
MachineSystem::~MachineSystem() { join(); }

void MachineSystem::join() {
  if (thread_.joinable()) thread_.join();
}

// The previous task is reset before the new one is made, so a forked child gets a fresh task; the
// process takes that task's pid and shares its descriptor table pointer with it.
void MachineSystem::attachTask() {
  task_.reset();
  task_.emplace(process_->name);
  process_->pid = current->pid;
  current->files = process_->files;
  // Sets the uid the simulated kernel checks for this thread.
  sim::set_current_uid(process_->uid);
}

int MachineSystem::start() {
  std::promise<int> started;
  auto pid = started.get_future();
  thread_ = std::thread([this, &started] {
    attachTask();
    Process& p = *process_;
    // The first process leads its own group and session.
    p.pgid = p.sid = p.pid;
    // Seeded from the machine seed and the pid, so a run with the same seed gives each pid the
    // same stream.
    p.random.seed(pc_.config_.randomSeed, p.pid);
    pc_.clock_.join(participant_);
    // Ownership passes to the Pc here; first_ is empty from now on.
    pc_.registerProcess(std::move(first_), this);
    // start() returns once this value is set and its promise goes out of scope, so the thread must
    // not touch started after this line.
    started.set_value(p.pid);
    body();
  });
  // Blocks until the thread has a pid and is registered.
  return pid.get();
}

void MachineSystem::body() {
  // Keeps this object installed as the thread's System for the whole program, including finish().
  kvat::sys::ScopedSystem installed(*this);
  in_ = openStream(this, 0, "r", _IOFBF);
  out_ = openStream(this, 1, "w", terminal_ ? _IOLBF : _IOFBF);
  err_ = openStream(this, 2, "w", _IONBF);

  std::vector<char*> argv;
  // argv points into args_, which lives as long as this object; the trailing null ends argv as C
  // requires.
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProcessExit how;
  try {
    const int status = entry_(static_cast<int>(args_.size()), argv.data());
    // A signal that waited for a held span to end is taken when the span ends, as an
    // unblocked signal is, even if the program made no system call after it.
    deliverSignals();
    std::fflush(out_);
    std::fflush(err_);
    // Only the low byte survives, as with a host exit status: returning 256 gives 0, returning -1
    // gives 255.
    how.status = status & 0xFF;
  } catch (const ProcessExit& e) {
    // Arrives from exit() or from a fatal signal thrown by deliverSignals().
    how = e;
  } catch (...) {
    // A program that throws dies as one that aborts.
    std::fflush(err_);
    how = ProcessExit{0, 6};
  }
  finish(how);
}

void MachineSystem::finish(const ProcessExit& how) {
  // Streams close before the file table is released, since fclose flushes through streamWrite,
  // which resolves the descriptor in that table.
  for (std::FILE* stream : {in_, out_, err_}) {
    if (stream == nullptr) continue;
    if (how.signal != 0) ::__fpurge(stream);  // a killed process's unflushed output is lost
    std::fclose(stream);
  }
  in_ = out_ = err_ = nullptr;
  Process& p = *process_;
  // The task's pointer is cleared before the table is released so it never names a released table.
  current->files = nullptr;
  sim::files_release(p.files);
  p.files = nullptr;
  // The exit status is reported before the thread leaves the clock.
  pc_.processEnded(p, ExitStatus{how.status, how.signal});
  pc_.clock_.leave(participant_);
  task_.reset();
  // Set last, so done() turns true only once the process is fully ended.
  done_ = true;
}

// ---------------------------------------------------------------------------------
// Signals

Process& MachineSystem::enter() {
  // Not while the process unwinds to its end, nor in a destructor that holds them: a
  // destructor's close must not throw.
  if (std::uncaught_exceptions() == 0 && !kvat::sys::signalsHeld()) deliverSignals();
  // Every boundary call, clock() included, adds 10 ticks, whether or not signals were delivered.
  process_->cpuTicks += kTicksPerCall;
  return *process_;
}

int MachineSystem::deliverSignals() {
  Process& p = *process_;
  pc_.clock_.clearInterrupt(participant_);
  int handled = 0;
  for (;;) {
    // A signal is deliverable only when its bit is pending and not blocked; bit n stands for
    // signal n.
    const unsigned long deliverable = p.pending.load() & ~p.blocked;
    if (deliverable == 0) return handled;
    // The lowest-numbered deliverable signal goes first: with signals 2 and 10 pending, 2 is
    // taken.
    const int sig = __builtin_ctzl(deliverable);
    // Cleared atomically, so a bit set concurrently for another signal is kept.
    p.pending.fetch_and(~(1UL << sig));
    const SignalHandler handler = p.handlers[static_cast<std::size_t>(sig)];
    // Ends the process by unwinding to body(), which catches ProcessExit.
    if (sig == kSigKill || (handler == nullptr && !defaultIgnores(sig))) {
      throw ProcessExit{0, sig};
    }
    // A handler equal to 1 drops the signal without running anything, as does an unset handler for
    // a signal whose default ignores it.
    if (handler == nullptr || handler == reinterpret_cast<SignalHandler>(1)) continue;
    // As with signal(): the handler stays, the signal waits while it runs.
    struct Block {
      Process& p;
      unsigned long bit;
      ~Block() { p.blocked &= ~bit; }
    } block{p, 1UL << sig};
    p.blocked |= block.bit;
    ++handled;
    handler(sig);
  }
}

Result<void> MachineSystem::signal(int sig, SignalHandler handler) {
  Process& p = enter();
  // Valid numbers run 1 to kMaxSignal, less the kill signal and SIGSTOP; signal(0, h) gives
  // EINVAL.
  if (sig <= 0 || sig > kMaxSignal || sig == kSigKill || sig == 19 /* SIGSTOP */) return Error{EINVAL};
  p.handlers[static_cast<std::size_t>(sig)] = handler;
  return {};
}

unsigned MachineSystem::sleep(unsigned seconds) {
  enter();
  // Example: sleep(10) at time 100 sets the deadline at 110; if a handler runs at 104 the call
  // returns 6.
  const std::int64_t deadline = pc_.clock_.now() + seconds;
  for (;;) {
    // A false result returns 0, reporting the full time slept; otherwise the loop checks for
    // signals.
    if (!pc_.clock_.sleepUntil(participant_, deadline)) return 0;
    // Only a signal whose handler ran ends the sleep early; an ignored one does not.
    if (deliverSignals() > 0) {
      const std::int64_t left = deadline - pc_.clock_.now();
      // Guards against the clock having passed the deadline while the handler ran.
      return left > 0 ? static_cast<unsigned>(left) : 0;
    }
  }
}

void MachineSystem::exit(int status) {
  enter();
  // Flushed before throwing because body()'s ProcessExit branch does not flush; exit(300) reports
  // status 44.
  std::fflush(out_);
  std::fflush(err_);
  throw ProcessExit{status & 0xFF, 0};
}

// ---------------------------------------------------------------------------------
// Files

template <class F>
auto MachineSystem::withFile(Fd fd, F&& f) {
  using R = decltype(f(std::declval<OpenFile&>()));
  ::file* file = files_get(process_->files, fd);
  // A descriptor not in the table gives EBADF in the callback's own result type, before the
  // callback runs.
  if (file == nullptr) return R(Error{EBADF});
  struct Put {
    ::file* f;
    // Drops the reference files_get took once the callback returns, even if it throws.
    ~Put() { fput(f); }
  } put{file};
  return f(OpenFile::of(file));
}

namespace {
// Every request runs with the process's uid and group 0.
Credentials credentialsOf(const Process& p) { return Credentials{p.uid, 0}; }
}  // namespace

Result<Fd> MachineSystem::open(std::string_view path, unsigned flags, unsigned mode) {
  Process& p = enter();
  // The umask removes bits from the requested mode: 0666 with umask 022 creates the file 0644.
  auto file = pc_.vfs().open(credentialsOf(p), p.cwd, path, flags, mode & ~p.umask.load());
  if (!file) return Error{file.error()};
  // The table keeps the file's reference on success; on failure it is dropped here and the
  // negative code turned into an error.
  const int fd = files_install(p.files, *file, 0);
  if (fd < 0) {
    fput(*file);
    return Error{-fd};
  }
  return fd;
}

Result<void> MachineSystem::close(Fd fd) {
  Process& p = enter();
  ::file* file = files_remove(p.files, fd);
  // The reference the table held is dropped only after the slot is emptied.
  if (file == nullptr) return Error{EBADF};
  fput(file);
  return {};
}

Result<std::size_t> MachineSystem::read(Fd fd, std::span<std::byte> buffer) {
  enter();
  return withFile(fd, [&](OpenFile& f) { return f.read(buffer); });
}

Result<std::size_t> MachineSystem::write(Fd fd, std::span<const std::byte> data) {
  enter();
  return withFile(fd, [&](OpenFile& f) { return f.write(data); });
}

Result<std::size_t> MachineSystem::streamRead(int fd, std::span<std::byte> buffer) noexcept {
  // Called from inside stdio, so no enter(): no signal is delivered and any exception becomes EIO
  // instead of crossing a C library frame.
  try {
    return withFile(fd, [&](OpenFile& f) { return f.read(buffer); });
  } catch (...) {
    return Error{EIO};
  }
}

Result<std::size_t> MachineSystem::streamWrite(int fd, std::span<const std::byte> data) noexcept {
  try {
    return withFile(fd, [&](OpenFile& f) { return f.write(data); });
  } catch (...) {
    return Error{EIO};
  }
}

Result<std::int64_t> MachineSystem::lseek(Fd fd, std::int64_t offset, Whence whence) {
  enter();
  return withFile(fd, [&](OpenFile& f) { return f.seek(offset, whence); });
}

Result<void> MachineSystem::fsync(Fd fd) {
  enter();
  return withFile(fd, [&](OpenFile& f) { return f.fsync(); });
}

Result<void> MachineSystem::ftruncate(Fd fd, std::int64_t length) {
  enter();
  return withFile(fd, [&](OpenFile& f) { return Vfs::ftruncate(f, length); });
}

Result<Stat> MachineSystem::stat(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().stat(credentialsOf(p), p.cwd, path);
}

Result<Stat> MachineSystem::lstat(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().lstat(credentialsOf(p), p.cwd, path);
}

Result<void> MachineSystem::symlink(std::string_view target, std::string_view path) {
  Process& p = enter();
  return pc_.vfs().symlink(credentialsOf(p), p.cwd, target, path);
}

Result<std::string> MachineSystem::readlink(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().readlink(credentialsOf(p), p.cwd, path);
}

Result<Stat> MachineSystem::fstat(Fd fd) {
  enter();
  return withFile(fd, [](OpenFile& f) { return Result<Stat>(Vfs::fstat(f)); });
}

Result<StatFs> MachineSystem::statfs(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().statfs(credentialsOf(p), p.cwd, path);
}

Result<StatFs> MachineSystem::fstatfs(Fd fd) {
  enter();
  return withFile(fd, [](OpenFile& f) { return Result<StatFs>(Vfs::fstatfs(f)); });
}

Result<void> MachineSystem::chmod(std::string_view path, unsigned mode) {
  Process& p = enter();
  return pc_.vfs().chmod(credentialsOf(p), p.cwd, path, mode);
}

Result<void> MachineSystem::fchmod(Fd fd, unsigned mode) {
  Process& p = enter();
  return withFile(fd, [&](OpenFile& f) { return Vfs::fchmod(credentialsOf(p), f, mode); });
}

Result<void> MachineSystem::mkdir(std::string_view path, unsigned mode) {
  Process& p = enter();
  return pc_.vfs().mkdir(credentialsOf(p), p.cwd, path, mode & ~p.umask.load());
}

Result<void> MachineSystem::rmdir(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().rmdir(credentialsOf(p), p.cwd, path);
}

Result<void> MachineSystem::unlink(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().unlink(credentialsOf(p), p.cwd, path);
}

Result<void> MachineSystem::rename(std::string_view from, std::string_view to) {
  Process& p = enter();
  return pc_.vfs().rename(credentialsOf(p), p.cwd, from, to);
}

Result<std::string> MachineSystem::realpath(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().realpath(credentialsOf(p), p.cwd, path);
}

Result<std::vector<DirEntry>> MachineSystem::readDir(std::string_view path) {
  Process& p = enter();
  return pc_.vfs().readDir(credentialsOf(p), p.cwd, path);
}

namespace {

// Fills the six X's at the end of a template from the process's random stream.
bool fillTemplate(std::string& name, ProcessRandom& random) {
  // 62 characters, so each random byte picks one by its remainder.
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A template shorter than six characters or not ending in six X's is rejected, and mkstemp and
  // mkdtemp report EINVAL.
  if (name.size() < 6 || name.compare(name.size() - 6, 6, "XXXXXX") != 0) return false;
  std::byte bytes[6];
  random.fill(bytes);
  for (std::size_t i = 0; i < 6; ++i) {
    // Example: byte 200 gives 200 % 62 = 14, the letter o.
    name[name.size() - 6 + i] = kLetters[static_cast<std::size_t>(bytes[i]) % kLetters.size()];
  }
  return true;
}

constexpr int kTemporaryAttempts = 100;

}  // namespace

Result<Fd> MachineSystem::mkstemp(std::string& templ) {
  Process& p = enter();
  // Each attempt fills a fresh copy, so templ keeps its X's until a name succeeds.
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string name = templ;
    if (!fillTemplate(name, p.random)) return Error{EINVAL};
    auto file = pc_.vfs().open(credentialsOf(p), p.cwd, name,
                               kvat::sys::kReadWrite | kvat::sys::kCreate | kvat::sys::kExclusive, 0600);
    if (!file) {
      if (file.error() == EEXIST) continue;
      return Error{file.error()};
    }
    const int fd = files_install(p.files, *file, 0);
    if (fd < 0) {
      fput(*file);
      return Error{-fd};
    }
    // The caller's template is rewritten only on success.
    templ = name;
    return fd;
  }
  // All 100 names collided.
  return Error{EEXIST};
}

Result<std::string> MachineSystem::mkdtemp(std::string templ) {
  Process& p = enter();
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string name = templ;
    if (!fillTemplate(name, p.random)) return Error{EINVAL};
    // The directory is made with mode 0700 as given, without applying the umask.
    auto made = pc_.vfs().mkdir(credentialsOf(p), p.cwd, name, 0700);
    if (made) return name;
    if (made.error() != EEXIST) return Error{made.error()};
  }
  return Error{EEXIST};
}

Result<Fd> MachineSystem::dup(Fd fd) {
  Process& p = enter();
  ::file* file = files_get(p.files, fd);
  if (file == nullptr) return Error{EBADF};
  // The reference from files_get goes to the new slot; if installing fails it is dropped.
  const int copy = files_install(p.files, file, 0);
  if (copy < 0) {
    fput(file);
    return Error{-copy};
  }
  return copy;
}

Result<void> MachineSystem::setCloseOnExec(Fd fd) {
  // Nothing executes another program here; the flag would never be looked at.
  enter();
  return withFile(fd, [](OpenFile&) { return Result<void>(); });
}

Result<void> MachineSystem::flockExclusiveNonBlocking(Fd fd) {
  enter();
  // Validates the descriptor, then asks the file system for the exclusive lock.
  return withFile(fd, [](OpenFile& f) { return Vfs::flockExclusive(f); });
}

void MachineSystem::sync() {
  enter();
  (void)pc_.vfs().sync();
}

unsigned MachineSystem::umask(unsigned mask) {
  Process& p = enter();
  // Returns the previous mask; bits above 0777 are discarded, so umask(01022) stores 022.
  return p.umask.exchange(mask & 0777);
}

// ---------------------------------------------------------------------------------
// File-system requests

Result<int> MachineSystem::figetbsz(Fd fd) {
  enter();
  return withFile(fd, [](OpenFile& f) { return Vfs::figetbsz(f); });
}

Result<kvat::sys::DiskGeometry> MachineSystem::diskGeometry(Fd fd) {
  enter();
  return withFile(fd, [](OpenFile& f) { return f.diskGeometry(); });
}

Result<int> MachineSystem::fibmap(Fd fd, int logicalBlock) {
  Process& p = enter();
  return withFile(fd, [&](OpenFile& f) { return Vfs::fibmap(credentialsOf(p), f, logicalBlock); });
}

Result<void> MachineSystem::ext2SetFlags(Fd fd, std::uint32_t flags) {
  Process& p = enter();
  return withFile(fd, [&](OpenFile& f) { return Vfs::setFlags(credentialsOf(p), f, flags); });
}

Result<void> MachineSystem::reiserfsUnpack(Fd fd) {
  enter();
  // No ReiserFS here: every file system answers as ext2 does to a foreign request.
  return withFile(fd, [](OpenFile&) { return Result<void>(Error{ENOTTY}); });
}

// ---------------------------------------------------------------------------------
// Control device.  The argument's memory (and the data area a buffer names) is mapped as
// the caller's user memory for the duration of the call, so that the driver's copies
// reach it and fail cleanly anywhere else.

Result<int> MachineSystem::ioctl(Fd fd, unsigned int cmd, unsigned long arg) {
  // Does not call enter(); each caller calls it once before this.
  return withFile(fd, [&](OpenFile& f) { return f.deviceIoctl(cmd, arg); });
}

Result<int> MachineSystem::kvatIoctlNone(Fd ctl, std::uint32_t request) {
  enter();
  return ioctl(ctl, request, 0);
}

Result<int> MachineSystem::kvatIoctlValue(Fd ctl, std::uint32_t request, std::uint32_t value) {
  enter();
  return ioctl(ctl, request, value);
}

Result<int> MachineSystem::kvatIoctlWord(Fd ctl, std::uint32_t request, std::uint32_t& word) {
  enter();
  // The mapping lasts until the call returns, so the driver may copy to and from word throughout
  // the ioctl.
  UserMapping mapped(&word, sizeof word);
  return ioctl(ctl, request, reinterpret_cast<unsigned long>(&word));
}

Result<int> MachineSystem::kvatIoctlBuffer(Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) {
  enter();
  UserMapping record(&buffer, sizeof buffer);
  std::optional<UserMapping> data;
  // The data area is mapped only when it names at least one byte.
  if (buffer.data != nullptr && buffer.size != 0) data.emplace(buffer.data, buffer.size);
  return ioctl(ctl, request, reinterpret_cast<unsigned long>(&buffer));
}

// ---------------------------------------------------------------------------------
// Mounts

Result<void> MachineSystem::mount(std::string_view source, std::string_view target,
                                  std::string_view fstype, unsigned long flags, const void*) {
  Process& p = enter();
  return pc_.vfs().mount(credentialsOf(p), p.cwd, source, target, fstype, flags);
}

Result<void> MachineSystem::umount(std::string_view target) {
  Process& p = enter();
  return pc_.vfs().umount(credentialsOf(p), p.cwd, target);
}

// ---------------------------------------------------------------------------------
// Processes

unsigned MachineSystem::getuid() { return enter().uid; }
// The machine has no set-user-ID programs.
unsigned MachineSystem::geteuid() { return enter().uid; }

int MachineSystem::getpid() { return enter().pid; }

Result<int> MachineSystem::fork() {
  Process& parent = enter();
  auto child = std::make_unique<Process>();
  child->ppid = parent.pid;
  child->name = parent.name;
  child->pgid = parent.pgid;
  child->sid = parent.sid;
  child->uid = parent.uid;
  child->cwd = parent.cwd;
  // Handlers are inherited; pending and blocked masks are not copied.
  child->handlers = parent.handlers;
  child->umask = parent.umask.load();
  // The child gets its own copy of the table, sharing the open files.
  child->files = files_clone(parent.files);
  // The child's random stream derives from the parent's, not from the machine seed.
  child->random.seedFrom(parent.random);

  // The child continues in this thread, as a new task; the parent is over, as if it
  // had called exit(0) at once (all a forking parent does here).
  process_ = child.get();
  attachTask();
  pc_.registerProcess(std::move(child), this);
  // Released only after the child's clone exists, so shared files stay open.
  files_release(parent.files);
  parent.files = nullptr;
  pc_.processEnded(parent, ExitStatus{0, 0});
  // This thread now runs the child, so fork always returns 0.
  return 0;
}

Result<int> MachineSystem::setsid() {
  Process& p = enter();
  std::lock_guard guard(pc_.processLock_);
  // A process already leading its group fails: a first process, with pgid equal to pid, gets
  // EPERM; a forked child inherits its parent's group and succeeds.
  if (p.pgid == p.pid) return Error{EPERM};
  p.pgid = p.sid = p.pid;
  return p.pid;
}

std::int64_t MachineSystem::time() {
  enter();
  return pc_.clock_.now();
}

// Includes the 10 ticks of this call, so successive reads differ by at least 10.
long MachineSystem::clock() { return enter().cpuTicks; }

BrokenDownTime MachineSystem::localtime(std::int64_t t) {
  enter();
  // The machine keeps UTC.
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  BrokenDownTime b;
  // Converted to calendar numbers: t = 0 gives 1970, month 1, day 1, hour 0, weekday 4.
  b.year = tm.tm_year + 1900;
  b.month = tm.tm_mon + 1;
  b.day = tm.tm_mday;
  b.hour = tm.tm_hour;
  b.minute = tm.tm_min;
  b.second = tm.tm_sec;
  b.weekday = tm.tm_wday;
  b.yearday = tm.tm_yday;
  b.isdst = 0;
  return b;
}

Result<std::string> MachineSystem::gethostname() {
  enter();
  return pc_.config_.hostname;
}

void MachineSystem::syslog(int, std::string_view message) {
  enter();
  pc_.logSyslog(std::string(message));
}

Result<void> MachineSystem::getRandom(std::span<std::byte> buffer) {
  // Drawn from the process's own random stream, so repeated runs with the same seed repeat the
  // bytes; the call never fails.
  enter().random.fill(buffer);
  return {};
}

}  // namespace sim::pc
