// The kvat-pc program as scripts and `make demo` run it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

TEST_F(KvatPcTest, DemoWalksThroughAndEndsWell) {
  const Outcome demo = kvatPc("demo");
  EXPECT_EQ(demo.status, 0) << demo.output;
  EXPECT_NE(demo.output.find("kvat-pc> reboot\npc1 is off.\n"), std::string::npos) << demo.output;
  EXPECT_EQ(demo.output.find("kvat-pc: "), std::string::npos) << demo.output;
}

}  // namespace
