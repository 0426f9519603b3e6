// The console in-process: scripts on a machine made by `new`, with the transcripts
// they must give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "console.h"
#include "console_fixture.h"
#include "machine_folder.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"

namespace {

namespace fs = std::filesystem;

using kvat_test::e2e::readHost;
using kvat_test::e2e::TempDir;

// Fixture for the console tests: a fresh machine folder per test, whose transcript, script and
// execute helpers the tests below use to run console lines and compare what they print.
class ConsoleTest : public kvat_test::e2e::ConsoleFixture {
 protected:
  // A 32M hda is 65536 sectors of 512 bytes, the count the encryption test later expects. The
  // extra 1M hdb (2048 sectors) has no product table, which the table refusals rely on.
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    options.disks.push_back({"hdb", "1M"});
    start(options);
  }
};

// The machine starts only when a command first needs it. The comment line, the unknown command and
// the empty line print no "is up" line; the first write does.
TEST_F(ConsoleTest, FilesWrittenByAScriptSurviveAReboot) {
  // write without -n adds a newline. "first line\nsecond line" is 22 bytes, so the file holds 23,
  // as ls -l shows. write -n stores exactly the four bytes 00 01 41 42.
  const std::string out = script(
      "# files across a reboot\n"
      "mkdir-is-no-command /root/x\n"
      "write /root/notes.txt \"first line\\nsecond line\"\n"
      "write -n /boot/raw.bin \"\\x00\\x01AB\"\n"
      "ls /root\n"
      "cat /root/notes.txt\n"
      "reboot\n"
      "\n"
      "ls -l /root /boot\n"
      "ls -l /root\n"
      "ls -l /boot/raw.bin\n"
      "cat /root/notes.txt\n"
      "hexdump /boot/raw.bin 0\n"
      "poweroff\n");
  // Comment lines are echoed without the prompt and the empty line echoes nothing. ls takes at
  // most one path, so "ls -l /root /boot" gives the usage line and changes nothing.
  EXPECT_EQ(out,
            "# files across a reboot\n"
            "kvat-pc> mkdir-is-no-command /root/x\n"
            "kvat-pc: mkdir-is-no-command: command not found\n"
            "kvat-pc> write /root/notes.txt \"first line\\nsecond line\"\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> write -n /boot/raw.bin \"\\x00\\x01AB\"\n"
            "kvat-pc> ls /root\n"
            "notes.txt\n"
            "kvat-pc> cat /root/notes.txt\n"
            "first line\n"
            "second line\n"
            "kvat-pc> reboot\n"
            "pc1 is off.\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> ls -l /root /boot\n"
            "usage: ls [-lad] [PATH]\n"
            "kvat-pc> ls -l /root\n"
            "-rw-r--r--  1 root root        23 2024-01-01 00:00 notes.txt\n"
            "kvat-pc> ls -l /boot/raw.bin\n"
            "-rw-r--r--  1 root root         4 2024-01-01 00:00 /boot/raw.bin\n"
            "kvat-pc> cat /root/notes.txt\n"
            "first line\n"
            "second line\n"
            "kvat-pc> hexdump /boot/raw.bin 0\n"
            "00000000  00 01 41 42                                       |..AB|\n"
            "00000004\n"
            "kvat-pc> poweroff\n"
            "pc1 is off.\n");
  // Unknown commands and usage errors do not count as failures; only a kernel fault, as in the
  // leak test below, sets failed().
  EXPECT_FALSE(console->failed());
}

// Each case must print exactly its error while execute still returns true: a failing command never
// ends the console.
TEST_F(ConsoleTest, FailingCommandsPrintTheSystemsErrorAndTheConsoleGoesOn) {
  struct Case {
    const char* line;
    const char* printed;
  } cases[] = {
      {"cat /nowhere", "cat: /nowhere: No such file or directory\n"},
      {"cat /root", "cat: /root: Is a directory\n"},
      {"write /host/x text", "write: /host/x: Read-only file system\n"},
      {"write /no/dir/x text", "write: /no/dir/x: No such file or directory\n"},
      {"ls /nowhere", "ls: /nowhere: No such file or directory\n"},
      {"mount /dev/hdb /mnt", "mount: /dev/hdb on /mnt: Invalid argument\n"},
      {"mount /dev/hdc /mnt", "mount: /dev/hdc on /mnt: No such device or address\n"},
      {"mount /dev/hda2 /mnt xfs", "mount: /dev/hda2 on /mnt: No such device\n"},
      {"umount /etc", "umount: /etc: Invalid argument\n"},
      {"umount /", "umount: /: Device or resource busy\n"},
      {"dd if=/nowhere of=/tmp/x", "dd: copying /nowhere to /tmp/x: No such file or directory\n"},
      {"dd if=/dev/zero of=/tmp/x bs=0", "dd: bad operand bs=0\nusage: dd if=PATH of=PATH [bs=N] [count=N] "
                                         "[skip=N] [seek=N]\n"},
      {"dd if=/dev/zero of=/tmp/x bs=1M seek=99999999999999", "dd: skip and seek must stay within 2^63 bytes\n"},
      {"hexdump hda 99999999999999999", "hexdump: hda: No such device or address\n"},
      {"dd if=/dev/zero", "usage: dd if=PATH of=PATH [bs=N] [count=N] [skip=N] [seek=N]\n"},
      {"hexdump hdc 0", "hexdump: hdc: No such device or address\n"},
      {"hexdump hdb 99999", "hexdump: hdb: No such device or address\n"},
      {"hexdump hdb x", "usage: hexdump DEV SECTOR [COUNT]\n"},
      {"copy-in /nonexistent-host-file /tmp/x",
       "copy-in: /nonexistent-host-file to /tmp/x: No such file or directory\n"},
      {"copy-out /nowhere /tmp/x", "copy-out: /nowhere to /tmp/x: No such file or directory\n"},
      {"sleep soon", "usage: sleep SECONDS\n"},
      {"modprobe no_such_module", "modprobe: no_such_module: no such module in the build\n"},
      {"rmmod no_such_module", "rmmod: no_such_module: No such file or directory\n"},
      {"kill 4242", "kill: 4242: No such process\n"},
      {"kill -BOGUS 1", "kill: -BOGUS: invalid signal\n"},
      {"cd /etc/nowhere", "cd: /etc/nowhere: No such file or directory\n"},
      {"write /tmp/x \"bad \\q escape\"", "write: bad escape in the text (\\n, \\t, \\\\ and \\xHH are known)\n"},
      {"cat \"/tmp/open quote", "kvat-pc: unmatched quote\n"},
      {"boot", "boot: pc1 is running already (use reboot)\n"},
      {"boot --login alice", "boot: --login: login: expected USER:PASSWORD\n"},
  };
  // Booting first keeps the "is up" line out of the first case's transcript, and makes the "boot"
  // case meet a running machine.
  ASSERT_TRUE(console->execute("boot"));
  // Cases run in order on one machine, so none may leave a state that changes a later case's
  // message.
  for (const Case& c : cases) {
    // Cleared per case so that each comparison sees only the output of its own line.
    transcript.clear();
    EXPECT_TRUE(execute(c.line)) << c.line;
    EXPECT_EQ(transcript, c.printed) << c.line;
  }
  // After thirty failures the console must still write and read: write prints nothing, so the
  // transcript is just the cat output.
  transcript.clear();
  ASSERT_TRUE(console->execute("write /tmp/after ok"));
  ASSERT_TRUE(console->execute("cat /tmp/after"));
  EXPECT_EQ(transcript, "ok\n");
  // A second poweroff is refused with a message, yet execute still reports that the console goes
  // on.
  ASSERT_TRUE(console->execute("poweroff"));
  transcript.clear();
  EXPECT_TRUE(console->execute("poweroff"));
  EXPECT_EQ(transcript, "poweroff: pc1 is off already\n");
  // None of the errors above may be reported as a failure of the console.
  EXPECT_FALSE(console->failed());
}

