/*
 * Prepares and inspects the placement machine. SetUp powers on the installation machine and, for
 * the FAT variant, replaces hdb1 with an image built on the host. It then writes the saved first
 * sector to hdb sector 6 and a default handover block, and loads the driver. Some helpers run
 * inside simulated programs and work through the machine's system calls. Others run on the host:
 * checkDataPartition copies hdb1 out to a scratch file so a host fsck can check it.
 */
#include "placement_machine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "handover_block.h"
#include "lib/driver_access.h"
#include "platform/sys/system.h"

namespace kvat_test::e2e {

namespace sys = kvat::sys;

namespace {

// Standard error is merged into the output. Returns the exit code, or -1 when the pipe cannot open
// or the command did not exit normally.
int hostCommand(const std::string& command, std::string* output = nullptr) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output != nullptr) output->append(buffer, n);
  }
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process id in the name keeps concurrent test processes from sharing scratch files.
std::filesystem::path scratchFile(const char* name) {
  return std::filesystem::temp_directory_path() /
         ("kvat-placement-" + std::to_string(::getpid()) + "-" + name);
}

constexpr std::uint64_t kDataStart = 63;
// 20000 - 63 = 19937 sectors, hdb1 from sector 63 up to, but not including, sector 20000.
constexpr std::uint64_t kDataSectors = kInstallDataEnd - kDataStart;

}  // namespace

std::string testPattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The seed is first scrambled by a multiplicative hash, then each byte takes bits 16..23 of a
  // linear congruential step, so the same size and seed always give the same string.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

bool writeMachineFile(const std::string& path, const std::string& content) {
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kTruncate, 0600);
  if (!fd || !sys::writeAll(*fd, std::as_bytes(std::span(content.data(), content.size())))) return false;
  return sys::close(*fd).ok();
}

void PlacementMachine::SetUp() {
  ASSERT_NO_FATAL_FAILURE(
      powerOnInstallationMachine(pc, sim::KernelConfig{.cpus = 1, .schedule = sim::Schedule::Deterministic}));
  ASSERT_TRUE(pc->createStandardDirectories());
  if (fat()) {
    // /mnt must be unmounted before its sectors are overwritten beneath the mounted file system.
    ASSERT_EQ(run([] { return sys::umount("/mnt") ? 0 : 1; }), 0);
    const auto image = scratchFile("fat.img");
    // mkfs.fat counts 1024-byte blocks, so 19937 / 2 gives 9968 blocks and the odd last sector
    // stays unused.
    ASSERT_EQ(hostCommand("mkfs.fat -C -F 12 -s 8 '" + image.string() + "' " + std::to_string(kDataSectors / 2)), 0);
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> sector(512);
    // A short final read ends the loop, so only whole sectors are copied, starting at hdb1's first
    // sector.
    for (std::uint64_t s = 0; in.read(reinterpret_cast<char*>(sector.data()), 512); ++s) {
      pc->hardware().disk("hdb")->write(kDataStart + s, sector);
    }
    std::filesystem::remove(image);
    ASSERT_EQ(run([] { return sys::mount("/dev/hdb1", "/mnt", "vfat", 0, nullptr) ? 0 : 1; }), 0);
  }
  std::vector<std::uint8_t> saved(512, 0x5A);  // the disk's own first sector, as the loader keeps it
  saved[510] = 0x55;
  saved[511] = 0xAA;
  pc->hardware().disk("hdb")->write(6, saved);
  // Written before the driver is loaded.
  kvat_test::write_handover_block(kvat_test::HandoverSpec{});
  ASSERT_EQ(sim::insmod("kvat"), 0);
}

int PlacementMachine::fragmentFreeSpace(int interleaved, int run) {
  auto keep = sys::open("/mnt/keep", sys::kWriteOnly | sys::kCreate, 0600);
  auto drop = sys::open("/mnt/drop", sys::kWriteOnly | sys::kCreate, 0600);
  // The codes 101, 102 and 103 name the failing step; 0 means success.
  if (!keep || !drop) return 101;
  const std::vector<std::byte> block(4096, std::byte{0x77});
  auto grow = [&](sys::Fd fd) { return sys::writeAll(fd, block).ok(); };
  // With interleaved < 0, only a failed write (a full file system) ends this loop.
  for (int i = 0; interleaved < 0 || i < interleaved; ++i) {
    if (!grow(*keep) || !grow(*drop)) break;
  }
  for (int i = 0; i < run; ++i) {
    if (!grow(*drop)) return 102;
  }
  while (grow(*keep)) {
  }
  (void)sys::close(*keep);
  (void)sys::close(*drop);
  // Unlinking drop frees its interleaved blocks as single gaps between keep's blocks, plus its one
  // trailing run.
  return sys::unlink("/mnt/drop") ? 0 : 103;
}

std::string PlacementMachine::rawSectors(std::uint64_t first, std::uint64_t count) {
  std::string data;
  unsigned char sector[512];
  for (std::uint64_t i = 0; i < count; ++i) {
    // One unreadable sector discards everything read so far and returns this marker.
    if (kvat_readSector("/dev/hdb", static_cast<std::uint32_t>(first + i), sector) != 0) return "<unreadable>";
    data.append(reinterpret_cast<const char*>(sector), sizeof sector);
  }
  return data;
}

int PlacementMachine::loggedTries() {
  auto log = pc->cat(kLog);
  if (!log) return 0;
  // rfind takes the last placement; the 7 skips the text "tries: ".
  const auto at = log->rfind("tries: ");
  return at == std::string::npos ? 0 : std::atoi(log->c_str() + at + 7);
}

std::string PlacementMachine::checkDataPartition(int& status) {
  // Stays -1 if the unmount fails before the checker runs.
  status = -1;
  if (run([] { return sys::umount("/mnt") ? 0 : 1; }) != 0) return "umount failed";
  const auto image = scratchFile("check.img");
  {
    std::ofstream out(image, std::ios::binary);
    std::vector<std::uint8_t> sector(512);
    for (std::uint64_t s = 0; s < kDataSectors; ++s) {
      pc->hardware().disk("hdb")->read(kDataStart + s, sector);
      out.write(reinterpret_cast<const char*>(sector.data()), 512);
    }
  }
  std::string output;
  // The -n and -fn options check the image without repairing it.
  status = hostCommand((fat() ? "fsck.fat -n '" : "e2fsck -fn '") + image.string() + "'", &output);
  std::filesystem::remove(image);
  return output;
}

}  // namespace kvat_test::e2e
