// The host backend of the system-call boundary against a temporary directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/sys/forwarding.h"
#include "platform/sys/host.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// Wraps the characters of a string_view without any terminator.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

class HostSysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::mkdtemp((std::filesystem::temp_directory_path() / "kvat_sys_XXXXXX").string());
    ASSERT_TRUE(dir) << sys::errorText(dir.error());
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
};

// Sets the process umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(unsigned mask) : previous_(sys::umask(mask)) {}
  ~UmaskGuard() { sys::umask(previous_); }

 private:
  unsigned previous_;
};

TEST_F(HostSysTest, FileRoundTripThroughOpenWriteSeekRead) {
  // The open must create a new file, since kExclusive is set.
  auto fd = sys::open(path("a"), sys::kReadWrite | sys::kCreate | sys::kExclusive, 0600);
  ASSERT_TRUE(fd);
  sys::UniqueFd file(*fd);
  ASSERT_TRUE(sys::writeAll(file.get(), bytes("hello, disk")));
  // "hello, disk" is 11 bytes, so reading from 7 gives "disk". Seeking -4 from the end lands on 7
  // again, and truncating to 5 leaves "hello".
  auto pos = sys::lseek(file.get(), 7, sys::Whence::Set);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 7);
  std::byte buffer[16] = {};
  auto n = sys::read(file.get(), buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *n), "disk");
  auto st = sys::fstat(file.get());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isRegular());
  EXPECT_EQ(st->size, 11);
  auto end = sys::lseek(file.get(), -4, sys::Whence::End);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 7);
  ASSERT_TRUE(sys::ftruncate(file.get(), 5));
  // The descriptor is closed before readFile reads the file by path.
  file.reset();

  auto content = sys::readFile(path("a"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "hello");
}

TEST_F(HostSysTest, ErrorsCarryTheirErrno) {
  auto missing = sys::open(path("missing"), sys::kReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);

  ASSERT_TRUE(sys::mkdir(path("d"), 0700));
  auto again = sys::mkdir(path("d"), 0700);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);

  auto fd = sys::open(path("f"), sys::kWriteOnly | sys::kCreate, 0600);
  ASSERT_TRUE(fd);
  (void)sys::close(*fd);
  auto exclusive = sys::open(path("f"), sys::kWriteOnly | sys::kCreate | sys::kExclusive, 0600);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error(), EEXIST);

  // Closing -1 returns EBADF through the same error channel.
  auto badFd = sys::close(-1);
  ASSERT_FALSE(badFd);
  EXPECT_EQ(badFd.error(), EBADF);
}

TEST_F(HostSysTest, DirectoriesRenameAndListing) {
  UmaskGuard umask(022);
  ASSERT_TRUE(sys::mkdir(path("sub"), 0755));
  auto fd = sys::open(path("sub/x"), sys::kWriteOnly | sys::kCreate, 0644);
  ASSERT_TRUE(fd);
  (void)sys::close(*fd);

  ASSERT_TRUE(sys::rename(path("sub/x"), path("sub/y")));
  EXPECT_EQ(sys::stat(path("sub/x")).error(), ENOENT);
  EXPECT_TRUE(sys::stat(path("sub/y")));

  auto entries = sys::readDir(path("sub"));
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // readDir lists "." and ".." as well, in no fixed order, hence the sort.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "y"}));

  EXPECT_EQ(sys::rmdir(path("sub")).error(), ENOTEMPTY);
  ASSERT_TRUE(sys::unlink(path("sub/y")));
  ASSERT_TRUE(sys::rmdir(path("sub")));

  // path("") is the test folder itself, with a trailing slash.
  ASSERT_TRUE(sys::chmod(path(""), 0700));
  auto real = sys::realpath(path("."));
  ASSERT_TRUE(real);
  // realpath resolves "." and any symlinks in the temp path, so it is compared with the canonical
  // form, not with dir_.
  EXPECT_EQ(*real, std::filesystem::canonical(dir_).string());
}

