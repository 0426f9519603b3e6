// The console's removable media and USB commands on a machine made by `new` with a
// diskette drive, two USB sticks (one plugged later) and a card reader: what scripts
// see, and the errors of bad requests, which change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "console.h"
#include "console_fixture.h"
#include "machine_folder.h"
#include "sim/kernel.h"

namespace {

namespace fs = std::filesystem;

using kvat_test::e2e::readHost;

// Writes `sectors` sectors of 512 bytes each, every byte `fill`, over the host file. For example,
// 2880 sectors of 'D' give 1,474,560 bytes, the size of the diskette the description gives as
// size=2880, and 1024 sectors of 'C' give a 512K card.
void writeHost(const fs::path& file, std::size_t sectors, char fill) {
  std::ofstream(file, std::ios::binary) << std::string(sectors * 512, fill);
}

// The host images are written into the machine folder only after newMachine has made it, and
// before the console starts on that machine.
class ConsoleMedia : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    options.floppy = true;
    // The third field says whether the stick is plugged at power-on: stick1 is, and stick2 is
    // described with plugged=no, as the next test checks.
    options.usb.push_back({"stick1", "1M", true});
    options.usb.push_back({"stick2", "2M", false});
    // The reader sits on port usb1:3 with two card slots and is not plugged. usb1:4 is the port
    // the tests then use for what they plug themselves.
    options.extraLines.push_back("usb-cardreader name=reader at=usb1:3 size=2M slots=2 plugged=no");
    newMachine(options);
    writeHost(machine / "other.img", 2880, 'D');
    writeHost(machine / "big.img", 3000, 'B');
    writeHost(machine / "card.img", 1024, 'C');
    startConsole();
  }
};

// The description that `new` wrote names the diskette drive's image and each stick's port, size
// and image. Only a stick that is not plugged at power-on carries plugged=no.
TEST_F(ConsoleMedia, NewDescribesTheDriveAndTheSticks) {
  const std::string description = readHost(machine / kvatpc::kDescriptionFile);
  EXPECT_NE(description.find("floppy drive=0 size=2880 image=fd0.img\n"), std::string::npos) << description;
  EXPECT_NE(description.find("usb-storage name=stick1 at=usb1:1 size=1M image=stick1.img\n"), std::string::npos);
  EXPECT_NE(description.find("usb-storage name=stick2 at=usb1:2 size=2M image=stick2.img plugged=no\n"),
            std::string::npos);
  // The diskette `new` formatted is in the drive and mounts.
  EXPECT_EQ(script("mount /dev/fd0 /mnt\nls /mnt\numount /mnt\n"),
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> ls /mnt\n"
            "lost+found\n"
            "kvat-pc> umount /mnt\n");
}

