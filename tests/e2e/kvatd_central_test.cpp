// kvatd and the hand import on a centrally installed machine whose boot disk is
// encrypted: the central user file and a series of update files imported across hours of
// machine time, after which the stand-in loader logs on exactly the users the updates
// left; a table that outgrows its run moved; files another user could have planted
// refused; the configuration gone or broken under a running daemon; SIGTERM in the
// middle of an import; a fork that fails; kvat_ctrl's changes beside a running import.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "abi/control.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "abi/user_file.h"
#include "central_files_command.h"
#include "console_fixture.h"
#include "ctrl/kvat_ctrl.h"
#include "daemon/kvatd.h"
#include "platform/machine/disk.h"
#include "platform/machine/machine.h"
#include "platform/machine/loader/input_files.h"
#include "platform/pc/pc.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;

constexpr const char* kSeed = "--key-seed=central";  // one installation's keys in every file

// Helpers the console lacks, as programs of the machine.
int mkdirProgram(int argc, char** argv) {
  return argc == 3 && sys::mkdir(argv[1], static_cast<unsigned>(std::stoul(argv[2], nullptr, 8))) ? 0 : 1;
}

// Copies a file as the user who runs it: the copy is that user's.
int plantProgram(int argc, char** argv) {
  if (argc != 3) return 1;
  auto content = sys::readFile(argv[1]);
  if (!content) return 1;
  auto fd = sys::open(argv[2], sys::kWriteOnly | sys::kCreate | sys::kExclusive, 0644);
  if (!fd) return 1;
  sys::UniqueFd file(*fd);
  return sys::writeAll(file.get(), std::as_bytes(std::span(content->data(), content->size()))) ? 0 : 1;
}

// kvatd on a machine that cannot start another process.
class NoFork : public sys::ForwardingSystem {
 public:
  using ForwardingSystem::ForwardingSystem;
  sys::Result<int> fork() override { return sys::Error{EAGAIN}; }
};

int kvatdNoForkProgram(int argc, char** argv) {
  NoFork backend(sys::sys());
  sys::ScopedSystem scope(backend);
  return kvatd_main(argc, argv);
}

// kvatd on a machine where SIGTERM comes while an update file is being imported.
class TermDuringImport : public sys::ForwardingSystem {
 public:
  TermDuringImport(sys::System& target, sim::Pc& pc) : ForwardingSystem(target), pc_(pc) {}
  sys::Result<sys::Fd> open(std::string_view path, unsigned flags, unsigned mode) override {
    if (path.starts_with("/srv/upd/rc_")) (void)pc_.kill(inner().getpid(), SIGTERM);
    return ForwardingSystem::open(path, flags, mode);
  }

 private:
  sim::Pc& pc_;
};

// kvat_ctrl on a machine where a signal comes the moment the new product table is to be
// written: SIGKILL is the power going (the sector does not reach the disk), SIGINT a
// Ctrl-C at the console.
class SignalAtTheTable : public sys::ForwardingSystem {
 public:
  SignalAtTheTable(sys::System& target, sim::Pc& pc, int sig) : ForwardingSystem(target), pc_(pc), sig_(sig) {}
  sys::Result<int> kvatIoctlBuffer(sys::Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) override {
    if (request == KVAT_IOC_WRITE_SECTOR && buffer.arg2 == KVAT_BOOT_SECTOR_TABLE) {
      (void)pc_.kill(inner().getpid(), sig_);
      if (sig_ == SIGKILL) return sys::Error{EIO};
    }
    return ForwardingSystem::kvatIoctlBuffer(ctl, request, buffer);
  }

 private:
  sim::Pc& pc_;
  int sig_;
};

// kvatd stalled once the import of an update file has read the installation, for
// `seconds` of machine time while the console runs another program beside it: where it
// makes the new table's temporary file, at its first sector written over the installed
// file, or at the product table it writes after its last look at the installation.
class HeldInImport : public sys::ForwardingSystem {
 public:
  enum class At { TemporaryFile, InstalledFile, ProductTable };
  HeldInImport(sys::System& target, At at, unsigned seconds, std::atomic<bool>& held)
      : ForwardingSystem(target), at_(at), seconds_(seconds), held_(held) {}
  sys::Result<sys::Fd> open(std::string_view path, unsigned flags, unsigned mode) override {
    if (path.starts_with("/srv/upd/rc_")) armed_ = true;
    return ForwardingSystem::open(path, flags, mode);
  }
  sys::Result<sys::Fd> mkstemp(std::string& templ) override {
    if (at_ == At::TemporaryFile) hold();
    return ForwardingSystem::mkstemp(templ);
  }
  sys::Result<int> kvatIoctlBuffer(sys::Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) override {
    if (request == KVAT_IOC_WRITE_SECTOR &&
        (at_ == At::InstalledFile || (at_ == At::ProductTable && buffer.arg2 == KVAT_BOOT_SECTOR_TABLE)))
      hold();
    return ForwardingSystem::kvatIoctlBuffer(ctl, request, buffer);
  }

 private:
  void hold() {
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    (void)ForwardingSystem::sleep(seconds_);
  }
  At at_;
  unsigned seconds_;
  std::atomic<bool>& held_;
  bool armed_ = false;
};

// kvat_ctrl on a machine where another kvat_ctrl starts the moment the program first
// unprotects a loader file, after it has read the installation.  Its pid is kept, and
// what it prints goes to `said`, which outlives both programs.
class ImportBeside : public sys::ForwardingSystem {
 public:
  ImportBeside(sys::System& target, sim::Pc& pc, std::vector<std::string> args, std::string& said, int& pid)
      : ForwardingSystem(target), pc_(pc), args_(std::move(args)), said_(said), pid_(pid) {}
  sys::Result<int> kvatIoctlValue(sys::Fd ctl, std::uint32_t request, std::uint32_t value) override {
    if (request == KVAT_IOC_CLEAR_FILE_IMMUTABLE && pid_ < 0) {
      sim::pc::RunOptions options;
      options.out = options.err = [&said = said_](std::string_view text) { said += text; };
      pid_ = pc_.spawn("kvat_ctrl", args_, options);
    }
    return ForwardingSystem::kvatIoctlValue(ctl, request, value);
  }

 private:
  sim::Pc& pc_;
  std::vector<std::string> args_;
  std::string& said_;
  int& pid_;
};

// Ctrl-C typed while the program waits for another's change: SIGINT at its first sleep.
class InterruptedWait : public sys::ForwardingSystem {
 public:
  InterruptedWait(sys::System& target, sim::Pc& pc) : ForwardingSystem(target), pc_(pc) {}
  unsigned sleep(unsigned seconds) override {
    (void)pc_.kill(inner().getpid(), SIGINT);
    return ForwardingSystem::sleep(seconds);
  }

 private:
  sim::Pc& pc_;
};

// kvat_ctrl on a machine where another kvat_ctrl starts at the first sector the program
// writes, its lock held and nothing written yet, and the program stands still for
// `seconds` of machine time before it goes on: the other one has looked at the
// installation before it waits.
class BesideAtFirstWrite : public sys::ForwardingSystem {
 public:
  BesideAtFirstWrite(sys::System& target, sim::Pc& pc, std::vector<std::string> args, unsigned seconds,
                     std::string& said, int& pid)
      : ForwardingSystem(target), pc_(pc), args_(std::move(args)), seconds_(seconds), said_(said), pid_(pid) {}
  sys::Result<int> kvatIoctlBuffer(sys::Fd ctl, std::uint32_t request, kvat_ioctl_buffer& buffer) override {
    if (request == KVAT_IOC_WRITE_SECTOR && pid_ < 0) {
      sim::pc::RunOptions options;
      options.out = options.err = [&said = said_](std::string_view text) { said += text; };
      pid_ = pc_.spawn("kvat_ctrl", args_, options);
      (void)ForwardingSystem::sleep(seconds_);
    }
    return ForwardingSystem::kvatIoctlBuffer(ctl, request, buffer);
  }

 private:
  sim::Pc& pc_;
  std::vector<std::string> args_;
  unsigned seconds_;
  std::string& said_;
  int& pid_;
};

// A program that takes no lock: every flock succeeds without one.
class NoLock : public sys::ForwardingSystem {
 public:
  using ForwardingSystem::ForwardingSystem;
  sys::Result<void> flockExclusiveNonBlocking(sys::Fd) override { return {}; }
};