// Data goes host folder → root file → raw hdb → files → host and back, with block, skip and seek
// offsets checked by the byte.
TEST_F(ConsoleTest, DdCarriesBytesBetweenTheHostFolderFilesAndDisks) {
  // 5000 bytes: not a whole number of blocks, with every byte value in it.
  std::string data(5000, '\0');
  // A fixed seed makes the same 5000 bytes on every run; the cast keeps the low 8 bits, so all
  // byte values can appear.
  std::mt19937 random(5);
  for (char& c : data) c = static_cast<char>(random());
  {
    // Written from the host side in its own scope, so the stream is flushed and closed before the
    // script reads /host/data.bin.
    std::ofstream out(machine / kvatpc::kHostFolder / "data.bin", std::ios::binary);
    out << data;
  }
  // A path in the test's temporary directory, outside the machine folder, so copy-out is not
  // refused as one of the machine's own files.
  const fs::path back = dir.path() / "back.bin";
  // With bs=1K, 5000 bytes are four whole blocks plus 904. seek=3 uses the default 512-byte block
  // and puts the data at sector 3. skip=4 count=2 reads sectors 4–5, data bytes 512..1535. skip=3
  // count=10 reads 5120 bytes, 120 of them past the data.
  const std::string out = script(
      "dd if=/host/data.bin of=/root/data.bin bs=1K\n"
      "dd if=/root/data.bin of=/dev/hdb seek=3\n"
      "dd if=/dev/hdb of=/tmp/partial.bin bs=512 skip=4 count=2\n"
      "dd if=/dev/hdb of=/tmp/disk.bin skip=3 count=10\n"
      "dd if=/dev/hdb of=/tmp/none.bin count=0\n"
      "copy-out /tmp/disk.bin " + back.string() + "\n"
      "copy-in " + back.string() + " /boot/again.bin\n"
      "dd if=/tmp/partial.bin of=/root/data.bin\n"
      "dd if=/tmp/partial.bin of=/tmp/disk.bin seek=2\n"
      "dd if=/tmp/disk.bin of=/host/refused.bin\n");
  // /host is read-only inside the machine, so the last dd fails with the system's error. The one
  // before it succeeded, so its copy is already in place.
  EXPECT_EQ(out,
            "kvat-pc> dd if=/host/data.bin of=/root/data.bin bs=1K\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "5000 bytes copied\n"
            "kvat-pc> dd if=/root/data.bin of=/dev/hdb seek=3\n"
            "5000 bytes copied\n"
            "kvat-pc> dd if=/dev/hdb of=/tmp/partial.bin bs=512 skip=4 count=2\n"
            "1024 bytes copied\n"
            "kvat-pc> dd if=/dev/hdb of=/tmp/disk.bin skip=3 count=10\n"
            "5120 bytes copied\n"
            "kvat-pc> dd if=/dev/hdb of=/tmp/none.bin count=0\n"
            "0 bytes copied\n"
            "kvat-pc> copy-out /tmp/disk.bin " + back.string() + "\n"
            "kvat-pc> copy-in " + back.string() + " /boot/again.bin\n"
            "kvat-pc> dd if=/tmp/partial.bin of=/root/data.bin\n"
            "1024 bytes copied\n"
            "kvat-pc> dd if=/tmp/partial.bin of=/tmp/disk.bin seek=2\n"
            "1024 bytes copied\n"
            "kvat-pc> dd if=/tmp/disk.bin of=/host/refused.bin\n"
            "dd: copying /tmp/disk.bin to /host/refused.bin: Read-only file system\n");

  // back was taken by copy-out before the later dd rewrote /tmp/disk.bin, so it still holds the
  // ten sectors read from hdb.
  const std::string disk = readHost(back);
  // 10 sectors × 512 = 5120 bytes: the 5000 copied ones and the rest of sector 12.
  ASSERT_EQ(disk.size(), 5120u);
  EXPECT_EQ(disk.substr(0, 5000), data);
  // Those 120 bytes come from hdb beyond what the dd to the disk wrote. The disk was never written
  // there, so they are zero.
  EXPECT_EQ(disk.substr(5000), std::string(120, '\0'));  // the rest of the last sector
  // Sectors 4 and 5 of hdb are bytes 512..1535 of the data, because the data started at sector 3.
  EXPECT_EQ(console->pc().cat("/tmp/partial.bin").valueOr(""), data.substr(512, 1024));
  // copy-out followed by copy-in gives back the same bytes.
  EXPECT_EQ(console->pc().cat("/boot/again.bin").valueOr(""), disk);
  // A file written over is cut where the copy starts, as dd cuts it: nothing of its old
  // tail stays behind what was copied.
  EXPECT_EQ(console->pc().cat("/root/data.bin").valueOr(""), data.substr(512, 1024));
  // seek=2 at 512 bytes puts the 1024 copied bytes at offset 1024. The first 1024 bytes stay, and
  // the file ends at 2048.
  EXPECT_EQ(console->pc().cat("/tmp/disk.bin").valueOr(""), disk.substr(0, 1024) + data.substr(512, 1024));
  // On the medium itself, from sector 3.
  std::vector<std::uint8_t> raw(5000);
  // 4608 bytes is 9 whole sectors, the most that the 5000 data bytes fill completely. The direct
  // read bypasses the file system to check the medium itself.
  console->pc().hardware().disk("hdb")->read(3, std::span(raw).first(4608));
  // Only the first 4608 of the 5000-byte buffer were read, so only those are compared.
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4608), data.substr(0, 4608));
}

