// A process's own random source: AES-256 in counter mode over a per-process key.  The
// key comes from the host's random source, or from the machine's seed and the pid when
// runs must repeat; a forked child draws its key from its parent's stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sim::pc {

class ProcessRandom {
 public:
  ProcessRandom() = default;
  ~ProcessRandom();
  ProcessRandom(const ProcessRandom&) = delete;
  ProcessRandom& operator=(const ProcessRandom&) = delete;

  // Seeded from (seed, pid) when a seed is given, from the host otherwise.
  void seed(std::optional<std::uint64_t> machineSeed, int pid);
  // A child's key, drawn from this stream.
  void seedFrom(ProcessRandom& parent);
  void fill(std::span<std::byte> out);

 private:
  void setKey(std::span<const std::uint8_t, 32> key);
  std::array<std::uint8_t, 32> key_{};
  std::uint64_t counter_ = 0;
};

}  // namespace sim::pc
