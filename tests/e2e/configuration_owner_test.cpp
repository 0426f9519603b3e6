// The configuration file as an ordinary user of the machine meets it: one he may write
// (left open to group or others, or his own) would choose the log root appends to, the
// loader files root installs and every other setting.  Root's programs refuse it before
// they act on any of it, and say which file and why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>

#include "console_fixture.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;

// Writes its further arguments, one a line, over a file as the user who runs it (the
// console's own write is root's); a file it creates is that user's.
int scribbleProgram(int argc, char** argv) {
  if (argc < 2) return 1;
  std::string text;
  for (int i = 2; i < argc; ++i) text += std::string(argv[i]) + "\n";
  auto fd = sys::open(argv[1], sys::kWriteOnly | sys::kCreate | sys::kTruncate, 0644);
  if (!fd) return 1;
  sys::UniqueFd file(*fd);
  return sys::writeAll(file.get(), std::as_bytes(std::span(text.data(), text.size()))) ? 0 : 1;
}

class ConfigurationOwner : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    start(options);
    console->addProgram("scribble", scribbleProgram);
  }

  std::string pidOfDaemon(const std::string& out) {
    const std::string marker = "cat /var/run/kvatd.pid\n";
    const std::size_t at = out.find(marker);
    return at == std::string::npos ? "" : std::to_string(std::atoi(out.c_str() + at + marker.size()));
  }
};

TEST_F(ConfigurationOwner, RootRefusesAFileAnotherUserMayHaveWrittenBeforeActingOnIt) {
  const std::string attack = "logfile=/root/.profile single=0 daemon_start_delay=0";
  struct Row {
    std::string setup;    // lines that leave the file open to the user, who then writes it
    std::string options;  // that name the file
    std::string why;
  };
  const Row rows[] = {
      {"chmod 0666 /etc/kelvatra.conf\nas 1000 scribble /etc/kelvatra.conf " + attack, "",
       "\"/etc/kelvatra.conf\" can be written by group or others (mode 0666)"},
      {"chmod 0664 /etc/kelvatra.conf", "", "\"/etc/kelvatra.conf\" can be written by group or others (mode 0664)"},
      {"chmod 0646 /etc/kelvatra.conf", "", "\"/etc/kelvatra.conf\" can be written by group or others (mode 0646)"},
      // Made in /tmp by the user before root named it: the user's own, mode 0644.
      {"as 1000 scribble /tmp/k.conf " + attack, " -f /tmp/k.conf",
       "\"/tmp/k.conf\" belongs to another user (uid 1000)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setup);
    script("write /etc/kelvatra.conf verbose=0\nchmod 0644 /etc/kelvatra.conf\nrm /tmp/k.conf\n");
    const std::string refusal = "Error: configuration file " + row.why + ": refused, nothing done!\n";
    const std::string out = script(row.setup + "\nmodprobe kvat install=1\nkvat_ctrl -i --force" + row.options +
                                   "\nkvatd --hostname pc1" + row.options + "\nps\ncat /root/.profile\n");
    EXPECT_NE(out.find("kvat-pc> kvat_ctrl -i --force" + row.options + "\n" + refusal +
                       "(kvat_ctrl exit status 255)\n"
                       "kvat-pc> kvatd --hostname pc1" + row.options + "\n" + refusal +
                       "(kvatd exit status 255)\n"
                       "kvat-pc> ps\n  PID  PPID CMD\n"
                       "kvat-pc> cat /root/.profile\ncat: /root/.profile: No such file or directory\n"),
              std::string::npos)
        << out;
    script("rmmod kvat\n");
  }
  // The user did write the file; root's own file of the same lines is read as before, and
  // the user's status program reads it.
  EXPECT_NE(script("cat /tmp/k.conf\n").find("logfile=/root/.profile\nsingle=0\n"), std::string::npos);
  const std::string readable = script("write /etc/kelvatra.conf verbose=0\nchmod 0644 /etc/kelvatra.conf\n"
                                      "kvat_ctrl --status\nas 1000 kvat_status --status\n");
  EXPECT_EQ(readable.find("configuration file"), std::string::npos) << readable;
  EXPECT_EQ(readable.find("exit status"), std::string::npos) << readable;
}

// A log file in /tmp that the user made a link to a file of root's, or made his own: root
// would append its lines to that file, or to one the user reads.  kvat_ctrl says why once
// and goes on without its log; the daemon says why as for a log it cannot open, and runs
// on without it.  Neither file gets a line.
TEST_F(ConfigurationOwner, RootRefusesALogFileThatIsALinkOrAnotherUsersFile) {
  const struct {
    const char* setup;
    const char* why;
    const char* holds;  // what the log's name shows afterwards: what it held before
  } rows[] = {
      {"ln -s /etc/kelvatra.conf /tmp/kvat.log", "is a symbolic link", "verbose=0\n"},
      {"as 1000 scribble /tmp/kvat.log", "belongs to another user (uid 1000)", ""},
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setup);
    script("rm /tmp/kvat.log\nwrite /etc/kelvatra.conf verbose=0\n" + std::string(row.setup) + "\n");
    const std::string refusal = "The log file \"/tmp/kvat.log\" " + std::string(row.why) + ": it is not used!\n";
    // Without the driver kvat_ctrl logs that it is missing, and fails.
    const std::string ctrl = script("kvat_ctrl --logfile=/tmp/kvat.log -i --force\n");
    EXPECT_EQ(count(ctrl, refusal), 1) << ctrl;
    EXPECT_NE(ctrl.find("(kvat_ctrl exit status 255)\n"), std::string::npos) << ctrl;

    const std::string daemon = script("kvatd --hostname pc1 --user_file /root/users.prf --logfile /tmp/kvat.log "
                                      "--start_delay 0 -v -v\nsleep 1\ncat /var/run/kvatd.pid\n");
    EXPECT_EQ(count(daemon, refusal), 1) << daemon;
    const std::string pid = pidOfDaemon(daemon);
    ASSERT_NE(pid, "") << daemon;
    script("kill " + pid + "\nsleep 1\n");
    EXPECT_EQ(script("cat /etc/kelvatra.conf\n"), "kvat-pc> cat /etc/kelvatra.conf\nverbose=0\n");
    EXPECT_EQ(script("cat /tmp/kvat.log\n"), "kvat-pc> cat /tmp/kvat.log\n" + std::string(row.holds));
  }
}