// Two sectors of hda are 0x400 bytes. A line equal to the one before it is folded into a single
// '*', and the final offset closes the dump.
TEST_F(ConsoleTest, HexdumpShowsSectorsAndFoldsRepeatedLines) {
  // Sector 0 ends with 55 aa at 0x1fe. Sector 1 is all zeros here, so it shows as one line and a
  // '*'.
  const std::string out = script("hexdump hda 0 2\n");
  const std::string expectedTail =
      "000001f0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 55 aa  |..............U.|\n"
      "00000200  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
      "*\n"
      "00000400\n";
  // Guards the substr below, which would throw out_of_range on a shorter output instead of failing
  // the test.
  ASSERT_GE(out.size(), expectedTail.size());
  EXPECT_EQ(out.substr(out.size() - expectedTail.size()), expectedTail) << out;
  // The dump's first line is all zeros and repeats, so the start of sector 0 is folded as well.
  EXPECT_NE(out.find("00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n*\n"),
            std::string::npos)
      << out;
}

// Loading twice gives File exists. times=-1 and the unknown color parameter are refused, each with
// its own error, and only the unknown parameter adds a dmesg line.
TEST_F(ConsoleTest, ModprobeLoadsAModuleOfTheBuildWithParametersAndRmmodUnloadsIt) {
  // modprobe finds the build's modules by name in this folder.
  sim::set_module_dir(TEST_MODULE_DIR);
  const std::string out = script(
      "modprobe greeter times=3\n"
      "modprobe greeter\n"
      "rmmod greeter\n"
      "modprobe greeter times=-1\n"
      "modprobe greeter color=2\n"
      "dmesg\n");
  // dmesg shows the load with its parameter ("hello 3") and the unload ("goodbye"). The refused
  // times=-1 load leaves no line in it.
  EXPECT_EQ(out,
            "kvat-pc> modprobe greeter times=3\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> modprobe greeter\n"
            "modprobe: greeter: File exists\n"
            "kvat-pc> rmmod greeter\n"
            "kvat-pc> modprobe greeter times=-1\n"
            "modprobe: greeter: Invalid argument\n"
            "kvat-pc> modprobe greeter color=2\n"
            "modprobe: greeter: No such file or directory\n"
            "kvat-pc> dmesg\n"
            " hda: hda1 hda2\n"
            " hdb:\n"
            "greeter: hello 3\n"
            "greeter: goodbye\n"
            "greeter: Unknown parameter `color'\n");
}

// modprobe takes a module's name and loads it from the build's modules only: a path,
// even to a module, loads nothing (the old road dlopen'ed any host file).
TEST_F(ConsoleTest, ModprobeRefusesAnythingButTheNameOfAModuleOfTheBuild) {
  // Module names resolve here. The full path to greeter.ko built below is a real module file, and
  // it must still be refused.
  sim::set_module_dir(TEST_MODULE_DIR);
  // A path to a file that does exist, so the refusal cannot come from a missing file.
  const std::string module = std::string(TEST_MODULE_DIR) + "/greeter.ko";
  // A full path, a relative path and a name with .ko are all refused as not a module name. An
  // unknown plain name gets a different message.
  const struct {
    std::string name;
    std::string said;
  } cases[] = {
      {module, "modprobe: " + module + ": not a module name; modprobe loads only the modules of the build, " +
                   "by name (such as kvat), never a file\n"},
      {"../modules/greeter", "modprobe: ../modules/greeter: not a module name; modprobe loads only the modules of "
                             "the build, by name (such as kvat), never a file\n"},
      {"greeter.ko", "modprobe: greeter.ko: not a module name; modprobe loads only the modules of the build, "
                     "by name (such as kvat), never a file\n"},
      {"nosuchmodule", "modprobe: nosuchmodule: no such module in the build\n"},
  };
  (void)script("boot\n");
  // Each attempt passes times=7, and the module must stay unloaded after every one.
  for (const auto& c : cases) {
    // The whole transcript of the line is compared, so the refusal is the only thing it prints.
    EXPECT_EQ(script("modprobe " + c.name + " times=7\n"), "kvat-pc> modprobe " + c.name + " times=7\n" + c.said);
    // The module must not be loaded after a refusal.
    EXPECT_FALSE(sim::module_loaded("greeter")) << c.name;
  }
  // The kernel's own insmod refuses a path too, with -EINVAL, so a path cannot be loaded from
  // below the console either.
  EXPECT_EQ(sim::insmod(module), -EINVAL);
  // No greeter line in dmesg: the module's code never ran in any of the attempts.
  EXPECT_EQ(script("dmesg\n").find("greeter"), std::string::npos);
}

