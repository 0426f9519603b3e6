// Simulated processes: how they end, fork, signals and virtual time, what each has of
// its own, their standard streams, and the control-device path to a misc driver.
#include <gtest/gtest.h>

#include <future>

#include "kernel/miscdevice.h"
#include "kernel/uaccess.h"
#include "platform/sys/system.h"
#include "vfs_support.h"

namespace {

namespace sys = kvat::sys;
using sim::pc::ExitStatus;

constexpr int kSigHup = 1;
constexpr int kSigTerm = 15;
constexpr int kSigUsr1 = 10;

using ProcessTest = kvat_test::vfs::PcFixture;

[[noreturn]] void leaveFromDeepInside(int status) { sys::exit(status); }

TEST_F(ProcessTest, ExitEndsTheProcessWithItsStatusAndFlushesStdout) {
  auto result = run([]() -> int {
    std::fputs("buffered", sys::out());
    leaveFromDeepInside(3);
  });
  EXPECT_EQ(result.exit, (ExitStatus{3, 0}));
  EXPECT_EQ(result.out, "buffered");

  EXPECT_EQ(run([] { return 300; }).exit, (ExitStatus{300 & 0xFF, 0}));
  EXPECT_EQ(run([]() -> int { throw std::runtime_error("bug"); }).exit, (ExitStatus{0, 6}));
}

TEST_F(ProcessTest, DescriptorsAndLocksGoWithTheProcess) {
  auto first = run([] {
    auto fd = sys::open("/var/run/d.pid", sys::kReadWrite | sys::kCreate, 0644);
    return fd && sys::flockExclusiveNonBlocking(*fd) ? 0 : 1;  // never closed
  });
  ASSERT_EQ(first.exit.status, 0);
  auto second = run([] {
    auto fd = sys::open("/var/run/d.pid", sys::kReadWrite);
    return fd && sys::flockExclusiveNonBlocking(*fd) ? 0 : 1;
  });
  EXPECT_EQ(second.exit.status, 0);
  EXPECT_TRUE(pc->umount("/boot"));  // nothing is left open there either
}

TEST_F(ProcessTest, ForkGoesOnAsTheChildWhileTheParentEndsWithZero) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const int parent = spawn([released] {
    auto pidFile = sys::open("/var/run/daemon.pid", sys::kReadWrite | sys::kCreate, 0644);
    if (!pidFile || !sys::flockExclusiveNonBlocking(*pidFile)) return 10;
    const int before = sys::getpid();
    auto forked = sys::fork();
    if (!forked || *forked != 0) return 11;
    if (sys::getpid() == before) return 12;
    if (!sys::setsid()) return 13;
    if (sys::setsid().error() != EPERM) return 14;  // now a session leader
    released.wait();
    // The descriptor and its lock came along.
    const std::string pid = std::to_string(sys::getpid());
    if (!sys::writeAll(*pidFile, std::as_bytes(std::span(pid.data(), pid.size())))) return 15;
    return 5;
  });
  EXPECT_EQ(pc->wait(parent), (ExitStatus{0, 0}));

  int child = 0;
  for (const auto& p : pc->processes()) {
    if (p.ppid == parent) child = p.pid;
  }
  ASSERT_NE(child, 0);
  EXPECT_TRUE(pc->process(child)->running);
  auto locked = run([] {
    auto fd = sys::open("/var/run/daemon.pid", sys::kReadOnly);
    return sys::flockExclusiveNonBlocking(*fd).error();
  });
  EXPECT_EQ(locked.exit.status, EWOULDBLOCK);

  release.set_value();
  EXPECT_EQ(pc->wait(child), (ExitStatus{5, 0}));
  EXPECT_EQ(pc->cat("/var/run/daemon.pid").valueOr(""), std::to_string(child));
}

int signalsSeen = 0;
void countSignal(int) { ++signalsSeen; }