// The first command boots the machine, hence "pc1 is up". A stick shows as a disk only some
// seconds after it is plugged, so each plug is followed by sleep 5 before its hexdump. A name such
// as sda is free again once its stick is unplugged.
TEST_F(ConsoleMedia, DiskettesAndSticksComeAndGo) {
  const std::string out = script(
      "eject fd0\n"
      "insert fd0 other.img\n"
      "hexdump fd0 2879\n"
      "write -n /dev/fd0 written\n"
      "eject /dev/fd0\n"
      "hexdump fd0 0\n"
      "insert fd0 blank ro\n"
      "write /dev/fd0 refused\n"
      "# stick1 is in from power-on, stick2 comes later\n"
      "hexdump sda 0\n"
      "sleep 5\n"
      "hexdump sda 0\n"
      "plug stick2\n"
      "sleep 5\n"
      "hexdump sdb 4095\n"
      "unplug stick1\n"
      "hexdump sda 0\n"
      "plug stick name=stick3 at=usb1:1 size=8K subclass=4\n"
      "sleep 5\n"
      "hexdump sda 15\n"
      "plug reader\n"
      "sleep 5\n"
      "insert reader:1 card.img\n"
      "hexdump sdd 0\n"
      "eject reader:1\n"
      "hexdump sdd 0\n"
      "# a hub takes what is below it along\n"
      "plug hub name=hub1 at=usb1:4 ports=2\n"
      "plug stick name=stick4 at=hub1:2 size=4K\n"
      "sleep 5\n"
      "hexdump sde 7\n"
      "unplug hub1\n"
      "hexdump sde 7\n"
      "unplug stick4\n"
      "plug hub1\n"
      "plug stick4\n"
      "sleep 5\n"
      "hexdump sde 7\n");
  // The offsets follow from the sizes. The last diskette sector is 2879 × 512 = 0x167e00, and the
  // image ends at 0x168000. stick2's 2M is 4096 sectors, so its last is 4095 at 0x1ffe00. stick3's
  // 8K is 16 sectors, stick4's 4K is 8, and the reader's slot 1 shows as sdd.
  EXPECT_EQ(out,
            "kvat-pc> eject fd0\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> insert fd0 other.img\n"
            "kvat-pc> hexdump fd0 2879\n"
            "00167e00  44 44 44 44 44 44 44 44  44 44 44 44 44 44 44 44  |DDDDDDDDDDDDDDDD|\n"
            "*\n"
            "00168000\n"
            "kvat-pc> write -n /dev/fd0 written\n"
            "kvat-pc> eject /dev/fd0\n"
            "kvat-pc> hexdump fd0 0\n"
            "hexdump: fd0: No such device or address\n"
            "kvat-pc> insert fd0 blank ro\n"
            "kvat-pc> write /dev/fd0 refused\n"
            "write: /dev/fd0: Read-only file system\n"
            "# stick1 is in from power-on, stick2 comes later\n"
            "kvat-pc> hexdump sda 0\n"
            "hexdump: sda: No such device or address\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> hexdump sda 0\n"
            "00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00000200\n"
            "kvat-pc> plug stick2\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> hexdump sdb 4095\n"
            "001ffe00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00200000\n"
            "kvat-pc> unplug stick1\n"
            "kvat-pc> hexdump sda 0\n"
            "hexdump: sda: No such device or address\n"
            "kvat-pc> plug stick name=stick3 at=usb1:1 size=8K subclass=4\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> hexdump sda 15\n"
            "00001e00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00002000\n"
            "kvat-pc> plug reader\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> insert reader:1 card.img\n"
            "kvat-pc> hexdump sdd 0\n"
            "00000000  43 43 43 43 43 43 43 43  43 43 43 43 43 43 43 43  |CCCCCCCCCCCCCCCC|\n"
            "*\n"
            "00000200\n"
            "kvat-pc> eject reader:1\n"
            "kvat-pc> hexdump sdd 0\n"
            "hexdump: sdd: No medium found\n"
            "# a hub takes what is below it along\n"
            "kvat-pc> plug hub name=hub1 at=usb1:4 ports=2\n"
            "kvat-pc> plug stick name=stick4 at=hub1:2 size=4K\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> hexdump sde 7\n"
            "00000e00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00001000\n"
            "kvat-pc> unplug hub1\n"
            "kvat-pc> hexdump sde 7\n"
            "hexdump: sde: No such device or address\n"
            "kvat-pc> unplug stick4\n"
            "kvat-pc> plug hub1\n"
            "kvat-pc> plug stick4\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> hexdump sde 7\n"
            "00000e00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "*\n"
            "00001000\n");
  // The written diskette went back to its image when it came out.
  EXPECT_EQ(readHost(machine / "other.img").substr(0, 9), "writtenDD");
}