// A module's leak found at rmmod marks the console as failed. Later commands still run and the
// console does not stop.
TEST_F(ConsoleTest, AModuleThatLeavesMemoryBehindIsReportedAndTheConsoleGoesOn) {
  sim::set_module_dir(TEST_MODULE_DIR);
  // Set before the script because this test ends with console->failed() true.
  expectFailure = true;
  const std::string out = script(
      "modprobe greeter leak=1\n"
      "rmmod greeter\n"
      "write /tmp/still working\n"
      "cat /tmp/still\n");
  // The fault is reported right after the rmmod line, with the console's prefix and the kind of
  // fault.
  EXPECT_NE(out.find("kvat-pc> rmmod greeter\nkvat-pc: kernel fault (leak): "), std::string::npos) << out;
  EXPECT_NE(out.find("kvat-pc> cat /tmp/still\nworking\n"), std::string::npos) << out;
  // failed() records the fault; stopped() stays false, so the script kept going.
  EXPECT_TRUE(console->failed());
  EXPECT_FALSE(console->stopped());
}

// A program registered by name runs like a command: its arguments, output, stdin redirection,
// relative paths and non-zero exit status all show in the transcript.
TEST_F(ConsoleTest, ProgramsRunByNameWithTheirArgumentsOutputAndExitStatus) {
  // The callback gets argc and argv like a main function. It uses the simulated system's streams
  // and files, not the host's.
  console->addProgram("greet", [](int argc, char** argv) {
    namespace sys = kvat::sys;
    // A pid above 1 shows that the program ran in a process of its own.
    std::string line = sys::getpid() > 1 ? "ran:" : "no pid:";
    // Each argument is bracketed, so quoting and an escaped blank show as one argument: "two
    // words" and "x y".
    for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
    std::fprintf(sys::out(), "%s\n", line.c_str());
    // A relative name opens in the console's current directory. After cd /proc the create fails,
    // and the program returns 3.
    auto fd = sys::open("here.txt", sys::kWriteOnly | sys::kCreate, 0600);
    if (!fd) {
      std::fprintf(sys::err(), "greet: cannot create here.txt\n");
      return 3;
    }
    (void)sys::close(*fd);
    // Zero-filled so the buffer is a valid string even if fgets reads nothing.
    char answer[64] = {};
    // Only the run with "< answer" prints a "read:" line. The file holds "y" and the newline that
    // write added.
    if (std::fgets(answer, sizeof answer, sys::in()) != nullptr) std::fprintf(sys::out(), "read: %s", answer);
    // More than one argument gives status 7. The console prints a status line only when the status
    // is not zero.
    return argc > 2 ? 7 : 0;
  });
  // "greet < /tmp/nowhere" fails before the program runs. A "<" followed by more words is refused
  // as a whole line.
  const std::string out = script(
      "cd /tmp\n"
      "greet \"two words\" x\\ y\n"
      "greet one\n"
      "ls\n"
      "write answer y\n"
      "greet < answer\n"
      "greet < /tmp/nowhere\n"
      "greet < answer more\n"
      "cd /proc\n"
      "greet\n");
  // The first run has two arguments, so it ends with status 7. here.txt, made by the first run in
  // /tmp, is what ls lists.
  EXPECT_EQ(out,
            "kvat-pc> cd /tmp\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> greet \"two words\" x\\ y\n"
            "ran: [two words] [x y]\n"
            "(greet exit status 7)\n"
            "kvat-pc> greet one\n"
            "ran: [one]\n"
            "kvat-pc> ls\n"
            "here.txt\n"
            "kvat-pc> write answer y\n"
            "kvat-pc> greet < answer\n"
            "ran:\n"
            "read: y\n"
            "kvat-pc> greet < /tmp/nowhere\n"
            "greet: /tmp/nowhere: No such file or directory\n"
            "kvat-pc> greet < answer more\n"
            "kvat-pc: \"< PATH\" goes at the end of the line\n"
            "kvat-pc> cd /proc\n"
            "kvat-pc> greet\n"
            "ran:\n"
            "greet: cannot create here.txt\n"
            "(greet exit status 3)\n");
}

