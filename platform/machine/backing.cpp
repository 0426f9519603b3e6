/*
 * Keeps a disk's bytes either in a host image file or in memory. ImageBacking opens the file
 * read-write, grows it to at least the disk size, and loops pread and pwrite until the whole span
 * is done, retrying on EINTR. MemoryBacking holds a two-level table of groups of chunk slots. Both
 * levels are allocated lazily on first write with compare-exchange, so bytes never written cost
 * nothing and read as zeros. Copies into and out of a chunk are serialised by a stripe lock picked
 * by the chunk index.
 */
#include "platform/machine/backing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace sim {

// An existing file larger than size is kept as it is; it is only ever grown. errno is saved before
// close can overwrite it.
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

// A missing file and an empty file both give 0.
std::uint64_t ImageBacking::existing_size(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::error_code ImageBacking::read(std::uint64_t offset, std::span<std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    // A short image is not extended by reads; only the bytes of the caller's buffer are zeroed.
    if (n == 0) {  // past the end of a short image: reads as zeros
      std::fill(data.begin() + static_cast<std::ptrdiff_t>(done), data.end(), 0);
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code ImageBacking::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    // A pwrite returning 0 would loop forever, so it ends the write as a full device.
    if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The group count rounds up: a size one byte past a whole group's span needs two groups, and a
// size of 0 gives none, so every write then fails.
MemoryBacking::MemoryBacking(std::uint64_t size)
    : groups_(static_cast<std::size_t>((size + kChunk * kChunksPerGroup - 1) / (kChunk * kChunksPerGroup))) {}

MemoryBacking::~MemoryBacking() {
  for (std::atomic<Group*>& slot : groups_) {
    Group* group = slot.load();
    if (!group) continue;
    for (std::atomic<Chunk*>& chunk : *group) delete chunk.load();
    delete group;
  }
}

// Null when the index is past the last group, or when the chunk is absent and make is false. When
// two writers race to create the same group or chunk, the loser's compare-exchange loads the
// winner's pointer, and its own fresh object is freed by its unique_ptr.
MemoryBacking::Chunk* MemoryBacking::chunk(std::uint64_t index, bool make) {
  const std::size_t g = static_cast<std::size_t>(index / kChunksPerGroup);
  if (g >= groups_.size()) return nullptr;
  Group* group = groups_[g].load(std::memory_order_acquire);
  if (!group) {
    if (!make) return nullptr;
    auto fresh = std::make_unique<Group>();  // value-initialised: no chunks
    if (groups_[g].compare_exchange_strong(group, fresh.get(), std::memory_order_acq_rel)) {
      group = fresh.release();
    }
  }
  std::atomic<Chunk*>& slot = (*group)[index % kChunksPerGroup];
  Chunk* found = slot.load(std::memory_order_acquire);
  if (found || !make) return found;
  auto fresh = std::make_unique<Chunk>();  // value-initialised: zeros
  if (slot.compare_exchange_strong(found, fresh.get(), std::memory_order_acq_rel)) found = fresh.release();
  return found;
}

// Each pass stops at a chunk boundary: a 30-byte read starting 10 bytes before a boundary copies
// 10 bytes, then 20. Absent chunks are zero-filled without being allocated.
std::error_code MemoryBacking::read(std::uint64_t offset, std::span<std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::uint64_t at = offset + done;
    std::size_t within = static_cast<std::size_t>(at % kChunk);
    std::size_t n = std::min(data.size() - done, kChunk - within);
    const std::uint64_t index = at / kChunk;
    if (const Chunk* c = chunk(index, false)) {
      std::lock_guard lock(stripes_[index % kStripes]);
      std::memcpy(data.data() + done, c->data() + within, n);
    } else {
      std::memset(data.data() + done, 0, n);
    }
    done += n;
  }
  return {};
}

std::error_code MemoryBacking::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::uint64_t at = offset + done;
    std::size_t within = static_cast<std::size_t>(at % kChunk);
    std::size_t n = std::min(data.size() - done, kChunk - within);
    const std::uint64_t index = at / kChunk;
    Chunk* c = chunk(index, true);
    if (!c) return std::make_error_code(std::errc::no_space_on_device);  // past the end of the disk
    {
      // Chunks whose indexes are equal modulo kStripes share a lock, so a read never sees half of
      // a concurrent copy into the same chunk.
      std::lock_guard lock(stripes_[index % kStripes]);
      std::memcpy(c->data() + within, data.data() + done, n);
    }
    done += n;
  }
  return {};
}

}  // namespace sim
