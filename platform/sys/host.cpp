/*
 * Implements the System boundary on the local machine by forwarding each call to the C library or
 * a Linux ioctl and turning a negative return into an Error that carries errno. The static
 * assertions pin the boundary's flag and mode constants to the host's numbers, so flags and modes
 * pass through unconverted. The only state is options_, fixed at construction. open and write
 * consult it through refusesRawDiskWrite, so that block devices reject writing unless it is
 * enabled.
 */
#include "platform/sys/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kvat::sys {

// The boundary's numbers are Linux's; the host passes them straight through.
static_assert(kReadOnly == O_RDONLY && kWriteOnly == O_WRONLY && kReadWrite == O_RDWR);
static_assert(kAccessModeMask == O_ACCMODE);
static_assert(kCreate == O_CREAT && kExclusive == O_EXCL && kTruncate == O_TRUNC);
static_assert(kAppend == O_APPEND && kNoFollow == O_NOFOLLOW && kCloseOnExec == O_CLOEXEC);
static_assert(kDirectory == O_DIRECTORY);
static_assert(kTypeMask == S_IFMT && kTypeBlockDevice == S_IFBLK && kTypeCharDevice == S_IFCHR);
static_assert(kTypeDirectory == S_IFDIR && kTypeRegular == S_IFREG && kTypeSymlink == S_IFLNK);

namespace {

// The ReiserFS "unpack tail" request in its native form.
constexpr unsigned long kReiserfsUnpack = _IOW(0xCD, 1, long);

// Result rejects an Error of 0, so a failure that left errno at 0 is reported as EIO.
Error lastError() { return Error{errno != 0 ? errno : EIO}; }

// nlink is narrowed to 32 bits; every other field is copied into a type at least as wide.
Stat toStat(const struct stat& st) {
  Stat s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.rdev = st.st_rdev;
  s.mode = st.st_mode;
  s.nlink = static_cast<std::uint32_t>(st.st_nlink);
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.size = st.st_size;
  s.blksize = st.st_blksize;
  s.blocks = st.st_blocks;
  s.atime = st.st_atime;
  s.mtime = st.st_mtime;
  s.ctime = st.st_ctime;
  return s;
}

// Each statfs count is widened to int64, whatever width the host gives it.
StatFs toStatFs(const struct statfs& st) {
  StatFs s;
  s.type = static_cast<std::int64_t>(st.f_type);
  s.bsize = static_cast<std::int64_t>(st.f_bsize);
  s.blocks = static_cast<std::int64_t>(st.f_blocks);
  s.bfree = static_cast<std::int64_t>(st.f_bfree);
  s.bavail = static_cast<std::int64_t>(st.f_bavail);
  s.files = static_cast<std::int64_t>(st.f_files);
  s.ffree = static_cast<std::int64_t>(st.f_ffree);
  return s;
}

// Any negative return counts as failure, so errno must still hold the value set by the failed
// call.
Result<void> voidResult(int rc) {
  if (rc < 0) return lastError();
  return {};
}

// A non-negative ioctl return is itself the answer and is passed through as the value.
Result<int> ioctlResult(int rc) {
  if (rc < 0) return lastError();
  return rc;
}

}  // namespace

// Only the exact text "1" enables it; "true", "01", an empty value or no variable do not.
bool rawDiskWritesEnabledBy(const char* environmentValue) {
  return environmentValue != nullptr && std::strcmp(environmentValue, "1") == 0;
}

// The environment is read at each call, so a HostSystem built with the default argument sees the
// variable as it is at construction.
HostOptions hostOptionsFromEnvironment() {
  return HostOptions{rawDiskWritesEnabledBy(std::getenv("KVAT_ALLOW_RAW_DISKS"))};
}

// Only block devices are refused; character devices and regular files pass whatever the option is.
bool refusesRawDiskWrite(std::uint32_t mode, const HostOptions& options) {
  return (mode & kTypeMask) == kTypeBlockDevice && !options.allowRawDiskWrites;
}

std::FILE* HostSystem::out() { return stdout; }
std::FILE* HostSystem::err() { return stderr; }
std::FILE* HostSystem::in() { return stdin; }

Result<Fd> HostSystem::open(std::string_view path, unsigned flags, unsigned mode) {
  // The view is copied because the C call needs a null-terminated string.
  const std::string p(path);
  const int fd = ::open(p.c_str(), static_cast<int>(flags), static_cast<mode_t>(mode));
  if (fd < 0) return lastError();
  // Read-only opens skip the check; any write-only or read-write open is checked.
  if (opensForWriting(flags)) {
    // Checked on the open descriptor, so that a node swapped in after a path check
    // cannot slip through.
    struct stat st {};
    // A failed fstat also refuses. The descriptor is closed so it does not leak, and EACCES is
    // returned rather than fstat's errno.
    if (::fstat(fd, &st) < 0 || refusesRawDiskWrite(st.st_mode, options_)) {
      ::close(fd);
      return Error{EACCES};
    }
  }
  return fd;
}

Result<void> HostSystem::close(Fd fd) { return voidResult(::close(fd)); }