// hideKeys rewrites one console line, hiding key digits and passwords where they are given, and
// keeps everything else byte for byte.
TEST(HideKeysTest, TranscriptsShowNoSecrets) {
  // A quoted or escaped secret is hidden through its closing quote or its last escaped blank. The
  // quotes around it stay.
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      // Key specifications of the loader and the product table.
      {"boot --handover hd=aes256:00ff,fd=xdes:0A0b,rd=none:00,policy=3",
       "boot --handover hd=aes256:<key>,fd=xdes:<key>,rd=none:<key>,policy=3"},
      {"reboot --handover=\"rd=5:abc fd=1:12\"", "reboot --handover=\"rd=5:<key>\""},
      {"boot\thd=aes128:00112233", "boot\thd=aes128:<key>"},
      {"boot --handover hd=aes128:00\\11\"22\"'33' x", "boot --handover hd=aes128:<key> x"},
      {"boot --handover \\hd=aes128:0011", "boot --handover \\hd=aes128:<key>"},
      {"table hda autostart=00ff hd_encryption_status=1", "table hda autostart=<key> hd_encryption_status=1"},
      // A key where no key belongs: an 'h' typed for the colon, a key as the policy.
      {"boot --handover hd=aes128h00112233445566778899aabbccddeeff,policy=1",
       "boot --handover hd=aes128h<key>,policy=1"},
      {"boot --handover hd=none:00,fd=none:00,rd=none:00,policy=00112233445566778899AABBCCDDEEFF",
       "boot --handover hd=none:<key>,fd=none:<key>,rd=none:<key>,policy=<key>"},
      {"table hda installation_id=0102030405060708", "table hda installation_id=<key>"},
      // The secret options of the programs, in both forms, quoted, or abbreviated.
      {"kvat_ctrl -i --disk_key=0011 --floppy_key 2233 --media_key=\"44 55\" -v",
       "kvat_ctrl -i --disk_key=<key> --floppy_key <key> --media_key=\"<key>\" -v"},
      {"kvat_ctrl --password_reset_code 'my code' --disk_k=12 --password=x -i",
       "kvat_ctrl --password_reset_code '<password>' --disk_k=<key> --password=<password> -i"},
      {"as 0 kvat_ctrl \"--media_key=66 77\" --me 88", "as 0 kvat_ctrl \"--media_key=<key>\" --me <key>"},
      // The loader's logon: the whole password, blanks and quotes and all.
      {"boot --login \"alice:my secret words\"", "boot --login \"alice:<password>\""},
      {"reboot --login=bob:pw\\ with\\ blanks --from fd0", "reboot --login=bob:<password> --from fd0"},
      {"boot --login 'carol:a:b' ", "boot --login 'carol:<password>' "},
      {"boot --login justapassword", "boot --login <password>"},
      // Secret settings of the configuration file written from the console.
      {"write /etc/kelvatra.conf \"user_id=alice\\npassword_reset_code=12 34\\nbackup_path=/root\"",
       "write /etc/kelvatra.conf \"user_id=alice\\npassword_reset_code=<password>\\nbackup_path=/root\""},
      {"write /tmp/c disk_key = 0011 2233", "write /tmp/c disk_key = <key>"},
      {"write /tmp/c 'password=x y'", "write /tmp/c 'password=<password>'"},
      {"# --password_reset_code=1234", "# --password_reset_code=<password>"},
      // Nothing else.
      {"write /tmp/x hd=aes256", "write /tmp/x hd=aes256"},
      {"write /tmp/x shd=aes256:1234", "write /tmp/x shd=aes256:1234"},
      {"cat /dev/hda", "cat /dev/hda"},
      {"kvat_ctrl --device_plain /dev/sda --password_lifetime 60 --d x",
       "kvat_ctrl --device_plain /dev/sda --password_lifetime 60 --d x"},
      {"write /tmp/c password_usage_count=5\\nuser_id=dave", "write /tmp/c password_usage_count=5\\nuser_id=dave"},
      {"hexdump hda 123456789012345", "hexdump hda 123456789012345"},
  };
  // Compared one line at a time, with the offending line printed if it differs.
  for (const auto& c : cases) EXPECT_EQ(kvatpc::hideKeys(c.line), c.shown) << c.line;
  // Errors also lose every run of hexadecimal digits as long as a key, wherever it is.
  EXPECT_EQ(kvatpc::hideKeyDigits("policy: \"00112233445566778899\" is not a number; id 0x0102"),
            "policy: \"<key>\" is not a number; id 0x0102");
  // A backslash inside the digits does not split the run, so both halves go as one key.
  EXPECT_EQ(kvatpc::hideKeyDigits("key 00112233\\44556677 given"), "key <key> given");
  // Digits glued to a letter, such as the 'h' typed for the colon, are hidden as well.
  EXPECT_EQ(kvatpc::hideKeyDigits("aes128h00112233445566778899aabbccddeeff"), "aes128h<key>");
}

// A script with secrets on its lines: no secret reaches the transcript or the errors,
// whatever the commands make of them.
TEST_F(ConsoleTest, NoSecretOfAScriptReachesTheTranscript) {
  // Each line carries secrets in a different form: options with and without '=', quoted values, a
  // logon with a blank, a mistyped key specification, and settings written into a file.
  const std::string out = script(
      "kvat_ctrl --status --disk_key=d15c0ffee --floppy_key f10bbed --media_key \"3ed1 a0\"\n"
      "kvat_ctrl --status --password_reset_code 'reset me'\n"
      "boot --login \"alice:correct horse\"\n"
      "boot --handover hd=aes128h0f1e2d3c4b5a69788796a5b4c3d2e1f0,policy=1\n"
      "write /tmp/c \"password=open sesame\\ndisk_key=0ddba11\"\n");
  // "horse\"" checks that the closing quote of the logon is not left next to a password fragment.
  // The 16-digit prefix checks that no part of the 32-digit key remains.
  for (const char* secret : {"d15c0ffee", "f10bbed", "3ed1", "reset me", "correct horse", "horse\"",
                             "0f1e2d3c4b5a6978", "sesame", "0ddba11"}) {
    // Every secret is searched in the whole output, echoes and errors alike.
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
  }
  // The logon line must still be there with its placeholder, so hiding changes the secret and
  // nothing else.
  EXPECT_NE(out.find("kvat-pc> boot --login \"alice:<password>\"\n"), std::string::npos) << out;
}

