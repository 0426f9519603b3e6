// kvatd on the simulated machine, driven through the console: it forks into the
// background, holds its pid file, answers SIGHUP and SIGTERM.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "console_fixture.h"

namespace {

// Every "dd:dd:dd" becomes "hh:mm:ss".
std::string maskClock(std::string text) {
  const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
  for (std::size_t i = 0; i + 8 <= text.size(); ++i) {
    if (digit(i) && digit(i + 1) && text[i + 2] == ':' && digit(i + 3) && digit(i + 4) &&
        text[i + 5] == ':' && digit(i + 6) && digit(i + 7)) {
      text.replace(i, 8, "hh:mm:ss");
    }
  }
  return text;
}

class KvatdConsoleTest : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    start(options);
  }
};

TEST_F(KvatdConsoleTest, DaemonLocksItsPidFileAnswersHangupAndEndsOnTerminate) {
  // The signal lands within the second the console lets pass: the stamp is not pinned.
  const std::string out = maskClock(script(
      "kvatd --hostname pc1 --start_delay 1 --period 5\n"
      "sleep 1\n"
      "cat /var/run/kvatd.pid\n"
      "kvatd --hostname pc1\n"
      "write /etc/kelvatra.conf \"period=0\"\n"
      "kill -HUP 7\n"
      "sleep 10\n"
      "cat /var/log/kvatd.log\n"
      "kill 7\n"
      "sleep 1\n"
      "ls /var/run\n"));
  EXPECT_EQ(out,
            "kvat-pc> kvatd --hostname pc1 --start_delay 1 --period 5\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> sleep 1\n"
            "kvat-pc> cat /var/run/kvatd.pid\n"
            "7\n"
            "kvat-pc> kvatd --hostname pc1\n"
            "can't lock /var/run/kvatd.pid, otherpid may be 7: Resource temporarily unavailable\n"
            "(kvatd exit status 255)\n"
            "kvat-pc> write /etc/kelvatra.conf \"period=0\"\n"
            "kvat-pc> kill -HUP 7\n"
            "kvat-pc> sleep 10\n"
            "kvat-pc> cat /var/log/kvatd.log\n"
            "Mon Jan  1 hh:mm:ss 2024 Invalid timer period: 0 minutes -> changed to default value: 90 minutes\n"
            "kvat-pc> kill 7\n"
            "kvat-pc> sleep 1\n"
            "kvat-pc> ls /var/run\n");
}

TEST_F(KvatdConsoleTest, DaemonThatCannotWriteItsPidFileSaysWhyAndDoesNotStart) {
  // A full root file system still lets the pid file be created, but not written.
  const std::string out = script(
      "dd if=/dev/zero of=/fill bs=64K\n"
      "kvatd --hostname pc1\n"
      "ps\n");
  EXPECT_NE(out.find("kvat-pc> kvatd --hostname pc1\n"
                     "can't write /var/run/kvatd.pid: No space left on device\n"
                     "(kvatd exit status 255)\n"
                     "kvat-pc> ps\n"
                     "  PID  PPID CMD\n"),
            std::string::npos)
      << out;
}

}  // namespace