class KvatdCentral : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.kernel = kernel_;
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine("", more));
    ASSERT_EQ(kvatpc::commandUserFile({machine.string(), "users.prf", "--computer-id=AB12CD34", "--user=alice:pw-a",
                                       "--user=bob:pw-b", "--user=carol:pw-c:rs-c", kSeed}),
              0);
    startConsole();
    console->addProgram("mkdir", mkdirProgram);
    console->addProgram("plant", plantProgram);
    console->addProgram("kvatd-nofork", kvatdNoForkProgram);
    // Plain, the disk is started by the loader's hand-over with a policy that allows the
    // uninstallation (bit 0), as a central administrator's own user would.
    const std::string started = encrypted_ ? "kvat_ctrl --hd_encrypted /dev/hda\nreboot --login alice:pw-a\n"
                                           : "reboot --handover hd=aes256:" + std::string(64, '7') +
                                                 ",fd=none:00,rd=none:00,policy=1\n";
    const std::string installed = script(
        "boot\ncopy-in kelvatra.conf /etc/kelvatra.conf\nwrite /root/note hello\nmodprobe kvat install=1\n"
        "kvat_ctrl -i --single=0 --user_file=/host/users.prf --computer_id=AB12CD34 --force\n" +
        started + "mkdir /srv 0755\nmkdir /srv/upd 0755\n");
    ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
    if (encrypted_) {
      ASSERT_NE(installed.find("loader: hda: encrypted, "), std::string::npos) << installed;
    }
    ASSERT_EQ(installed.find("exit status"), std::string::npos) << installed;
  }

  std::string kernel_ = "2.6";
  bool encrypted_ = true;

  // A file of the central administration, made in the host folder.
  void userFile(const std::string& name, std::vector<std::string> users) {
    std::vector<std::string> args = {machine.string(), name, "--computer-id=AB12CD34", kSeed};
    for (const std::string& u : users) args.push_back("--user=" + u);
    ASSERT_EQ(kvatpc::commandUserFile(args), 0);
  }
  // A central file of users u1 .. u`count`, each with password p<n> and reset code r<n>.
  void numberedUsersFile(const std::string& name, int count) {
    std::vector<std::string> users;
    for (int i = 1; i <= count; ++i) {
      const std::string n = std::to_string(i);
      users.push_back("u" + n + ":p" + n + ":r" + n);
    }
    userFile(name, users);
  }
  void updateFile(const std::string& name, std::vector<std::string> commands) {
    std::vector<std::string> args = {machine.string(), name, kSeed};
    args.insert(args.end(), commands.begin(), commands.end());
    ASSERT_EQ(kvatpc::commandUpdateFile(args), 0);
  }

  // The daemon's configuration in /etc/kelvatra.conf: the loader's files and `settings`.
  void configure(const std::string& settings) {
    std::ofstream(machine / kvatpc::kHostFolder / "kvatd.conf")
        << sim::loader::example_configuration("/usr/share/kelvatra") << settings;
    script("copy-in host/kvatd.conf /etc/kelvatra.conf\nchmod 0600 /etc/kelvatra.conf\n");
  }

  // Starts kvatd and returns the pid its pid file names: the forked child, running,
  // while the parent ended with status 0.
  int startDaemon() {
    const std::string out = script("kvatd\nsleep 1\n" + std::string(kCatPidFile));
    EXPECT_EQ(out.find("exit status"), std::string::npos) << out;
    const int pid = pidFileIn(out);
    if (pid < 0) return 0;
    const auto child = console->pc().process(pid);
    EXPECT_TRUE(child && child->running) << out;
    if (!child) return 0;
    const auto parent = console->pc().process(child->ppid);
    EXPECT_TRUE(parent && !parent->running && parent->exit == (sim::pc::ExitStatus{0, 0}));
    return pid;
  }

  static constexpr const char* kCatPidFile = "cat /var/run/kvatd.pid\n";
  // The number the pid file held where a transcript shows it, or -1 where it does not.
  static int pidFileIn(const std::string& out) {
    const std::size_t at = out.find(kCatPidFile);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + std::strlen(kCatPidFile));
  }

  bool running(int pid) {
    const auto info = console->pc().process(pid);
    return info && info->running;
  }

  std::string log() { return script("cat /var/log/kvatd.log\n"); }

  // What the loader says to the user at the next boot, and whether the data reads back.
  std::string logOn(const std::string& user, const std::string& password) {
    const std::string out = script("reboot --login " + user + ":" + password + "\ncat /root/note\n");
    const std::size_t at = out.find("loader: ");
    if (at == std::string::npos) return out;
    std::string said = out.substr(at, out.find('\n', at) - at);
    if (said.ends_with("logged on") && out.find("\nhello\n") == std::string::npos) said += ", but no data";
    return said;
  }

  struct Expected {
    std::string user, password;
    std::string loader;  // what the loader says
  };
  void expectLogOns(const std::vector<Expected>& table) {
    for (const Expected& e : table) {
      EXPECT_EQ(logOn(e.user, e.password), e.loader) << e.user << ":" << e.password;
    }
  }

  // The user table as the loader reads it: the raw sectors the product table names.
  std::string rawUserTable() {
    (void)console->pc().sync();
    std::ifstream image(machine / "hda.img", std::ios::binary);
    KELVATRA_MBR_TABLE t{};
    image.seekg(KVAT_BOOT_SECTOR_TABLE * KVAT_SECTOR_SIZE);
    image.read(reinterpret_cast<char*>(&t), sizeof t);
    std::string bytes(std::size_t{t.user_length_sectors} * KVAT_SECTOR_SIZE, '\0');
    image.seekg(static_cast<std::streamoff>(std::uint64_t{t.user_start_sector} * KVAT_SECTOR_SIZE));
    image.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return std::to_string(t.user_start_sector) + ":" + bytes;
  }

  KELVATRA_MBR_TABLE productTable() {
    (void)console->pc().sync();
    std::ifstream image(machine / "hda.img", std::ios::binary);
    KELVATRA_MBR_TABLE t{};
    image.seekg(KVAT_BOOT_SECTOR_TABLE * KVAT_SECTOR_SIZE);
    image.read(reinterpret_cast<char*>(&t), sizeof t);
    return t;
  }

  // What the loader reads: the boot sectors but the product table and its copy, and the
  // raw sectors of the user entry `t` (the entry before a case broke the table).
  std::string loaderView(const KELVATRA_MBR_TABLE& t) {
    (void)console->pc().sync();
    std::ifstream image(machine / "hda.img", std::ios::binary);
    std::string boot(8 * KVAT_SECTOR_SIZE, '\0');
    image.read(boot.data(), static_cast<std::streamsize>(boot.size()));
    std::string table(std::size_t{t.user_length_sectors} * KVAT_SECTOR_SIZE, '\0');
    image.seekg(static_cast<std::streamoff>(std::uint64_t{t.user_start_sector} * KVAT_SECTOR_SIZE));
    image.read(table.data(), static_cast<std::streamsize>(table.size()));
    return boot.substr(0, KVAT_SECTOR_SIZE) + boot.substr(2 * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE) +
           boot.substr(4 * KVAT_SECTOR_SIZE) + table;
  }

  // Whether the machine's file still holds exactly the host folder's file `name`.
  bool unchanged(const std::string& path, const std::string& name) {
    static int copies = 0;
    const std::string copy = "kept" + std::to_string(++copies);
    const std::string out = script("copy-out " + path + " " + copy + "\n");
    if (out.find("copy-out: ") != std::string::npos) return false;
    return kvat_test::e2e::readHost(machine / copy) == kvat_test::e2e::readHost(machine / kvatpc::kHostFolder / name);
  }

  bool present(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return script("ls " + path.substr(0, slash) + "\n").find("\n" + path.substr(slash + 1) + "\n") !=
           std::string::npos;
  }
};

std::string on(const std::string& user) { return "loader: " + user + " logged on"; }
std::string unknown(const std::string& user) {
  return "loader: unknown user " + user + ", the encrypted disk is not started";
}
std::string wrong(const std::string& user) {
  return "loader: wrong password for user " + user + ", the encrypted disk is not started";
}