// Key specifications for the stand-in loader: every key 32 bytes of one value.
std::string keySpec(const char* hd = "aes256") {
  // 64 hex digits are 32 bytes of 0xaa for each key. The hd algorithm is a parameter so that a
  // test can ask for an unknown one.
  const std::string key(64, 'a');
  // The same key goes to hd, fd and rd, with policy 0x21.
  return std::string("hd=") + hd + ":" + key + ",fd=xdes:" + key + ",rd=aes128:" + key + ",policy=0x21";
}

// Two reboots: one with encryption off, which leaves the handover block in memory, and one with
// encryption asked for, after which the disk can no longer be mounted.
TEST_F(ConsoleTest, BootWithAHandoverRunsTheLoaderWhichLeavesTheBlockAndConvertsTheDisk) {
  sim::set_module_dir(TEST_MODULE_DIR);  // no kvat module there: the boot goes on without
  std::string out = script(
      "table hda hd_encryption_status=0 installation_id=0102030405060708\n"
      "reboot --handover " + keySpec() + "\n");
  // The installation id is hidden in the echo. The boot reports the failed modprobe and still
  // comes up.
  EXPECT_EQ(out,
            "kvat-pc> table hda hd_encryption_status=0 installation_id=<key>\n"
            "kvat-pc> reboot --handover hd=aes256:<key>,fd=xdes:<key>,rd=aes128:<key>,policy=0x21\n"
            "boot: modprobe kvat: No such file or directory\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n");
  // Interrupt vector 0x80 points at the block, which starts with its marker.
  auto low = sim::low_memory();
  // Vector 0x80's real-mode entry sits at 0x80 × 4 = 0x200: offset word first, then segment word.
  // The address is segment × 16 + offset, so segment 0x9000 with offset 0x10 gives 0x90010.
  const std::uint32_t address = (low[0x202] | low[0x203] << 8) * 16u + (low[0x200] | low[0x201] << 8);
  // Zero would mean the vector was never set.
  ASSERT_NE(address, 0u);
  // The block's first four bytes must be its marker.
  EXPECT_EQ(std::vector<std::uint8_t>(low.begin() + address, low.begin() + address + 4),
            (std::vector<std::uint8_t>{0xC3, 0x20, 0x69, 0xB1}));
  std::vector<std::uint8_t> before(512);
  // hda1 starts at sector 63 and its super block lies 1024 bytes in, that is 2 sectors, at 65. It
  // is read here to compare after the conversion.
  console->pc().hardware().disk("hda")->read(63 + 2, before);  // the root's super block

  // Asked for encryption, the loader converts the disk; without the driver the root
  // cannot be mounted any more, and the machine stays off.
  out = script(
      "table /dev/hda hd_encryption_status=1\n"
      "reboot --handover " + keySpec() + "\n"
      "cat /etc/anything\n"
      "ls /\n"
      "boot\n");
  // 65473 = 65536 − 63: every sector from the partition start to the end of the 32M disk.
  EXPECT_NE(out.find("loader: hda: encrypting 65473 of sectors 63 to 65535 with aes256 (the disk has 65536; its "
                     "first track, partition tables and loader files stay plain)\n"
                     "loader: hda: encrypting 10%\n"),
            std::string::npos)
      << out;
  // Without the kvat module the encrypted root cannot be mounted, so the machine stays off. The
  // next command is skipped with one notice, and the ls after it prints nothing.
  const std::string tail =
      "loader: hda: encrypting 100%\n"
      "loader: hda: encrypted, 65473 sectors converted\n"
      "boot: modprobe kvat: No such file or directory\n"
      "boot: /dev/hda1 on /: the disk hda is encrypted (its product table says so): the kvat module must be "
      "loaded to read it\n"
      "pc1 is off.\n"
      "kvat-pc> cat /etc/anything\n"  // not booted again, keyless, on its own
      "kvat-pc: pc1 is off after a failed boot; commands that need it are skipped until boot or reboot\n"
      "kvat-pc> ls /\n"
      "kvat-pc> boot\n"
      "boot: /dev/hda1 on /: the disk hda is encrypted (its product table says so): boot it with --login "
      "USER:PASSWORD, or --handover and its keys\n"
      "pc1 is off.\n";
  // A plain boot without keys is refused with a hint about --login or --handover.
  EXPECT_NE(out.find(tail), std::string::npos) << out;
  // The machine must stay off after the refused boot.
  EXPECT_FALSE(console->pc().poweredOn());
  const std::string image = readHost(machine / "hda.img");
  // The super block read before no longer matches the image: it was converted in place.
  EXPECT_NE(image.substr((63 + 2) * 512, 512), std::string(before.begin(), before.end()));
  // The table at sector 1 and its copy at sector 3 must be written alike.
  EXPECT_EQ(image.substr(512, 512), image.substr(3 * 512, 512));  // the table and its copy
  // Set to 1 before the reboot, the status byte reads 3 once the loader has converted the disk.
  EXPECT_EQ(image[512 + 30], 3);  // hd_encryption_status: encrypted
}

