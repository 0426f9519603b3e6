// kvatd on the simulated machine, driven through the console: it forks into the
// background, holds its pid file, answers SIGHUP and SIGTERM.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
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
      "kvatd --hostname pc1 --user_file /root/users.prf --start_delay 1 --period 5\n"
      "sleep 1\n"
      "cat /var/run/kvatd.pid\n"
      "kvatd --hostname pc1 --user_file /root/users.prf\n"
      "write /etc/kelvatra.conf \"period=0\"\n"
      "kill -HUP 7\n"
      "sleep 10\n"
      "cat /var/log/kvatd.log\n"
      "kill 7\n"
      "sleep 1\n"
      "ls /var/run\n"));
  EXPECT_EQ(out,
            "kvat-pc> kvatd --hostname pc1 --user_file /root/users.prf --start_delay 1 --period 5\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> sleep 1\n"
            "kvat-pc> cat /var/run/kvatd.pid\n"
            "7\n"
            "kvat-pc> kvatd --hostname pc1 --user_file /root/users.prf\n"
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

// An administrator removed the pid file and started a second daemon: the first one,
// ended, leaves the second one's pid file alone, which still keeps a third from starting.
TEST_F(KvatdConsoleTest, ADaemonEndedLeavesThePidFileOfAnotherOne) {
  const std::string start = "kvatd --hostname pc1 --user_file /root/users.prf --start_delay 1 --period 5\n";
  const std::string cat = "cat /var/run/kvatd.pid\n";
  const auto pidIn = [&](const std::string& out) {
    const std::size_t at = out.rfind(cat);
    return at == std::string::npos ? std::string("?") : std::to_string(std::atoi(out.c_str() + at + cat.size()));
  };
  const std::string first = pidIn(script(start + "sleep 1\n" + cat));
  const std::string second = pidIn(script("rm /var/run/kvatd.pid\n" + start + "sleep 1\n" + cat));
  ASSERT_NE(first, second);
  const std::string out = script("kill " + first + "\nsleep 1\n" + cat + start);
  EXPECT_NE(out.find(cat + second + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("can't lock /var/run/kvatd.pid, otherpid may be " + second + ": "), std::string::npos) << out;
  EXPECT_NE(script("cat /var/log/kvatd.log\n").find(" /var/run/kvatd.pid names another process: not removed.\n"),
            std::string::npos);
  // The second one's own file goes with it.
  EXPECT_EQ(script("kill " + second + "\nsleep 1\nps\nls /var/run\n"),
            "kvat-pc> kill " + second + "\nkvat-pc> sleep 1\nkvat-pc> ps\n  PID  PPID CMD\nkvat-pc> ls /var/run\n");
}

// The installation device of the configuration file passes the same test as the one of
// the command line, and more: a daemon that could never import does not start.
TEST_F(KvatdConsoleTest, AnInstallationDeviceFromTheFileThatIsNoDiskStopsTheStart) {
  const struct {
    const char* device;
    const char* said;
  } rows[] = {
      {"/dev/hda1", "/dev/hda1 does not look like a device!\n"},
      {"/dev/hdq",
       "/dev/hdq: No such file or directory\nUnable to use device \"/dev/hdq\" for the daemon's imports!\n"},
      {"/etc/kelvatra.conf",
       "\"/etc/kelvatra.conf\" is not a disk!\nUnable to use device \"/etc/kelvatra.conf\" for the daemon's "
       "imports!\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device);
    const std::string out =
        script(std::string("write /etc/kelvatra.conf install_device=") + row.device +
               "\nkvatd --hostname pc1 --user_file /root/users.prf\nps\n");
    EXPECT_NE(out.find(std::string("kvat-pc> kvatd --hostname pc1 --user_file /root/users.prf\n") + row.said +
                       "(kvatd exit status 255)\nkvat-pc> ps\n  PID  PPID CMD\n"),
              std::string::npos)
        << out;
  }
}

// What decides whether the daemon runs, in the order it is decided: a single-user
// installation ends it quietly whatever else is set; then it needs something to import;
// the installation device is judged by its name, as a stick that holds it may come later.
TEST_F(KvatdConsoleTest, StartsOnlyWhereItCanEverImport) {
  const struct {
    const char* setup;
    const char* command;
    const char* said;
    bool runs;
  } rows[] = {
      {"write /etc/kelvatra.conf single=1\nmodprobe kvat install=1\n", "kvatd --hostname pc1",
       "Single User Installation of Kelvatra detected -> daemon exited.\n", false},
      {"", "kvatd --hostname pc1",
       "Nothing to import: neither a user file (option --user_file) nor an update directory (option "
       "--update_directory) is defined!\n(kvatd exit status 255)\n",
       false},
      {"", "kvatd --hostname pc1 --update_directory /srv/upd",
       "Warning: no computer ID defined (option --computer_id): the update files in /srv/upd are never imported.\n",
       true},
      {"", "kvatd --hostname pc1 --update_directory /srv/upd --computer_id PC1",
       "Warning: the computer ID (option --computer_id) has fewer than 8 characters: update files in /srv/upd are "
       "imported only under names of 26 characters (\"rc_\", the ID, \".\" and digits to fill).\n",
       true},
      {"", "kvatd --hostname pc1 --update_directory /srv/upd --computer_id AB12CD34", "", true},
      {"", "kvatd --hostname pc1 --user_file /root/users.prf --install_device /dev/hdc", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string out = script("reboot\n" + std::string(row.setup) + row.command + "\nsleep 1\nps\n");
    EXPECT_NE(out.find(std::string("kvat-pc> ") + row.command + "\n" + row.said + "kvat-pc> sleep 1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("kvatd", out.find("PID  PPID CMD")) != std::string::npos, row.runs) << out;
    if (row.runs) {
      // Ended as a daemon ends, not cut off by the next reboot.
      const std::string marker = "cat /var/run/kvatd.pid\n";
      const std::string pidFile = script(marker);
      const int pid = std::atoi(pidFile.c_str() + pidFile.find(marker) + marker.size());
      ASSERT_GT(pid, 0) << pidFile;
      script("kill " + std::to_string(pid) + "\nsleep 1\n");
    }
  }
}

// SIGHUP: the reasons that kvatd writes without a time stamp follow the log to its new
// name and into a new file once the old one is gone; an installation device that is no
// whole disk ends the daemon with status 1, said in the log, its pid file kept.
TEST_F(KvatdConsoleTest, HangupFollowsTheLogAndRefusesAPartitionAsDevice) {
  const std::string refusal = "Refusing update file source \"/srv/upd\": it is writable by group or others\n";
  const std::string started = script(
      "mkdir -p /srv/upd\nchmod 0777 /srv/upd\nwrite /srv/upd/rc_AB12CD34.20240101010000 x\n"
      "write /etc/kelvatra.conf \"update_directory=/srv/upd\\ncomputer_id=AB12CD34\\ndaemon_start_delay=0\\n"
      "daemon_period=1\"\n"
      "kvatd --hostname pc1 --user_file /root/users.prf\nsleep 1\ncat /var/log/kvatd.log\ncat /var/run/kvatd.pid\n");
  ASSERT_NE(started.find(refusal), std::string::npos) << started;
  const std::string marker = "cat /var/run/kvatd.pid\n";
  const std::string pid = std::to_string(std::atoi(started.c_str() + started.find(marker) + marker.size()));

  const std::string moved = script("write /etc/kelvatra.conf logfile=/var/log/new.log\nkill -HUP " + pid +
                                   "\nsleep 60\ncat /var/log/new.log\n");
  EXPECT_NE(moved.find(refusal), std::string::npos) << moved;
  const std::string rotated =
      script("rm /var/log/new.log\nkill -HUP " + pid + "\nsleep 60\ncat /var/log/new.log\n");
  EXPECT_NE(rotated.find(refusal), std::string::npos) << rotated;

  const std::string refused = script("write /etc/kelvatra.conf install_device=/dev/hda1\nkill -HUP " + pid +
                                     "\nsleep 1\ncat /var/log/new.log\nps\ncat /var/run/kvatd.pid\n");
  EXPECT_NE(refused.find("/dev/hda1 does not look like a device!\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("kvat-pc> ps\n  PID  PPID CMD\nkvat-pc> cat /var/run/kvatd.pid\n" + pid + "\n"),
            std::string::npos)
      << refused;
  const auto info = console->pc().process(std::stoi(pid));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exit.status, 1);
}

TEST_F(KvatdConsoleTest, DaemonThatCannotWriteItsPidFileSaysWhyAndDoesNotStart) {
  // A full root file system still lets the pid file be created, but not written.
  const std::string out = script(
      "dd if=/dev/zero of=/fill bs=64K\n"
      "kvatd --hostname pc1 --user_file /root/users.prf\n"
      "ps\n");
  EXPECT_NE(out.find("kvat-pc> kvatd --hostname pc1 --user_file /root/users.prf\n"
                     "can't write /var/run/kvatd.pid: No space left on device\n"
                     "(kvatd exit status 255)\n"
                     "kvat-pc> ps\n"
                     "  PID  PPID CMD\n"),
            std::string::npos)
      << out;
}

// A log that cannot be opened is said where the daemon's words still go: on the console
// at the start (the daemon runs on), in the old log on SIGHUP, which then keeps the
// time-stamped lines that would have gone nowhere.
TEST_F(KvatdConsoleTest, ALogThatCannotBeOpenedIsSaidAndOnHangupTheOldOneKept) {
  const std::string started =
      script("kvatd --hostname pc1 --user_file /root/users.prf --logfile /nonexistent/a.log\nsleep 1\n"
             "cat /var/run/kvatd.pid\n");
  // The daemon says it from the background: where the line falls among the console's is
  // not pinned.
  EXPECT_NE(started.find("can't open logfile /nonexistent/a.log: No such file or directory\n"), std::string::npos)
      << started;
  const std::string marker = "cat /var/run/kvatd.pid\n";
  std::string pid = std::to_string(std::atoi(started.c_str() + started.find(marker) + marker.size()));
  script("kill " + pid + "\nsleep 1\n");

  const std::string second = script(
      "write /etc/kelvatra.conf \"daemon_start_delay=0\"\nkvatd --hostname pc1 --user_file /root/users.prf\nsleep 1\n"
      "cat /var/run/kvatd.pid\n");
  pid = std::to_string(std::atoi(second.c_str() + second.find(marker) + marker.size()));
  const std::string out = maskClock(
      script("write /etc/kelvatra.conf \"logfile=/nonexistent/kvatd.log\\nverbose=2\\nperiod=0\"\nkill -HUP " + pid +
             "\nsleep 1\nkill " + pid + "\nsleep 1\nps\ncat /var/log/kvatd.log\n"));
  EXPECT_NE(out.find("kvat-pc> ps\n  PID  PPID CMD\nkvat-pc> cat /var/log/kvatd.log\n"
                     "can't open logfile /nonexistent/kvatd.log: No such file or directory\n"
                     "Logging goes on to /var/log/kvatd.log.\n"
                     "Mon Jan  1 hh:mm:ss 2024 Invalid timer period: 0 minutes -> changed to default value: "
                     "90 minutes\n"
                     "Mon Jan  1 hh:mm:ss 2024 Kelvatra daemon terminated.\n"),
            std::string::npos)
      << out;
}

}  // namespace
