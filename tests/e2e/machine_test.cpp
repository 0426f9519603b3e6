// The simulated PC end to end, as the console drives it: a machine made from a
// description file, set up once, then booted; programs that place a loader file the
// way the installation does and a daemon that forks and waits for signals; reboot; the
// host's e2fsprogs checking the images.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sys/system.h"
#include "platform/pc/pc.h"
#include "sim/block.h"

namespace {

namespace sys = kvat::sys;
namespace fs = std::filesystem;

std::string host(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : "exit " + std::to_string(status) + "\n" + output;
}

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Places a file in one run of blocks as the library does: a zero-filled temporary of
// the needed size in a temporary directory, its block map, the data, fsync, sync,
// rename over the destination, then the protection (mode 0, immutable and no-dump).
int placeMain(int, char** argv) {
  const std::string source = argv[1];
  const std::string destination = argv[2];
  auto fs = sys::statfs("/boot");
  if (!fs || fs->type != 0xEF53) return 1;
  auto data = sys::readFile(source);
  if (!data) return 2;
  auto dir = sys::mkdtemp("/boot/kvat_XXXXXX");
  if (!dir) return 3;
  std::string temp = *dir + "/kvat_XXXXXX";
  auto fd = sys::mkstemp(temp);
  if (!fd) return 4;
  const int blockSize = sys::figetbsz(*fd).valueOr(0);
  const std::size_t blocks = (data->size() + blockSize - 1) / blockSize;
  if (!sys::writeAll(*fd, std::vector<std::byte>(blocks * blockSize))) return 5;
  int previous = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    const int block = sys::fibmap(*fd, static_cast<int>(i)).valueOr(0);
    if (block == 0 || (i > 0 && block != previous + 1)) return 6;
    previous = block;
  }
  if (!sys::lseek(*fd, 0, sys::Whence::Set) || !sys::writeAll(*fd, bytes(*data))) return 7;
  if (!sys::fsync(*fd) || !sys::close(*fd)) return 8;
  sys::sync();
  if (!sys::rename(temp, destination) || !sys::rmdir(*dir)) return 9;
  // No driver is loaded: its node is there, its device is not.
  if (sys::open("/dev/kvat", sys::kReadOnly).error() != ENODEV) return 10;
  if (!sys::chmod(destination, 0)) return 11;
  auto placed = sys::open(destination, sys::kReadOnly);
  if (!placed || !sys::ext2SetFlags(*placed, 0x50)) return 12;
  std::fprintf(sys::out(), "placed %zu blocks\n", blocks);
  return sys::unlink(destination).error() == EPERM ? 0 : 13;
}

// A daemon: forks, leaves the session, keeps its pid file locked, logs each cycle.
volatile int hangups = 0;
volatile int terminate = 0;

void logLine(const std::string& line) {
  auto fd = sys::open("/var/log/daemon.log", sys::kWriteOnly | sys::kCreate | sys::kAppend, 0644);
  if (!fd) return;
  const std::string text = std::to_string(sys::time()) + " " + line + "\n";
  (void)sys::writeAll(*fd, bytes(text));
  (void)sys::close(*fd);
}

int daemonMain(int, char**) {
  auto forked = sys::fork();
  if (!forked) return 255;
  if (*forked != 0) sys::exit(0);  // the parent's whole branch
  (void)sys::setsid();
  auto pidFile = sys::open("/var/run/daemon.pid", sys::kReadWrite | sys::kCreate, 0644);
  if (!pidFile || !sys::flockExclusiveNonBlocking(*pidFile)) return 255;
  const std::string pid = std::to_string(sys::getpid()) + "\n";
  (void)sys::writeAll(*pidFile, bytes(pid));
  (void)sys::signal(1, [](int) { hangups = hangups + 1; });
  (void)sys::signal(15, [](int) { terminate = 1; });
  sys::syslog(6, "daemon started.");
  for (;;) {
    unsigned left = 90 * 60;
    while (left > 0 && !terminate) {
      left = sys::sleep(left);
      if (hangups > 0) {
        hangups = 0;
        logLine("reloaded");
      }
    }
    if (terminate) break;
    logLine("cycle");
  }
  sys::syslog(6, "daemon terminated.");
  (void)sys::unlink("/var/run/daemon.pid");
  return 0;
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("kvat-e2e-" + std::to_string(::getpid()));
    fs::create_directories(folder / "input");
    std::ofstream(folder / "machine") << "# the test PC\n"
                                         "disk bus=ide name=hda size=32M image=hda.img geometry=65/16/63\n"
                                         "disk bus=floppy name=fd0 size=2880 image=fd0.img\n"
                                         "root device=/dev/hda1\n"
                                         "mount source=/dev/hda2 target=/boot type=ext2\n"
                                         "host folder=input\n"
                                         "hostname name=testpc\n"
                                         "clock start=1700000000 seed=5\n";
    std::ofstream(folder / "input" / "kv_code.bin") << std::string(9000, 'C') << "end";
  }
  void TearDown() override { fs::remove_all(folder); }

  std::unique_ptr<sim::Pc> boot() {
    auto pc = std::make_unique<sim::Pc>(sim::loadPcConfig(folder / "machine"));
    pc->addProgram("place", placeMain);
    pc->addProgram("daemon", daemonMain);
    pc->powerOn();
    return pc;
  }

  fs::path folder;
};