TEST_F(HostSysTest, TemporaryFilesAndDirectoriesAreOwnerOnly) {
  UmaskGuard umask(0);  // whatever the caller's umask, nobody else may read them
  std::string templ = path("kvat_XXXXXX");
  auto fd = sys::mkstemp(templ);
  ASSERT_TRUE(fd);
  sys::UniqueFd file(*fd);
  // mkstemp rewrites the template in place.
  EXPECT_NE(templ, path("kvat_XXXXXX"));
  auto st = sys::stat(templ);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->permissions(), 0600u);

  auto dir = sys::mkdtemp(path("kvat_XXXXXX"));
  ASSERT_TRUE(dir);
  auto dst = sys::stat(*dir);
  ASSERT_TRUE(dst);
  EXPECT_TRUE(dst->isDirectory());
  EXPECT_EQ(dst->permissions(), 0700u);
}

// flock locks belong to the open file: two separate opens of one path conflict, while a dup shares
// the lock.
TEST_F(HostSysTest, ExclusiveLockIsHeldPerOpenFile) {
  auto first = sys::open(path("pid"), sys::kReadWrite | sys::kCreate, 0644);
  auto second = sys::open(path("pid"), sys::kReadWrite);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  sys::UniqueFd a(*first), b(*second);

  ASSERT_TRUE(sys::flockExclusiveNonBlocking(a.get()));
  auto refused = sys::flockExclusiveNonBlocking(b.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);

  // A duplicate shares the open file, and with it the lock.
  auto copy = sys::dup(a.get());
  ASSERT_TRUE(copy);
  sys::UniqueFd c(*copy);
  EXPECT_TRUE(sys::flockExclusiveNonBlocking(c.get()));

  a.reset();
  // Closing a drops only one reference; the open file, and the lock with it, live on through c.
  EXPECT_FALSE(sys::flockExclusiveNonBlocking(b.get()));  // still held through the duplicate
  c.reset();
  EXPECT_TRUE(sys::flockExclusiveNonBlocking(b.get()));
}

TEST(HostSysRawDisks, RefusalNeedsBlockDeviceAndNoSwitch) {
  // HostOptions{false} keeps the guard on. Only a block device with the guard on is refused; the
  // other types and the switch pass.
  const sys::HostOptions guarded{false}, allowed{true};
  struct Case {
    std::uint32_t mode;
    const sys::HostOptions& options;
    bool refused;
  };
  const Case cases[] = {
      {sys::kTypeBlockDevice | 0660, guarded, true}, {sys::kTypeBlockDevice | 0660, allowed, false},
      {sys::kTypeCharDevice | 0666, guarded, false}, {sys::kTypeRegular | 0644, guarded, false},
      {sys::kTypeDirectory | 0755, guarded, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::refusesRawDiskWrite(c.mode, c.options), c.refused) << std::oct << c.mode;
  }

  EXPECT_TRUE(sys::rawDiskWritesEnabledBy("1"));
  // Only the exact string "1" enables raw writes; null, empty, "0", "yes", "11" and "1 " do not.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "yes", "11", "1 "}) {
    EXPECT_FALSE(sys::rawDiskWritesEnabledBy(value)) << (value ? value : "(null)");
  }
}

// A block device node of this machine, if there is one we may open.
std::optional<std::string> someBlockDevice() {
  std::error_code ec;
  // The error_code overloads make an unreadable /dev yield no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    if (entry.is_block_file(ec)) {
      // The node is opened read-only just to prove access, then closed at once.
      auto fd = sys::hostSystem().open(entry.path().string(), sys::kReadOnly, 0);
      if (fd) {
        (void)sys::hostSystem().close(*fd);
        return entry.path().string();
      }
    }
  }
  return std::nullopt;
}

TEST(HostSysRawDisks, BlockDeviceIsNeverOpenedOrWrittenForWriting) {
  const auto device = someBlockDevice();
  if (!device) GTEST_SKIP() << "no block device to open read-only";
  sys::HostSystem host(sys::HostOptions{false});

  // Both write modes are refused with EACCES.
  for (unsigned mode : {sys::kReadWrite, sys::kWriteOnly}) {
    auto refused = host.open(*device, mode, 0);
    ASSERT_FALSE(refused) << *device;
    EXPECT_EQ(refused.error(), EACCES);
  }

  // Reading stays possible; a write on such a descriptor is refused before it reaches
  // the device.
  auto fd = host.open(*device, sys::kReadOnly, 0);
  ASSERT_TRUE(fd);
  const std::byte one[1] = {};
  // The write is refused with EACCES even though the descriptor itself opened fine.
  auto written = host.write(*fd, one);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EACCES);
  (void)host.close(*fd);
}

