// The kvat-pc program as scripts and `make demo` run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "central_files.h"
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
}

TEST_F(KvatPcTest, APanicStopsTheRunWithStatusOne) {
  const std::string machine = (dir / "pc").string();
  ASSERT_EQ(kvatPc("new " + machine + " --size=16M").status, 0);
  const std::string module = std::string(TEST_MODULE_DIR) + "/greeter.ko";
  const Outcome ran = kvatPc("run " + machine, "modprobe " + module + " crash=1\ncat /etc/never\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output,
            "kvat-pc> modprobe " + module + " crash=1\n"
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
           "kvat-pc> table hda hd_encryption_status=1\n",
           "kvat-pc> reboot --handover hd=aes256:<key>,fd=xdes:<key>,rd=aes128:<key>,policy=0x01\n"
           "pc1 is off.\n"
           "loader: hda: encrypting sectors 0 to 32768 of 32768 with aes256\n"
           "loader: hda: encrypting 10%\n",
           "loader: hda: encrypting 100%\n"
           "loader: hda: encrypted, 32705 sectors converted\n"
           "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n",
           "Kelvatra activated for disk: hda \n",
           "block: their 96 bytes in low memory now read as zeros.\n",
           "kvat-pc> cat /root/letter.txt\nWritten before the disk was encrypted, and still readable after.\n",
           "kvat-pc> cat /proc/driver/kvat/kelvatra\ndriver status: OK.\n",
           "encryption status: KELVATRA_HD_CRYPTED\n",
           "the word 0x00012020:\n   0x10000 active, 0x2000 uninstallation allowed, 0x20 a hard disk encrypted.\n",
           "kvat-pc> rmmod -f kvat\nkvat-pc> dmesg\n",
           "Unloading Kelvatra driver ...\nDone.\nkvat-pc> poweroff\npc1 is off.\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- in ---\n" << out;
  }
  // The letter shows in the image before the loader's run only; the secret shows only
  // through the driver.
  EXPECT_EQ(count(out, "|Written before t|"), 1u) << out;
  EXPECT_EQ(count(out, "|The key to the g|"), 1u) << out;
  EXPECT_EQ(count(out, "host$ hexdump -C"), 3u) << out;
  // No failure, and no key digits: no hexadecimal run as long as the shortest key
  // (16 bytes); the longest the demo shows is the 16-digit installation id.
  EXPECT_EQ(out.find("kvat-pc: "), std::string::npos) << out;
  std::size_t run = 0, longest = 0;
  for (char c : out) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 32u) << out;
}

}  // namespace