// Refusals of boot and table on a running machine. Then a logon reboot without the loader MBR
// leaves the machine off.
TEST_F(ConsoleTest, BootAndTableRefuseWhatTheyCannotDo) {
  const struct {
    std::string line;
    std::string printed;
  } cases[] = {
      {"boot --handover", "boot: --handover needs a key specification\n"},
      {"boot --fast", "boot: unknown option --fast\n"},
      {"boot --handover hd=aes256", "boot: --handover: handover: hd: expected ALG:HEXKEY\n"},
      {"boot --handover " + keySpec() + " --handover " + keySpec(), "boot: --handover or --login, once\n"},
      {"boot --login=a:b --handover " + keySpec(), "boot: --handover or --login, once\n"},
      {"boot --handover=" + keySpec("aes512"),
       "boot: --handover: handover: hd: unknown algorithm (a number 0-255 or none, xdes, 3des2, 3des3, sca, "
       "aes128, aes256)\n"},
      {"table hdc hd_encryption_status=1", "table: hdc: No such device or address\n"},
      {"table", "usage: table DISK [field=value...]\n"},
      {"table hdb", "table: hdb: no product table in sector 1\n"},
      {"table hda colour=3", "table: assignment 1: no field \"colour\" in the product table\n"},
  };
  // Boot first, so that boot's option errors come from parsing and not from the machine being off.
  ASSERT_TRUE(console->execute("boot"));
  for (const auto& c : cases) {
    transcript.clear();
    EXPECT_TRUE(execute(c.line)) << c.line;
    EXPECT_EQ(transcript, c.printed) << c.line;
  }
  // None of the refused lines stopped the running machine.
  EXPECT_TRUE(console->pc().poweredOn());

  // Without the loader's MBR no loader starts to log anyone on: the machine stays off.
  transcript.clear();
  // The reboot powers off first, then the firmware finds no loader MBR in sector 0, which prints
  // "is off" twice.
  EXPECT_TRUE(console->execute("reboot --login alice:secret"));
  EXPECT_EQ(transcript, "pc1 is off.\nfirmware: hda: sector 0 holds no loader MBR, so no loader asks for a logon (an "
                        "emergency diskette starts it: boot --from fd0)\npc1 is off.\n");
  EXPECT_FALSE(console->pc().poweredOn());
}