TEST_F(KvatdCentral, CentralFileAndUpdatesAcrossHoursLeaveExactlyTheirUsers) {
  // A newer central file, consumed by the first import; then one update file an hour.
  userFile("users2.prf", {"alice:pw-a", "bob:pw-b", "carol:pw-c:rs-c", "gina:pw-g"});
  updateFile("add-dave", {"--add=dave:pw-d:rs-d"});
  updateFile("frank-alice-bob", {"--add=frank:pw-f", "--del=alice", "--add=bob:pw-b2"});
  // Newer than the file above: applied after it, frank stays deleted.
  updateFile("no-frank-key", {"--del=frank", "--tv-key=00112233445566778899aabbccddeeff"});
  updateFile("keep", {"--keep=bob,dave,gina,frank"});
  configure(
      "user_file=/root/users.prf\nremove_user_file=1\nupdate_directory=/srv/upd\ncomputer_id=AB12CD34\n"
      "daemon_start_delay=0\ndaemon_period=60\nremove_update_files=1\nverbose=2\n");
  script("copy-in host/users2.prf /root/users.prf\ncopy-in host/add-dave /srv/upd/rc_AB12CD34.20240101003000\n");

  const int pid = startDaemon();
  ASSERT_GT(pid, 0);
  EXPECT_NE(log().find("Update of user file \"/root/users.prf\" successful (returncode 0)."), std::string::npos);
  // Dave's file, dropped before the start, went in the first cycle, after the central file.
  EXPECT_EQ(script("ls /root\n").find("users.prf"), std::string::npos);
  EXPECT_EQ(script("ls /srv/upd\n"), "kvat-pc> ls /srv/upd\n");
  script("copy-in host/no-frank-key /srv/upd/rc_AB12CD34.20240101020000\n"
         "copy-in host/frank-alice-bob /srv/upd/rc_AB12CD34.20240101013000\n"
         "copy-in host/keep /srv/upd/rc_XY98ZW76.20240101010000\n"  // another computer's
         "sleep 3600\n");
  EXPECT_EQ(script("ls /srv/upd\n"), "kvat-pc> ls /srv/upd\nrc_XY98ZW76.20240101010000\n");
  script("copy-in host/keep /srv/upd/rc_AB12CD34.20240101030000\nsleep 3600\n");
  EXPECT_EQ(script("ls /srv/upd\n"), "kvat-pc> ls /srv/upd\nrc_XY98ZW76.20240101010000\n");
  EXPECT_EQ(script("ls /tmp\n"), "kvat-pc> ls /tmp\n");  // no table left behind on the way

  const std::string imports = log();
  const auto order = [&](const char* name) { return imports.find(std::string("/srv/upd/") + name + "\" successful"); };
  EXPECT_LT(order("rc_AB12CD34.20240101013000"), order("rc_AB12CD34.20240101020000")) << imports;
  EXPECT_NE(order("rc_AB12CD34.20240101030000"), std::string::npos) << imports;
  EXPECT_EQ(imports.find("rc_XY98ZW76"), std::string::npos);
  // The consumed central file: the import says it is gone, as it would without the checks.
  EXPECT_NE(imports.find("\"/root/users.prf\" unsuccessful (returncode -16)"), std::string::npos);
  EXPECT_EQ(imports.find("Refusing"), std::string::npos);
  EXPECT_EQ(imports.find("pw-"), std::string::npos);

  // The key record: tag, length 16 and the key, once.
  std::string keyRecord = {static_cast<char>(KVAT_TAG_TREVOMI_KEY & 0xFF), static_cast<char>(KVAT_TAG_TREVOMI_KEY >> 8),
                           16, 0};
  for (int i = 0; i < 16; ++i) keyRecord += static_cast<char>(i * 0x11);
  const std::string table = rawUserTable();
  EXPECT_NE(table.find(keyRecord), std::string::npos);
  EXPECT_EQ(table.find(keyRecord), table.rfind(keyRecord));

  // SIGTERM: status 0, the pid file gone.
  script("kill " + std::to_string(pid) + "\nsleep 1\n");
  ASSERT_FALSE(running(pid));
  EXPECT_EQ(console->pc().process(pid)->exit.status, 0);
  EXPECT_EQ(script("ls /var/run\n"), "kvat-pc> ls /var/run\n");
  EXPECT_NE(log().find("Kelvatra daemon terminated."), std::string::npos);

  expectLogOns({
      {"alice", "pw-a", unknown("alice")},
      {"bob", "pw-b", wrong("bob")},
      {"bob", "pw-b2", on("bob")},
      {"carol", "pw-c", unknown("carol")},
      {"carol", "rs-c", unknown("carol")},
      {"dave", "pw-d", on("dave")},
      {"dave", "rs-d", on("dave")},
      {"frank", "pw-f", unknown("frank")},
      {"gina", "pw-g", on("gina")},
  });
}

// A broken update file (one still being copied, say) fails and stays, and holds back the
// newer file after it: taken first, that one would be undone by the older file once it
// goes in.  Once the broken file is gone the next cycle imports the newer one.  The
// central file, configured without removal, is still there after each pass; while group
// and others may read it, which gives them the disk key, each pass warns.
TEST_F(KvatdCentral, ABrokenUpdateFileStaysAndHoldsBackTheNewerOnesAndTheKeptCentralFileSurvives) {
  updateFile("add-dave", {"--add=dave:pw-d"});
  {
    const std::string whole = kvat_test::e2e::readHost(machine / kvatpc::kHostFolder / "add-dave");
    std::ofstream(machine / kvatpc::kHostFolder / "broken", std::ios::binary) << whole.substr(0, 40);
  }
  configure("user_file=/root/users.prf\nupdate_directory=/srv/upd\ncomputer_id=AB12CD34\ndaemon_start_delay=0\n"
            "daemon_period=60\nremove_update_files=1\nverbose=1\n");
  script("copy-in host/users.prf /root/users.prf\n"
         "copy-in host/broken /srv/upd/rc_AB12CD34.20240101010000\n"
         "copy-in host/add-dave /srv/upd/rc_AB12CD34.20240101020000\nchmod 0644 /root/users.prf\n");
  const int pid = startDaemon();
  ASSERT_GT(pid, 0);
  const std::string held = log();
  const std::string readable =
      "Warning: user file \"/root/users.prf\" carries the keys of this computer but is readable by group or others\n";
  EXPECT_NE(held.find(readable), std::string::npos) << held;
  EXPECT_NE(held.find("\"/root/users.prf\" successful"), std::string::npos) << held;
  EXPECT_NE(held.find("\"/srv/upd/rc_AB12CD34.20240101010000\" unsuccessful"), std::string::npos) << held;
  EXPECT_NE(held.find(" Update file \"/srv/upd/rc_AB12CD34.20240101010000\" not imported: the later update files "
                      "wait until it is imported or removed.\n"),
            std::string::npos)
      << held;
  EXPECT_EQ(held.find("rc_AB12CD34.20240101020000"), std::string::npos) << held;
  EXPECT_EQ(script("ls /srv/upd\n"),
            "kvat-pc> ls /srv/upd\nrc_AB12CD34.20240101010000\nrc_AB12CD34.20240101020000\n");

  script("chmod 0600 /root/users.prf\nrm /srv/upd/rc_AB12CD34.20240101010000\nsleep 3600\nkill " +
         std::to_string(pid) + "\nsleep 1\n");
  const std::string lines = log();
  EXPECT_EQ(lines.find(readable, held.size()), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"/srv/upd/rc_AB12CD34.20240101020000\" successful", held.size()), std::string::npos)
      << lines;
  EXPECT_EQ(script("ls /srv/upd\n"), "kvat-pc> ls /srv/upd\n");
  EXPECT_NE(script("ls /root\n").find("users.prf\n"), std::string::npos);
  EXPECT_EQ(script("ls /tmp\n"), "kvat-pc> ls /tmp\n");
  expectLogOns({{"dave", "pw-d", on("dave")}, {"carol", "rs-c", on("carol")}});
}

// The table is written over its run and read back raw through the driver's one-sector
// I/O, which each kernel series' binding does its own way.
class HandImport : public KvatdCentral, public testing::WithParamInterface<const char*> {
 protected:
  HandImport() { kernel_ = GetParam(); }

  // kvat_ctrl under another name, signalled when it is to write the product table.
  void addSignalledCtrl(const char* name, int sig) {
    console->addProgram(name, [this, sig](int argc, char** argv) {
      SignalAtTheTable backend(sys::sys(), console->pc(), sig);
      sys::ScopedSystem scope(backend);
      std::vector<char*> args(argv, argv + argc);
      std::string ctrl = "kvat_ctrl";
      args[0] = ctrl.data();
      return kvat_ctrl_main(argc, args.data());
    });
  }
};

