// The console's everyday tools (mkdir, mkfs, ps, ls -a/-d, cat of binary data), and
// long transfers that show their progress and say where they stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "console.h"
#include "console_fixture.h"
#include "platform/sys/system.h"

namespace {

namespace fs = std::filesystem;
namespace sys = kvat::sys;

class ConsoleTools : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    options.disks.push_back({"hdb", "2M"});
    options.floppy = true;
    start(options);
  }
};

// A daemon: the child of its fork sleeps on.
int napper(int, char**) {
  if (auto pid = sys::fork(); !pid || *pid > 0) return 0;
  for (;;) sys::sleep(60);
}

TEST_F(ConsoleTools, MkdirLsPsAndCatAnswerAsTheirNamesakes) {
  script("boot\nwrite /root/.hidden x\nwrite -n /root/blob \"text\\x00\\x01\\x1b[2J\"\n");
  const struct {
    std::string line;
    std::string printed;
  } cases[] = {
      {"mkdir /srv/upd", "mkdir: /srv/upd: No such file or directory\n"},
      {"mkdir -p /srv/upd /srv/other", ""},
      {"mkdir /srv/upd", "mkdir: /srv/upd: File exists\n"},
      {"mkdir -p /srv/upd", ""},
      {"mkdir -p /root/.hidden/x", "mkdir: /root/.hidden/x: File exists\n"},
      {"mkdir", "usage: mkdir [-p] DIR...\n"},
      {"ls /srv", "other\nupd\n"},
      {"ls /root", "blob\n"},
      {"ls -a /root", ".\n..\n.hidden\nblob\n"},
      {"ls -d /srv", "/srv\n"},
      {"ls -ld /srv", "drwxr-xr-x  4 root root      4096 2024-01-01 00:00 /srv\n"},
      {"ls -x /srv", "usage: ls [-lad] [PATH]\n"},
      // Text up to the first byte a terminal would take for a control code.
      {"cat /root/blob", "text\ncat: /root/blob: binary data from byte 4 on, not shown (copy-out takes the file "
                         "to the host)\n"},
      {"cat /dev/zero", "cat: /dev/zero: binary data, not shown (copy-out takes the file to the host)\n"},
      {"ps", "  PID  PPID CMD\n"},
      {"ps -e", "usage: ps\n"},
  };
  for (const auto& c : cases) {
    transcript.clear();
    execute(c.line);
    EXPECT_EQ(transcript, c.printed) << c.line;
  }
  // A daemon shows while it runs, its parent gone.
  console->addProgram("napper", napper);
  script("napper\n");
  transcript.clear();
  execute("ps");
  EXPECT_NE(transcript.find(" napper\n"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find(" napper\n"), transcript.rfind(" napper\n")) << transcript;
}

TEST_F(ConsoleTools, MkfsMakesFileSystemsTheMachineMountsAndTheHostChecks) {
  const std::string out = script(
      "insert fd0 blank\n"
      "mkfs -t vfat fd0\n"
      "mount /dev/fd0 /mnt vfat\n"
      "write /mnt/NOTE.TXT \"on a new FAT\"\n"
      "mkfs fd0\n"
      "umount /mnt\n"
      "eject fd0\n"
      "mkfs hdb\n"
      "mount /dev/hdb /mnt\n"
      "write /mnt/note \"on a new ext2\"\n"
      "umount /mnt\n"
      "mkfs -t xfs hdb\n"
      "mkfs /root\n"
      "mkfs hda\n");
  EXPECT_NE(out.find("kvat-pc> mkfs fd0\nmkfs: fd0: /dev/fd0 on /mnt is mounted; unmount it first\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kvat-pc> mkfs -t xfs hdb\nmkfs: xfs: unknown file system type (ext2 or vfat)\n"
                     "kvat-pc> mkfs /root\nmkfs: /root: not a block device\n"
                     "kvat-pc> mkfs hda\nmkfs: hda: /dev/hda1 on / is mounted; unmount it first\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(script("mount /dev/hdb /mnt\ncat /mnt/note\n"), "kvat-pc> mount /dev/hdb /mnt\nkvat-pc> cat /mnt/note\n"
                                                             "on a new ext2\n");
  script("poweroff\n");
  // The diskette's image is the FAT the host's own checker finds clean, with the file.
  const fs::path diskette = machine / "fd0.img";
  ASSERT_TRUE(fs::exists(diskette));
  EXPECT_EQ(std::system(("fsck.fat -n '" + diskette.string() + "' >/dev/null 2>&1").c_str()), 0);
  EXPECT_NE(kvat_test::e2e::readHost(diskette).find("on a new FAT"), std::string::npos);
}

TEST_F(ConsoleTools, LongTransfersShowProgressAndACutShortCopySaysWhatItHolds) {
  std::string out = script("dd if=/dev/zero of=/dev/null bs=1M count=16\n");
  EXPECT_NE(out.find("dd: 10% (2097152 of 16777216 bytes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dd: 100% (16777216 of 16777216 bytes)\n16777216 bytes copied\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '%'), 10) << out;

  // A host file bigger than the 2 MiB disk it is copied to: the copy says how much the
  // file holds, and it does hold that much.
  {
    std::ofstream big(machine / "host" / "big", std::ios::binary);
    big << std::string(3u << 20, 'b');
  }
  out = script("mkfs hdb\nmount /dev/hdb /mnt\ncopy-in host/big /mnt/big\n");
  const std::string failed =
      "copy-in: host/big to /mnt/big: No space left on device\ncopy-in: /mnt/big holds the first ";
  const std::size_t at = out.find(failed);
  ASSERT_NE(at, std::string::npos) << out;
  const std::uint64_t copied = std::stoull(out.substr(at + failed.size()));
  EXPECT_NE(out.find(" of 3145728 bytes only\n", at), std::string::npos) << out;
  EXPECT_GT(copied, 0u);
  out = script("ls -l /mnt/big\n");
  EXPECT_NE(out.find(" " + std::to_string(copied) + " 2024-01-01"), std::string::npos) << out << copied;

  // The same for dd, whose last block fits only in part: the bytes it says it copied
  // are the bytes the file holds, that last part included.
  out = script("rm /mnt/big\ndd if=/dev/zero of=/mnt/zero bs=1M count=3\n");
  const std::string full = "dd: copying /dev/zero to /mnt/zero: No space left on device\n";
  const std::size_t said = out.find(full);
  ASSERT_NE(said, std::string::npos) << out;
  const std::uint64_t written = std::stoull(out.substr(said + full.size()));
  EXPECT_NE(out.find(std::to_string(written) + " bytes copied\n", said), std::string::npos) << out;
  EXPECT_GT(written % (1u << 20), 0u) << out;
  out = script("ls -l /mnt/zero\n");
  EXPECT_NE(out.find(" " + std::to_string(written) + " 2024-01-01"), std::string::npos) << out << written;
}

}  // namespace