TEST_F(ProcessTest, ASignalDueDuringASleepEndsItWithTheSecondsLeft) {
  std::promise<void> go;
  auto started = go.get_future().share();
  signalsSeen = 0;
  const std::int64_t start = pc->now();
  unsigned left = 0;
  std::int64_t woke = 0;
  const int pid = spawn([&, started] {
    if (!sys::signal(kSigHup, countSignal)) return 1;
    started.wait();  // awake, so no time passes until the signal is due
    left = sys::sleep(5400);
    woke = sys::time();
    // An ignored signal does not end a sleep; a later one with a handler does.
    if (!sys::signal(kSigUsr1, reinterpret_cast<sys::System::SignalHandler>(1))) return 2;
    return static_cast<int>(sys::sleep(60));
  });
  ASSERT_EQ(pc->killLater(pid, kSigHup, 900), 0);
  ASSERT_EQ(pc->killLater(pid, kSigUsr1, 930), 0);
  go.set_value();
  EXPECT_EQ(pc->wait(pid), (ExitStatus{0, 0}));
  EXPECT_EQ(left, 4500u);
  EXPECT_EQ(woke, start + 900);
  EXPECT_EQ(signalsSeen, 1);
  EXPECT_EQ(pc->now(), start + 900 + 60);
}

// A signal that ends the process and comes while a descriptor closes as its owner goes
// out of scope (nothing unwinds yet) waits for the next system call: thrown out of the
// destructor it would end the whole console.
TEST_F(ProcessTest, AnEndingSignalWaitsOutADestructorsClose) {
  std::promise<void> opened, signalled;
  bool closed = false;
  const int pid = spawn([&] {
    {
      sys::UniqueFd held(sys::open("/tmp/held", sys::kWriteOnly | sys::kCreate, 0644).valueOr(-1));
      opened.set_value();
      signalled.get_future().wait();
    }
    closed = true;
    (void)sys::lstat("/tmp/held");
    return 0;
  });
  opened.get_future().wait();
  ASSERT_EQ(pc->kill(pid, kSigTerm), 0);
  signalled.set_value();
  EXPECT_EQ(pc->wait(pid), (ExitStatus{0, kSigTerm}));
  EXPECT_TRUE(closed);
}

TEST_F(ProcessTest, DefaultActionEndsTheProcessAndSigkillCannotBeCaught) {
  pc->holdClock(true);  // a sleeping process now waits for the console
  std::string out = "-";
  sim::pc::RunOptions capture;
  capture.out = [&out](std::string_view s) { out += s; };
  std::promise<void> ready[2];
  const int pid = spawn([&ready] {
    // Its destructor closes while the process unwinds, with another signal pending.
    sys::UniqueFd held(sys::open("/tmp/held", sys::kWriteOnly | sys::kCreate, 0644).valueOr(-1));
    std::fputs("never flushed", sys::out());
    ready[0].set_value();
    (void)sys::sleep(1000);
    return 0;
  }, capture);
  const int stubborn = spawn([&ready] {
    (void)sys::signal(9, countSignal);
    (void)sys::signal(kSigTerm, reinterpret_cast<sys::System::SignalHandler>(1));
    ready[1].set_value();
    (void)sys::sleep(1000);
    return 0;
  });
  for (auto& r : ready) r.get_future().wait();
  // Due in the same second, both are pending when the process wakes.
  EXPECT_EQ(pc->killLater(pid, kSigTerm, 0), 0);
  EXPECT_EQ(pc->killLater(pid, kSigHup, 0), 0);
  EXPECT_EQ(pc->kill(stubborn, kSigTerm), 0);
  EXPECT_EQ(pc->kill(stubborn, 9), 0);
  EXPECT_EQ(pc->wait(pid), (ExitStatus{0, kSigHup}));  // the lower number comes first
  EXPECT_EQ(out, "-");  // a killed process's buffered output is lost
  EXPECT_EQ(pc->wait(stubborn), (ExitStatus{0, 9}));
  EXPECT_EQ(pc->kill(pid, kSigTerm), -ESRCH);
  pc->holdClock(false);
}