// createMachine writes the description, a partitioned hda with two ext2 file systems, the other
// disks, a floppy image and the host folder. The result boots.
TEST(MachineFolderTest, NewWritesTheDescriptionAndAPartitionedFormattedBootDisk) {
  TempDir dir;
  kvatpc::NewMachineOptions options;
  options.hostname = "pc7";
  options.hdaSize = "16M";
  options.secondSize = "4M";
  options.secondMount = "/data";
  options.disks.push_back({"sda", "2M"});
  options.floppy = true;
  kvatpc::createMachine(dir.path() / "m", options);
  // The extra SCSI disk is listed after hda. secondSize and secondMount give the mount line for
  // hda2 at /data.
  EXPECT_EQ(readHost(dir.path() / "m" / kvatpc::kDescriptionFile),
            "# Simulated PC made by \"kvat-pc new\".  Sizes are sectors, or bytes with K, M, G, T.\n"
            "hostname name=pc7\n"
            "clock start=1704067200\n"
            "disk bus=ide name=hda size=16M image=hda.img\n"
            "disk bus=scsi name=sda size=2M image=sda.img\n"
            "floppy drive=0 size=2880 image=fd0.img\n"
            "root device=/dev/hda1\n"
            "mount source=/dev/hda2 target=/data type=ext2\n"
            "host folder=host\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "m" / "host"));
  // 2880 sectors × 512 bytes = 1474560 bytes.
  EXPECT_EQ(fs::file_size(dir.path() / "m" / "fd0.img"), 2880u * 512);
  // A seed, for runs that must repeat, is kept in the description, which reads it back.
  options.seed = 42;
  kvatpc::createMachine(dir.path() / "seeded", options);
  EXPECT_NE(readHost(dir.path() / "seeded" / kvatpc::kDescriptionFile).find("\nclock start=1704067200 seed=42\n"),
            std::string::npos);
  // loadMachine reads the seed back from the clock line.
  EXPECT_EQ(kvatpc::loadMachine(dir.path() / "seeded").randomSeed, 42u);
  // Without a seed in the description, randomSeed stays empty.
  EXPECT_FALSE(kvatpc::loadMachine(dir.path() / "m").randomSeed.has_value());

  // The MBR: hda1 from sector 63 (bootable), hda2 on the last 4 MiB, and 55 aa.
  const std::string hda = readHost(dir.path() / "m" / "hda.img");
  // 16u << 20 = 16 MiB = 32768 sectors.
  ASSERT_EQ(hda.size(), 16u << 20);
  // Reads a little-endian 32-bit value, going through uint8_t so a byte of 0x80 or above does not
  // sign-extend.
  auto le32 = [&hda](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(hda[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(hda[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(hda[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(hda[at + 3])) << 24;
  };
  // The first partition entry starts at byte 446; its first byte is the boot flag and the byte at
  // +4 is its type.
  EXPECT_EQ(static_cast<std::uint8_t>(hda[446]), 0x80);
  EXPECT_EQ(static_cast<std::uint8_t>(hda[446 + 4]), 0x83);
  // Bytes +8 and +12 of the entry are its first sector and its sector count.
  EXPECT_EQ(le32(446 + 8), 63u);
  // hda1 spans sectors 63..24575: 24576 − 63 = 24513 sectors.
  EXPECT_EQ(le32(446 + 12), 24576u - 63);
  // The second entry, at 462, starts at 24576 and has 8192 sectors (4 MiB), so it ends exactly at
  // sector 32768.
  EXPECT_EQ(le32(462 + 8), 24576u);
  EXPECT_EQ(le32(462 + 12), 8192u);
  EXPECT_EQ(hda.substr(510, 2), "\x55\xaa");
  // ext2 super blocks (magic at byte 56 of the super block, 1024 into the partition)
  // with 4096-byte blocks (log of block size - 10 at byte 24).
  for (std::size_t start : {63u * 512, 24576u * 512}) {
    // The ext2 magic 0xEF53, stored little-endian, reads as bytes 53 ef.
    EXPECT_EQ(hda.substr(start + 1024 + 56, 2), "\x53\xef");
    // 1024 << 2 = 4096-byte blocks.
    EXPECT_EQ(le32(start + 1024 + 24), 2u);
  }

  // And the machine boots from it, with the standard directories on the root.
  std::string out;
  {
    // The console lives in its own scope. Its destruction powers the machine off, which prints the
    // last "pc7 is off." without a poweroff command.
    kvatpc::Console console(kvatpc::loadMachine(dir.path() / "m"), [&out](std::string_view s) { out += s; });
    // The first command boots the machine, so "is up" comes before the listing.
    console.execute("ls /");
    // The floppy carries a file system of its own: mounting it shows only lost+found.
    console.execute("mount /dev/fd0 /mnt");
    console.execute("ls /mnt");
    // The loader's input files as the product ships them, named by the configuration.
    console.execute("ls /usr/share/kelvatra");
    console.execute("cat /etc/kelvatra.conf");
  }
  EXPECT_EQ(out,
            "pc7 is up; mounted /dev/hda1 on /, /dev/hda2 on /data.\n"
            "data\ndev\netc\nhost\nlost+found\nmnt\nproc\nroot\ntmp\nusr\nvar\n"
            "lost+found\n"
            "kvaudit.bin\nkvcode.bin\nkvfdmbr.bin\nkvlogo.bin\nkvmbr.bin\nkvohci.bin\nkvuhci.bin\n"
            "# The loader's input files of this machine.\n"
            "audit_file=/usr/share/kelvatra/kvaudit.bin\n"
            "code_file=/usr/share/kelvatra/kvcode.bin\n"
            "code_file_ohci=/usr/share/kelvatra/kvohci.bin\n"
            "code_file_uhci=/usr/share/kelvatra/kvuhci.bin\n"
            "floppy_mbr_file=/usr/share/kelvatra/kvfdmbr.bin\n"
            "logo_file=/usr/share/kelvatra/kvlogo.bin\n"
            "mbr_file=/usr/share/kelvatra/kvmbr.bin\n"
            "pc7 is off.\n");
}

// Each refusal must throw and leave no folder behind. A folder already in use is refused and its
// file is left alone.
TEST(MachineFolderTest, NewRefusesWhatItCannotMake) {
  TempDir dir;
  // Returns the exception's message, or an empty string if nothing was thrown, which fails the
  // comparison.
  auto refused = [&dir](const kvatpc::NewMachineOptions& options) {
    try {
      kvatpc::createMachine(dir.path() / "x", options);
    } catch (const std::exception& e) {
      // Checked inside the catch, right after the refusal, for every case.
      EXPECT_FALSE(fs::exists(dir.path() / "x"));  // nothing half made is left
      return std::string(e.what());
    }
    return std::string();
  };
  kvatpc::NewMachineOptions small;
  small.hdaSize = "2M";
  // A 2M disk cannot hold two 2M partitions.
  EXPECT_EQ(refused(small), "the disk is too small for two partitions of 2M");
  kvatpc::NewMachineOptions badSize;
  badSize.hdaSize = "12Q";
  EXPECT_EQ(refused(badSize), "bad size '12Q'");
  kvatpc::NewMachineOptions badDisk;
  badDisk.hdaSize = "16M";
  badDisk.disks.push_back({"hdz9", "1M"});
  // The message lists the disk names that are accepted.
  EXPECT_EQ(refused(badDisk), "bad disk name 'hdz9' (hdb..hdt, sda..)");
  kvatpc::NewMachineOptions badLine;
  badLine.hdaSize = "16M";
  badLine.extraLines.push_back("disk bus=ide name=hdc");
  // An extra line is checked as part of the written description. The error names the file and the
  // line.
  EXPECT_EQ(refused(badLine), (dir.path() / "x" / "machine.conf").string() +
                                  ": machine description line 5: disk without size");

  // The folder exists and holds a file, so createMachine must throw and not write into it.
  fs::create_directories(dir.path() / "used");
  std::ofstream(dir.path() / "used" / "file") << "x";
  kvatpc::NewMachineOptions fine;
  fine.hdaSize = "16M";
  EXPECT_THROW(kvatpc::createMachine(dir.path() / "used", fine), std::runtime_error);
  // The existing file keeps its content.
  EXPECT_EQ(readHost(dir.path() / "used" / "file"), "x");
}


// A machine made with --kernel=2.4: its files through ext2 across a reboot, and the
// driver built for 2.4, loaded by the same modprobe and held by its use count.
class Console24Test : public kvat_test::e2e::ConsoleFixture {
 protected:
  // Same as ConsoleTest but with no hdb and a 2.4 kernel.
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.hdaSize = "32M";
    options.kernel = "2.4";
    start(options);
  }
};

TEST_F(Console24Test, A24MachineKeepsItsFilesAndLoadsThe24Driver) {
  // The kernel version is written into the description.
  EXPECT_NE(readHost(machine / "machine.conf").find("\nkernel version=2.4\n"), std::string::npos);
  // rmmod without -f is refused while the driver's use count is not zero. rmmod -f unloads it, and
  // the file written before the reboot is still there after it.
  const std::string out = script(
      "write /root/notes.txt \"on 2.4\"\n"
      "modprobe kvat install=1\n"
      "rmmod kvat\n"
      "rmmod -f kvat\n"
      "reboot\n"
      "cat /root/notes.txt\n");
  EXPECT_EQ(out,
            "kvat-pc> write /root/notes.txt \"on 2.4\"\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> modprobe kvat install=1\n"
            "kvat-pc> rmmod kvat\n"
            "rmmod: kvat: the module is in use (its use count is not zero: open devices, or a reference the "
            "module holds on itself while it runs); rmmod -f unloads it anyway\n"
            "kvat-pc> rmmod -f kvat\n"
            "kvat-pc> reboot\n"
            "pc1 is off.\n"
            "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"
            "kvat-pc> cat /root/notes.txt\n"
            "on 2.4\n");
  // The kernel stays 2.4 across the reboot.
  EXPECT_EQ(sim::kernel_version(), sim::KernelVersion::Linux24);
}

}  // namespace