// kvat_ctrl by hand: an update file, then a whole central file; each time the next boot
// logs on from what was imported.
TEST_P(HandImport, OnTheEncryptedDiskReachesTheLoader) {
  updateFile("dave-not-carol", {"--add=dave:pw-d", "--del=carol"});
  userFile("users3.prf", {"alice:pw-a2", "hank:pw-h"});
  const std::string update = script(
      "copy-in host/dave-not-carol /root/rc_AB12CD34.20240101010000\n"
      "kvat_ctrl --import_user_file --user_file=/root/rc_AB12CD34.20240101010000 --computer_id=AB12CD34 "
      "--remove_user_file\n");
  EXPECT_EQ(update.find("exit status"), std::string::npos) << update;
  EXPECT_EQ(script("ls /root\n").find("rc_AB12CD34"), std::string::npos);  // consumed
  expectLogOns({
      {"alice", "pw-a", on("alice")},
      {"bob", "pw-b", on("bob")},
      {"carol", "pw-c", unknown("carol")},
      {"carol", "rs-c", unknown("carol")},
      {"dave", "pw-d", on("dave")},
  });

  // Taken straight from the read-only host folder: imported, and the file that can be
  // neither removed nor stamped, and so would be taken again, is named.
  const std::string central = script(
      "kvat_ctrl --import_user_file --user_file=/host/users3.prf --computer_id=AB12CD34 --remove_user_file\n");
  EXPECT_EQ(central.find("exit status"), std::string::npos) << central;
  EXPECT_NE(central.find("Unable to remove or stamp the imported file \"/host/users3.prf\" (Read-only file system): "
                         "remove it by hand!\n"),
            std::string::npos)
      << central;
  expectLogOns({
      {"alice", "pw-a", wrong("alice")},
      {"alice", "pw-a2", on("alice")},
      {"bob", "pw-b", unknown("bob")},
      {"dave", "pw-d", unknown("dave")},
      {"hank", "pw-h", on("hank")},
  });
}

// An import cut short after the table that outgrew its run was placed anew, before the
// product table names the new run: the loader still reads the old run, which no file
// written afterwards may take, and the next import finishes the work.
TEST_P(HandImport, CutBeforeTheProductTableLeavesTheLoaderItsTable) {
  numberedUsersFile("moves.prf", 700);
  addSignalledCtrl("kvat_ctrl-cut", SIGKILL);
  const std::string cut = script(
      "copy-in host/moves.prf /root/moves.prf\n"
      "kvat_ctrl-cut --import_user_file --user_file=/root/moves.prf --computer_id=AB12CD34\n");
  ASSERT_NE(cut.find("(kvat_ctrl-cut ended by signal 9)"), std::string::npos) << cut;

  script("dd if=/dev/zero of=/boot/fill bs=1M count=64\nrm /boot/fill\n");  // every free block written
  expectLogOns({{"u700", "p700", unknown("u700")}, {"alice", "pw-a", on("alice")}});

  const std::string again = script(
      "kvat_ctrl --import_user_file --user_file=/root/moves.prf --computer_id=AB12CD34\nls -a /boot/.kelvatra\n");
  EXPECT_EQ(again.find("exit status"), std::string::npos) << again;
  EXPECT_TRUE(again.ends_with("\n.\n..\nkv_audit.bin\nkv_code.bin\nkv_logo.bin\nkv_user.bin\n")) << again;
  expectLogOns({{"u700", "p700", on("u700")}, {"alice", "pw-a", unknown("alice")}});
}

// Ctrl-C while a user table lies over its run and the product table still gives the old
// entry: the loader would read the new table by the old length, and nobody would put it
// back.  The signal ends the program once the import or the update is done (the imported
// file consumed, the update's success said), by hand import and by update alike.
TEST_P(HandImport, CtrlCBetweenTheUserTableAndTheProductTableWaitsForTheProductTable) {
  addSignalledCtrl("kvat_ctrl-int", SIGINT);
  // Five users outgrow the sector of three, but not the run's reserve.
  userFile("five.prf", {"carol:pw-c", "dave:pw-d", "erin:pw-e", "frank:pw-f", "bob:pw-b"});
  const std::string imported = script(
      "copy-in host/five.prf /root/five.prf\n"
      "kvat_ctrl-int -v --import_user_file --user_file=/root/five.prf --computer_id=AB12CD34 --remove_user_file\n");
  EXPECT_NE(imported.find("Existing file overwritten (/boot/.kelvatra/kv_user.bin).\n"), std::string::npos)
      << imported;
  EXPECT_NE(imported.find("(kvat_ctrl-int ended by signal 2)"), std::string::npos) << imported;
  EXPECT_EQ(script("ls /root\n").find("five.prf"), std::string::npos);  // not to be applied again
  script("dd if=/dev/zero of=/boot/fill bs=1M count=64\nrm /boot/fill\n");
  // The last log-on leaves the machine up for what follows.
  expectLogOns({{"alice", "pw-a", unknown("alice")}, {"erin", "pw-e", on("erin")}, {"bob", "pw-b", on("bob")}});

  userFile("two.prf", {"gina:pw-g", "bob:pw-b2"});
  const std::string updated =
      script("kvat_ctrl-int -u --force --user_file=/host/two.prf --computer_id=AB12CD34\n");
  EXPECT_NE(updated.find("Update successful.\n(kvat_ctrl-int ended by signal 2)"), std::string::npos) << updated;
  script("dd if=/dev/zero of=/boot/fill bs=1M count=64\nrm /boot/fill\n");
  expectLogOns({{"erin", "pw-e", unknown("erin")}, {"gina", "pw-g", on("gina")}, {"bob", "pw-b2", on("bob")}});
}

// An import cut short after the table grew over its run in place, before the product
// table lists the longer run (put back by hand here): the table on the disk ends inside
// the new user's record.  The next imports take the records that lie whole in the listed
// run, so the user comes in again and the ones added afterwards are found behind them.
TEST_P(HandImport, CutAfterTheTableGrewInPlaceLosesOnlyTheUserItWasAdding) {
  updateFile("add-dave", {"--add=dave:pw-d:rs-d"});
  updateFile("add-erin", {"--add=erin:pw-e:rs-e"});
  const KELVATRA_MBR_TABLE before = productTable();
  const std::string grown = script("kvat_ctrl --import_user_file --user_file=/host/add-dave --computer_id=AB12CD34\n");
  ASSERT_EQ(grown.find("exit status"), std::string::npos) << grown;
  ASSERT_GT(productTable().user_length_sectors, before.user_length_sectors);
  script("table /dev/hda user_length_sectors=" + std::to_string(before.user_length_sectors) + "\n");
  const std::string again = script(
      "kvat_ctrl --import_user_file --user_file=/host/add-dave --computer_id=AB12CD34\n"
      "kvat_ctrl --import_user_file --user_file=/host/add-erin --computer_id=AB12CD34\n");
  EXPECT_EQ(again.find("exit status"), std::string::npos) << again;
  expectLogOns({{"dave", "pw-d", on("dave")}, {"erin", "pw-e", on("erin")}, {"carol", "rs-c", on("carol")}});
}

