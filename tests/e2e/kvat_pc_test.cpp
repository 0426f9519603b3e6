// The kvat-pc program as scripts and `make demo` run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "central_files.h"
#include "console_fixture.h"
#include "lib/computer_record.h"
#include "lib/config.h"
#include "lib/keys.h"
#include "lib/user_file_checks.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs kvat-pc with the arguments (shell words) and standard input; collects its
// standard output and standard error together.
Outcome kvatPc(const std::string& args, const std::string& input = "") {
  const fs::path in = fs::temp_directory_path() / ("kvat-pc-input-" + std::to_string(::getpid()));
  std::ofstream(in) << input;
  Outcome o;
  std::FILE* pipe = ::popen((std::string(KVAT_PC) + " " + args + " <" + in.string() + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return o;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) o.output.append(buffer, n);
  const int status = ::pclose(pipe);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  fs::remove(in);
  return o;
}

class KvatPcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kvat-pc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(KvatPcTest, NewMakesAMachineThatRunRunsAScriptOnAcrossAReboot) {
  const std::string machine = (dir / "pc").string();
  const Outcome made = kvatPc("new " + machine + " --size=24M --hostname=box");
  EXPECT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(made.output, "Made machine box in " + machine + ".\n");

  std::ofstream(dir / "script") << "boot\n"
                                   "write /boot/kept \"kept across a reboot\"\n"
                                   "cat /boot/nothing\n"
                                   "reboot\n"
                                   "cat /boot/kept\n"
                                   "ls /boot\n";
  const Outcome ran = kvatPc("run " + machine + " " + (dir / "script").string());
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output,
            "kvat-pc> boot\n"
            "box is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> write /boot/kept \"kept across a reboot\"\n"
            "kvat-pc> cat /boot/nothing\n"
            "cat: /boot/nothing: No such file or directory\n"
            "kvat-pc> reboot\n"
            "box is off.\n"
            "box is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> cat /boot/kept\n"
            "kept across a reboot\n"
            "kvat-pc> ls /boot\n"
            "kept\n"
            "lost+found\n"
            "box is off.\n");

  // The same machine again, from standard input: the file is still there.
  const Outcome again = kvatPc("run " + machine, "cat /boot/kept\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output,
            "kvat-pc> cat /boot/kept\n"
            "box is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kept across a reboot\n"
            "box is off.\n");
}

TEST_F(KvatPcTest, CommandLineMistakesAndMissingMachines) {
  EXPECT_EQ(kvatPc("help").status, 0);
  EXPECT_EQ(kvatPc("").status, 2);
  EXPECT_EQ(kvatPc("frobnicate").status, 2);
  EXPECT_EQ(kvatPc("new " + dir.string() + "/m --bogus").status, 2);
  EXPECT_EQ(kvatPc("run").status, 2);
  const Outcome missing = kvatPc("run " + (dir / "none").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "kvat-pc: run: " + (dir / "none" / "machine.conf").string() +
                                ": No such file or directory\n");
  const Outcome tooSmall = kvatPc("new " + (dir / "m").string() + " --size=1M");
  EXPECT_EQ(tooSmall.status, 1);
  EXPECT_EQ(tooSmall.output, "kvat-pc: new: the disk is too small for two partitions of 1M\n");
}

// A `new` killed outright (SIGKILL) leaves its mark in the folder: neither `run` nor
// another `new` takes the leftovers for a machine, and both say what to do.
TEST_F(KvatPcTest, AMachineWhoseNewWasCutShortIsRefusedWithItsReason) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  EXPECT_FALSE(fs::exists(machine / ".unfinished"));
  std::ofstream(machine / ".unfinished").close();  // what the kill leaves
  const std::string why =
      machine.string() + ": the \"new\" that made this machine was cut short; remove the folder and make it again\n";
  const Outcome ran = kvatPc("run " + machine.string(), "ls /\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output, "kvat-pc: run: " + why);
  const Outcome again = kvatPc("new " + machine.string() + " --size=16M");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.output, "kvat-pc: new: " + why);
}