TEST_F(ProcessTest, ConsoleSleepLetsMachineTimePass) {
  pc->holdClock(true);
  const std::int64_t start = pc->now();
  std::vector<std::int64_t> cycles;
  std::mutex lock;
  const int pid = spawn([&] {
    for (int i = 0; i < 3; ++i) {
      (void)sys::sleep(600);
      std::lock_guard guard(lock);
      cycles.push_back(sys::time());
    }
    return 0;
  });
  pc->sleep(1300);  // two of the three cycles fit
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(cycles, (std::vector<std::int64_t>{start + 600, start + 1200}));
  }
  EXPECT_EQ(pc->now(), start + 1300);
  pc->holdClock(false);
  EXPECT_EQ(pc->wait(pid).status, 0);
  EXPECT_EQ(cycles.back(), start + 1800);
}

TEST_F(ProcessTest, EachProcessHasItsOwnDirectoryUmaskDescriptorsAndRandomStream) {
  std::promise<void> opened, checked;
  auto hasOpened = opened.get_future().share();
  auto mayCheck = checked.get_future().share();
  std::array<std::byte, 16> randomA{}, randomB{};
  const int a = spawn([&, mayCheck] {
    sys::umask(077);
    auto fd = sys::open("note", sys::kReadWrite | sys::kCreate, 0666);  // in /tmp
    if (!fd || *fd != 3) return 1;
    (void)sys::getRandom(randomA);
    opened.set_value();
    mayCheck.wait();
    std::array<std::byte, 8> text{};
    return *fd == 3 && sys::read(*fd, text).valueOr(1) == 0 ? 0 : 2;  // its own, empty file
  }, kvat_test::vfs::asUser(0, "/tmp"));
  hasOpened.wait();
  auto b = run([&] {
    auto fd = sys::open("note", sys::kReadWrite | sys::kCreate, 0666);  // in /var
    if (!fd || *fd != 3) return 1;
    (void)sys::getRandom(randomB);
    return sys::writeAll(*fd, std::as_bytes(std::span("data", 4))) ? 0 : 2;
  }, kvat_test::vfs::asUser(0, "/var"));
  EXPECT_EQ(b.exit.status, 0);
  checked.set_value();
  EXPECT_EQ(pc->wait(a).status, 0);
  EXPECT_EQ(pc->vfs().stat({}, "/", "/tmp/note")->permissions(), 0600u);
  EXPECT_EQ(pc->vfs().stat({}, "/", "/var/note")->permissions(), 0644u);
  EXPECT_NE(randomA, randomB);
}

TEST_F(ProcessTest, StandardOutputIsBufferedAsByTheCLibrary) {
  auto writeBoth = [](std::FILE* stream, int fd) {
    std::fputs("line\n", stream);
    (void)sys::write(fd, std::as_bytes(std::span("raw", 3)));
  };
  auto full = run([&] {
    writeBoth(sys::out(), 1);
    return 0;
  });
  EXPECT_EQ(full.out, "rawline\n");  // a pipe's full buffering: out at exit

  sim::pc::RunOptions terminal;
  terminal.terminal = true;
  auto line = run([&] {
    writeBoth(sys::out(), 1);
    return 0;
  }, terminal);
  EXPECT_EQ(line.out, "line\nraw");

  auto unbuffered = run([&] {
    writeBoth(sys::err(), 2);
    return 0;
  });
  EXPECT_EQ(unbuffered.err, "line\nraw");

  sim::pc::RunOptions input;
  input.input = "yes, really\nsecond\n";
  auto reader = run([] {
    char answer[10];
    if (std::fgets(answer, sizeof answer, sys::in()) == nullptr) return 1;
    char rest[32];
    if (std::fgets(rest, sizeof rest, sys::in()) == nullptr) return 2;
    return std::string(answer) == "yes, real" && std::string(rest) == "ly\n" ? 0 : 3;
  }, input);
  EXPECT_EQ(reader.exit.status, 0);
}

