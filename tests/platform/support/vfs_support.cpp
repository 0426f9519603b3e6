/*
 * Supplies the PcFixture together with temporary folders, a seeded byte pattern and a runner for
 * host commands. SetUp powers on a Pc with one IDE disk and no root, partitions and formats it,
 * and only then sets the root and the /boot mount and mounts them. run and spawn register each
 * body as a new program named test1, test2, and so on.
 */
#include "vfs_support.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "sim/block.h"

namespace kvat_test::vfs {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kvat-vfs-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so templ then names the created folder.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Each byte takes the upper bits of the next step, so the same size and seed always give the
    // same string.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

HostTool runHostTool(const std::string& command, bool errors) {
  HostTool result;
  std::FILE* pipe = ::popen((command + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // status stays -1 when the command was killed by a signal, and also when popen failed.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void PcFixture::SetUp() {
  image = temp.path() / "hda.img";
  hostFolder = temp.path() / "host";
  std::filesystem::create_directories(hostFolder);

  sim::PcConfig config;
  sim::DiskSpec disk;
  disk.bus = sim::Bus::Ide;
  disk.name = "hda";
  disk.image = image.string();
  disk.sectors = kDiskSectors;
  config.hardware.disks.push_back(disk);
  config.root.clear();
  config.hostFolder = hostFolder.string();
  config.randomSeed = 7;
  config.kernel = kernelConfig();
  pc = std::make_unique<sim::Pc>(config);
  pc->powerOn();

  // hda1 runs from sector 63 through 40959 (40897 sectors), and hda2 from 40960 to the end (24576
  // sectors).
  ASSERT_TRUE(pc->partition("hda", {{kRootStart, kBootStart - kRootStart, 0x83, true},
                                    {kBootStart, kDiskSectors - kBootStart, 0x83, false}}));
  ASSERT_TRUE(pc->format("/dev/hda1"));
  ASSERT_TRUE(pc->format("/dev/hda2"));
  // The root is set only after formatting; mountFileSystems then uses it.
  pc->config().root = "/dev/hda1";
  pc->config().mounts = {{"/dev/hda2", "/boot", "ext2", false}};
  ASSERT_TRUE(pc->mountFileSystems());
  ASSERT_TRUE(pc->createStandardDirectories());
}

void PcFixture::TearDown() {
  pc.reset();
  EXPECT_EQ(sim::live_bios(), 0);
  for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
}

std::string PcFixture::addProgram(std::function<int()> body) {
  // The pre-increment makes the first name "test1".
  std::string name = "test" + std::to_string(++programs_);
  pc->addProgram(name, [body = std::move(body)](int, char**) { return body(); });
  return name;
}

sim::pc::RunResult PcFixture::run(std::function<int()> body, sim::pc::RunOptions options) {
  return pc->run(addProgram(std::move(body)), {}, std::move(options));
}

int PcFixture::spawn(std::function<int()> body, sim::pc::RunOptions options) {
  return pc->spawn(addProgram(std::move(body)), {}, std::move(options));
}

std::string PcFixture::partitionImage(std::uint64_t startSector) const {
  // Sector 63 becomes "?offset=32256".
  return image.string() + "?offset=" + std::to_string(startSector * 512);
}

}  // namespace kvat_test::vfs