// The central administration's files land in the host folder; the library accepts the
// user file for this computer and finds its hard-disk key, the one of the seed.
TEST_F(KvatPcTest, CentralFilesGoIntoTheHostFolder) {
  const std::string machine = (dir / "pc").string();
  ASSERT_EQ(kvatPc("new " + machine + " --size=16M").status, 0);
  const Outcome users = kvatPc("user-file " + machine + " users.prf --computer-id=AB12CD34 "
                               "--user=alice:pw-a:reset-a --user=bob:pw-b --key-seed=s1");
  EXPECT_EQ(users.status, 0);
  EXPECT_EQ(users.output, "Wrote user file " + machine + "/host/users.prf: computer pc1, 2 users.\n");
  const Outcome update = kvatPc("update-file " + machine + " upd.bin --add=carol:pw-c:reset-c --del=bob "
                                "--keep=alice,carol --tv-key=0102 --key-seed=s1");
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.output, "Wrote update file " + machine + "/host/upd.bin: 4 commands.\n");

  kvat_config config{};
  kvat_setString(&config.hostname, "pc1");
  kvat_setString(&config.computer_id, "AB12CD34");
  ASSERT_EQ(kvat_initGlobalData(), 0);
  for (const char* name : {"users.prf", "upd.bin"}) {
    int fd = ::open((machine + "/host/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kvat_checkPrfFile(&config, config.computer_id, nullptr, fd), 0) << name;
    if (std::string(name) == "users.prf") {
      EXPECT_EQ(config.flags_c & KVAT_CFG_UPDATE_FILE, 0);
      ASSERT_EQ(kvat_swUpdateUserFile(&config, &fd), 0);
      fs::remove(config.user_file);
      const kvat::central::DiskKeys seeded = kvat::central::keys_from_seed("s1");
      EXPECT_EQ(0, std::memcmp(kvat_getGlobalData()->entries[KVAT_ENTRY_HARD_DISK].key, seeded.hd.data(), 32));
    } else {
      EXPECT_NE(config.flags_c & KVAT_CFG_UPDATE_FILE, 0);
    }
    ::close(fd);
  }
  kvat_freeGlobalData();
  kvat_freeConfig(&config);

  EXPECT_EQ(kvatPc("user-file " + machine + " u2.prf --user=alice:pw").status, 2);  // no computer ID
  EXPECT_EQ(kvatPc("user-file " + machine + " ../u2.prf --computer-id=X --user=alice:pw").status, 2);
  EXPECT_EQ(kvatPc("update-file " + machine + " u3.bin --frob").status, 2);
  // What the file cannot hold as asked is refused, not written in part.
  std::string manyAdds;
  for (int i = 0; i < 80; ++i) manyAdds += " --add=user" + std::to_string(i) + ":pw";
  const struct {
    std::string args;
    std::string says;
  } refused[] = {
      {" --tv-key=1g", "--tv-key takes pairs of hexadecimal digits"},
      {" --del=", "--del needs a user ID"},
      {manyAdds, "bytes, more than the 65,535 an update file holds"},
      {" --add=zed:pw --tv-key=" + std::string(2 * 65000, 'a'), "more than the 65,535 an update file holds"},
  };
  for (const auto& r : refused) {
    const Outcome made = kvatPc("update-file " + machine + " u4.bin" + r.args);
    EXPECT_EQ(made.status, 2) << r.says;
    EXPECT_NE(made.output.find(r.says), std::string::npos) << made.output;
    EXPECT_FALSE(fs::exists(machine + "/host/u4.bin")) << r.says;
  }
}

TEST_F(KvatPcTest, APanicStopsTheRunWithStatusOne) {
  const std::string machine = (dir / "pc").string();
  ASSERT_EQ(kvatPc("new " + machine + " --size=16M").status, 0);
  ::setenv("KVAT_PC_MODULE_DIR", TEST_MODULE_DIR, 1);
  const Outcome ran = kvatPc("run " + machine, "modprobe greeter crash=1\ncat /etc/never\n");
  ::unsetenv("KVAT_PC_MODULE_DIR");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output,
            "kvat-pc> modprobe greeter crash=1\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc: the machine has stopped: greeter: asked to crash\n");
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(KvatPcTest, DemoEncryptsTheDiskAndShowsTheDriverAtWork) {
  const Outcome demo = kvatPc("demo");
  ASSERT_EQ(demo.status, 0) << demo.output;
  const std::string& out = demo.output;
  for (const char* line : {
           "kvat-pc> modprobe kvat install=1\nkvat-pc> kvat_ctrl --status\n0x00800008\n",
           "kvat-pc> kvat_ctrl -i -v < /host/answers\nInstall device: /dev/hda\n",
           " Password Reset Code: ......................................... (not shown)\n",
           "Installation successful.\n",
           "-rw-------  1 root root       528 2024-01-01 00:00 SecurityInfo.dat\n",
           "-rw-------  1 root root       512 2024-01-01 00:00 kvat_backup_s0.hda\n",
           "kvat-pc> reboot --login alice:<password>\n"
           "pc1 is off.\n"
           "loader: alice logged on\n"
           "loader: hda: encrypting ",
           "loader: hda: encrypting 100%\n"
           "loader: hda: encrypted, ",
           "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n",
           "/dev/hda status: KELVATRA_HD_CRYPTED\n",
           "Kelvatra activated for disk: hda \n",
           "block: their 96 bytes in low memory now read as zeros.\n",
           "kvat-pc> cat /root/letter.txt\nWritten before the disk was encrypted, and still readable after.\n",
           "kvat-pc> cat /proc/driver/kvat/kelvatra\ndriver status: OK.\n",
           "encryption status: KELVATRA_HD_CRYPTED\n",
           "the word 0x00012020:\n   0x10000 active, 0x2000 uninstallation allowed, 0x20 a hard disk encrypted.\n",
           "kvat-pc> rmmod kvat\nrmmod: kvat: the module is in use (its use count is not zero: open devices, or a "
           "reference the module holds on itself while it runs); rmmod -f unloads it anyway\n"
           "kvat-pc> poweroff\npc1 is off.\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
  }
  // The letter shows in the image before the loader's run only; the secret shows only
  // through the driver.
  EXPECT_EQ(count(out, "|Written before t|"), 1u) << out;
  EXPECT_EQ(count(out, "|The key to the g|"), 1u) << out;
  EXPECT_EQ(count(out, "host$ hexdump -C"), 5u) << out;
  EXPECT_EQ(out.find("--handover"), std::string::npos) << out;
  EXPECT_EQ(out.find("kvat-pc> table"), std::string::npos) << out;
  // The demo never forces the unload of the driver under its mounted disk.
  EXPECT_EQ(out.find("kvat-pc> rmmod -f"), std::string::npos) << out;
  // No failure, and no key digits: no hexadecimal run as long as the shortest key
  // (16 bytes) other than unset (all-zero) fields; the longest the demo shows is the
  // 16-digit installation id.
  EXPECT_EQ(out.find("kvat-pc: "), std::string::npos) << out;
  std::size_t run = 0, longest = 0;
  bool digits = false;
  for (char c : out) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(c)) != 0;
    run = hex ? run + 1 : 0;
    digits = hex && (digits || c != '0');
    if (digits) longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 32u) << out;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Safety of the user's machine folder, and honest answers

struct Apart {
  int status = -1;
  std::string out;
  std::string err;
};

// kvat-pc with its standard output and standard error kept apart; `shell` runs in the
// same shell first (a limit, say).
Apart kvatPcApart(const fs::path& dir, const std::string& args, const std::string& input = "",
                  const std::string& shell = "") {
  const fs::path in = dir / "apart-input", err = dir / "apart-err";
  std::ofstream(in) << input;
  Apart a;
  std::FILE* pipe = ::popen(
      (shell + std::string(KVAT_PC) + " " + args + " <" + in.string() + " 2>" + err.string()).c_str(), "r");
  if (pipe == nullptr) return a;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) a.out.append(buffer, n);
  const int status = ::pclose(pipe);
  a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream e(err);
  a.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  return a;
}

// The root file system of a machine made with --size=16M (hda1: sectors 63..24575)
// as e2fsck finds it.
std::string checkRoot(const fs::path& machine) {
  const fs::path root = machine.parent_path() / "root.img";
  const std::string command = "dd if='" + (machine / "hda.img").string() + "' of='" + root.string() +
                              "' bs=512 skip=63 count=24513 2>/dev/null && e2fsck -fn '" + root.string() +
                              "' >/dev/null 2>&1 && echo clean";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  fs::remove(root);
  return out;
}