// On SIGHUP the daemon ends as after a failed re-read: status 1, its pid file kept, the
// reason in the log it had, and nothing of the file applied.
TEST_F(ConfigurationOwner, HangupWithAFileOthersMayWriteEndsTheDaemonWithTheReasonInItsLog) {
  const std::string started =
      script("write /etc/kelvatra.conf daemon_start_delay=0\nkvatd --hostname pc1 --user_file /root/users.prf\n"
             "sleep 1\ncat /var/run/kvatd.pid\n");
  const std::string pid = pidOfDaemon(started);
  ASSERT_NE(pid, "") << started;
  const std::string out = script(
      "chmod 0666 /etc/kelvatra.conf\nas 1000 scribble /etc/kelvatra.conf logfile=/root/.profile verbose=2\n"
      "kill -HUP " + pid + "\nsleep 1\nps\ncat /var/run/kvatd.pid\ncat /var/log/kvatd.log\ncat /root/.profile\n");
  EXPECT_NE(out.find("kvat-pc> ps\n  PID  PPID CMD\nkvat-pc> cat /var/run/kvatd.pid\n" + pid + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kvat-pc> cat /var/log/kvatd.log\n"
                     "Error: configuration file \"/etc/kelvatra.conf\" can be written by group or others "
                     "(mode 0666): refused, nothing done!\n"
                     "kvat-pc> cat /root/.profile\ncat: /root/.profile: No such file or directory\n"),
            std::string::npos)
      << out;
  const auto info = console->pc().process(std::stoi(pid));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exit.status, 1);
}

}  // namespace