Result<std::size_t> HostSystem::read(Fd fd, std::span<std::byte> buffer) {
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return lastError();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> HostSystem::write(Fd fd, std::span<const std::byte> data) {
  // Checked again on every write, at the cost of one fstat each, so a descriptor that this
  // backend's open did not check is covered too.
  struct stat st {};
  if (::fstat(fd, &st) < 0) return lastError();
  if (refusesRawDiskWrite(st.st_mode, options_)) return Error{EACCES};
  const ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0) return lastError();
  return static_cast<std::size_t>(n);
}

Result<std::int64_t> HostSystem::lseek(Fd fd, std::int64_t offset, Whence whence) {
  // Maps the boundary's Whence onto the host's SEEK_* values; anything not Set or Current becomes
  // SEEK_END.
  const int w = whence == Whence::Set ? SEEK_SET : whence == Whence::Current ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), w);
  if (pos < 0) return lastError();
  return static_cast<std::int64_t>(pos);
}

Result<void> HostSystem::fsync(Fd fd) { return voidResult(::fsync(fd)); }

Result<void> HostSystem::ftruncate(Fd fd, std::int64_t length) {
  return voidResult(::ftruncate(fd, static_cast<off_t>(length)));
}

Result<Stat> HostSystem::stat(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) < 0) return lastError();
  return toStat(st);
}

Result<Stat> HostSystem::lstat(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) < 0) return lastError();
  return toStat(st);
}

Result<void> HostSystem::symlink(std::string_view target, std::string_view path) {
  return voidResult(::symlink(std::string(target).c_str(), std::string(path).c_str()));
}

Result<std::string> HostSystem::readlink(std::string_view path) {
  std::string target(PATH_MAX, '\0');
  // readlink does not add a terminator; n is the byte count, so the resize leaves exactly the
  // target.
  const ssize_t n = ::readlink(std::string(path).c_str(), target.data(), target.size());
  if (n < 0) return lastError();
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Result<Stat> HostSystem::fstat(Fd fd) {
  struct stat st {};
  if (::fstat(fd, &st) < 0) return lastError();
  return toStat(st);
}

Result<StatFs> HostSystem::statfs(std::string_view path) {
  struct statfs st {};
  if (::statfs(std::string(path).c_str(), &st) < 0) return lastError();
  return toStatFs(st);
}

Result<StatFs> HostSystem::fstatfs(Fd fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) < 0) return lastError();
  return toStatFs(st);
}

Result<void> HostSystem::chmod(std::string_view path, unsigned mode) {
  return voidResult(::chmod(std::string(path).c_str(), static_cast<mode_t>(mode)));
}

Result<void> HostSystem::fchmod(Fd fd, unsigned mode) {
  return voidResult(::fchmod(fd, static_cast<mode_t>(mode)));
}

Result<void> HostSystem::mkdir(std::string_view path, unsigned mode) {
  return voidResult(::mkdir(std::string(path).c_str(), static_cast<mode_t>(mode)));
}

Result<void> HostSystem::rmdir(std::string_view path) {
  return voidResult(::rmdir(std::string(path).c_str()));
}

Result<void> HostSystem::unlink(std::string_view path) {
  return voidResult(::unlink(std::string(path).c_str()));
}

Result<void> HostSystem::rename(std::string_view from, std::string_view to) {
  return voidResult(::rename(std::string(from).c_str(), std::string(to).c_str()));
}