// The state word of hda1's super block in the image (1: clean).
void setRootState(const fs::path& machine, std::uint16_t state) {
  std::fstream image(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
  image.seekp(63 * 512 + 1024 + 58);
  const char bytes[2] = {static_cast<char>(state & 0xFF), static_cast<char>(state >> 8)};
  image.write(bytes, 2);
}

// A console running in the background on a machine, its standard input a pipe.
class RunningConsole {
 public:
  explicit RunningConsole(const fs::path& machine) {
    int in[2], toOut[2], toErr[2];
    if (::pipe(in) != 0 || ::pipe(toOut) != 0 || ::pipe(toErr) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(toOut[1], 1);
      ::dup2(toErr[1], 2);
      for (int fd : {in[0], in[1], toOut[0], toOut[1], toErr[0], toErr[1]}) ::close(fd);
      ::execl(KVAT_PC, "kvat-pc", "run", machine.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(toOut[1]);
    ::close(toErr[1]);
    in_ = in[1];
    out_ = toOut[0];
    err_ = toErr[0];
  }
  ~RunningConsole() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) ::close(fd);
  }
  void type(const std::string& lines) {
    EXPECT_EQ(::write(in_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  // Reads standard output until it holds `text` (20 s at most).
  bool waitFor(const std::string& text) {
    for (int i = 0; i < 2000 && out.find(text) == std::string::npos; ++i) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return out.find(text) != std::string::npos;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The end of the console's input, as at the end of a script.
  void closeInput() {
    ::close(in_);
    in_ = -1;
  }
  // Sends the signal (0: none) and collects the rest of the output and the exit status.
  int end(int sig) {
    ::kill(pid_, sig);
    for (int fd : {out_, err_}) {
      std::string& into = fd == out_ ? out : err;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return status_;
  }
  std::string out, err;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
};

TEST_F(KvatPcTest, BadNamesAndMissingFilesAreErrorsThatChangeNothing) {
  const std::string m = (dir / "m").string();
  const struct {
    std::string args;
    std::string err;
  } refused[] = {
      {"new " + m + " --usb=../escape",
       "kvat-pc: new: bad USB stick name '../escape' (letters, digits, '-' and '_')\n"},
      {"new " + m + " --hostname='a#b'", "kvat-pc: new: bad host name 'a#b' (letters, digits, '-' and '.')\n"},
      {"new " + m + " --usb=hda", "kvat-pc: new: two devices named 'hda' would share hda.img\n"},
      {"new " + m + " --disk=hdb --usb=hdb", "kvat-pc: new: two devices named 'hdb' would share hdb.img\n"},
      {"new " + m + " --second-mount=boot", "kvat-pc: new: bad mount point 'boot' (an absolute path)\n"},
      {"new " + m + " --kernel=2.2", "kvat-pc: new: bad kernel version '2.2' (2.6 or 2.4)\n"},
      {"run " + dir.string() + "/pc2 " + dir.string(), "kvat-pc: run: " + dir.string() + ": Is a directory\n"},
      {"run " + dir.string() + "/pc", "kvat-pc: run: " + dir.string() + "/pc/hdb.img: No such file or directory " +
                                          "(an image the description names)\n"},
      {"run " + dir.string() + "/pc3", "kvat-pc: run: " + dir.string() + "/pc3/hda.img: the description names this " +
                                           "image for two disks; each needs one of its own\n"},
  };
  ASSERT_EQ(kvatPc("new " + dir.string() + "/pc --size=16M --disk=hdb:1M").status, 0);
  ASSERT_EQ(kvatPc("new " + dir.string() + "/pc2 --size=16M").status, 0);
  fs::remove(dir / "pc" / "hdb.img");
  // A description edited by hand so that hdb lies on hda's image.
  ASSERT_EQ(kvatPc("new " + dir.string() + "/pc3 --size=16M --disk=hdb:1M").status, 0);
  std::ifstream in(dir / "pc3" / "machine.conf");
  std::string description((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  description.replace(description.find("image=hdb.img"), 13, "image=hda.img");
  std::ofstream(dir / "pc3" / "machine.conf") << description;
  for (const auto& r : refused) {
    const Apart a = kvatPcApart(dir, r.args);
    EXPECT_EQ(a.status, 1) << r.args;
    EXPECT_EQ(a.out, "") << r.args;
    EXPECT_EQ(a.err, r.err) << r.args;
  }
  EXPECT_FALSE(fs::exists(m));
  EXPECT_FALSE(fs::exists(dir / "escape.img"));
  EXPECT_FALSE(fs::exists(dir / "pc" / "hdb.img"));  // not made anew, blank
}

TEST_F(KvatPcTest, AMachineThatCannotStartExitsOneAndSaysItOnceOnStandardError) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  {
    std::fstream image(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(63 * 512 + 1024);
    image.write(std::string(1024, '\0').data(), 1024);  // hda1's super block
  }
  const Apart a = kvatPcApart(dir, "run " + machine.string(), "cat /etc/x\nls /\nwrite /tmp/y z\n");
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.out, "kvat-pc> cat /etc/x\nkvat-pc> ls /\nkvat-pc> write /tmp/y z\n");
  EXPECT_EQ(a.err.rfind("boot: /dev/hda1 on /: ", 0), 0u) << a.err;
  EXPECT_EQ(count(a.err, "pc1 is off after a failed boot"), 1u) << a.err;
}

TEST_F(KvatPcTest, OneConsoleAtATimeAndASignalPowersTheMachineOffCleanly) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = "kept" + std::to_string(sig);
    RunningConsole first(machine);
    first.type("write /root/" + name + " \"before the signal\"\nls /root\n");
    ASSERT_TRUE(first.waitFor(name + "\n")) << first.out;
    // An edit that replaces the description, as `sed -i` does, leaves the folder held.
    fs::copy_file(machine / "machine.conf", dir / "edited");
    fs::rename(dir / "edited", machine / "machine.conf");

    const Apart second = kvatPcApart(dir, "run " + machine.string(), "ls /root\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "kvat-pc: run: " + machine.string() + ": another console is using this machine\n");

    EXPECT_EQ(first.end(sig), 128 + sig) << first.err;
    EXPECT_NE(first.err.find(": powering the machine off\n"), std::string::npos) << first.err;
    EXPECT_TRUE(first.out.ends_with("pc1 is off.\n")) << first.out;
    EXPECT_EQ(checkRoot(machine), "clean\n") << "after signal " << sig;
  }
  const Apart after = kvatPcApart(dir, "run " + machine.string(), "cat /root/kept15\nls /root\n");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out,
            "kvat-pc> cat /root/kept15\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "before the signal\n"
            "kvat-pc> ls /root\n"
            "kept1\n"
            "kept15\n"
            "kept2\n"
            "pc1 is off.\n");
}

// A signal while `new` makes a machine leaves the folder as it was: a new one is gone
// again, one that was there empty is empty.  Ended at once, `new` left a machine half
// made, whose run could not mount its root.
TEST_F(KvatPcTest, ASignalDuringNewLeavesTheFolderAsItWas) {
  struct Case {
    int sig;
    bool existed;
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGHUP, false}}) {
    const fs::path machine = dir / ("made" + std::to_string(c.sig));
    if (c.existed) fs::create_directory(machine);
    int toErr[2];
    ASSERT_EQ(::pipe(toErr), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(toErr[1], 2);
      ::close(toErr[0]);
      ::close(toErr[1]);
      ::execl(KVAT_PC, "kvat-pc", "new", machine.c_str(), "--size=2G", "--floppy", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toErr[1]);
    // The description is written once the signals are taken, before the disks are made.
    for (int i = 0; i < 20000 && !fs::exists(machine / "machine.conf"); ++i) ::usleep(100);
    ::kill(pid, c.sig);
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(toErr[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    ::close(toErr[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), 128 + c.sig) << err;
    EXPECT_EQ(err, "kvat-pc: SIG" + std::string(sigabbrev_np(c.sig)) + ": new: the machine in " + machine.string() +
                       " is not made\n");
    EXPECT_EQ(fs::exists(machine), c.existed);
    if (c.existed) {
      EXPECT_TRUE(fs::is_empty(machine));
    }
  }
}

// The host's limit on file sizes (ulimit -f) is a full disk where an image grows past
// it: the write that meets it fails in the machine, and the console goes on and powers
// the machine off cleanly.
TEST_F(KvatPcTest, AHostFileSizeLimitFailsTheWriteAndTheMachineStillPowersOffCleanly) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  // hda2 (/boot) lies from 12 MiB to the end: the limit, 15 MiB in sh's 512-byte blocks,
  // falls inside it.
  const Apart limited = kvatPcApart(dir, "run " + machine.string(),
                                    "write /boot/small kept\n"
                                    "dd if=/dev/zero of=/boot/big bs=1M count=3\n"
                                    "cat /boot/small\n",
                                    "ulimit -f 30720; ");
  EXPECT_EQ(limited.status, 0) << limited.out << limited.err;
  EXPECT_NE(limited.err.find("dd: copying /dev/zero to /boot/big: Input/output error\n"), std::string::npos)
      << limited.err;
  EXPECT_TRUE(limited.out.ends_with("kvat-pc> cat /boot/small\nkept\npc1 is off.\n")) << limited.out;

  const Apart after = kvatPcApart(dir, "run " + machine.string(), "cat /boot/small\n");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.out,
            "kvat-pc> cat /boot/small\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kept\n"
            "pc1 is off.\n");
  EXPECT_EQ(checkRoot(machine), "clean\n");
}

// A power-off that loses what the machine wrote to a diskette (its image on the host
// does not take it) says so and ends the run with status 1, not as a success.
TEST_F(KvatPcTest, APowerOffThatLosesWhatADisketteHoldsEndsTheRunWithStatusOne) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M --floppy").status, 0);
  RunningConsole console(machine);
  console.type("write -n /dev/fd0 lost\nwrite /root/mark written\ncat /root/mark\n");
  ASSERT_TRUE(console.waitFor("kvat-pc> cat /root/mark\nwritten\n")) << console.out;
  fs::remove(machine / "fd0.img");
  fs::create_directory(machine / "fd0.img");
  console.closeInput();
  EXPECT_EQ(console.end(0), 1) << console.err;
  EXPECT_EQ(console.err, "kvat-pc: fd0: open " + (machine / "fd0.img").string() +
                             ": Is a directory: what the machine wrote to the medium is lost with the power-off\n");
  EXPECT_TRUE(console.out.ends_with("written\npc1 is off.\n")) << console.out;
}

// A closed terminal: the console's input ends and SIGHUP comes at the same moment.
// Whichever it notices first, a run that says it was ended by the signal has the status
// of a run so ended, never success.  Several closes, as the order varies.
TEST_F(KvatPcTest, AClosedTerminalEndsTheRunAsSighupEvenWhenTheInputEndsFirst) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  for (int round = 0; round < 8; ++round) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    int toErr[2];
    ASSERT_EQ(::pipe(toErr), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A session of its own whose controlling terminal is the slave, as a login shell's.
      ::setsid();
      ::close(master);
      ::close(toErr[0]);
      const int slave = ::open(terminal.c_str(), O_RDWR);
      if (slave < 0) ::_exit(127);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(toErr[1], 2);
      ::execl(KVAT_PC, "kvat-pc", "run", machine.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toErr[1]);
    const std::string line = "write /root/r" + std::to_string(round) + " kept\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The prompt after the write: the command is done and the console reads again.
    const std::string prompt = "/boot.\r\nkvat-pc> ";
    std::string shown;
    for (int i = 0; i < 2000 && shown.find(prompt) == std::string::npos; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_NE(shown.find(prompt), std::string::npos) << shown;
    ::close(master);
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(toErr[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    ::close(toErr[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The host hangs the terminal up after the close returns: on a busy host the run can
    // see its input end and finish before SIGHUP is sent, and then ends as a finished run.
    const int expected = err.empty() ? 0 : 128 + SIGHUP;
    if (!err.empty()) {
      EXPECT_EQ(err, "kvat-pc: SIGHUP: powering the machine off\n") << "round " << round;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << "round " << round << ", status " << status;
  }
  EXPECT_EQ(checkRoot(machine), "clean\n");
  const Apart after = kvatPcApart(dir, "run " + machine.string(), "cat /root/r7\n");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("\nkept\n"), std::string::npos) << after.out;
}

// Ctrl-C while a command runs: answered at once, the command stops between blocks and
// says how far it came, nothing after it runs, and the machine powers off cleanly.
TEST_F(KvatPcTest, ACtrlCStopsTheRunningCommandAtOnceAndPowersTheMachineOff) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  {
    RunningConsole endless(machine);
    endless.type("dd if=/dev/zero of=/dev/null bs=1M\nwrite /root/after yes\n");
    ASSERT_TRUE(endless.waitFor("dd: ")) << endless.out;  // its first progress line
    EXPECT_EQ(endless.end(SIGINT), 128 + SIGINT);
    EXPECT_EQ(endless.err.rfind("kvat-pc: SIGINT: stopping dd, then powering the machine off\n"
                                "dd: stopped after ", 0), 0u) << endless.err;
    EXPECT_TRUE(endless.out.ends_with(" bytes copied\npc1 is off.\n")) << endless.out;
    EXPECT_EQ(endless.out.find("/root/after"), std::string::npos) << endless.out;
  }
  // A copy-in from a pipe that would not end: the file holds what the copy says.
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunningConsole copying(machine);
  copying.type("copy-in " + fifo.string() + " /root/part\n");
  const int writer = ::open(fifo.c_str(), O_WRONLY);  // once the copy has opened it
  ASSERT_GE(writer, 0);
  const std::string chunk(100000, 'p');
  ASSERT_EQ(::write(writer, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  copying.signal(SIGINT);
  // More comes until the copy has stopped and let the pipe go.
  while (::write(writer, chunk.data(), 4096) > 0) ::usleep(2000);
  ::close(writer);
  EXPECT_EQ(copying.end(0), 128 + SIGINT);
  const std::string stopped = "kvat-pc: SIGINT: stopping copy-in, then powering the machine off\n"
                              "copy-in: stopped after ";
  ASSERT_EQ(copying.err.rfind(stopped, 0), 0u) << copying.err;
  const std::string bytes = copying.err.substr(stopped.size(), copying.err.find(' ', stopped.size()) - stopped.size());
  EXPECT_TRUE(copying.err.ends_with(" bytes; /root/part holds only those\n")) << copying.err;
  EXPECT_GT(std::stoull(bytes), 0u);
  const Apart after = kvatPcApart(dir, "run " + machine.string(), "ls -l /root/part\n");
  EXPECT_NE(after.out.find(" " + bytes + " 2024-01-01 00:00 /root/part\n"), std::string::npos) << after.out << bytes;
  EXPECT_EQ(checkRoot(machine), "clean\n");
}

TEST_F(KvatPcTest, AFileSystemNotCleanlyUnmountedIsMountedWithExt2sWarning) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  setRootState(machine, 0);  // as a crash leaves it: mounted, never unmounted
  const Apart unclean = kvatPcApart(dir, "run " + machine.string(), "ls /root\n");
  EXPECT_EQ(unclean.out,
            "kvat-pc> ls /root\n"
            "EXT2-fs (hda1): warning: mounting unchecked fs, running e2fsck is recommended\n"
            "kvat-pc: hda1 was not cleanly unmounted; to check it: poweroff, then fsck hda1\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "pc1 is off.\n");
  // Unmounted, it keeps the state it had at the mount: what the crash left is still to be
  // checked, as it would be behind a kernel's ext2.
  const Apart again = kvatPcApart(dir, "run " + machine.string(), "ls /root\n");
  EXPECT_NE(again.out.find("EXT2-fs (hda1): warning: mounting unchecked fs"), std::string::npos) << again.out;
  const Apart checked = kvatPcApart(dir, "run " + machine.string(), "fsck hda1\n");
  EXPECT_EQ(checkRoot(machine), "clean\n") << checked.out << checked.err;
  const Apart clean = kvatPcApart(dir, "run " + machine.string(), "ls /root\n");
  EXPECT_EQ(clean.out.find("EXT2-fs"), std::string::npos) << clean.out;
}

// A console killed without warning after it wrote files: the next boot mounts the
// unclean file system (and says how to check it), later writes take no block or inode
// of the earlier files, and after a clean power-off e2fsck finds nothing wrong.
TEST_F(KvatPcTest, AKilledConsoleLeavesFileSystemsThatTheNextBootWritesOnSafely) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  std::string before;
  for (int i = 0; i < 6; ++i) {
    before += "write /root/before" + std::to_string(i) + " \"written before the kill, " + std::to_string(i) + "\"\n";
  }
  before += "write /boot/note \"on the second file system\"\nrm /root/before5\nls /root\n";
  {
    RunningConsole first(machine);
    first.type(before);
    ASSERT_TRUE(first.waitFor("before4\n")) << first.out;
    EXPECT_EQ(first.end(SIGKILL), 1000 + SIGKILL);
  }

  std::string after;
  for (int i = 0; i < 6; ++i) {
    after += "write /root/after" + std::to_string(i) + " \"written after the kill, " + std::to_string(i) + "\"\n";
  }
  after += "write /boot/other \"also after\"\n";
  for (int i = 0; i < 5; ++i) after += "cat /root/before" + std::to_string(i) + "\n";
  for (int i = 0; i < 6; ++i) after += "cat /root/after" + std::to_string(i) + "\n";
  after += "cat /boot/note\ncat /boot/other\n";
  const Apart a = kvatPcApart(dir, "run " + machine.string(), after);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  EXPECT_NE(a.out.find("kvat-pc: hda1 was not cleanly unmounted; to check it: poweroff, then fsck hda1\n"),
            std::string::npos)
      << a.out;
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(a.out.find("cat /root/before" + std::to_string(i) + "\nwritten before the kill, " + std::to_string(i) +
                         "\n"),
              std::string::npos)
        << i << a.out;
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(a.out.find("cat /root/after" + std::to_string(i) + "\nwritten after the kill, " + std::to_string(i) +
                         "\n"),
              std::string::npos)
        << i << a.out;
  }
  EXPECT_NE(a.out.find("cat /boot/note\non the second file system\nkvat-pc> cat /boot/other\nalso after\n"),
            std::string::npos)
      << a.out;
  EXPECT_EQ(checkRoot(machine), "clean\n");
}

// fsck checks a file system of a machine that is off, and repairs it; it refuses a
// running machine, a partition that is not there and an encrypted disk, saying why.
TEST_F(KvatPcTest, FsckChecksAndRepairsAPartitionOfAMachineThatIsOff) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
  ASSERT_EQ(kvatPc("run " + machine.string(), "write /root/f \"a file\"\n").status, 0);
  setRootState(machine, 0);
  {
    // A bit of the root directory's block bitmap cleared by hand: a real fault.
    std::fstream image(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
    char super[1024];
    image.seekg(63 * 512 + 1024);
    image.read(super, sizeof super);
    std::uint32_t firstDataBlock, logBlockSize;
    std::memcpy(&firstDataBlock, super + 20, 4);
    std::memcpy(&logBlockSize, super + 24, 4);
    const std::uint32_t blockSize = 1024u << logBlockSize;
    char descriptor[32];
    image.seekg(63 * 512 + static_cast<std::streamoff>(firstDataBlock + 1) * blockSize);
    image.read(descriptor, sizeof descriptor);
    std::uint32_t inodeBitmap;
    std::memcpy(&inodeBitmap, descriptor + 4, 4);
    image.seekp(63 * 512 + static_cast<std::streamoff>(inodeBitmap) * blockSize);
    const char none = 0;
    image.write(&none, 1);  // inodes 1-8, the root directory among them, "free"
  }
  const Apart checked =
      kvatPcApart(dir, "run " + machine.string(), "fsck -n hda1\nfsck hda1\nfsck -y hda1\nfsck -n /dev/hda1\n");
  EXPECT_EQ(count(checked.out, "fsck: hda1 is clean.\n"), 2u) << checked.out;  // after the repair
  EXPECT_EQ(count(checked.out, "fsck: hda1: errors were found and repaired.\n"), 1u) << checked.out;
  EXPECT_NE(checked.err.find("fsck: hda1: errors were left uncorrected (-n changes nothing): run fsck hda1\n"),
            std::string::npos)
      << checked.err;
  EXPECT_EQ(checkRoot(machine), "clean\n");
  EXPECT_EQ(kvatPc("run " + machine.string(), "cat /root/f\n").output,
            "kvat-pc> cat /root/f\npc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\na file\npc1 is off.\n");

  const Apart refused = kvatPcApart(dir, "run " + machine.string(),
                                    "fsck hda3\nfsck hdq1\nfsck\ntable hda hd_encryption_status=3\nfsck hda2\n"
                                    "table hda hd_encryption_status=0\nboot\nfsck hda1\n");
  EXPECT_EQ(refused.err,
            "fsck: hda3: hda has no partition 3\n"
            "fsck: hdq1: No such device or address\n"
            "usage: fsck [-n | -y] PART\n"
            "fsck: hda2: the disk hda is encrypted (its product table says so): the image holds no file system "
            "the host's checkers can read; boot the machine with the disk's keys: the boot checks an unclean file "
            "system it mounts, and fsck an unmounted one, through the driver\n"
            "fsck: hda1: /dev/hda1 on /: a mounted file system cannot be checked; it is the root file system: "
            "poweroff, then fsck hda1\n");
}

namespace {

// The disk as the running system reads it: the hard-disk key's AES-256 CBC per
// sector (IV: the sector number's low 32 bits, little-endian, four times) undone
// on every sector behind the first track (or on the sectors [first, end) only).
void decryptImage(const fs::path& from, const fs::path& to, const unsigned char (&key)[32], std::uint32_t first = 63,
                  std::uint32_t end = UINT32_MAX) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> sector(512), plain(512);
  for (std::uint32_t s = 0; in.read(reinterpret_cast<char*>(sector.data()), 512); ++s) {
    if (s >= first && s < end) {
      unsigned char iv[16];
      for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(s >> (8 * (i % 4)));
      int n = 0;
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_DecryptUpdate(ctx, plain.data(), &n, sector.data(), 512);
      sector = plain;
    }
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
  }
  EVP_CIPHER_CTX_free(ctx);
}

// e2fsck -fn of both file systems of a machine made by `kvat-pc new` (hda1, hda2) in
// an image: "clean clean" when it finds nothing wrong.
std::string checkBoth(const fs::path& image) {
  std::ifstream in(image, std::ios::binary);
  unsigned char mbr[512];
  in.read(reinterpret_cast<char*>(mbr), sizeof mbr);
  std::string result;
  for (int p = 0; p < 2; ++p) {
    std::uint32_t start;
    std::memcpy(&start, mbr + 446 + 16 * p + 8, 4);
    const std::string command = "e2fsck -fn '" + image.string() +
                                "?offset=" + std::to_string(std::uint64_t{start} * 512) +
                                "' >/dev/null 2>&1 && echo clean";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    result += (p ? " " : "") + std::string(buffer, n > 0 ? n - 1 : 0);
  }
  return result;
}

std::uint8_t tableState(const fs::path& machine) {
  std::ifstream image(machine / "hda.img", std::ios::binary);
  image.seekg(512 + 30);
  return static_cast<std::uint8_t>(image.get());
}

// checkBoth of a machine's hda as the running system reads it: decrypted (in `dir`) when
// `state` says encrypted (3), else as it lies.
std::string checkBothAsRead(const fs::path& machine, const fs::path& dir, const unsigned char (&key)[32],
                            std::uint8_t state) {
  if (state != 3) return checkBoth(machine / "hda.img");
  decryptImage(machine / "hda.img", dir / "decrypted.img", key);
  std::string result = checkBoth(dir / "decrypted.img");
  fs::remove(dir / "decrypted.img");
  return result;
}

}  // namespace

// The loader's conversion of the boot disk killed twice on the way, in each direction:
// the boot after that finishes it, and the disk ends whole: decrypted on the host its
// file systems are clean and hold what was written on them.
TEST_F(KvatPcTest, KillingTheConsoleDuringTheLoadersConversionLeavesTheDiskWhole) {
  const fs::path machine = dir / "pc";
  ASSERT_EQ(kvatPc("new " + machine.string() + " --size=128M").status, 0);
  ASSERT_EQ(kvatPc("run " + machine.string(), "write /root/kept \"written before the conversion\"\n").status, 0);
  const std::string hex(64, 'a');
  const unsigned char key[32] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const std::string boot =
      "boot --handover hd=aes256:" + hex + ",fd=aes256:" + hex + ",rd=aes256:" + hex + ",policy=0\n";
  struct Direction {
    std::string request, progress;
    std::uint8_t inProgress, done;
  };
  for (const Direction& d : {Direction{"1", "encrypting ", 6, 3}, Direction{"2", "decrypting ", 7, 0}}) {
    SCOPED_TRACE(d.progress);
    ASSERT_EQ(kvatPc("run " + machine.string(), "table hda hd_encryption_status=" + d.request + "\n").status, 0);
    for (const char* at : {"20%", "50%"}) {
      RunningConsole console(machine);
      console.type(boot);
      ASSERT_TRUE(console.waitFor(d.progress + at)) << console.out;
      EXPECT_EQ(console.end(SIGKILL), 1000 + SIGKILL);
      const std::uint8_t state = tableState(machine);
      EXPECT_TRUE(state == d.inProgress || state == d.done) << int{state};  // unless it was done already
    }
    const std::string file = "/root/" + d.progress.substr(0, 10);
    const Outcome finished = kvatPc("run " + machine.string(),
                                    boot + "write " + file + " \"written after the cuts\"\ncat " + file +
                                        "\ncat /root/kept\n");
    EXPECT_EQ(finished.status, 0) << finished.output;
    EXPECT_NE(finished.output.find("written after the cuts\nkvat-pc> cat /root/kept\nwritten before the conversion\n"),
              std::string::npos)
        << finished.output;
    EXPECT_EQ(tableState(machine), d.done);
    EXPECT_EQ(checkBothAsRead(machine, dir, key, d.done), "clean clean");
  }
}

// A disk whose conversion by the loader was cut off is encrypted on one side of the
// table's border and plain on the other.  A boot past the loader would mount it as
// plain, and what it wrote there the loader would later convert, or refuse to go on
// with: such a boot is refused, saying why, before a sector is written, and the boot
// through the loader finishes the conversion.
TEST_F(KvatPcTest, ABootPastTheLoaderRefusesADiskWhoseConversionWasCutOff) {
  const std::string hex(64, 'a');
  const unsigned char key[32] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                                 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const std::string boot =
      "boot --handover hd=aes256:" + hex + ",fd=aes256:" + hex + ",rd=aes256:" + hex + ",policy=0\n";
  constexpr std::uint32_t kBorder = 4096;  // inside hda1 (63..24575), behind its super block
  const struct {
    const char* name;
    std::uint8_t state, done;
    std::uint32_t plainFrom, plainTo;  // the sectors a cut conversion left plain
  } cases[] = {
      {"decryption", 7, 0, 63, kBorder},
      {"encryption", 6, 3, kBorder, UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path machine = dir / c.name;
    ASSERT_EQ(kvatPc("new " + machine.string() + " --size=16M").status, 0);
    ASSERT_EQ(kvatPc("run " + machine.string(), "write /root/kept \"written before the conversion\"\n").status, 0);
    ASSERT_EQ(kvatPc("run " + machine.string(), "table hda hd_encryption_status=1\n" + boot).status, 0);
    ASSERT_EQ(tableState(machine), 3);
    // The state a cut leaves: the table names the border, the sectors on its plain side are plain.
    decryptImage(machine / "hda.img", dir / "cut.img", key, c.plainFrom, c.plainTo);
    fs::rename(dir / "cut.img", machine / "hda.img");
    ASSERT_EQ(kvatPc("run " + machine.string(), "table hda hd_encryption_status=" + std::to_string(c.state) +
                                                    " next_sector_to_crypt=" + std::to_string(kBorder) + "\n").status,
              0);
    const auto image = [&] { return kvat_test::e2e::readHost(machine / "hda.img"); };
    const std::string before = image();

    const Apart refused = kvatPcApart(dir, "run " + machine.string(), "boot\nwrite /root/past \"the loader\"\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.substr(0, refused.err.find('\n') + 1),
              std::string("boot: hda: the loader's ") + c.name + " of the disk stopped at sector 4096 (product table " +
                  "state " + std::to_string(c.state) + "): without the loader the system would take its encrypted " +
                  "sectors for plain ones; boot it with --login USER:PASSWORD, or --handover and its keys, and the " +
                  "loader finishes it\n")
        << refused.err;
    EXPECT_EQ(refused.out.find("is up"), std::string::npos) << refused.out;
    EXPECT_TRUE(image() == before) << "the disk was written";

    const Outcome finished = kvatPc("run " + machine.string(), boot + "cat /root/kept\n");
    EXPECT_EQ(finished.status, 0) << finished.output;
    EXPECT_NE(finished.output.find("cat /root/kept\nwritten before the conversion\n"), std::string::npos)
        << finished.output;
    EXPECT_EQ(tableState(machine), c.done);
    EXPECT_EQ(checkBothAsRead(machine, dir, key, c.done), "clean clean");
  }
}

namespace {

// A machine of `kvat-pc new --size=32M` whose boot disk the loader has encrypted with
// the hard-disk key 0xAA..., and the boot line that hands the key over.
struct EncryptedMachine {
  fs::path folder;
  unsigned char key[32];
  std::string boot;
};

EncryptedMachine encryptedMachine(const fs::path& folder) {
  EncryptedMachine m{folder, {}, {}};
  std::memset(m.key, 0xAA, sizeof m.key);
  const std::string hex(64, 'a');
  m.boot = "boot --handover hd=aes256:" + hex + ",fd=aes256:" + hex + ",rd=aes256:" + hex + ",policy=0\n";
  EXPECT_EQ(kvatPc("new " + folder.string() + " --size=32M").status, 0);
  EXPECT_EQ(kvatPc("run " + folder.string(), "table hda hd_encryption_status=1\n" + m.boot).status, 0);
  EXPECT_EQ(tableState(folder), 3);
  return m;
}

// The entries left in a folder.
std::vector<std::string> leftIn(const fs::path& folder) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) left.push_back(entry.path().string());
  return left;
}

// The console's temporary files go to `folder` while the object lives.
struct TempFolderOfConsoles {
  explicit TempFolderOfConsoles(const fs::path& folder) {
    fs::create_directories(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempFolderOfConsoles() { ::unsetenv("TMPDIR"); }
};

}  // namespace

// The console killed in the middle of a dd on an encrypted disk leaves its file
// systems unclean, with bitmaps that miss the file being written.  The host cannot
// check the image; the next boot checks each unclean file system through the driver
// before it mounts it, as a real boot's fsck -p does, so that a file written after the
// crash gets an inode of its own and keeps its content.  The repairs go back
// encrypted, and the checker's copy of the plaintext does not outlive the check.
TEST_F(KvatPcTest, AKilledConsoleOnAnEncryptedDiskIsCheckedThroughTheDriverAtTheNextBoot) {
  const EncryptedMachine m = encryptedMachine(dir / "pc");
  const TempFolderOfConsoles temp(dir / "tmp");
  const std::string marker = "kvat-marker-in-plaintext";
  {
    RunningConsole console(m.folder);
    console.type(m.boot + "write /root/before \"" + marker + " before\"\n" +
                 "dd if=/dev/zero of=/root/big bs=64K count=320\n");
    ASSERT_TRUE(console.waitFor("dd: 10%")) << console.out;
    EXPECT_EQ(console.end(SIGKILL), 1000 + SIGKILL);
    ASSERT_EQ(console.out.find("bytes copied"), std::string::npos) << "the dd ended before the kill";
  }
  const Apart off = kvatPcApart(dir, "run " + m.folder.string(), "fsck hda1\n");
  EXPECT_NE(off.err.find("fsck: hda1: the disk hda is encrypted (its product table says so): the image holds no "
                         "file system the host's checkers can read; boot the machine with the disk's keys: the boot "
                         "checks an unclean file system it mounts, and fsck an unmounted one, through the driver\n"),
            std::string::npos)
      << off.err;

  // What the host's folder for temporary files holds while the checker runs: a plain
  // copy there would outlive a console killed before it could wipe it.
  const fs::path bin = dir / "bin", seen = dir / "seen";
  fs::create_directories(bin);
  std::ofstream(bin / "e2fsck") << "#!/bin/sh\nls -A \"$TMPDIR\" >> '" << seen.string()
                                << "'\nPATH=${PATH#*:}:/usr/sbin:/sbin exec e2fsck \"$@\"\n";
  fs::permissions(bin / "e2fsck", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // The file after the crash, then the one the dd left removed: the later one stays.
  const Apart next = kvatPcApart(dir, "run " + m.folder.string(),
                                 m.boot + "write /root/after \"" + marker + " after\"\nrm /root/big\n" +
                                     "cat /root/after\ncat /root/before\n");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_TRUE(fs::exists(seen));
  EXPECT_EQ(kvat_test::e2e::readHost(seen), "") << "the checker's copy in the host's folder for temporary files";
  for (const std::string name : {"hda1", "hda2"}) {
    EXPECT_NE(next.out.find("kvat-pc: " + name + " was not cleanly unmounted; its disk is encrypted, so the boot "
                            "checks it through the driver before it mounts it (fsck -p " + name + ")\n/dev/" + name),
              std::string::npos)
        << next.out;
  }
  EXPECT_NE(next.out.find("fsck: hda1: errors were found and repaired.\n"), std::string::npos) << next.out;
  EXPECT_EQ(next.out.find("EXT2-fs"), std::string::npos) << next.out;  // clean when mounted
  EXPECT_NE(next.out.find("kvat-pc> cat /root/after\n" + marker + " after\nkvat-pc> cat /root/before\n" + marker +
                          " before\n"),
            std::string::npos)
      << next.out;

  EXPECT_EQ(kvat_test::e2e::readHost(m.folder / "hda.img").find(marker), std::string::npos) << "plaintext in the image";
  EXPECT_TRUE(leftIn(dir / "tmp").empty()) << leftIn(dir / "tmp").front();
  decryptImage(m.folder / "hda.img", dir / "decrypted.img", m.key);
  EXPECT_EQ(checkBoth(dir / "decrypted.img"), "clean clean");
  EXPECT_NE(kvat_test::e2e::readHost(dir / "decrypted.img").find(marker + " after"), std::string::npos);
  fs::remove(dir / "decrypted.img");
}

// On the running machine fsck checks a file system of an encrypted disk that is not
// mounted: a copy read through its block device, so through the driver, and the
// sectors the checker changed written back the same way.  It refuses a mounted one and
// a name that is no partition, saying why.
TEST_F(KvatPcTest, FsckOnTheRunningMachineChecksAnUnmountedFileSystemThroughTheDriver) {
  const EncryptedMachine m = encryptedMachine(dir / "pc");
  const TempFolderOfConsoles temp(dir / "tmp");
  const std::string marker = "kvat-marker-on-boot";
  ASSERT_EQ(kvatPc("run " + m.folder.string(), m.boot + "write /boot/kept \"" + marker + "\"\n").status, 0);
  // Where hda2's inode bitmap lies, as the running system reads the partition.
  decryptImage(m.folder / "hda.img", dir / "decrypted.img", m.key);
  std::uint64_t bitmap = 0;
  {
    std::ifstream image(dir / "decrypted.img", std::ios::binary);
    unsigned char mbr[512], super[1024], descriptor[32];
    image.read(reinterpret_cast<char*>(mbr), sizeof mbr);
    std::uint32_t start, firstDataBlock, logBlockSize, inodeBitmap;
    std::memcpy(&start, mbr + 446 + 16 + 8, 4);
    image.seekg(std::streamoff{start} * 512 + 1024);
    image.read(reinterpret_cast<char*>(super), sizeof super);
    std::memcpy(&firstDataBlock, super + 20, 4);
    std::memcpy(&logBlockSize, super + 24, 4);
    const std::uint32_t blockSize = 1024u << logBlockSize;
    image.seekg(std::streamoff{start} * 512 + std::streamoff{firstDataBlock + 1} * blockSize);
    image.read(reinterpret_cast<char*>(descriptor), sizeof descriptor);
    std::memcpy(&inodeBitmap, descriptor + 4, 4);
    bitmap = std::uint64_t{inodeBitmap} * blockSize;
  }
  fs::remove(dir / "decrypted.img");
  ASSERT_NE(bitmap, 0u);

  // Through the driver: inodes 1-8, the root directory among them, "free", and the
  // super block's state "not clean" (its low byte at 1082).
  const Apart checked = kvatPcApart(
      dir, "run " + m.folder.string(),
      m.boot + "fsck hda2\nfsck hda1\nfsck hda\nfsck hda7\nfsck hdq1\numount /boot\n" +
          "dd if=/dev/zero of=/dev/hda2 bs=1 count=1 seek=" + std::to_string(bitmap) + "\n" +
          "dd if=/dev/zero of=/dev/hda2 bs=1 count=1 seek=1082\n" +
          "mount /dev/hda2 /boot\numount /boot\n" +
          "fsck -n hda2\nfsck hda2\nfsck -n /dev/hda2\nmount /dev/hda2 /boot\ncat /boot/kept\n");
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err,
            "fsck: hda2: /dev/hda2 on /boot: a mounted file system cannot be checked; umount /boot first\n"
            "fsck: hda1: /dev/hda1 on /: a mounted file system cannot be checked; it is the root file system, which "
            "the boot checks through the driver before it mounts it when it was not cleanly unmounted\n"
            "fsck: hda: /dev/hda1 on /: the file systems of a disk cannot be checked while one is mounted; unmount "
            "it first\n"
            "fsck: hda7: hda has no partition 7\n"
            "fsck: hdq1: No such device or address\n"
            "fsck: hda2: errors were left uncorrected (-n changes nothing): run fsck hda2\n");
  EXPECT_NE(checked.out.find("EXT2-fs (hda2): warning: mounting unchecked fs, running e2fsck is recommended\n"
                             "kvat-pc: hda2 was not cleanly unmounted; its disk is encrypted; to check it through "
                             "the driver: umount it, then fsck hda2\n"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("kvat-pc> fsck hda2\n"), std::string::npos);
  const std::string afterRepair = checked.out.substr(checked.out.find("kvat-pc> fsck hda2\n"));
  EXPECT_NE(afterRepair.find("fsck: hda2: errors were found and repaired.\nkvat-pc> fsck -n /dev/hda2\n"),
            std::string::npos)
      << checked.out;
  EXPECT_NE(afterRepair.find("fsck: hda2 is clean.\nkvat-pc> mount /dev/hda2 /boot\nkvat-pc> cat /boot/kept\n" +
                             marker + "\n"),
            std::string::npos)
      << checked.out;

  EXPECT_EQ(kvat_test::e2e::readHost(m.folder / "hda.img").find(marker), std::string::npos) << "plaintext in the image";
  EXPECT_TRUE(leftIn(dir / "tmp").empty()) << leftIn(dir / "tmp").front();
  decryptImage(m.folder / "hda.img", dir / "decrypted.img", m.key);
  EXPECT_EQ(checkBoth(dir / "decrypted.img"), "clean clean");
  fs::remove(dir / "decrypted.img");
}

// `kvat-pc demo` stopped by a signal at some step, with its temporary folder in `tmp`:
// standard output read until `step` shows, then the signal; the exit status, standard
// error, and what is left in `tmp`.
struct StoppedDemo {
  int status = -1;
  std::string out, err;
  std::vector<std::string> left;
};

StoppedDemo stopDemo(const fs::path& tmp, const std::string& step, int sig) {
  StoppedDemo d;
  int toOut[2], toErr[2];
  if (::pipe(toOut) != 0 || ::pipe(toErr) != 0) return d;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toOut[1], 1);
    ::dup2(toErr[1], 2);
    for (int fd : {toOut[0], toOut[1], toErr[0], toErr[1]}) ::close(fd);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl(KVAT_PC, "kvat-pc", "demo", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(toOut[1]);
  ::close(toErr[1]);
  char buffer[4096];
  while (d.out.find(step) == std::string::npos) {
    const ssize_t n = ::read(toOut[0], buffer, sizeof buffer);
    if (n <= 0) break;
    d.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(pid, sig);
  for (ssize_t n; (n = ::read(toOut[0], buffer, sizeof buffer)) > 0;) d.out.append(buffer, static_cast<std::size_t>(n));
  for (ssize_t n; (n = ::read(toErr[0], buffer, sizeof buffer)) > 0;) d.err.append(buffer, static_cast<std::size_t>(n));
  ::close(toOut[0]);
  ::close(toErr[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  d.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  for (const auto& entry : fs::recursive_directory_iterator(tmp)) d.left.push_back(entry.path().string());
  return d;
}

// A demo stopped by Ctrl-C, SIGTERM or SIGHUP, at any step, ends as a finished one does:
// the machine powered off and its folder (a reset code in its configuration) removed.
TEST_F(KvatPcTest, AStoppedDemoLeavesNoMachineBehind) {
  const struct {
    int sig;
    const char* step;
  } cases[] = {
      {SIGINT, "kvat-pc> boot\n"},
      {SIGTERM, "kvat-pc> kvat_ctrl -i -v < /host/answers\n"},
      {SIGHUP, "kvat-pc> dmesg\n"},
  };
  for (const auto& c : cases) {
    const fs::path tmp = dir / ("tmp" + std::to_string(c.sig));
    fs::create_directories(tmp);
    const StoppedDemo d = stopDemo(tmp, c.step, c.sig);
    SCOPED_TRACE(sigabbrev_np(c.sig));
    EXPECT_EQ(d.status, 128 + c.sig) << d.out << d.err;
    EXPECT_NE(d.out.find(c.step), std::string::npos) << d.out;
    EXPECT_EQ(d.out.find("That was the main job"), std::string::npos);
    EXPECT_EQ(d.err, std::string("kvat-pc demo: SIG") + sigabbrev_np(c.sig) +
                         ": stopped; the demo machine is powered off and removed\n");
    EXPECT_TRUE(d.left.empty()) << d.left.front();
  }
}