INSTANTIATE_TEST_SUITE_P(Kernels, HandImport, testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

// Imports by hand that are refused say why: a central file for another computer (the
// computer ID, which guards the record's key, unsaid), and an update file over a disk
// whose product table names no user table, which is not the file's fault.
TEST_F(KvatdCentral, RefusedImportsSayWhy) {
  ASSERT_EQ(kvatpc::commandUserFile({machine.string(), "other.prf", "--computer-id=AB12CD34", "--hostname=pc9",
                                     "--user=zed:pw-z", kSeed}),
            0);
  updateFile("add-dave", {"--add=dave:pw-d:rs-d"});
  const std::string refused =
      script("kvat_ctrl --import_user_file --user_file=/host/other.prf --computer_id=AB12CD34\n");
  EXPECT_NE(refused.find("Unable to handle software version user file \"/host/other.prf\": no computer record in it "
                         "opens with the host name \"pc1\" and the computer ID given!\n"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("exit status"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("AB12CD34!"), std::string::npos) << refused;
  // The installation reads the same file the same way.
  const std::string notInstalled =
      script("kvat_ctrl -i --single=0 --user_file=/host/other.prf --computer_id=AB12CD34 --force\n");
  EXPECT_NE(notInstalled.find("Unable to handle software version user file \"/host/other.prf\": no computer record "
                              "in it opens with the host name \"pc1\" and the computer ID given!\n"),
            std::string::npos)
      << notInstalled;

  const std::string noTable =
      script("table /dev/hda user_start_sector=0 user_length_sectors=0\n"
             "kvat_ctrl --import_user_file --user_file=/host/add-dave --computer_id=AB12CD34\n");
  EXPECT_NE(noTable.find("The product table on /dev/hda names no user table!\n"
                         "Error: the user update file \"/host/add-dave\" could not be applied!\n"),
            std::string::npos)
      << noTable;
}

// A user file of another computer is refused without the computer ID configured: it
// protects the key of the computer record, and the daemon's log is world-readable.  By
// hand, by the update command and by the daemon at its most talkative.
TEST_F(KvatdCentral, AUserFileOfAnotherComputerIsRefusedWithoutTheConfiguredComputerId) {
  ASSERT_EQ(kvatpc::commandUserFile({machine.string(), "foreign.prf", "--computer-id=ZZ99ZZ99", "--user=zed:pw-z",
                                     kSeed}),
            0);
  const std::string refusal = "Error: the configured computer ID differs from the computer ID in user file!\n";
  for (const char* command : {"kvat_ctrl --import_user_file --user_file=/host/foreign.prf --computer_id=AB12CD34",
                              "kvat_ctrl -u --force --user_file=/host/foreign.prf --computer_id=AB12CD34"}) {
    const std::string out = script(std::string(command) + "\n");
    const std::string said = out.substr(out.find('\n') + 1);  // past the echoed command line
    EXPECT_NE(said.find(refusal), std::string::npos) << out;
    EXPECT_NE(said.find("exit status"), std::string::npos) << out;
    EXPECT_EQ(said.find("AB12CD34"), std::string::npos) << out;
  }

  configure("user_file=/root/users.prf\ncomputer_id=AB12CD34\ndaemon_start_delay=0\nverbose=3\n");
  script("copy-in host/foreign.prf /root/users.prf\n");
  const int pid = startDaemon();
  ASSERT_GT(pid, 0);
  script("kill " + std::to_string(pid) + "\nsleep 1\n");
  const std::string lines = log();
  EXPECT_NE(lines.find(refusal), std::string::npos) << lines;
  EXPECT_EQ(lines.find("AB12CD34"), std::string::npos) << lines;
  expectLogOns({{"zed", "pw-z", unknown("zed")}});
}

// A table that outgrows the run of the installed file and its reserve moves to a new
// run: written raw there for the loader, and the old run, free again in the file system,
// is encrypted like any other sectors once a file lands on it.
TEST_F(KvatdCentral, HandImportOfATableTooBigForItsRunMovesIt) {
  numberedUsersFile("big.prf", 660);
  const std::string before = rawUserTable();
  {
    std::ofstream fill(machine / kvatpc::kHostFolder / "fill", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < (3 << 20) / 16; ++i) fill << "PLAINTEXT-MARK.\n";
  }
  const std::string moved = script(
      "copy-in host/big.prf /root/big.prf\n"
      "kvat_ctrl -v --import_user_file --user_file=/root/big.prf --computer_id=AB12CD34\n");
  EXPECT_NE(moved.find("New file created (/boot/.kelvatra/kv_user.bin).\n"), std::string::npos) << moved;
  const std::string after = rawUserTable();
  EXPECT_NE(after.substr(0, after.find(':')), before.substr(0, before.find(':')));
  EXPECT_GT(after.size(), 500000u);

  script("copy-in host/fill /boot/fill\n");
  (void)console->pc().sync();
  const std::string image = kvat_test::e2e::readHost(machine / "hda.img");
  EXPECT_EQ(image.find("PLAINTEXT-MARK"), std::string::npos);
  // The fill did land on the old run: its sectors no longer hold the old table.
  const std::size_t oldStart = std::stoul(before.substr(0, before.find(':')));
  const std::string oldTable = before.substr(before.find(':') + 1);
  EXPECT_NE(image.substr(oldStart * KVAT_SECTOR_SIZE, oldTable.size()), oldTable);
  expectLogOns({
      {"u660", "r660", on("u660")},
      {"u1", "p1", on("u1")},
      {"alice", "pw-a", unknown("alice")},
  });
}

// Update files another user could have written or pointed elsewhere: each refused with a
// line in the log, nothing imported, nothing removed, the loader's table as it was.
TEST_F(KvatdCentral, PlantedUpdateFilesAreRefusedAndImportNothing) {
  updateFile("evil", {"--keep=mallory", "--add=mallory:pw-m"});
  configure("update_directory=/srv/upd\ncomputer_id=AB12CD34\ndaemon_start_delay=0\ndaemon_period=60\n"
            "remove_update_files=1\nverbose=1\n");
  const std::string planted = script(
      "copy-in host/evil /root/evil\n"
      "ln -s /root/evil /srv/upd/rc_AB12CD34.20240101010000\n"
      "copy-in host/evil /srv/upd/rc_AB12CD34.20240101020000\n"
      "chmod 0664 /srv/upd/rc_AB12CD34.20240101020000\n"
      "chmod 0777 /srv/upd\n"
      "as 1000 plant /host/evil /srv/upd/rc_AB12CD34.20240101030000\n"
      "chmod 0755 /srv/upd\n"
      "ls -l /srv/upd\n");
  EXPECT_EQ(planted.find("exit status"), std::string::npos) << planted;
  EXPECT_NE(planted.find(" 1000 root "), std::string::npos) << planted;  // someone else's file
  const std::string before = rawUserTable();

  const int pid = startDaemon();
  ASSERT_GT(pid, 0);
  script("sleep 3600\nkill " + std::to_string(pid) + "\nsleep 1\n");
  const std::string lines = log();
  for (const char* refusal :
       {"Refusing update file source \"/srv/upd/rc_AB12CD34.20240101010000\": it is a symbolic link\n",
        "Refusing update file source \"/srv/upd/rc_AB12CD34.20240101020000\": it is writable by group or others\n",
        "Refusing update file source \"/srv/upd/rc_AB12CD34.20240101030000\": it is not owned by root\n"}) {
    EXPECT_NE(lines.find(refusal), std::string::npos) << refusal << lines;
  }
  EXPECT_EQ(lines.find("successful"), std::string::npos) << lines;
  EXPECT_TRUE(rawUserTable() == before);
  // Neither the link's target nor the planted files were consumed or stamped.
  const std::string left = script("ls -l /srv/upd\nls -l /root\n");
  for (const char* name : {"rc_AB12CD34.20240101010000 -> /root/evil", "rc_AB12CD34.20240101020000",
                           "rc_AB12CD34.20240101030000"}) {
    EXPECT_NE(left.find(name), std::string::npos) << name << left;
  }
  script("copy-out /root/evil evil.after\n");
  EXPECT_EQ(kvat_test::e2e::readHost(machine / "evil.after"),
            kvat_test::e2e::readHost(machine / kvatpc::kHostFolder / "evil"));

  // The configured user file under the same rule.
  configure("user_file=/root/users.prf\ncomputer_id=AB12CD34\ndaemon_start_delay=0\nverbose=1\n");
  userFile("users4.prf", {"mallory:pw-m"});
  script("copy-in host/users4.prf /root/users.prf\nchmod 0666 /root/users.prf\n");
  const int second = startDaemon();
  ASSERT_GT(second, 0);
  script("kill " + std::to_string(second) + "\nsleep 1\n");
  EXPECT_NE(log().find("Refusing user file source \"/root/users.prf\": it is writable by group or others\n"),
            std::string::npos);
  EXPECT_TRUE(rawUserTable() == before);
  expectLogOns({{"mallory", "pw-m", unknown("mallory")}, {"alice", "pw-a", on("alice")}});
}

// Imports that fail on the way, by hand and by the daemon, each with the removal of its
// input asked for: each says why, leaves the input where it was and byte for byte as it
// was, the loader's sectors as they were and no table in /tmp; once the cause is gone
// the next import takes the file and consumes it.
TEST_F(KvatdCentral, FailedImportsKeepTheirInputAndTheLoadersTableUntilTheNextSuccess) {
  numberedUsersFile("big.prf", 5300);  // more than the 4 MB an ext2 file of 4096-byte blocks can be placed in
  updateFile("add-dave", {"--add=dave:pw-d:rs-d"});
  updateFile("add-erin", {"--add=erin:pw-e:rs-e"});
  updateFile("add-gina", {"--add=gina:pw-g:rs-g"});
  userFile("users5.prf", {"alice:pw-a", "bob:pw-b", "carol:pw-c:rs-c", "frank:pw-f:rs-f"});
  userFile("users6.prf", {"alice:pw-a", "hank:pw-h"});
  {
    const std::string whole = kvat_test::e2e::readHost(machine / kvatpc::kHostFolder / "users5.prf");
    std::ofstream(machine / kvatpc::kHostFolder / "users5.cut", std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  sim::Disk& hda = *console->pc().hardware().disk("hda");
  std::uint32_t userStart = 0;

  struct Case {
    const char* what;
    std::string input;  // in the host folder
    std::string path;   // in the machine
    std::function<void()> breakIt, mend;  // mend empty: the file can never go in
    std::string byHand, byDaemon;          // what the import says
    std::string whole;                     // the file that goes in after mending, when another
  };
  const std::string central = "/root/users.prf";
  const std::vector<Case> cases = {
      {"too big", "big.prf", central, [] {}, nullptr, "too big for ext2/ext3", "too big for ext2/ext3", ""},
      {"unmounted installation partition", "add-dave", "/srv/upd/rc_AB12CD34.20240101010000",
       [&] { script("umount /boot\n"); }, [&] { script("mount /dev/hda2 /boot\n"); },
       "Unable to find the mounted partition of the installed user file on /dev/hda",
       "Unable to find the mounted partition of the installed user file on /dev/hda", ""},
      {"unwritable run", "add-erin", "/srv/upd/rc_AB12CD34.20240101020000",
       [&] {
         userStart = productTable().user_start_sector;
         hda.inject_error(sim::ErrorRule{.first = userStart + 1, .count = 64, .reads = false});
       },
       [&] { hda.clear_errors(); }, "Unable to install Kelvatra user file /srv/upd/rc_AB12CD34.20240101020000!",
       "kvat_updateKelvatraFile(): kvat_writeFileSectorwise() failed!", ""},
      // The grown table goes over its run, whose new length sector 1 does not take.
      {"unwritable product table", "add-gina", "/srv/upd/rc_AB12CD34.20240101030000",
       [&] { hda.inject_error(sim::ErrorRule{.first = KVAT_BOOT_SECTOR_TABLE, .count = 1, .reads = false}); },
       [&] { hda.clear_errors(); },
       "unable to write to (/dev/hda)!\nThe files already rewritten were put back as they were.\n",
       "kvat_putBackOverwritten(): kv_user.bin put back over sectors ", ""},
      {"truncated file", "users5.cut", central, [] {}, [] {}, "is truncated: it holds", "is truncated: it holds",
       "users5.prf"},
      {"damaged table", "users6.prf", central,
       [&] {
         userStart = productTable().user_start_sector;
         script("table hda user_start_sector=0\n");
       },
       [&] { script("table hda user_start_sector=" + std::to_string(userStart) + "\n"); },
       "places the user table at sector 0, in front of the first partition",
       "places the user table at sector 0, in front of the first partition", ""},
  };

  for (const bool daemon : {false, true}) {
    int pid = 0;
    if (daemon) {
      configure("user_file=" + central + "\nremove_user_file=1\nupdate_directory=/srv/upd\ncomputer_id=AB12CD34\n"
                "daemon_start_delay=0\ndaemon_period=1\nremove_update_files=1\nverbose=1\n");
      pid = startDaemon();
      ASSERT_GT(pid, 0);
    }
    // One import of the file at `path`: by hand its output, by the daemon the log lines
    // of the next cycle.
    const auto import = [&](const std::string& path) {
      if (!daemon) {
        return script("kvat_ctrl --import_user_file --user_file=" + path +
                      " --computer_id=AB12CD34 --remove_user_file\n");
      }
      const std::size_t seen = log().size();
      script("sleep 60\n");
      return log().substr(seen);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (daemon ? " by kvatd" : " by hand"));
      const KELVATRA_MBR_TABLE before = productTable();
      const std::string tableBefore = rawUserTable();
      c.breakIt();
      const std::string view = loaderView(before);
      script("copy-in host/" + c.input + " " + c.path + "\n");
      for (int attempt = 0; attempt < (c.mend ? 1 : 2); ++attempt) {
        const std::string said = import(c.path);
        EXPECT_NE(said.find(daemon ? c.byDaemon : c.byHand), std::string::npos) << said;
        if (daemon) {
          EXPECT_NE(said.find("\"" + c.path + "\" unsuccessful (returncode "), std::string::npos) << said;
        } else {
          EXPECT_NE(said.find("(kvat_ctrl exit status "), std::string::npos) << said;
        }
        EXPECT_TRUE(unchanged(c.path, c.input));
        EXPECT_TRUE(loaderView(before) == view);
        EXPECT_EQ(script("ls /tmp\n"), "kvat-pc> ls /tmp\n");
      }
      if (!c.mend) {
        script("rm " + c.path + "\n");
        continue;
      }
      c.mend();
      if (!c.whole.empty()) script("copy-in host/" + c.whole + " " + c.path + "\n");
      const std::string said = import(c.path);
      if (daemon) {
        EXPECT_NE(said.find("\"" + c.path + "\" successful (returncode 0)"), std::string::npos) << said;
      } else {
        EXPECT_EQ(said.find("exit status"), std::string::npos) << said;
      }
      EXPECT_FALSE(present(c.path));  // consumed
      EXPECT_TRUE(rawUserTable() != tableBefore);
    }
    if (daemon) script("kill " + std::to_string(pid) + "\nsleep 1\n");
  }
  expectLogOns({{"hank", "pw-h", on("hank")}, {"erin", "pw-e", unknown("erin")}});
}

// A period and start delay of no use (negative, or longer than a sleep counts; a number
// past 32 bits wraps into the latter on its way through the configuration file) get the
// defaults of 10 and 90 minutes, said in the log: the daemon neither spins nor sleeps for
// ever, and SIGTERM ends it at once, within its period.
TEST_F(KvatdCentral, OutOfRangePeriodAndStartDelayGetTheDefaults) {
  updateFile("add-dave", {"--add=dave:pw-d"});
  updateFile("del-dave", {"--del=dave"});
  const struct {
    const char* value;
    const char* logged;
  } rows[] = {{"-1", "-1"}, {"99999999999", "1215752191"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    configure(std::string("update_directory=/srv/upd\ncomputer_id=AB12CD34\nremove_update_files=1\nverbose=2\n") +
              "daemon_start_delay=" + row.value + "\ndaemon_period=" + row.value + "\n");
    const std::string first = "/srv/upd/rc_AB12CD34.20240101010000", second = "/srv/upd/rc_AB12CD34.20240101020000";
    script("copy-in host/add-dave " + first + "\n");
    const int pid = startDaemon();  // one second of machine time
    ASSERT_GT(pid, 0);
    script("sleep 540\n");
    EXPECT_TRUE(present(first));  // the start delay is 10 minutes
    script("sleep 120\n");
    EXPECT_FALSE(present(first));
    script("copy-in host/del-dave " + second + "\nsleep 5240\n");
    EXPECT_TRUE(present(second));  // the period is 90 minutes
    script("sleep 200\n");
    EXPECT_FALSE(present(second));
    script("kill " + std::to_string(pid) + "\nsleep 1\n");
    ASSERT_FALSE(running(pid));
    EXPECT_EQ(console->pc().process(pid)->exit.status, 0);
    const std::string lines = log();
    for (const std::string& said :
         {"Invalid timer period: " + std::string(row.logged) + " minutes -> changed to default value: 90 minutes\n",
          "Invalid start delay: " + std::string(row.logged) + " minutes -> changed to default value: 10 minutes\n",
          std::string("start delay is 10 minutes, period is 90 minutes.\n")}) {
      EXPECT_NE(lines.find(said), std::string::npos) << said << lines;
    }
  }
}

// SIGHUP re-reads the configuration: a file that is gone leaves the daemon on its old
// settings; one that leaves no host name ends it with status 1 and its pid file kept.
TEST_F(KvatdCentral, HangupWithTheConfigurationGoneOrBroken) {
  updateFile("add-dave", {"--add=dave:pw-d"});
  configure("update_directory=/srv/upd\ncomputer_id=AB12CD34\ndaemon_start_delay=0\ndaemon_period=60\n"
            "remove_update_files=1\nverbose=2\n");
  const int pid = startDaemon();
  ASSERT_GT(pid, 0);
  script("rm /etc/kelvatra.conf\nkill -HUP " + std::to_string(pid) +
         "\nsleep 10\ncopy-in host/add-dave /srv/upd/rc_AB12CD34.20240101010000\nsleep 3600\n");
  EXPECT_TRUE(running(pid));
  const std::string lines = log();
  EXPECT_NE(lines.find("/etc/kelvatra.conf: No such file or directory\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"/srv/upd/rc_AB12CD34.20240101010000\" successful"), std::string::npos) << lines;

  script("write /etc/kelvatra.conf 'hostname=\"\"'\nkill -HUP " + std::to_string(pid) + "\nsleep 10\n");
  ASSERT_FALSE(running(pid));
  EXPECT_EQ(console->pc().process(pid)->exit.status, 1);
  EXPECT_NE(log().find("Undefined hostname (use option --hostname)!\n"), std::string::npos);
  EXPECT_EQ(script("cat /var/run/kvatd.pid\n"), "kvat-pc> cat /var/run/kvatd.pid\n" + std::to_string(pid) + "\n");
  expectLogOns({{"dave", "pw-d", on("dave")}});
}

// After its start the daemon's standard error is its log, which every user may read: a
// configuration re-read on SIGHUP reports its invalid lines there, and a line that names a
// secret keeps the secret out of the log however the typo fell.
TEST_F(KvatdCentral, HangupWithInvalidSecretLinesKeepsTheSecretsOutOfTheLog) {
  configure("update_directory=/srv/upd\ncomputer_id=AB12CD34\ndaemon_start_delay=0\ndaemon_period=60\n");
  const int pid = startDaemon();
  ASSERT_GT(pid, 0);
  script("write /etc/kelvatra.conf 'password_reset_code reset-4711\\npassword: pass-4711\\n"
         "password_reset_code=re=set-4711\\ndisk_key 00112233=\\n'\nkill -HUP " + std::to_string(pid) +
         "\nsleep 10\n");
  EXPECT_TRUE(running(pid));
  const std::string lines = log();
  for (const char* said : {"\": password_reset_code ***\n", "\": password:***\n", "\": password_reset_code=***\n",
                           "\": disk_key ***\n"}) {
    EXPECT_NE(lines.find(said), std::string::npos) << said << lines;
  }
  for (const char* secret : {"4711", "00112233"}) EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
  EXPECT_NE(script("ls -l /var/log/kvatd.log\n").find("-rw-r--r-- "), std::string::npos);
  script("kill " + std::to_string(pid) + "\nsleep 1\n");
}

// A daemon that cannot fork has not started: its start must not be reported as a success.
TEST_F(KvatdCentral, ForkFailureIsAFailedStart) {
  configure("user_file=/root/users.prf\ndaemon_start_delay=0\n");
  const std::string out = script("kvatd-nofork\nls /var/run\ncat /var/log/kvatd.log\n");
  EXPECT_NE(out.find("(kvatd-nofork exit status 255)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" can't fork"), std::string::npos) << out;
  // Its lock went with it: a daemon starts.
  const int pid = startDaemon();
  EXPECT_GT(pid, 0);
  script("kill " + std::to_string(pid) + "\nsleep 1\n");
}

// SIGTERM while an import runs: the daemon ends as soon as the import is over, before
// the next file and not after the period's sleep.
TEST_F(KvatdCentral, TerminateDuringAnImportEndsTheDaemonBeforeItSleeps) {
  updateFile("add-dave", {"--add=dave:pw-d"});
  updateFile("add-erin", {"--add=erin:pw-e"});
  configure("update_directory=/srv/upd\ncomputer_id=AB12CD34\ndaemon_start_delay=0\ndaemon_period=60\n"
            "remove_update_files=1\nverbose=2\n");
  console->addProgram("kvatd-term-in-import", [this](int argc, char** argv) {
    TermDuringImport backend(sys::sys(), console->pc());
    sys::ScopedSystem scope(backend);
    return kvatd_main(argc, argv);
  });
  const std::string out = script(
      "copy-in host/add-dave /srv/upd/rc_AB12CD34.20240101010000\n"
      "copy-in host/add-erin /srv/upd/rc_AB12CD34.20240101020000\nkvatd-term-in-import\nsleep 1\nls /var/run\n");
  EXPECT_EQ(out.find("exit status"), std::string::npos) << out;
  EXPECT_NE(out.find("kvat-pc> ls /var/run\n"), std::string::npos);
  EXPECT_EQ(out.find("kvatd.pid"), std::string::npos) << out;  // ended, and cleanly
  const std::string lines = log();
  EXPECT_NE(lines.find("\"/srv/upd/rc_AB12CD34.20240101010000\" successful"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("rc_AB12CD34.20240101020000"), std::string::npos) << lines;
  EXPECT_NE(lines.find("00:00:00 2024 Kelvatra daemon terminated."), std::string::npos) << lines;
  EXPECT_EQ(script("ls /srv/upd\n"), "kvat-pc> ls /srv/upd\nrc_AB12CD34.20240101020000\n");
  expectLogOns({{"dave", "pw-d", on("dave")}, {"erin", "pw-e", unknown("erin")}});
}

// kvatd and kvat_ctrl side by side: each reads the installation, makes its table and
// writes it.  Whichever comes second waits until the first has written all of it.
class SideBySide : public KvatdCentral, public testing::WithParamInterface<const char*> {
 protected:
  SideBySide() { kernel_ = GetParam(); }

  // Starts kvatd, stalled at `at` in its first import of an update file for `seconds`,
  // and lets the machine time reach that import.
  void startHeldDaemon(HeldInImport::At at, unsigned seconds = 10) {
    console->addProgram("kvatd-held", [this, at, seconds](int argc, char** argv) {
      HeldInImport backend(sys::sys(), at, seconds, held);
      sys::ScopedSystem scope(backend);
      return kvatd_main(argc, argv);
    });
    const std::string out = script("kvatd-held\nsleep 61\n");
    ASSERT_EQ(out.find("exit status"), std::string::npos) << out;
    ASSERT_TRUE(held) << out;
  }
  // Ends the daemon by SIGTERM, as an administrator ends it: a daemon the machine's
  // power-off takes away never frees its settings.
  void stopDaemon() {
    const std::string out = script(kCatPidFile);
    const int pid = pidFileIn(out);
    ASSERT_GT(pid, 0) << out;
    script("kill " + std::to_string(pid) + "\nsleep 1\n");
    EXPECT_FALSE(running(pid));
  }

  // kvatd's update file deletes bob; the one in /root, for a hand import, adds dave.
  void daemonDeletesBobAndHandAddsDave() {
  updateFile("del-bob", {"--del=bob"});
  updateFile("add-dave", {"--add=dave:pw-d"});
  configure("update_directory=/srv/upd\ncomputer_id=AB12CD34\ndaemon_start_delay=1\ndaemon_period=1\n"
            "remove_update_files=1\n");
  script("copy-in host/del-bob /srv/upd/rc_AB12CD34.20240101010000\n"
         "copy-in host/add-dave /root/rc_AB12CD34.20240101020000\n");
  }

  static constexpr const char* kWaiting =
      "Another program is changing the Kelvatra installation on /dev/hda: waiting up to 30 seconds for it.\n";
  std::atomic<bool> held = false;
};

// The uninstallation while kvatd imports: it gave the loader's files back to /boot's file
// system, and kvatd, past its last look at the installation, put the product table back
// in sectors 1 and 3 and said the import was successful.  Every later cycle then wrote
// the user table over whatever file had taken those blocks.  The uninstallation now waits
// for the import and then removes what it left.
class SideBySidePlain : public SideBySide {
 protected:
  SideBySidePlain() { encrypted_ = false; }
};

TEST_P(SideBySidePlain, AnUninstallationWaitsForAnImportAndItsFreedBlocksKeepLaterFiles) {
  updateFile("add-dave", {"--add=dave:pw-d"});
  // The central file is imported in every cycle; the update file changes the table's
  // length, so that the import writes the product table too.
  configure("user_file=/root/users.prf\nupdate_directory=/srv/upd\ncomputer_id=AB12CD34\n"
            "daemon_start_delay=1\ndaemon_period=1\n");
  script("copy-in host/users.prf /root/users.prf\ncopy-in host/add-dave /srv/upd/rc_AB12CD34.20240101010000\n");
  ASSERT_NO_FATAL_FAILURE(startHeldDaemon(HeldInImport::At::ProductTable));

  const std::string removed = script("kvat_ctrl -d --force\n");
  EXPECT_NE(removed.find(std::string("kvat_ctrl -d --force\n") + kWaiting), std::string::npos) << removed;
  EXPECT_NE(removed.find("Uninstallation of Kelvatra finished.\n"), std::string::npos) << removed;
  EXPECT_EQ(script("table /dev/hda\n"), "kvat-pc> table /dev/hda\ntable: /dev/hda: no product table in sector 1\n");

  // Every free block of /boot taken by a file of zeros, then three more cycles.
  script("dd if=/dev/zero of=/boot/fill bs=64K\nsleep 180\ncopy-out /boot/fill fill\n");
  const std::string fill = kvat_test::e2e::readHost(machine / "fill");
  EXPECT_GT(fill.size(), 4000000u);
  EXPECT_EQ(fill.find_first_not_of('\0'), std::string::npos) << "written over at byte " << fill.find_first_not_of('\0');
  EXPECT_EQ(script("table /dev/hda\n"), "kvat-pc> table /dev/hda\ntable: /dev/hda: no product table in sector 1\n");
  stopDaemon();
}

// An update or a second uninstallation that looked at the installation before it waited
// for an uninstallation finds no installation once it has the disk: it says so, as it
// would have had it come after, and writes nothing.
TEST_P(SideBySidePlain, AChangeThatWaitedForAnUninstallationSaysTheInstallationIsGone) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-u", "--force"}, "Kelvatra seems to be NOT installed on this device (/dev/hda)!\n"},
      {{"-d", "--force"}, "Kelvatra is not installed on device /dev/hda!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string said;
    int pid = -1;
    console->addProgram("kvat_ctrl-first", [&](int argc, char** argv) {
      BesideAtFirstWrite backend(sys::sys(), console->pc(), c.args, 3, said, pid);
      sys::ScopedSystem scope(backend);
      std::vector<char*> args(argv, argv + argc);
      std::string ctrl = "kvat_ctrl";
      args[0] = ctrl.data();
      return kvat_ctrl_main(argc, args.data());
    });
    const std::string removed = script("kvat_ctrl-first -d --force\n");
    EXPECT_NE(removed.find("Uninstallation of Kelvatra finished.\n"), std::string::npos) << removed;
    ASSERT_GT(pid, 0);
    (void)console->pc().wait(pid);
    const auto second = console->pc().process(pid);
    ASSERT_TRUE(second && !second->running);
    EXPECT_EQ(second->exit.status, 255) << said;
    EXPECT_EQ(said, kWaiting + c.says);
    const std::string boot = script("table /dev/hda\nls -a /boot\n");
    EXPECT_EQ(boot, "kvat-pc> table /dev/hda\ntable: /dev/hda: no product table in sector 1\n"
                    "kvat-pc> ls -a /boot\n.\n..\nlost+found\n");
    // Installed again for the next case.
    const std::string again = script(
        "reboot\nmodprobe kvat install=1\n"
        "kvat_ctrl -i --single=0 --user_file=/host/users.prf --computer_id=AB12CD34 --force\n"
        "reboot --handover hd=aes256:" + std::string(64, '7') + ",fd=none:00,rd=none:00,policy=1\n");
    ASSERT_NE(again.find("Installation successful.\n"), std::string::npos) << again;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SideBySidePlain, testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

// An update by hand while kvatd writes another's user table: the hand import wrote its
// table into the same run between kvatd's sectors, and the loader read a table of both
// (or kvatd's alone) while both programs said they had succeeded.  The hand import now
// waits, and applies its file over the table kvatd wrote.
TEST_P(SideBySide, AHandImportWaitsForTheDaemonsImportAndBothGoIn) {
  ASSERT_NO_FATAL_FAILURE(daemonDeletesBobAndHandAddsDave());
  ASSERT_NO_FATAL_FAILURE(startHeldDaemon(HeldInImport::At::InstalledFile));

  const std::string byHand = script(
      "kvat_ctrl --import_user_file --user_file=/root/rc_AB12CD34.20240101020000 --computer_id=AB12CD34 "
      "--remove_user_file\n");
  EXPECT_NE(byHand.find(kWaiting), std::string::npos) << byHand;
  EXPECT_EQ(byHand.find("exit status"), std::string::npos) << byHand;
  EXPECT_FALSE(present("/srv/upd/rc_AB12CD34.20240101010000"));
  EXPECT_EQ(log().find("changed while"), std::string::npos);
  stopDaemon();
  expectLogOns({{"bob", "pw-b", unknown("bob")}, {"dave", "pw-d", on("dave")}, {"alice", "pw-a", on("alice")}});
}

// What the lock cannot keep out, a program that takes none, the daemon still sees at its
// last look before it writes: it writes nothing, keeps its file and applies it over the
// other program's table in the next cycle.
TEST_P(SideBySide, AnImportThatTakesNoLockIsSeenByTheDaemonsImportAndNotLost) {
  ASSERT_NO_FATAL_FAILURE(daemonDeletesBobAndHandAddsDave());
  console->addProgram("kvat_ctrl-nolock", [](int argc, char** argv) {
    NoLock backend(sys::sys());
    sys::ScopedSystem scope(backend);
    std::string ctrl = "kvat_ctrl";
    argv[0] = ctrl.data();
    return kvat_ctrl_main(argc, argv);
  });
  ASSERT_NO_FATAL_FAILURE(startHeldDaemon(HeldInImport::At::TemporaryFile));

  const std::string byHand = script(
      "kvat_ctrl-nolock --import_user_file --user_file=/root/rc_AB12CD34.20240101020000 --computer_id=AB12CD34 "
      "--remove_user_file\n");
  EXPECT_EQ(byHand.find("exit status"), std::string::npos) << byHand;
  script("sleep 10\n");
  EXPECT_NE(log().find("The Kelvatra installation on /dev/hda changed while \"/srv/upd/rc_AB12CD34.20240101010000\""),
            std::string::npos);
  EXPECT_TRUE(present("/srv/upd/rc_AB12CD34.20240101010000"));
  script("sleep 120\n");
  EXPECT_FALSE(present("/srv/upd/rc_AB12CD34.20240101010000"));
  stopDaemon();
  expectLogOns({{"bob", "pw-b", unknown("bob")}, {"dave", "pw-d", on("dave")}, {"alice", "pw-a", on("alice")}});
}

// An import while an update rewrites the loader's files: the update wrote the product
// table it had read before the import, so the loader read the import's table by the old
// entry and the added user was not found, while both programs said they had succeeded.
// The import now waits for the update and goes in after it.
TEST_P(SideBySide, AnImportDuringAnUpdateWaitsForItAndBothGoIn) {
  updateFile("add-dave", {"--add=dave:pw-d"});
  std::vector<std::string> import = {"--import_user_file", "--user_file=/root/rc_AB12CD34.20240101020000",
                                     "--computer_id=AB12CD34", "--remove_user_file"};
  std::string said;
  int pid = -1;
  console->addProgram("kvat_ctrl-beside", [&](int argc, char** argv) {
    ImportBeside backend(sys::sys(), console->pc(), import, said, pid);
    sys::ScopedSystem scope(backend);
    std::vector<char*> args(argv, argv + argc);
    std::string ctrl = "kvat_ctrl";
    args[0] = ctrl.data();
    return kvat_ctrl_main(argc, args.data());
  });
  const KELVATRA_MBR_TABLE before = productTable();
  const std::string updated =
      script("copy-in host/add-dave /root/rc_AB12CD34.20240101020000\nkvat_ctrl-beside -u --force\nsleep 2\n");
  EXPECT_NE(updated.find("Update successful.\n"), std::string::npos) << updated;
  EXPECT_EQ(updated.find("exit status"), std::string::npos) << updated;
  ASSERT_GT(pid, 0);
  const auto imported = console->pc().process(pid);
  ASSERT_TRUE(imported && !imported->running);
  EXPECT_EQ(imported->exit.status, 0) << said;
  EXPECT_EQ(said.find(kWaiting), 0u) << said;
  EXPECT_GT(productTable().user_length_sectors, before.user_length_sectors);
  expectLogOns({{"dave", "pw-d", on("dave")}, {"alice", "pw-a", on("alice")}});
}

// A change beside an import that does not end gives up after its wait, says so and
// changes nothing, as it does when Ctrl-C ends its wait; once the stuck daemon has been
// told to end, it goes in at once.
TEST_P(SideBySide, AChangeBesideAnImportThatDoesNotEndGivesUpWithNothingChanged) {
  updateFile("add-dave", {"--add=dave:pw-d"});
  configure("update_directory=/srv/upd\ncomputer_id=AB12CD34\ndaemon_start_delay=1\ndaemon_period=1\n");
  script("copy-in host/add-dave /srv/upd/rc_AB12CD34.20240101010000\n");
  console->addProgram("kvat_ctrl-int", [this](int argc, char** argv) {
    InterruptedWait backend(sys::sys(), console->pc());
    sys::ScopedSystem scope(backend);
    std::string ctrl = "kvat_ctrl";
    argv[0] = ctrl.data();
    return kvat_ctrl_main(argc, argv);
  });
  ASSERT_NO_FATAL_FAILURE(startHeldDaemon(HeldInImport::At::TemporaryFile, 120));

  const KELVATRA_MBR_TABLE before = productTable();
  EXPECT_EQ(script("kvat_ctrl-int --hd_plain /dev/hda\n"), std::string("kvat-pc> kvat_ctrl-int --hd_plain /dev/hda\n") +
                                                               kWaiting + "(kvat_ctrl-int ended by signal 2)\n");
  EXPECT_EQ(productTable().hd_encryption_status, before.hd_encryption_status);
  const std::string refused = script("kvat_ctrl --hd_plain /dev/hda\n");
  EXPECT_NE(refused.find(std::string(kWaiting) +
                         "Another program is still changing the Kelvatra installation on /dev/hda: nothing done, "
                         "try again later!\n(kvat_ctrl exit status 255)\n"),
            std::string::npos)
      << refused;
  EXPECT_EQ(productTable().hd_encryption_status, before.hd_encryption_status);

  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  const std::string taken = script("kvat_ctrl --hd_plain /dev/hda\n");
  EXPECT_EQ(taken, "kvat-pc> kvat_ctrl --hd_plain /dev/hda\nPlease reboot to decrypt the disk.\n");
  EXPECT_EQ(productTable().hd_encryption_status, KELVATRA_HD_DECRYPTION_REQUESTED);
}

INSTANTIATE_TEST_SUITE_P(Kernels, SideBySide, testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