TEST_F(MachineTest, SetUpBootRunProgramsRebootAndCheckTheImages) {
  // Once, as a console's "new": partition and format the boot disk.
  {
    sim::PcConfig config = sim::loadPcConfig(folder / "machine");
    const sim::PcConfig wanted = config;
    config.root.clear();
    sim::Pc pc(config);
    pc.powerOn();
    ASSERT_TRUE(pc.partition("hda", {{63, 40960 - 63, 0x83, true}, {40960, 65536 - 40960, 0x83, false}}));
    ASSERT_TRUE(pc.format("/dev/hda1"));
    ASSERT_TRUE(pc.format("hda2"));
    pc.config() = wanted;
    ASSERT_TRUE(pc.mountFileSystems());
    ASSERT_TRUE(pc.createStandardDirectories());
  }

  auto pc = boot();
  EXPECT_EQ(pc->cat("/proc/mounts").valueOr(""),
            "/dev/hda1 / ext2 rw 0 0\ndevfs /dev devfs rw 0 0\nproc /proc proc rw 0 0\n"
            "host /host hostfs ro 0 0\n/dev/hda2 /boot ext2 rw 0 0\n");

  ASSERT_TRUE(pc->vfs().mkdir({}, "/", "/boot/.kelvatra", 0700));
  auto place = pc->run("place", {"/host/kv_code.bin", "/boot/.kelvatra/kv_code.bin"});
  EXPECT_EQ(place.exit.status, 0) << place.out << place.err;
  EXPECT_EQ(place.out, "placed 3 blocks\n");

  // A diskette written through its node, the last block short.
  ASSERT_TRUE(pc->dd("/host/kv_code.bin", "/dev/fd0", 512, 0, 1));
  auto sector = pc->readSectors("/dev/fd0", 18);
  ASSERT_TRUE(sector);
  ASSERT_EQ(sector->size(), 512u);
  // Sector 18 holds the file's bytes from 17 * 512 on: the last of the Cs, then "end".
  EXPECT_EQ(std::string(sector->begin(), sector->begin() + 299), std::string(296, 'C') + "end");

  pc->holdClock(true);
  const std::int64_t start = pc->now();
  EXPECT_EQ(pc->run("daemon", {}).exit, (sim::pc::ExitStatus{0, 0}));
  pc->sleep(2 * 90 * 60 + 30);
  const int daemonPid = std::stoi(pc->cat("/var/run/daemon.pid").valueOr("0"));
  ASSERT_TRUE(pc->process(daemonPid) && pc->process(daemonPid)->running);
  EXPECT_EQ(pc->kill(daemonPid, 1), 0);
  pc->sleep(60);
  EXPECT_EQ(pc->kill(daemonPid, 15), 0);
  pc->holdClock(false);
  EXPECT_EQ(pc->wait(daemonPid), (sim::pc::ExitStatus{0, 0}));
  EXPECT_EQ(pc->cat("/var/log/daemon.log").valueOr(""),
            std::to_string(start + 5400) + " cycle\n" + std::to_string(start + 10800) + " cycle\n" +
                std::to_string(start + 10830) + " reloaded\n");
  EXPECT_EQ(pc->syslog(), (std::vector<std::string>{"daemon started.", "daemon terminated."}));
  EXPECT_EQ(pc->vfs().stat({}, "/", "/var/run/daemon.pid").error(), ENOENT);

  pc->reboot();
  auto listing = pc->ls("/boot/.kelvatra");
  ASSERT_TRUE(listing && listing->size() == 1);
  EXPECT_EQ((*listing)[0].stat.permissions(), 0u);
  EXPECT_EQ((*listing)[0].stat.size, 3 * 4096);  // whole blocks, as placed
  pc.reset();
  EXPECT_EQ(sim::live_bios(), 0);

  const std::string root = (folder / "hda.img").string() + "?offset=" + std::to_string(63 * 512);
  const std::string bootFs = (folder / "hda.img").string() + "?offset=" + std::to_string(40960 * 512);
  EXPECT_EQ(host("(e2fsck -fn '" + root + "' >/dev/null 2>&1) && echo clean"), "clean\n");
  EXPECT_EQ(host("(e2fsck -fn '" + bootFs + "' >/dev/null 2>&1) && echo clean"), "clean\n");
  const std::string placed = std::string(9000, 'C') + "end" + std::string(3 * 4096 - 9003, '\0');
  EXPECT_TRUE(host("debugfs -R 'cat /.kelvatra/kv_code.bin' '" + bootFs + "'") == placed);
  EXPECT_NE(host("debugfs -R 'stat /.kelvatra/kv_code.bin' '" + bootFs + "'").find("Flags: 0x50"), std::string::npos);
}

}  // namespace