// A medium whose image on the host does not take what was written to it (a folder in
// its place here; a full host disk refuses it the same way) stays in its drive with what
// was written, whether an umount or the eject tries to write it back; the eject once the
// image takes it writes it.  A power-off cannot keep it, and says what it loses.
TEST_F(ConsoleMedia, AMediumItsImageDoesNotTakeStaysInItsDriveAndThePowerOffSaysWhatItLoses) {
  // fd0.img is the diskette image that `new` made, and it sits in the drive from power-on.
  const fs::path diskette = machine / "fd0.img";
  EXPECT_EQ(script("mount /dev/fd0 /mnt\nwrite /mnt/note kept\n"),
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> write /mnt/note kept\n");
  // A folder put in the image's place makes every write-back fail with "Is a directory".
  fs::remove(diskette);
  fs::create_directory(diskette);
  const std::string refused = "fd0: open " + diskette.string() + ": Is a directory";
  // Neither the umount nor the eject loses the note: the medium stays in the drive, so a second
  // mount still reads "kept".
  EXPECT_EQ(script("umount /mnt\neject fd0\nmount /dev/fd0 /mnt\ncat /mnt/note\numount /mnt\n"),
            "kvat-pc> umount /mnt\n"
            "umount: /mnt is unmounted, but " + refused + " (eject and the power-off write the medium back again)\n"
            "kvat-pc> eject fd0\n"
            "eject: " + refused + ": the medium stays in the drive with what was written to it\n"
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "kvat-pc> cat /mnt/note\n"
            "kept\n"
            "kvat-pc> umount /mnt\n"
            "umount: /mnt is unmounted, but " + refused + " (eject and the power-off write the medium back again)\n");
  // With the folder gone the eject can write the image again, and a fresh insert of it reads the
  // note back.
  fs::remove(diskette);
  EXPECT_EQ(script("eject fd0\ninsert fd0 fd0.img\nmount /dev/fd0 /mnt\ncat /mnt/note\numount /mnt\n"),
            "kvat-pc> eject fd0\n"
            "kvat-pc> insert fd0 fd0.img\n"
            "kvat-pc> mount /dev/fd0 /mnt\n"
            "kvat-pc> cat /mnt/note\n"
            "kept\n"
            "kvat-pc> umount /mnt\n");
  // Every medium has reached its image so far, so nothing counts as lost.
  EXPECT_FALSE(console->mediumLost());

  // write -n puts "lost" on the diskette itself, so the power-off has something to write back.
  EXPECT_EQ(script("eject fd0\ninsert fd0 other.img\nwrite -n /dev/fd0 lost\n"),
            "kvat-pc> eject fd0\n"
            "kvat-pc> insert fd0 other.img\n"
            "kvat-pc> write -n /dev/fd0 lost\n");
  // other.img is now a folder, so the power-off cannot write the diskette back, and it reports the
  // loss.
  fs::remove(machine / "other.img");
  fs::create_directory(machine / "other.img");
  EXPECT_EQ(script("poweroff\n"),
            "kvat-pc> poweroff\n"
            "kvat-pc: fd0: open " + (machine / "other.img").string() +
                ": Is a directory: what the machine wrote to the medium is lost with the power-off\n"
            "pc1 is off.\n");
  EXPECT_TRUE(console->mediumLost());
}

// An image the machine holds already, as a disk or as the medium of a drive, is no
// medium for another drive: the two copies would be written back over each other, and
// what was written to one would be lost.
TEST_F(ConsoleMedia, AnImageTheMachineHoldsAlreadyIsNoMediumForAnotherDrive) {
  // Each refusal names what already holds the image: a stick, a disk (even given as ./hda.img) or
  // the medium in another drive. Each refusal ends with this same text.
  const std::string own = ": a medium needs an image of its own\n";
  EXPECT_EQ(script("eject fd0\nsleep 5\ninsert fd0 stick1.img\ninsert fd0 ./hda.img\n"
                   "plug reader\nsleep 5\ninsert reader:1 card.img\ninsert fd0 card.img\n"
                   "write -n /dev/sda stick\neject reader:1\n"),
            "kvat-pc> eject fd0\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> insert fd0 stick1.img\n"
            "insert: stick1.img: the image of stick1" + own +
            "kvat-pc> insert fd0 ./hda.img\n"
            "insert: ./hda.img: the image of hda" + own +
            "kvat-pc> plug reader\n"
            "kvat-pc> sleep 5\n"
            "kvat-pc> insert reader:1 card.img\n"
            "kvat-pc> insert fd0 card.img\n"
            "insert: card.img: the image of the medium in another drive" + own +
            "kvat-pc> write -n /dev/sda stick\n"
            "kvat-pc> eject reader:1\n");
  // The power-off writes the stick and the card back to their images, which the reads below check.
  // Either a failed power-off or a lost medium fails this check.
  EXPECT_FALSE(execute("poweroff") && console->mediumLost());
  // The five bytes written to /dev/sda, which is stick1 at that point, reach stick1.img at its
  // start.
  EXPECT_EQ(readHost(machine / "stick1.img", 0, 5), "stick");
  // Nothing was written to the card, so its image keeps all of its 'C' bytes.
  EXPECT_EQ(readHost(machine / "card.img"), std::string(1024 * 512, 'C'));
}

// Each line is a request with a bad argument, a bad name or a wrong state. Its printed text is
// checked alone, and none of them makes execute fail.
TEST_F(ConsoleMedia, BadRequestsSayWhyAndChangeNothing) {
  // `line` is the console command, and `printed` is the whole of what it prints.
  struct Case {
    const char* line;
    const char* printed;
  } cases[] = {
      {"insert fd0", "usage: insert DRIVE IMAGE [ro]\n"},
      {"insert fd0 other.img rw", "usage: insert DRIVE IMAGE [ro]\n"},
      {"insert fd1 other.img", "insert: fd1: no such drive\n"},
      {"insert hda other.img", "insert: hda: no such drive\n"},
      {"insert fd0 other.img", "insert: fd0: a medium is in the drive already (eject it first)\n"},
      {"insert fd0 missing.img", "insert: missing.img: No such file or directory\n"},
      {"insert fd0 host", "insert: host: Is a directory\n"},
      {"insert stick1 other.img", "insert: USB device stick1 has no card slot 0\n"},
      {"insert reader:9 card.img", "insert: reader:9: no such drive\n"},
      {"eject", "usage: eject DRIVE\n"},
      {"eject fd7", "eject: fd7: no such drive\n"},
      {"plug", "usage: plug NAME | plug KIND key=value...\n"},
      {"plug nothing", "plug: nothing: no such USB device\n"},
      {"plug stick1", "plug: stick1: plugged in already\n"},
      {"unplug stick2", "unplug: stick2: not plugged in\n"},
      {"unplug nothing", "unplug: nothing: no such USB device\n"},
      {"unplug", "usage: unplug NAME\n"},
      {"plug gadget name=g at=usb1:4", "plug: gadget: unknown kind (stick, hub, cardreader, device)\n"},
      {"plug stick", "plug: missing name=\n"},
      {"plug stick name=s at=usb1:1 size=1M", "plug: port usb1:1 is taken\n"},
      {"plug stick name=stick2 at=usb1:4 size=1M", "plug: stick2: the machine has a USB device of that name\n"},
      {"plug stick name=s at=usb1:4 image=none.img", "plug: none.img: No such file or directory\n"},
      {"plug stick name=s at=usb1:4 size=1M colour=red", "plug: unknown key 'colour'\n"},
      {"plug stick name=s at=usb9:1 size=1M", "plug: USB device 's': no host or hub 'usb9'\n"},
      {"plug hub name=h at=usb1:9", "plug: USB device 'h': no port 9 on usb1\n"},
  };
  // The boot and the wait let stick1 show up, so "plug stick1" finds it plugged in already and
  // "usb1:1 is taken" holds.
  ASSERT_TRUE(console->execute("boot"));
  ASSERT_TRUE(console->execute("sleep 5"));
  // The transcript is cleared before each line, so the comparison sees that line's output only.
  for (const Case& c : cases) {
    // Without this clear, each comparison would also hold the output of every earlier case.
    transcript.clear();
    // A refused request still counts as executed: execute returns true and only the printed text
    // tells of the refusal.
    EXPECT_TRUE(execute(c.line)) << c.line;
    EXPECT_EQ(transcript, c.printed) << c.line;
  }
  // Nothing of the above took a name, a port or a drive.
  EXPECT_EQ(script("eject fd0\nplug stick name=s at=usb1:4 size=1M\nplug stick2\nunplug s\nplug s\n"),
            "kvat-pc> eject fd0\n"
            "kvat-pc> plug stick name=s at=usb1:4 size=1M\n"
            "kvat-pc> plug stick2\n"
            "kvat-pc> unplug s\n"
            "kvat-pc> plug s\n");
  // The refused "insert fd0 other.img" never opened the image, so it holds 2880 sectors of 'D' as
  // SetUp wrote them.
  EXPECT_EQ(readHost(machine / "other.img"), std::string(2880 * 512, 'D'));
}

}  // namespace
