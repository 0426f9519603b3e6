// A user's interrupt while the console carries out a command, given from another
// thread as the signal thread of kvat-pc gives it: the program of the machine gets the
// signal, nothing further runs, and the loader's conversion is not cut.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>
#include <thread>

#include "console.h"
#include "console_fixture.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;

class ConsoleInterrupt : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    start(options);
  }
};

// A program of the machine that sleeps until a signal ends it; "ignore" makes it
// ignore SIGINT first.  It says it is ready in /tmp/ready.
int sleeper(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "ignore") {
    (void)sys::signal(SIGINT, reinterpret_cast<sys::System::SignalHandler>(1));
  }
  if (auto fd = sys::open("/tmp/ready", sys::kWriteOnly | sys::kCreate, 0644)) (void)sys::close(*fd);
  for (;;) sys::sleep(60);
}

TEST_F(ConsoleInterrupt, AnInterruptEndsTheRunningProgramAsTheMachineWouldAndNothingMoreRuns) {
  for (const bool ignoring : {false, true}) {
    console->addProgram("sleeper", sleeper);
    script("boot\nrm /tmp/ready\n");
    std::string said;
    std::thread user([&] {
      // The user's interrupts once the program is ready: one, or two when it ignores the first.
      while (!console->pc().vfs().stat({}, "/", "/tmp/ready")) std::this_thread::yield();
      said += console->interrupt(SIGINT);
      if (ignoring) said += console->interrupt(SIGINT);
    });
    const std::string out = script(ignoring ? "sleeper ignore\nls /\n" : "sleeper\nls /\n");
    user.join();
    const std::string pid = said.substr(said.find("(pid ") + 5, said.find(')') - said.find("(pid ") - 5);
    std::string expected = "kvat-pc: SIGINT: sleeper (pid " + pid +
                           ") gets SIGINT; the machine powers off once it has ended\n";
    if (ignoring) expected += "kvat-pc: SIGINT: the power-off is under way (sleeper is ended)\n";
    EXPECT_EQ(said, expected);
    // The program ends as the signal ends it, and the next line does not run.
    EXPECT_EQ(out, std::string(ignoring ? "kvat-pc> sleeper ignore\n(sleeper ended by signal 9)\n"
                                        : "kvat-pc> sleeper\n(sleeper ended by signal 2)\n"));
    EXPECT_TRUE(console->interrupted());
    // The next console on the machine starts afresh.
    console->shutdown();
    startConsole();
  }
}

TEST_F(ConsoleInterrupt, TheLoadersConversionIsNotCutAndAnInterruptSaysHowFarItIs) {
  const std::string key(64, 'a');
  std::string said;
  console = std::make_unique<kvatpc::Console>(kvatpc::loadMachine(machine), [&](std::string_view s) {
    transcript += s;
    everything += s;
    // The user presses Ctrl-C twice while the loader is half-way.
    if (s == "loader: hda: encrypting 50%\n") {
      said += console->interrupt(SIGINT);
      said += console->interrupt(SIGINT);
    }
  });
  const std::string out = script("table hda hd_encryption_status=0 installation_id=0102030405060708\n"
                                 "table hda hd_encryption_status=1\n"
                                 "reboot --handover hd=aes256:" + key + ",fd=xdes:" + key + ",rd=aes128:" + key +
                                 ",policy=0x21\nls /\n");
  EXPECT_EQ(said,
            "kvat-pc: SIGINT: the loader's conversion of the disk must not be cut: it goes on (hda: encrypting 50% "
            "done), then the machine powers off\n"
            "kvat-pc: SIGINT: the loader's conversion of the disk must not be cut: it goes on (hda: encrypting 50% "
            "done); the power-off follows it\n");
  EXPECT_NE(out.find("loader: hda: encrypting 100%\nloader: hda: encrypted, "), std::string::npos) << out;
  EXPECT_EQ(out.find("kvat-pc> ls /"), std::string::npos) << out;
  EXPECT_EQ(hostSector(1)[30], 3);  // the table: encrypted, the conversion whole
}

}  // namespace
