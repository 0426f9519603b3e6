// The console with the user's files and keys: commands that would harm them are
// refused and change nothing, a removable medium reaches its image at umount, the
// product table is there while the machine is off, and write reads its escapes the
// same quoted or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace {

namespace fs = std::filesystem;

using kvat_test::e2e::readHost;

// Key digits of the right length for aes128 that nothing but a key would contain.
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class ConsoleSafety : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "16M";
    options.floppy = true;
    start(options);
  }
};

TEST_F(ConsoleSafety, RefusedCommandsSayWhyAndLeaveTheMachinesFilesAsTheyAre) {
  ASSERT_TRUE(execute("write /tmp/x data"));
  ASSERT_TRUE(execute("eject fd0"));  // the drive is empty for the insert below
  const std::vector<fs::path> files = {machine / "machine.conf", machine / "hda.img", machine / "fd0.img"};
  std::vector<std::string> before;
  for (const fs::path& f : files) before.push_back(readHost(f));
  const std::string confSize = std::to_string(before[0].size());

  const struct {
    std::string line;
    std::string printed;
  } cases[] = {
      // copy-out over the machine's own files, however the name is spelled
      {"copy-out /tmp/x hda.img",
       "copy-out: hda.img: a file of the machine itself (its description or an image); choose another name\n"},
      {"copy-out /tmp/x ./host/../machine.conf",
       "copy-out: ./host/../machine.conf: a file of the machine itself (its description or an image); choose "
       "another name\n"},
      {"copy-out /tmp/x " + (machine / "fd0.img").string(),
       "copy-out: " + (machine / "fd0.img").string() +
           ": a file of the machine itself (its description or an image); choose another name\n"},
      // a host file that is no medium would be padded at write-back
      {"insert fd0 machine.conf",
       "insert: machine.conf: not a medium image (" + confSize +
           " bytes, not a whole number of 512-byte sectors)\n"},
      // keys where no key belongs are never shown
      {"boot hd=aes128:" + kKey, "boot: unknown option hd=aes128:<key>\n"},
      {"boot --handover \"hd=aes128:" + kKey + ",policy=" + kKey + "\"",
       "boot: --handover: handover: policy: \"<key>\" is not a number\n"},
      {"table hda autostart=" + kKey, "table: autostart: needs exactly 162 hexadecimal digits\n"},
      {"write /tmp/y a\\qb", "write: bad escape in the text (\\n, \\t, \\\\ and \\xHH are known)\n"},
      {"copy-in host /tmp/z", "copy-in: host to /tmp/z: Is a directory\n"},
      {"mount -r /dev/fd0", "usage: mount [-r] DEV DIR [TYPE] [ro]\n"},
  };
  for (const auto& c : cases) {
    transcript.clear();
    EXPECT_TRUE(execute(c.line)) << c.line;
    EXPECT_EQ(transcript, c.printed) << c.line;
  }
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(readHost(files[i]), before[i]) << files[i];
}

TEST_F(ConsoleSafety, UmountWritesTheDisketteBackAndAProtectedOneMountsReadOnly) {
  EXPECT_EQ(script("mount /dev/fd0 /mnt\n"
                   "write /mnt/note.txt \"on the diskette\"\n"
                   "umount /mnt\n"),
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> write /mnt/note.txt \"on the diskette\"\n"
            "kvat-pc> umount /mnt\n");
  // The diskette is still in the running machine; its image is whole already.
  ASSERT_TRUE(console->pc().poweredOn());
  EXPECT_NE(readHost(machine / "fd0.img").find("on the diskette\n"), std::string::npos);

  EXPECT_EQ(script("eject fd0\n"
                   "insert fd0 fd0.img ro\n"
                   "mount /dev/fd0 /mnt\n"
                   "mount -r /dev/fd0 /mnt\n"
                   "cat /mnt/note.txt\n"
                   "umount /mnt\n"
                   "mount /dev/fd0 /mnt ext2 ro\n"
                   "ls /mnt\n"),
            "kvat-pc> eject fd0\n"
            "kvat-pc> insert fd0 fd0.img ro\n"
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "mount: /dev/fd0 on /mnt: Read-only file system\n"
            "kvat-pc> mount -r /dev/fd0 /mnt\n"
            "kvat-pc> cat /mnt/note.txt\n"
            "on the diskette\n"
            "kvat-pc> umount /mnt\n"
            "kvat-pc> mount /dev/fd0 /mnt ext2 ro\n"
            "kvat-pc> ls /mnt\n"
            "lost+found\n"
            "note.txt\n");
}

TEST_F(ConsoleSafety, TheProductTableIsShownAndSetWhileTheMachineIsOff) {
  const std::string out = script("table hda hd_encryption_status=0 foreground_colour=3 autostart=" +
                                 std::string(162, 'c') + "\n"
                                 "table hda\n");
  EXPECT_FALSE(console->pc().poweredOn());
  EXPECT_EQ(out.find(" is up"), std::string::npos) << out;
  EXPECT_NE(out.find("\nforeground_colour=3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nautostart=<not shown>\n"), std::string::npos) << out;
  const std::string image = readHost(machine / "hda.img");
  EXPECT_EQ(image[512 + 31], 3);                             // foreground_colour
  EXPECT_EQ(image.substr(512, 512), image.substr(3 * 512, 512));  // and its copy
}

TEST_F(ConsoleSafety, WriteReadsItsEscapesTheSameQuotedOrNot) {
  EXPECT_EQ(script("write /tmp/a one\\ttwo\\nthree\\\\\n"
                   "write /tmp/b \"one\\ttwo\\nthree\\\\\"\n"
                   "write /tmp/c 'one\\ttwo\\nthree\\\\'\n"
                   "cat /tmp/a\n"),
            "kvat-pc> write /tmp/a one\\ttwo\\nthree\\\\\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> write /tmp/b \"one\\ttwo\\nthree\\\\\"\n"
            "kvat-pc> write /tmp/c 'one\\ttwo\\nthree\\\\'\n"
            "kvat-pc> cat /tmp/a\n"
            "one\ttwo\n"
            "three\\\n");
  EXPECT_EQ(console->pc().cat("/tmp/a").valueOr(""), "one\ttwo\nthree\\\n");
  EXPECT_EQ(console->pc().cat("/tmp/b").valueOr(""), "one\ttwo\nthree\\\n");
  EXPECT_EQ(console->pc().cat("/tmp/c").valueOr(""), "one\ttwo\nthree\\\n");
}

}  // namespace