Result<std::string> HostSystem::realpath(std::string_view path) {
  // With a null buffer realpath allocates the result; it is copied, then released with free.
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  if (resolved == nullptr) return lastError();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

Result<std::vector<DirEntry>> HostSystem::readDir(std::string_view path) {
  DIR* dir = ::opendir(std::string(path).c_str());
  if (dir == nullptr) return lastError();
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on error, so errno is cleared first and checked
  // afterwards.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // d_type can be 0 (unknown) on file systems that do not report types.
    entries.push_back(DirEntry{entry->d_name, entry->d_type});
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return Error{error};
  return entries;
}

Result<Fd> HostSystem::mkstemp(std::string& templ) {
  // Works on a copy so that templ is changed only on success.
  std::string buffer = templ;
  const int fd = ::mkstemp(buffer.data());  // glibc creates it 0600
  if (fd < 0) return lastError();
  templ = buffer;
  return fd;
}

Result<std::string> HostSystem::mkdtemp(std::string templ) {
  // templ is a by-value copy filled in place and returned as the name.
  if (::mkdtemp(templ.data()) == nullptr) return lastError();  // 0700
  return templ;
}

Result<Fd> HostSystem::dup(Fd fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return lastError();
  return copy;
}

Result<void> HostSystem::setCloseOnExec(Fd fd) {
  return voidResult(::fcntl(fd, F_SETFD, FD_CLOEXEC));
}

Result<void> HostSystem::flockExclusiveNonBlocking(Fd fd) {
  return voidResult(::flock(fd, LOCK_EX | LOCK_NB));
}

void HostSystem::sync() { ::sync(); }

unsigned HostSystem::umask(unsigned mask) {
  return static_cast<unsigned>(::umask(static_cast<mode_t>(mask)));
}

Result<int> HostSystem::figetbsz(Fd fd) {
  int size = 0;
  // FIGETBSZ writes the file system's block size into the int.
  if (::ioctl(fd, FIGETBSZ, &size) < 0) return lastError();
  return size;
}

Result<DiskGeometry> HostSystem::diskGeometry(Fd fd) {
  struct hd_geometry geo {};
  if (::ioctl(fd, HDIO_GETGEO, &geo) < 0) return lastError();
  return DiskGeometry{geo.heads, geo.sectors, geo.cylinders, geo.start};
}

Result<int> HostSystem::fibmap(Fd fd, int logicalBlock) {
  // FIBMAP takes the logical block in this int and replaces it with the physical one.
  int block = logicalBlock;
  if (::ioctl(fd, FIBMAP, &block) < 0) return lastError();
  return block;
}

Result<void> HostSystem::ext2SetFlags(Fd fd, std::uint32_t flags) {
  // FS_IOC_SETFLAGS reads the flags through a pointer to an int, so they are copied into one.
  int value = static_cast<int>(flags);
  return voidResult(::ioctl(fd, FS_IOC_SETFLAGS, &value));
}

Result<void> HostSystem::reiserfsUnpack(Fd fd) {
  // The argument 1L is passed as a value, not as a pointer.
  return voidResult(::ioctl(fd, kReiserfsUnpack, 1L));
}

Result<int> HostSystem::kvatIoctlNone(Fd ctl, std::uint32_t request) {
  // A third argument of zero is passed for requests that take none.
  return ioctlResult(::ioctl(ctl, static_cast<unsigned long>(request), 0UL));
}

Result<int> HostSystem::kvatIoctlValue(Fd ctl, std::uint32_t request, std::uint32_t value) {
  return ioctlResult(
      ::ioctl(ctl, static_cast<unsigned long>(request), static_cast<unsigned long>(value)));
}

Result<int> HostSystem::kvatIoctlWord(Fd ctl, std::uint32_t request, std::uint32_t& word) {
  // The word is passed by address, so the driver can both read and overwrite it.
  return ioctlResult(::ioctl(ctl, static_cast<unsigned long>(request), &word));
}

Result<int> HostSystem::kvatIoctlBuffer(Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) {
  return ioctlResult(::ioctl(ctl, static_cast<unsigned long>(request), &buffer));
}

Result<void> HostSystem::mount(std::string_view source, std::string_view target,
                               std::string_view fstype, unsigned long flags, const void* data) {
  return voidResult(::mount(std::string(source).c_str(), std::string(target).c_str(),
                            std::string(fstype).c_str(), flags, data));
}

Result<void> HostSystem::umount(std::string_view target) {
  return voidResult(::umount(std::string(target).c_str()));
}

unsigned HostSystem::getuid() { return ::getuid(); }
unsigned HostSystem::geteuid() { return ::geteuid(); }
int HostSystem::getpid() { return ::getpid(); }

Result<int> HostSystem::fork() {
  const pid_t pid = ::fork();
  if (pid < 0) return lastError();
  return static_cast<int>(pid);
}

Result<int> HostSystem::setsid() {
  const pid_t sid = ::setsid();
  if (sid < 0) return lastError();
  return static_cast<int>(sid);
}

Result<void> HostSystem::signal(int sig, SignalHandler handler) {
  if (::signal(sig, handler) == SIG_ERR) return lastError();
  return {};
}

unsigned HostSystem::sleep(unsigned seconds) { return ::sleep(seconds); }

// std::exit runs atexit handlers and static destructors before the process ends.
void HostSystem::exit(int status) { std::exit(status); }

std::int64_t HostSystem::time() { return static_cast<std::int64_t>(::time(nullptr)); }

long HostSystem::clock() { return static_cast<long>(::clock()); }

BrokenDownTime HostSystem::localtime(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  // tm is zeroed first, so a failed conversion yields all-zero fields rather than garbage.
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  BrokenDownTime b;
  // struct tm counts years from 1900 and months from 0; tm_year 126 and tm_mon 0 become year 2026,
  // month 1.
  b.year = tm.tm_year + 1900;
  b.month = tm.tm_mon + 1;
  b.day = tm.tm_mday;
  b.hour = tm.tm_hour;
  b.minute = tm.tm_min;
  b.second = tm.tm_sec;
  b.weekday = tm.tm_wday;
  b.yearday = tm.tm_yday;
  b.isdst = tm.tm_isdst;
  return b;
}

Result<std::string> HostSystem::gethostname() {
  // Only 256 bytes are offered to gethostname, so the last byte stays zero and the string is
  // terminated even if the name is cut.
  char name[257] = {};
  if (::gethostname(name, sizeof name - 1) < 0) return lastError();
  return std::string(name);
}

void HostSystem::syslog(int priority, std::string_view message) {
  ::syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
}

Result<void> HostSystem::getRandom(std::span<std::byte> buffer) {
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop continues until the buffer is full
  // and retries after EINTR; an empty buffer returns at once.
  while (done < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kvat::sys
