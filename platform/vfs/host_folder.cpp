/*
 * Wraps a host directory descriptor so that folder-relative paths are resolved one name at a time
 * with openat. Attribute, listing and read requests are answered from the descriptor each walk
 * yields. Every request reopens its path, and only root_ is kept between calls. readHostFile and
 * writeHostFile open host paths directly instead.
 */
#include "platform/vfs/host_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace sim::vfs {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool visible(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

}  // namespace

HostFolder::HostFolder(const std::string& path)
    : root_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (root_ < 0) throw std::runtime_error("host folder " + path + " cannot be opened");
}

HostFolder::~HostFolder() { ::close(root_); }

int HostFolder::openPath(std::string_view path, bool directory) const {
  // Walks from a duplicate of root_, so each step can close the previous descriptor, and the
  // caller the last one, without closing root_. An empty path returns that duplicate.
  int dir = ::dup(root_);
  if (dir < 0) return -errno;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string name(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Empty names (from a leading or doubled '/'), "." and ".." are refused, so a walk only goes
    // downward.
    if (name.empty() || name == "." || name == "..") {
      ::close(dir);
      return -ENOENT;
    }
    const bool last = path.empty();
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    // Every step but the last must be a directory; e.g. "a/b" opens "a" with O_DIRECTORY and "b"
    // with it only for a listing.
    if (!last || directory) flags |= O_DIRECTORY;
    const int next = ::openat(dir, name.c_str(), flags);
    // errno is saved before close can change it. A link met under O_NOFOLLOW gives ELOOP, which
    // becomes ENOENT so links look absent.
    const int error = errno;
    ::close(dir);
    if (next < 0) return error == ELOOP ? -ENOENT : -error;
    dir = next;
  }
  return dir;
}

int HostFolder::attributes(std::string_view path, HostAttributes& out) const {
  Fd fd{openPath(path, false)};
  if (fd.fd < 0) return -fd.fd;
  struct stat st {};
  if (::fstat(fd.fd, &st) < 0) return errno;
  if (!visible(st.st_mode)) return ENOENT;
  out.directory = S_ISDIR(st.st_mode);
  out.permissions = st.st_mode & 07777;
  out.ino = st.st_ino;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.links = st.st_nlink;
  out.blocks512 = static_cast<std::uint64_t>(st.st_blocks);
  out.atime = st.st_atime;
  out.mtime = st.st_mtime;
  out.ctime = st.st_ctime;
  return 0;
}

int HostFolder::list(std::string_view path, std::vector<HostEntry>& out) const {
  const int fd = openPath(path, true);
  if (fd < 0) return -fd;
  // On success fdopendir owns fd and closedir closes it; only on failure is it closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries that vanished meanwhile, symbolic links (not followed) and special files are skipped
    // silently. out is appended to, not cleared.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !visible(st.st_mode)) continue;
    out.push_back(HostEntry{name, S_ISDIR(st.st_mode)});
  }
  ::closedir(dir);
  return 0;
}

long HostFolder::read(std::string_view path, std::uint64_t offset, std::span<std::byte> buffer) const {
  Fd fd{openPath(path, false)};
  if (fd.fd < 0) return fd.fd;
  struct stat st {};
  if (::fstat(fd.fd, &st) < 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -ENOENT;
  // Loops on short reads until the buffer is full or the file ends; e.g. a 100-byte buffer with 30
  // bytes left gets 30, then 0, and returns 30. An error after some bytes returns those bytes.
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd.fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<long>(done) : -errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

int readHostFile(const std::string& path, std::string& content) {
  // Plain open, outside any HostFolder walk, so links are followed. If a read fails, content keeps
  // what came before the error.
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return errno;
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

int writeHostFile(const std::string& path, std::string_view content) {
  Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (fd.fd < 0) return errno;
  while (!content.empty()) {
    const ssize_t n = ::write(fd.fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace sim::vfs
