// kvatd on the simulated machine, driven through the console: it forks into the
// background, holds its pid file, answers SIGHUP and SIGTERM.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "console_fixture.h"

namespace {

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
  const std::string out = std::regex_replace(script(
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
      "ls /var/run\n"),
                                             std::regex(R"(\d\d:\d\d:\d\d)"), "hh:mm:ss");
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

}  // namespace
