// Where a simulated disk keeps its sectors: a sparse image file, or memory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

namespace sim {

class Backing {
 public:
  virtual ~Backing() = default;
  // Byte-addressed; false when the host cannot carry the transfer out.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> data) = 0;
  virtual bool write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
};

// An image file, opened read-write.  A missing file is created; a file shorter than
// `size` bytes is extended as a sparse file.  Throws std::system_error on failure.
class ImageBacking final : public Backing {
 public:
  ImageBacking(const std::filesystem::path& path, std::uint64_t size);
  ~ImageBacking() override;
  ImageBacking(const ImageBacking&) = delete;
  ImageBacking& operator=(const ImageBacking&) = delete;

  bool read(std::uint64_t offset, std::span<std::uint8_t> data) override;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override;

  // Size of an existing image file in bytes, 0 when there is none.
  static std::uint64_t existing_size(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// Memory that holds only what was written; the rest reads as zeros.
class MemoryBacking final : public Backing {
 public:
  bool read(std::uint64_t offset, std::span<std::uint8_t> data) override;
  bool write(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  using Chunk = std::array<std::uint8_t, kChunk>;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Chunk>> chunks_;  // guarded by mutex_
};

}  // namespace sim
