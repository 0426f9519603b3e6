// Where a simulated disk keeps its sectors: a sparse image file, or memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

namespace sim {

class Backing {
 public:
  virtual ~Backing() = default;
  // Byte-addressed; the host's reason when it cannot carry the transfer out (a full
  // host disk must reach the user as such, not as a bare failure).
  [[nodiscard]] virtual std::error_code read(std::uint64_t offset, std::span<std::uint8_t> data) = 0;
  [[nodiscard]] virtual std::error_code write(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
};

// An image file, opened read-write.  A missing file is created; a file shorter than
// `size` bytes is extended as a sparse file.  Throws std::system_error on failure.
class ImageBacking final : public Backing {
 public:
  ImageBacking(const std::filesystem::path& path, std::uint64_t size);
  ~ImageBacking() override;
  ImageBacking(const ImageBacking&) = delete;
  ImageBacking& operator=(const ImageBacking&) = delete;

  std::error_code read(std::uint64_t offset, std::span<std::uint8_t> data) override;
  std::error_code write(std::uint64_t offset, std::span<const std::uint8_t> data) override;

  // Size of an existing image file in bytes, 0 when there is none.
  static std::uint64_t existing_size(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// Memory that holds only what was written; the rest reads as zeros.  Transfers to
// different parts of the disk go on at once: a chunk is found without a lock and its
// bytes are copied under one of a few locks picked by its number, as a RAM disk's
// copies run on every processor at once.
class MemoryBacking final : public Backing {
 public:
  explicit MemoryBacking(std::uint64_t size);
  ~MemoryBacking() override;
  MemoryBacking(const MemoryBacking&) = delete;
  MemoryBacking& operator=(const MemoryBacking&) = delete;

  std::error_code read(std::uint64_t offset, std::span<std::uint8_t> data) override;
  std::error_code write(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kChunksPerGroup = 1024;  // 64 MiB
  static constexpr std::size_t kStripes = 64;
  using Chunk = std::array<std::uint8_t, kChunk>;
  using Group = std::array<std::atomic<Chunk*>, kChunksPerGroup>;

  // The chunk of `index`, made (zeroed) when `make` and it does not exist yet.
  Chunk* chunk(std::uint64_t index, bool make);

  std::vector<std::atomic<Group*>> groups_;
  std::mutex stripes_[kStripes];
};

}  // namespace sim
