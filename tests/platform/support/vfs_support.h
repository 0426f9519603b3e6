// A simulated PC for the VFS and process tests: one IDE disk in an image file with a
// root partition (hda1, from sector 63) and a /boot partition (hda2), both ext2 with
// 4096-byte blocks, and a host folder at /host.  Powered off at the end, which unmounts
// everything, so that the host's tools can check the image.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/pc/pc.h"

namespace kvat_test::vfs {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HostTool {
  int status = -1;
  std::string output;
};
// Runs a host command through the shell; its standard error joins the output unless
// `errors` is false (debugfs prints its banner there).
HostTool runHostTool(const std::string& command, bool errors = true);

// Bytes of a repeatable pseudo-random pattern, different for each seed.
std::string pattern(std::size_t size, unsigned seed);
inline std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Options for a process of another user, or in another working directory.
inline sim::pc::RunOptions asUser(unsigned uid, std::string cwd = "/") {
  sim::pc::RunOptions options;
  options.uid = uid;
  options.cwd = std::move(cwd);
  return options;
}

constexpr std::uint64_t kDiskSectors = 65536;  // 32 MiB
constexpr std::uint64_t kRootStart = 63;
constexpr std::uint64_t kBootStart = 40960;

class PcFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // One CPU with inline completions unless a test wants the threaded kernel.
  virtual sim::KernelConfig kernelConfig() const {
    return sim::KernelConfig{.cpus = 1, .schedule = sim::Schedule::Deterministic};
  }

  // Runs `body` as a simulated process (it may use the kvat::sys:: calls).
  sim::pc::RunResult run(std::function<int()> body, sim::pc::RunOptions options = {});
  // Starts it without waiting; its pid.
  int spawn(std::function<int()> body, sim::pc::RunOptions options = {});
  // The image with the io option that selects a partition, for e2fsck and debugfs.
  std::string partitionImage(std::uint64_t startSector) const;
  // Powers the machine off (unmounting everything) and powers it on again.
  void reboot() { pc->reboot(); }

  TempDir temp;
  std::filesystem::path image;
  std::filesystem::path hostFolder;
  std::unique_ptr<sim::Pc> pc;

 private:
  std::string addProgram(std::function<int()> body);
  int programs_ = 0;
};

}  // namespace kvat_test::vfs