TEST(HostSysBackend, InstalledBackendIsPerThreadAndScoped) {
  struct Marked : sys::ForwardingSystem {
    using ForwardingSystem::ForwardingSystem;
    // The forwarding backend passes every other call through to the host.
    int getpid() override { return 4242; }
  };
  Marked outer(sys::hostSystem()), inner(sys::hostSystem());
  const int hostPid = sys::hostSystem().getpid();

  EXPECT_EQ(&sys::sys(), &sys::hostSystem());
  {
    sys::ScopedSystem a(outer);
    EXPECT_EQ(&sys::sys(), &outer);
    {
      // Each scope puts back the backend that was installed before it.
      sys::ScopedSystem b(inner);
      EXPECT_EQ(&sys::sys(), &inner);
    }
    EXPECT_EQ(&sys::sys(), &outer);
    EXPECT_EQ(sys::getpid(), 4242);

    int otherThreadPid = 0;
    // A new thread starts with the host backend, since installation is per thread.
    std::thread([&] { otherThreadPid = sys::getpid(); }).join();
    EXPECT_EQ(otherThreadPid, hostPid);
  }
  EXPECT_EQ(&sys::sys(), &sys::hostSystem());
}

TEST(HostSysBackend, PerrorWritesToTheProcessErrorStream) {
  char* text = nullptr;
  std::size_t size = 0;
  // open_memstream fills text and size, which are valid after fclose and must be freed.
  std::FILE* captured = open_memstream(&text, &size);
  ASSERT_NE(captured, nullptr);
  struct Captured : sys::ForwardingSystem {
    Captured(System& target, std::FILE* stream) : ForwardingSystem(target), stream_(stream) {}
    std::FILE* err() override { return stream_; }
    std::FILE* stream_;
  } backend(sys::hostSystem(), captured);
  {
    sys::ScopedSystem scope(backend);
    sys::perror("/dev/kvat", ENOENT);
    // With a null prefix only the message is printed.
    sys::perror(nullptr, EACCES);
  }
  std::fclose(captured);
  EXPECT_STREQ(text, "/dev/kvat: No such file or directory\nPermission denied\n");
  std::free(text);
}

TEST(HostSysBackend, RandomSourceFillsEveryByte) {
  std::byte a[64] = {}, b[64] = {};
  ASSERT_TRUE(sys::getRandom(a));
  ASSERT_TRUE(sys::getRandom(b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  // 64 zero bytes from a working source are out of the question.
  static const std::byte zero[64] = {};
  EXPECT_NE(std::memcmp(a, zero, sizeof a), 0);
  // An empty span is filled without error.
  ASSERT_TRUE(sys::getRandom(std::span<std::byte>()));
}

TEST_F(HostSysTest, ControlRequestsReachTheDescriptorAndReportErrno) {
  auto fd = sys::open(path("not-a-device"), sys::kReadWrite | sys::kCreate, 0600);
  ASSERT_TRUE(fd);
  sys::UniqueFd file(*fd);
  std::uint32_t word = 0;
  kvat_ioctl_buffer buffer{};
  // An ordinary file answers every request helper with ENOTTY.
  EXPECT_EQ(sys::kvatIoctlNone(file.get(), 0x0000AA01).error(), ENOTTY);
  EXPECT_EQ(sys::kvatIoctlValue(file.get(), 0x4004AA03, 3).error(), ENOTTY);
  EXPECT_EQ(sys::kvatIoctlWord(file.get(), 0x8004AA09, word).error(), ENOTTY);
  EXPECT_EQ(sys::kvatIoctlBuffer(file.get(), 0xC014AA10, buffer).error(), ENOTTY);
}

TEST(HostSysBackend, LocalTimeBreaksDownTheEpochSeconds) {
  // TZ=UTC and tzset make the breakdown independent of the host's zone. The fields show a full
  // year, months counted from 1, and Sunday as weekday 0.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = sys::localtime(1000000000);  // Sun Sep  9 01:46:40 2001 UTC
  EXPECT_EQ(t.year, 2001);
  EXPECT_EQ(t.month, 9);
  EXPECT_EQ(t.day, 9);
  EXPECT_EQ(t.hour, 1);
  EXPECT_EQ(t.minute, 46);
  EXPECT_EQ(t.second, 40);
  EXPECT_EQ(t.weekday, 0);
}

}  // namespace
