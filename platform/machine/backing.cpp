#include "platform/machine/backing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sim {

ImageBacking::ImageBacking(const std::filesystem::path& path, std::uint64_t size) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  struct stat st {};
  if (::fstat(fd_, &st) != 0 ||
      (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0)) {
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "size " + path.string());
  }
}

ImageBacking::~ImageBacking() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t ImageBacking::existing_size(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool ImageBacking::read(std::uint64_t offset, std::span<std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // past the end of a short image: reads as zeros
      std::fill(data.begin() + static_cast<std::ptrdiff_t>(done), data.end(), 0);
      return true;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ImageBacking::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool MemoryBacking::read(std::uint64_t offset, std::span<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < data.size()) {
    std::uint64_t at = offset + done;
    std::size_t within = static_cast<std::size_t>(at % kChunk);
    std::size_t n = std::min(data.size() - done, kChunk - within);
    auto it = chunks_.find(at / kChunk);
    if (it == chunks_.end()) {
      std::memset(data.data() + done, 0, n);
    } else {
      std::memcpy(data.data() + done, it->second->data() + within, n);
    }
    done += n;
  }
  return true;
}

bool MemoryBacking::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < data.size()) {
    std::uint64_t at = offset + done;
    std::size_t within = static_cast<std::size_t>(at % kChunk);
    std::size_t n = std::min(data.size() - done, kChunk - within);
    auto& chunk = chunks_[at / kChunk];
    if (!chunk) chunk = std::make_unique<Chunk>();  // value-initialised: zeros
    std::memcpy(chunk->data() + within, data.data() + done, n);
    done += n;
  }
  return true;
}

}  // namespace sim