// A driver-side misc device: request 1 adds one to the caller's u32; request 2 takes
// the caller's descriptor in a buffer and answers with the size of the file behind it.
struct Request {
  std::uint32_t fd;
  std::uint32_t size;
};

int testIoctl(struct inode*, struct file*, unsigned int cmd, unsigned long arg) {
  auto* user = reinterpret_cast<void __user*>(arg);
  if (cmd == 1) {
    std::uint32_t word = 0;
    if (copy_from_user(&word, user, sizeof word) != 0) return -EFAULT;
    ++word;
    return copy_to_user(user, &word, sizeof word) != 0 ? -EFAULT : 0;
  }
  if (cmd == 2) {
    Request request{};
    if (copy_from_user(&request, user, sizeof request) != 0) return -EFAULT;
    struct file* f = fget(request.fd);
    if (f == nullptr) return -EINVAL;
    request.size = static_cast<std::uint32_t>(f->f_dentry->d_inode->i_size);
    fput(f);
    return copy_to_user(user, &request, sizeof request) != 0 ? -EFAULT : 0;
  }
  return -ENOTTY;
}

TEST_F(ProcessTest, MiscDeviceNodesOpenThroughTheirDriver) {
  file_operations fops{};
  fops.ioctl = testIoctl;
  miscdevice device{200, "testdev", &fops};
  ASSERT_EQ(misc_register(&device), 0);
  miscdevice clash{200, "other", &fops};
  EXPECT_EQ(misc_register(&clash), -EBUSY);
  ASSERT_TRUE(pc->writeFile("/tmp/sized", "12345"));

  auto result = run([] {
    auto ctl = sys::open("/dev/testdev", sys::kReadOnly);
    if (!ctl) return 1;
    std::uint32_t word = 41;
    if (!sys::kvatIoctlWord(*ctl, 1, word) || word != 42) return 2;
    // An address nothing maps: the driver's copy fails cleanly.
    if (sys::kvatIoctlValue(*ctl, 1, 0x1000).error() != EFAULT) return 3;
    auto file = sys::open("/tmp/sized", sys::kReadOnly);
    if (!file) return 4;
    kvat_ioctl_buffer buffer{};  // the driver reads its first words as a Request
    buffer.size = static_cast<std::uint32_t>(*file);
    if (!sys::kvatIoctlBuffer(*ctl, 2, buffer) || buffer.arg1 != 5) return 5;
    if (sys::kvatIoctlNone(*ctl, 3).error() != ENOTTY) return 6;
    // Regular files have no such requests.
    if (sys::kvatIoctlNone(*file, 1).error() != ENOTTY) return 7;
    return 0;
  });
  EXPECT_EQ(result.exit.status, 0);

  auto opens = run([] {
    const int unregistered = sys::open("/dev/kvat", sys::kReadOnly).error();
    const int missing = sys::open("/dev/nothing", sys::kReadOnly).error();
    return unregistered == ENODEV && missing == ENOENT ? 0 : 1;
  });
  EXPECT_EQ(opens.exit.status, 0);
  auto user = run([] { return sys::open("/dev/testdev", sys::kReadOnly).error(); }, kvat_test::vfs::asUser(1000));
  EXPECT_EQ(user.exit.status, EACCES);
  ASSERT_TRUE(pc->vfs().chmod({}, "/", "/dev/testdev", 0644));
  user = run([] { return sys::open("/dev/testdev", sys::kReadOnly).error(); }, kvat_test::vfs::asUser(1000));
  EXPECT_EQ(user.exit.status, 0);

  EXPECT_EQ(misc_deregister(&device), 0);
  EXPECT_EQ(misc_deregister(&device), -EINVAL);
  auto gone = run([] { return sys::open("/dev/testdev", sys::kReadOnly).error(); });
  EXPECT_EQ(gone.exit.status, ENOENT);
}

}  // namespace
