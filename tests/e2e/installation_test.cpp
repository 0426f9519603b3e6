// The installation with kvat_ctrl in a machine made by `new`: the loader's shipped input
// files installed on hda, the boot sectors laid out and backed up, the key backup on the
// vfat diskette, the log-on through the stand-in loader, the encryption and the status;
// a power cut between any two sector writes, after which the disk boots as before or
// comes back from the sector backup files with nothing of the user's data lost; a status
// query beside the installation.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "abi/control.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "central_files_command.h"
#include "console_fixture.h"
#include "ctrl/kvat_ctrl.h"
#include "lib/config.h"
#include "lib/uninstall.h"
#include "platform/machine/disk.h"
#include "platform/machine/loader/input_files.h"
#include "platform/machine/machine.h"
#include "platform/pc/pc.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace {

namespace fs = std::filesystem;
using Sector = std::vector<std::uint8_t>;

constexpr std::array<std::uint32_t, 6> kBootSectors = {0, 1, 2, 3, 6, 7};

// Inside the machine: the sectors back from the backup files in the working directory,
// as the restore does.
int restoreProgram(int, char**) {
  kvat_config config{};
  const char* names[] = {"kvat_backup_s0", "kvat_backup_s1", "kvat_backup_s2",
                         "kvat_backup_s3", "kvat_backup_s6", "kvat_backup_s7"};
  char** fields[] = {&config.sector_0, &config.sector_1, &config.sector_2,
                     &config.sector_3, &config.sector_6, &config.sector_7};
  for (int i = 0; i < 6; ++i) kvat_setString(fields[i], names[i]);
  config.force = 1;
  const int result = kvat_doUninstallUsingBackupFiles(&config, "/dev/hda");
  kvat_freeConfig(&config);
  return result == 0 ? 0 : 1;
}

class Installation : public kvat_test::e2e::ConsoleFixture {
 protected:
  // The kernel series the machine runs.
  virtual std::string kernel() const { return "2.6"; }
  void SetUp() override {
    // The user's settings in root's configuration file, not on the command line.
    kvatpc::NewMachineOptions more;
    more.kernel = kernel();
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n", more));
    original_ = std::vector<Sector>(8);
    for (std::uint32_t s = 0; s < 8; ++s) original_[s] = hostSector(s);
    startConsole();
    console->addProgram("restore-sectors", restoreProgram);
  }

  KELVATRA_MBR_TABLE table() {
    KELVATRA_MBR_TABLE t;
    const Sector s = hostSector(KVAT_BOOT_SECTOR_TABLE);
    std::memcpy(&t, s.data(), sizeof t);
    return t;
  }

  static std::string shipped(const char* key) { return sim::loader::loader_input_files().at(key).content; }

  // The single-user installation with the settings of the configuration file.
  void install() {
    const std::string installed = script(installationBootLines() + "kvat_ctrl -i < /host/answers\n");
    ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  }

  // The loader's files left behind have lost their protection: whoever finds them removes
  // them by hand.
  void expectLoaderFilesRemovable() {
    const std::string removed = script("rm /boot/.kelvatra/kv_code.bin\nls /boot/.kelvatra\n");
    EXPECT_EQ(removed.find("Operation not permitted"), std::string::npos) << removed;
    EXPECT_EQ(removed.find("kv_code.bin", removed.find("ls /boot/.kelvatra")), std::string::npos) << removed;
  }

  // The single-user installation with the user's settings, the log-on through the
  // loader, the encryption, and the sectors it leaves on the disk.
  void installsBootsThroughTheLoaderAndEncrypts() {
    const std::string installed = script(installationBootLines() +
                                         "kvat_ctrl -i -v < /host/answers\n"
                                         "ls -l /root\n");
    ASSERT_NE(installed.find("Installation successful.\n"
                             "Remark: Your initial password is \"glade947\" (must be changed at first logon).\n"
                             "Please reboot to activate the installed Kelvatra loader!\n"),
              std::string::npos)
        << installed;
    EXPECT_NE(installed.find("Password Reset Code: "), std::string::npos);
    for (const char* backup : {"kvat_backup_s0.hda", "kvat_backup_s1.hda", "kvat_backup_s2.hda",
                               "kvat_backup_s3.hda", "kvat_backup_s6.hda", "kvat_backup_s7.hda"}) {
      EXPECT_NE(installed.find(backup), std::string::npos) << backup;
    }

    // The sector map: the loader's MBR code over the disk's partition table, its copy, the
    // table twice, the disk's own MBR twice.
    const std::string mbrImage = shipped("mbr_file");
    const Sector s0 = hostSector(0);
    EXPECT_EQ(std::string(s0.begin(), s0.begin() + KVAT_MBR_CODE_LENGTH), mbrImage.substr(0, KVAT_MBR_CODE_LENGTH));
    EXPECT_TRUE(std::equal(s0.begin() + KVAT_MBR_CODE_LENGTH, s0.end(), original_[0].begin() + KVAT_MBR_CODE_LENGTH));
    EXPECT_EQ(hostSector(2), s0);
    EXPECT_EQ(hostSector(3), hostSector(1));
    EXPECT_EQ(hostSector(6), original_[0]);
    EXPECT_EQ(hostSector(7), original_[0]);
    const Sector s1 = hostSector(1);
    EXPECT_TRUE(std::all_of(s1.begin() + KELVATRA_MBR_TABLE_SIZE, s1.end(), [](std::uint8_t b) { return b == 0; }));
    const KELVATRA_MBR_TABLE t = table();
    EXPECT_EQ(t.mbr_table_signature, KELVATRA_MBR_TABLE_SIGNATURE);
    EXPECT_EQ(t.product_type, 1);
    EXPECT_EQ(t.installation_type, 0);
    EXPECT_EQ(t.product_release, sim::loader::kStandInLoaderVersion);
    EXPECT_EQ(t.hd_encryption_status, 0);

    // The loader's runs, raw: the code behind its two key-block sectors, the logo whole.
    const std::string code = shipped("code_file");
    const Sector codeSector = hostSector(t.code_start_sector);
    EXPECT_EQ(std::string(codeSector.begin(), codeSector.end()),
              code.substr(KVAT_CODE_KEY_BLOCK_SECTORS * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE));
    const std::string logo = shipped("logo_file");
    const Sector logoSector = hostSector(t.logo_start_sector);
    EXPECT_EQ(std::string(logoSector.begin(),
                          logoSector.begin() + std::min<std::size_t>(logo.size(), KVAT_SECTOR_SIZE)),
              logo.substr(0, KVAT_SECTOR_SIZE));
    EXPECT_NE(t.user_start_sector, 0u);

    // The key backup went to the diskette, exclusive and root's only, with the
    // installation's ID.
    const std::string diskette = script(
        std::string("mount /dev/fd0 /mnt vfat\n") +
        "ls -l /mnt\n"
        "copy-out /mnt/SecurityInfo.dat " + (machine / "keys.dat").string() + "\n" +
        "umount /mnt\n");
    EXPECT_NE(diskette.find("528"), std::string::npos) << diskette;
    const std::string backup = kvat_test::e2e::readHost(machine / "keys.dat");
    ASSERT_EQ(backup.size(), 528u);
    EXPECT_EQ(std::memcmp(backup.data() + 2, t.installation_id, 8), 0);

    // Encryption asked for, the user logs on, the loader encrypts and the driver takes
    // the disk.
    encryptAndLogOn("alice", "glade947");

    // Ciphertext outside the exception sectors: hda1's superblock no longer shows the ext2
    // magic; the first track and the loader's runs stay plain.
    const Sector superblock = hostSector(63 + 2);
    EXPECT_FALSE(superblock[56] == 0x53 && superblock[57] == 0xEF);
    EXPECT_EQ(hostSector(t.code_start_sector), codeSector);
    EXPECT_EQ(hostSector(t.logo_start_sector), logoSector);
    EXPECT_EQ(hostSector(0), s0);
    EXPECT_EQ(transcript.find("reset123"), std::string::npos);
  }

  std::vector<Sector> original_;
};

TEST_F(Installation, SingleUserInstallsBootsThroughTheLoaderAndEncrypts) {
  installsBootsThroughTheLoaderAndEncrypts();
}

// The same on a machine that runs the 2.4 kernel series with the 2.4 build of the module.
class Installation24 : public Installation {
 protected:
  std::string kernel() const override { return "2.4"; }
};

TEST_F(Installation24, SingleUserInstallsBootsThroughTheLoaderAndEncrypts) {
  installsBootsThroughTheLoaderAndEncrypts();
}

// kvat_ctrl where another kvat_ctrl starts between the read of the disk's first byte and
// its write back (the check that the disk still takes a write), and the program stands
// still for five seconds of machine time before it writes.
class StartedAtTheWriteTest : public kvat::sys::ForwardingSystem {
 public:
  StartedAtTheWriteTest(kvat::sys::System& target, sim::Pc& pc, std::vector<std::string> args, std::string& said,
                        int& pid)
      : ForwardingSystem(target), pc_(pc), args_(std::move(args)), said_(said), pid_(pid) {}
  kvat::sys::Result<kvat::sys::Fd> open(std::string_view path, unsigned flags, unsigned mode) override {
    auto fd = ForwardingSystem::open(path, flags, mode);
    if (fd && path == "/dev/hda" && kvat::sys::opensForWriting(flags)) disk_ = *fd;
    return fd;
  }
  kvat::sys::Result<std::size_t> write(kvat::sys::Fd fd, std::span<const std::byte> data) override {
    if (fd == disk_ && data.size() == 1 && pid_ < 0) {
      sim::pc::RunOptions options;
      options.out = options.err = [&said = said_](std::string_view text) { said += text; };
      pid_ = pc_.spawn("kvat_ctrl", args_, options);
      (void)ForwardingSystem::sleep(5);
    }
    return ForwardingSystem::write(fd, data);
  }

 private:
  sim::Pc& pc_;
  std::vector<std::string> args_;
  std::string& said_;
  int& pid_;
  kvat::sys::Fd disk_ = -1;
};

// `kvat_ctrl --status` beside an installation: its check read the disk's first byte, the
// installation wrote the loader's MBR, and the check wrote the old byte back over the
// loader's jump.  The installation now waits for the check.
class StatusBesideInstallation : public Installation, public testing::WithParamInterface<const char*> {
 protected:
  std::string kernel() const override { return GetParam(); }
};

TEST_P(StatusBesideInstallation, LeavesTheLoadersMbrWhole) {
  ASSERT_EQ(kvatpc::commandUserFile({machine.string(), "users.prf", "--computer-id=AB12CD34", "--user=bob:pw-b",
                                     "--key-seed=s1"}),
            0);
  std::string said;
  int pid = -1;
  console->addProgram("kvat_ctrl-status", [&](int argc, char** argv) {
    StartedAtTheWriteTest backend(kvat::sys::sys(), console->pc(),
                                  {"-i", "--single=0", "--user_file=/host/users.prf", "--computer_id=AB12CD34",
                                   "--force"},
                                  said, pid);
    kvat::sys::ScopedSystem scope(backend);
    std::string ctrl = "kvat_ctrl";
    argv[0] = ctrl.data();
    return kvat_ctrl_main(argc, argv);
  });
  const std::string status = script(installationBootLines() + "kvat_ctrl-status -v --status\nsleep 6\n");
  EXPECT_EQ(status.find("exit status"), std::string::npos) << status;
  ASSERT_GT(pid, 0) << status;
  (void)console->pc().wait(pid);
  EXPECT_EQ(said.find("Another program is changing the Kelvatra installation on /dev/hda: waiting up to 30 seconds "
                      "for it.\n"),
            0u)
      << said;
  EXPECT_NE(said.find("Installation successful.\n"), std::string::npos) << said;
  const Sector s0 = hostSector(0);
  EXPECT_EQ(std::string(s0.begin(), s0.begin() + KVAT_MBR_CODE_LENGTH),
            shipped("mbr_file").substr(0, KVAT_MBR_CODE_LENGTH));
}

INSTANTIATE_TEST_SUITE_P(Kernels, StatusBesideInstallation, testing::Values("2.6", "2.4"),
                         kvat_test::e2e::kernelSeriesName);

// Checks beside a program that holds the installation longer than a change waits (a
// kvat_ctrl stopped at a terminal, say), over a table that says the disk is encrypted:
// the check of the install signature gave up and answered as for a disk without a table,
// so the uninstallation and the restore cleared the table of an encrypted disk and the
// status found no signature.  The check now leaves out its write test and reads the table.
TEST_F(Installation, ChecksBesideAnInstallationHeldLongReadTheTableAsItIs) {
  const std::string installed =
      script(installationBootLines() + "kvat_ctrl -i < /host/answers\ntable /dev/hda hd_encryption_status=3\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const Sector s0 = hostSector(0), s1 = hostSector(1);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-d", "--force"}, "Unable to Uninstall Kelvatra because not all Hard disks are decrypted!\n"},
      {{"--restore", "--force"},
       "Unable to uninstall Kelvatra: please decrypt all disks first (status: 0x00800008)!\n"},
      {{"-v", "--status"}, "/dev/hda status: KELVATRA_HD_CRYPTED\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string said;
    int pid = -1;
    console->addProgram("lock-holder", [&](int, char**) {
      auto fd = kvat::sys::open("/dev/hda", kvat::sys::kReadOnly);
      if (!fd || !kvat::sys::flockExclusiveNonBlocking(*fd)) return 1;
      sim::pc::RunOptions options;
      options.out = options.err = [&](std::string_view text) { said += text; };
      options.cwd = "/root";  // where the installation left its sector backups
      pid = console->pc().spawn("kvat_ctrl", c.args, options);
      (void)kvat::sys::sleep(40);
      (void)kvat::sys::close(*fd);
      return 0;
    });
    const std::string held = script("lock-holder\n");
    EXPECT_EQ(held.find("exit status"), std::string::npos) << held;
    ASSERT_GT(pid, 0);
    (void)console->pc().wait(pid);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("Another program"), std::string::npos) << said;
    EXPECT_EQ(hostSector(0), s0);
    EXPECT_EQ(hostSector(1), s1);
  }
}

// kvat_ctrl under the program name `name`, its system calls going through a `Backend`
// made over the machine's, with the machine itself (to signal the program) and `more`.
template <typename Backend, typename... More>
void addKvatCtrlOver(kvatpc::Console& console, const char* name, More... more) {
  console.addProgram(name, [&console, more...](int argc, char** argv) {
    Backend backend(kvat::sys::sys(), console.pc(), more...);
    kvat::sys::ScopedSystem scope(backend);
    std::string ctrl = "kvat_ctrl";
    argv[0] = ctrl.data();
    return kvat_ctrl_main(argc, argv);
  });
}

// The write of `sector` through the driver fails.  Where the power goes with it, nothing
// the program asks of the driver or the file system happens any more, and then it is gone.
class PowerGoesAtASector : public kvat::sys::ForwardingSystem {
 public:
  PowerGoesAtASector(kvat::sys::System& target, sim::Pc& pc, std::uint32_t sector, bool powerGoes = true)
      : ForwardingSystem(target), pc_(pc), sector_(sector), powerGoes_(powerGoes) {}
  kvat::sys::Result<int> kvatIoctlBuffer(kvat::sys::Fd ctl, std::uint32_t request,
                                         kvat_ioctl_buffer& buffer) override {
    if (request == KVAT_IOC_WRITE_SECTOR && buffer.arg2 == sector_ && !failed_) {
      failed_ = true;
      if (!powerGoes_) return kvat::sys::Error{EIO};
      gone_ = true;
      (void)pc_.kill(inner().getpid(), SIGKILL);
    }
    if (gone_) return kvat::sys::Error{EIO};
    return ForwardingSystem::kvatIoctlBuffer(ctl, request, buffer);
  }
  kvat::sys::Result<int> kvatIoctlValue(kvat::sys::Fd ctl, std::uint32_t request, std::uint32_t value) override {
    if (gone_) return kvat::sys::Error{EIO};
    return ForwardingSystem::kvatIoctlValue(ctl, request, value);
  }
  kvat::sys::Result<void> fchmod(kvat::sys::Fd fd, unsigned mode) override {
    if (gone_) return kvat::sys::Error{EIO};
    return ForwardingSystem::fchmod(fd, mode);
  }

 private:
  sim::Pc& pc_;
  std::uint32_t sector_;
  bool powerGoes_;
  bool failed_ = false;
  bool gone_ = false;
};

// A kvat_ctrl (named "kvat_ctrl-int") that gets `sig` (SIGINT, as from Ctrl-C, unless
// told) when it reads the answer to its `nth` question.
void addInterruptedKvatCtrl(kvatpc::Console& console, int nth, int sig = SIGINT) {
  class SignalAtTheQuestion : public kvat::sys::ForwardingSystem {
   public:
    SignalAtTheQuestion(kvat::sys::System& target, sim::Pc& pc, int nth, int sig)
        : ForwardingSystem(target), pc_(pc), left_(nth), sig_(sig) {}
    std::FILE* in() override {
      if (--left_ == 0) (void)pc_.kill(inner().getpid(), sig_);
      return ForwardingSystem::in();
    }

   private:
    sim::Pc& pc_;
    int left_;
    int sig_;
  };
  addKvatCtrlOver<SignalAtTheQuestion>(console, "kvat_ctrl-int", nth, sig);
}

// Interrupted at its confirmation (Ctrl-C at the question), a first installation leaves
// nothing behind: the loader's files are immutable once placed, and no later command
// would remove them.  Nor does it leave the user table it made for the disk (the single
// user's, under the published initial password, or the central file rebuilt for this
// computer) in /tmp, whichever of the signals that end a terminal's command it gets.
TEST_F(Installation, InterruptedAtItsQuestionAFirstInstallationLeavesNoFiles) {
  ASSERT_EQ(kvatpc::commandUserFile({machine.string(), "users.prf", "--computer-id=AB12CD34", "--user=bob:pw-b",
                                     "--key-seed=s1"}),
            0);
  script(installationBootLines());
  const struct {
    const char* options;
    int sig;
  } cases[] = {
      {"-i", SIGINT},
      {"-i", SIGHUP},
      {"-i --single=0 --user_file=/host/users.prf --computer_id=AB12CD34", SIGINT},
      {"-i --single=0 --user_file=/host/users.prf --computer_id=AB12CD34", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " signal " + std::to_string(c.sig));
    addInterruptedKvatCtrl(*console, 1, c.sig);
    const std::string out = script(std::string("kvat_ctrl-int ") + c.options + " < /host/answers\nls -a /boot\n");
    EXPECT_NE(out.find("Is that correct (y/N)? "), std::string::npos) << out;
    EXPECT_NE(out.find("(kvat_ctrl-int ended by signal " + std::to_string(c.sig) + ")"), std::string::npos) << out;
    EXPECT_EQ(out.find(".kelvatra"), std::string::npos) << out;
    EXPECT_TRUE(hostSector(0) == original_[0]);
    const std::string tmp = script("ls -a /tmp\n");
    EXPECT_EQ(tmp.find("kvat_"), std::string::npos) << tmp;
  }
  // The administrator's own file stays for the next try.
  EXPECT_TRUE(fs::exists(machine / kvatpc::kHostFolder / "users.prf"));
}

// The loader's directory kept at the uninstallation's question: no later uninstallation
// finds it, so its files lose their protection, and whoever kept it removes it by hand.
TEST_F(Installation, AnUninstallationThatKeepsTheLoadersDirectoryLeavesItsFilesUnprotected) {
  std::ofstream(machine / kvatpc::kHostFolder / "yes-no") << "y\nn\n";
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string kept = script("kvat_ctrl -v -d < /host/yes-no\nls /boot/.kelvatra\n");
  EXPECT_NE(kept.find("Directory \"/boot/.kelvatra\" kept; its files are no longer protected.\n"), std::string::npos)
      << kept;
  EXPECT_NE(kept.find("Uninstallation of Kelvatra finished."), std::string::npos) << kept;
  EXPECT_EQ(kept.find("exit status"), std::string::npos) << kept;
  EXPECT_NE(kept.find("kv_code.bin"), std::string::npos) << kept;
  // Nothing finds the directory again: whoever kept it removes it by hand.
  expectLoaderFilesRemovable();
}

TEST_F(Installation, AnUninstallationInterruptedAtTheDirectoryQuestionLeavesItsFilesUnprotected) {
  std::ofstream(machine / kvatpc::kHostFolder / "yes-no") << "y\nn\n";
  ASSERT_NO_FATAL_FAILURE(install());
  addInterruptedKvatCtrl(*console, 2);
  const std::string cut = script("kvat_ctrl-int -v -d < /host/yes-no\n");
  EXPECT_NE(cut.find("remove /boot/.kelvatra (Y/n) "), std::string::npos) << cut;
  EXPECT_NE(cut.find("(kvat_ctrl-int ended by signal 2)"), std::string::npos) << cut;
  expectLoaderFilesRemovable();
}

// The power goes while the uninstallation clears the tables, sector 1 cleared and sector 3
// not: no later command finds the installation, and with it the loader's directory, again.
// Its files have lost their protection before the first sector was written.
TEST_F(Installation, AnUninstallationCutByAPowerFailureLeavesNoImmutableFiles) {
  addKvatCtrlOver<PowerGoesAtASector>(*console, "kvat_ctrl-cut", std::uint32_t{KVAT_BOOT_SECTOR_TABLE_COPY});
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string cut = script("kvat_ctrl-cut -d --force\nkvat_ctrl -d --force\n");
  EXPECT_NE(cut.find("(kvat_ctrl-cut ended by signal 9)"), std::string::npos) << cut;
  EXPECT_NE(cut.find("Kelvatra is not installed on device /dev/hda!\n"), std::string::npos) << cut;
  expectLoaderFilesRemovable();
}

// A boot sector the uninstallation cannot write stops it with the installation standing
// and its files unprotected, as it says; the next one finishes.
TEST_F(Installation, AnUninstallationStoppedByAWriteErrorSaysHowToGoOn) {
  addKvatCtrlOver<PowerGoesAtASector>(*console, "kvat_ctrl-fail", std::uint32_t{2}, false);
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string failed = script("kvat_ctrl-fail -d --force\nkvat_ctrl -d --force\nls -a /boot\n");
  EXPECT_NE(failed.find("unable to write to (/dev/hda)!\nThe uninstallation stopped before its end and the loader's "
                        "files are no longer protected: please uninstall again!\n(kvat_ctrl-fail exit status 255)\n"
                        "kvat-pc> kvat_ctrl -d --force\nUninstallation of Kelvatra finished.\n"),
            std::string::npos)
      << failed;
  EXPECT_EQ(failed.find(".kelvatra"), std::string::npos) << failed;
  EXPECT_TRUE(hostSector(0) == original_[0]);
}

// The power goes as an installation is to write the loader's MBR, its tables written: the
// disk still starts its own system, and a new installation is told how to go on.
TEST_F(Installation, AnInstallationCutBeforeTheLoadersMbrIsFinishedByAForcedOne) {
  addKvatCtrlOver<PowerGoesAtASector>(*console, "kvat_ctrl-cut", std::uint32_t{KVAT_BOOT_SECTOR_MBR});
  const std::string cut = script(installationBootLines() + "kvat_ctrl-cut -i < /host/answers\n");
  ASSERT_NE(cut.find("(kvat_ctrl-cut ended by signal 9)"), std::string::npos) << cut;
  EXPECT_TRUE(hostSector(0) == original_[0]);
  const std::string again = script("kvat_ctrl -i < /host/answers\n");
  EXPECT_NE(again.find("Kelvatra seems to be installed on this device (/dev/hda)!\nIts sector 0 holds no loader code, "
                       "as when an installation was cut short before it wrote the loader's MBR: --force installs "
                       "over it.\n"),
            std::string::npos)
      << again;
  const std::string forced = script("kvat_ctrl -i --force < /host/answers\nreboot --login alice:glade947\n");
  EXPECT_NE(forced.find("Installation successful.\n"), std::string::npos) << forced;
  EXPECT_NE(forced.find("loader: alice logged on\n"), std::string::npos) << forced;
}

// SIGINT, as from Ctrl-C, at the write of `sector` through the driver, or (for a negative
// `sector`) at the first file removed from the loader's directory.
class SignalOnTheUninstallationsWay : public kvat::sys::ForwardingSystem {
 public:
  SignalOnTheUninstallationsWay(kvat::sys::System& target, sim::Pc& pc, std::int64_t sector)
      : ForwardingSystem(target), pc_(pc), sector_(sector) {}
  kvat::sys::Result<int> kvatIoctlBuffer(kvat::sys::Fd ctl, std::uint32_t request,
                                         kvat_ioctl_buffer& buffer) override {
    if (request == KVAT_IOC_WRITE_SECTOR && std::int64_t{buffer.arg2} == sector_) signal();
    return ForwardingSystem::kvatIoctlBuffer(ctl, request, buffer);
  }
  kvat::sys::Result<void> unlink(std::string_view path) override {
    if (path.starts_with("/boot/.kelvatra/") && sector_ < 0) signal();
    return ForwardingSystem::unlink(path);
  }

 private:
  void signal() {
    if (sent_) return;
    sent_ = true;
    (void)pc_.kill(inner().getpid(), SIGINT);
  }
  sim::Pc& pc_;
  std::int64_t sector_;
  bool sent_ = false;
};

// Ctrl-C while the uninstallation writes the boot sectors, or while it removes the
// loader's directory: the directory goes whole, and then the command ends as the signal
// ends it.
class InterruptedUninstallation : public Installation, public testing::WithParamInterface<std::int64_t> {};

TEST_P(InterruptedUninstallation, RemovesTheLoadersFilesAll) {
  addKvatCtrlOver<SignalOnTheUninstallationsWay>(*console, "kvat_ctrl-int", GetParam());
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string cut = script("kvat_ctrl-int -d --force\nls -a /boot\n");
  EXPECT_NE(cut.find("(kvat_ctrl-int ended by signal 2)"), std::string::npos) << cut;
  EXPECT_EQ(cut.find(".kelvatra"), std::string::npos) << cut;
  EXPECT_TRUE(hostSector(0) == original_[0]);
}

INSTANTIATE_TEST_SUITE_P(AtASectorOrAFile, InterruptedUninstallation, ::testing::Values(2, -1),
                         [](const testing::TestParamInfo<std::int64_t>& at) {
                           return at.param < 0 ? std::string("AtTheFirstFile") : "AtSector" + std::to_string(at.param);
                         });

// The loader converts, and the driver takes, disks beyond the six IDE and six SCSI names
// the library walks (hdg here).  While such a disk's table says encrypted, the
// uninstallation and the restore refuse as they do for hda, also in installation mode,
// where the driver's word says nothing about the disks: without the loader nothing
// would reach its keys.
class UnlistedDisk : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.disks = {{"hdg", "4M"}};
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine(
        "logfile=/var/log/kvat_install.log\nuser_id=alice\npassword_reset_code=reset123\n", more));
    startConsole();
  }
};

TEST_F(UnlistedDisk, EncryptedKeepsTheUninstallationAndTheRestoreAway) {
  const std::string installed = script(installationBootLines() +
                                       "kvat_ctrl -i < /host/answers\nkvat_ctrl --hd_encrypted /dev/hdg\n"
                                       "table /dev/hdg hd_encryption_status=3\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const Sector s0 = hostSector(0), s1 = hostSector(1), g1 = hostSector(1, "hdg.img");
  const struct {
    const char* command;
    const char* says;
  } cases[] = {
      {"kvat_ctrl -d --force", "Unable to Uninstall Kelvatra because not all Hard disks are decrypted!\n"},
      {"kvat_ctrl --restore --force", "Unable to uninstall Kelvatra: please decrypt all disks first"},
  };
  for (const auto& c : cases) {
    const std::string refused = script(std::string(c.command) + "\n");
    EXPECT_NE(refused.find(c.says), std::string::npos) << refused;
    EXPECT_NE(refused.find("exit status"), std::string::npos) << refused;
    EXPECT_EQ(hostSector(0), s0) << c.command;
    EXPECT_EQ(hostSector(1), s1) << c.command;
    EXPECT_EQ(hostSector(1, "hdg.img"), g1) << c.command;
  }
}

// Machines made as `new` makes them, without a seed, and installed alike: each draws its
// own keys and installation ID from the host, so their key backups differ.
class HostRandomInstallation : public kvat_test::e2e::ConsoleFixture {};

TEST_F(HostRandomInstallation, TwoMachinesInstalledAlikeHaveTheirOwnKeyBackups) {
  hostRandom = true;
  std::vector<std::string> backups;
  for (int i = 0; i < 2; ++i) {
    if (console) {
      console->shutdown();
      console.reset();
      fs::remove_all(machine);
    }
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine("user_id=alice\npassword_reset_code=reset123\n"));
    EXPECT_EQ(kvat_test::e2e::readHost(machine / kvatpc::kDescriptionFile).find("seed="), std::string::npos);
    startConsole();
    const fs::path saved = dir.path() / ("backup" + std::to_string(i));
    const std::string out = script(installationBootLines() + "kvat_ctrl -i < /host/answers\n" +
                                   "mount /dev/fd0 /mnt vfat\ncopy-out /mnt/SecurityInfo.dat " + saved.string() +
                                   "\numount /mnt\n");
    ASSERT_NE(out.find("Installation successful.\n"), std::string::npos) << out;
    backups.push_back(kvat_test::e2e::readHost(saved));
    ASSERT_EQ(backups.back().size(), 528u);
  }
  EXPECT_NE(backups[0].substr(2, 8), backups[1].substr(2, 8)) << "the same installation ID";
  EXPECT_NE(backups[0].substr(10), backups[1].substr(10)) << "the same keys";
}

// The central administration's user file for this computer: its hard-disk key taken, the
// file installed without this computer's record, and a user of that file logs on.
TEST_F(Installation, CentralUserFileInstallsAndItsUserLogsOn) {
  ASSERT_EQ(kvatpc::commandUserFile({machine.string(), "users.prf", "--computer-id=AB12CD34", "--user=bob:pw-b",
                                     "--key-seed=s1"}),
            0);
  const std::string installed = script(
      "boot\ncopy-in " + (machine / "kelvatra.conf").string() + " /etc/kelvatra.conf\n" +
      "write /root/note hello\nmodprobe kvat install=1\n"
      "kvat_ctrl -i --single=0 --user_file=/host/users.prf --computer_id=AB12CD34 --force\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  EXPECT_EQ(installed.find("Remark: Your initial password"), std::string::npos);
  const KELVATRA_MBR_TABLE t = table();
  EXPECT_EQ(t.installation_type, 1);
  EXPECT_NE(t.user_start_sector, 0u);

  encryptAndLogOn("bob", "pw-b");
}

// Refused installations: nothing reaches the boot sectors, and each says why on the
// terminal.
TEST_F(Installation, RefusalsLeaveTheBootSectorsAsTheyWere) {
  const fs::path host = machine / kvatpc::kHostFolder;
  std::ofstream(host / "no") << "n\n";
  std::ofstream(host / "short.mbr") << std::string(300, 'M');
  std::string unsigned_code = shipped("code_file");
  unsigned_code[unsigned_code.size() - 20] ^= 1;
  std::ofstream(host / "nosig.bin") << unsigned_code;
  script("boot\ncopy-in " + (machine / "kelvatra.conf").string() + " /etc/kelvatra.conf\nmodprobe kvat install=1\n");

  struct Case {
    const char* setup;
    const char* command;
    const char* says;
  };
  const Case cases[] = {
      {"", "kvat_ctrl -i --backup_path=/root < /host/no",
       "Is that correct (y/N)? Installation not confirmed: nothing written to the boot sectors!"},
      {"", "kvat_ctrl -i --backup_path=/root",  // end of input: the prompt's line is ended
       "Is that correct (y/N)? \nInstallation not confirmed: nothing written to the boot sectors!"},
      {"", "kvat_ctrl -i --force --backup_path=/root --mbr_file=/host/short.mbr",
       "unable to read 0x1be bytes from MBR file!"},
      {"", "kvat_ctrl -i --force --backup_path=/root --code_file=/host/nosig.bin",
       "Invalid code file \"/host/nosig.bin\" (signature wrong)!"},
      {"", "kvat_ctrl -i --force --backup_path=/root --user_id=abcdefghijklmnopq",
       "The defined user ID (abcdefghijklmnopq) is too long (maximum 16 characters)"},
      // Empty, they name nobody: the loader would know no user that can log on.
      {"", "kvat_ctrl -i --force --backup_path=/root --user_id=", "Missing argument: user_id\n"},
      {"", "kvat_ctrl -i --force --backup_path=/root --password_reset_code=",
       "Missing argument: password_reset_code\n"},
      // A planted (or stale) file under a backup's name would stand for the disk's sector.
      {"write /root/kvat_backup_s3.hda planted\n", "kvat_ctrl -i --force --backup_path=/root",
       "file \"kvat_backup_s3.hda\" exists with other contents"},
  };
  for (const Case& c : cases) {
    const std::string out = script(std::string(c.setup) + c.command + "\n");
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("(kvat_ctrl exit status 255)"), std::string::npos) << out;
    for (std::uint32_t sector : kBootSectors) EXPECT_EQ(hostSector(sector), original_[sector]) << c.command;
    // The single-user file it made holds the keys under the published initial password.
    EXPECT_EQ(script("ls /tmp\n").find("kvat_"), std::string::npos) << c.command;
  }
}

// A forced installation over an installed disk keeps the disk's own MBR in sectors 6 and 7
// and in the sector-0 backup, so that the way back still leads to it.
TEST_F(Installation, ForcedReinstallationKeepsTheOriginalMbr) {
  script("boot\ncopy-in " + (machine / "kelvatra.conf").string() +
         " /etc/kelvatra.conf\nmodprobe kvat install=1\nkvat_ctrl -i --force --backup_path=/root\n");
  const Sector firstTable = hostSector(1);
  const std::string again = script("kvat_ctrl -i --force --backup_path=/root\nrm /root/kvat_backup_s0.hda\n"
                                   "kvat_ctrl -i --force --backup_path=/root\n");
  EXPECT_EQ(again.find("exit status"), std::string::npos) << again;
  EXPECT_NE(hostSector(1), firstTable);  // a new installation ID
  EXPECT_EQ(hostSector(6), original_[0]);
  EXPECT_EQ(hostSector(7), original_[0]);
  script("restore-sectors\n");
  EXPECT_EQ(hostSector(0), original_[0]);
}

// An empty file under a sector backup's name is what a save cut short leaves (the
// program killed between the file's creation and its write): it holds no sector, and
// the next installation makes the backup anew instead of refusing.
TEST_F(Installation, AnEmptyBackupFileLeftByACutSaveIsMadeAnew) {
  const std::string installed = script(installationBootLines() +
                                       "cd /root\nwrite -n /root/kvat_backup_s1.hda\n"
                                       "kvat_ctrl -i --force --backup_path=/root\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const fs::path copied = machine / "s1.hda";
  script("copy-out /root/kvat_backup_s1.hda " + copied.string() + "\n");
  EXPECT_TRUE(kvat_test::e2e::readHost(copied) == std::string(original_[1].begin(), original_[1].end()));
}

// A disk marked for encryption before any installation carries a product table, but its
// own MBR is still in sector 0 and sector 6 holds none: a forced installation keeps that
// MBR's partition table under the loader's code and saves it in sector 6, and the disk
// boots through the loader.
TEST_F(Installation, AForcedInstallationOverADiskMarkedBeforeKeepsItsPartitionTable) {
  const std::string marked = script(installationBootLines() + "kvat_ctrl --hd_encrypted /dev/hda\n");
  ASSERT_NE(marked.find("Please reboot to encrypt the disk.\n"), std::string::npos) << marked;
  // Without --force the installation says what the table is and the way past it.
  const std::string unforced = script("kvat_ctrl -i --backup_path=/root < /host/answers\n");
  EXPECT_NE(unforced.find("Kelvatra seems to be installed on this device (/dev/hda)!\nIts product table is not a "
                          "loader's: --force installs over it.\n"),
            std::string::npos)
      << unforced;
  const std::string installed = script("kvat_ctrl -i --force --backup_path=/root\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const Sector s0 = hostSector(0);
  EXPECT_TRUE(std::equal(s0.begin() + KVAT_MBR_CODE_LENGTH, s0.end(), original_[0].begin() + KVAT_MBR_CODE_LENGTH));
  EXPECT_EQ(hostSector(6), original_[0]);
  // The backup of sector 0, which a restore writes back, is the disk's own MBR too.
  const fs::path copied = machine / "s0.hda";
  script("copy-out /root/kvat_backup_s0.hda " + copied.string() + "\n");
  EXPECT_TRUE(kvat_test::e2e::readHost(copied) == std::string(original_[0].begin(), original_[0].end()));
  const std::string booted = script("reboot --login alice:glade947\ncat /root/note\n");
  EXPECT_NE(booted.find("hello\n"), std::string::npos) << booted;
}

// An installation over a disk whose product table was lost (both copies) finds the
// loader's code in sector 0: the disk's own MBR stays in sector 6, and the backup of
// sector 0, which a restore writes back, is that MBR too.
TEST_F(Installation, AnInstallationOverALostTableKeepsTheSavedMbr) {
  const std::string installed =
      script(installationBootLines() + "kvat_ctrl -i --force --backup_path=/root\npoweroff\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  {
    std::fstream image(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
    for (const std::uint32_t sector : {KVAT_BOOT_SECTOR_TABLE, KVAT_BOOT_SECTOR_TABLE_COPY}) {
      image.seekp(std::streamoff{sector} * KVAT_SECTOR_SIZE);
      image.write(std::string(KVAT_SECTOR_SIZE, '\0').data(), KVAT_SECTOR_SIZE);
    }
  }
  // In a folder of its own, and in the one of the first installation's backups, which
  // stay as they are.
  for (const std::string folder : {"/root/again", "/root"}) {
    SCOPED_TRACE(folder);
    const fs::path copied = machine / "s0.hda";
    fs::remove(copied);
    const std::string again = script("boot\nmodprobe kvat install=1\nmkdir -p " + folder + "\ncd " + folder +
                                     "\nkvat_ctrl -i --force --backup_path=" + folder + "\ncopy-out " + folder +
                                     "/kvat_backup_s0.hda " + copied.string() + "\npoweroff\n");
    ASSERT_NE(again.find("Installation successful.\n"), std::string::npos) << again;
    EXPECT_EQ(hostSector(6), original_[0]);
    EXPECT_EQ(hostSector(7), original_[0]);
    EXPECT_TRUE(kvat_test::e2e::readHost(copied) == std::string(original_[0].begin(), original_[0].end()));
    std::fstream image(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary);
    for (const std::uint32_t sector : {KVAT_BOOT_SECTOR_TABLE, KVAT_BOOT_SECTOR_TABLE_COPY}) {
      image.seekp(std::streamoff{sector} * KVAT_SECTOR_SIZE);
      image.write(std::string(KVAT_SECTOR_SIZE, '\0').data(), KVAT_SECTOR_SIZE);
    }
  }
}

// A forced re-installation that fails once it has placed its files keeps the installation
// already on the disk: the runs its table names still belong to its files (a file system
// that fills up afterwards does not take them), nothing of the failed run stays in the
// installation directory, its key backup is the one of the installation kept, and the
// user logs on as before.  One that succeeds afterwards leaves its own files alone there.
TEST_F(Installation, FailedForcedReinstallationKeepsTheInstallationOnTheDisk) {
  const std::string installed = script(installationBootLines() + "kvat_ctrl -i --force --backup_path=/root\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  // What the loader reads: every run the table in sector 1 names.
  const auto namedRuns = [this] {
    const KELVATRA_MBR_TABLE t = table();
    const std::uint32_t runs[][2] = {{t.code_start_sector, t.code_length_sectors},
                                     {t.logo_start_sector, t.logo_length_sectors},
                                     {t.user_start_sector, t.user_length_sectors},
                                     {t.audit_start_sector, t.audit_length_sectors}};
    std::vector<Sector> held;
    for (const auto& run : runs) held.push_back(hostSectors(run[0], run[1]));
    return held;
  };
  struct Case {
    const char* name;
    const char* setup;
    const char* command;
    bool tableWriteFails;
    const char* says;
  };
  const Case cases[] = {
      {"key backup into a missing directory", "", "kvat_ctrl -i --force --backup_path=/nonexistent", false,
       "Creation of key backup failed!\n"},
      // The host folder is read-only: the backup of sector 0 cannot be made there.
      {"sector backups in a read-only directory", "cd /host\n", "kvat_ctrl -i --force --backup_path=/root", false,
       "Unable to save the boot sectors: nothing written to the disk!\n"},
      {"product table write fails", "", "kvat_ctrl -i --force --backup_path=/root", true,
       "unable to write to (/dev/hda)!\n"},
      // What a run cut short leaves: which of its two key backups the disk needs is not
      // known, so both stay as they are.
      {"key backup kept aside by a run cut short", "write /root/SecurityInfo.dat.previous kept\n",
       "kvat_ctrl -i --force --backup_path=/root", false,
       "The key backup \"/root/SecurityInfo.dat.previous\" kept from an installation that was cut short is in "
       "the way: please keep it apart and remove it!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case over an installation of its own.
    const std::string before = script("reboot\nmodprobe kvat install=1\nkvat_ctrl -i --force --backup_path=/root\n");
    ASSERT_NE(before.find("Installation successful.\n"), std::string::npos) << before;
    script(c.setup);
    const Sector tableBefore = hostSector(KVAT_BOOT_SECTOR_TABLE);
    const std::vector<Sector> runsBefore = namedRuns();
    const std::string listed = script("ls -a /boot/.kelvatra\n");
    const auto keyBackup = [this] {
      const fs::path copied = machine / "keys.dat";
      fs::remove(copied);
      script("copy-out /root/SecurityInfo.dat " + copied.string() + "\n");
      return kvat_test::e2e::readHost(copied);
    };
    const std::string keysBefore = keyBackup();
    ASSERT_FALSE(keysBefore.empty());
    sim::Disk* hda = console->pc().hardware().disk("hda");
    ASSERT_NE(hda, nullptr);
    if (c.tableWriteFails) {
      hda->inject_error({.first = KVAT_BOOT_SECTOR_TABLE, .count = 1, .reads = false, .writes = true});
    }
    const std::string out = script(std::string(c.command) + "\ncd /root\n");
    hda->clear_errors();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("The Kelvatra installation already on /dev/hda is kept as it was.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(kvat_ctrl exit status 255)"), std::string::npos) << out;
    EXPECT_EQ(hostSector(KVAT_BOOT_SECTOR_TABLE), tableBefore);
    EXPECT_EQ(script("ls -a /boot/.kelvatra\n"), listed);
    // Compared as a whole (no dump of key bytes on failure).
    EXPECT_TRUE(keyBackup() == keysBefore) << "the kept installation's key backup was replaced";
    const bool keptAside = std::string(c.setup).find(".previous") != std::string::npos;
    EXPECT_EQ(script("ls /root\n").find("SecurityInfo.dat.previous") != std::string::npos, keptAside);
    if (keptAside) script("rm /root/SecurityInfo.dat.previous\n");

    script("dd if=/dev/hda1 of=/boot/fill bs=64K count=200\nrm /boot/fill\n");
    EXPECT_TRUE(namedRuns() == runsBefore) << "the old table's runs were given to another file";
    const std::string booted = script("reboot --login alice:glade947\ncat /root/note\n");
    EXPECT_NE(booted.find("loader: alice logged on\n"), std::string::npos) << booted;
    EXPECT_NE(booted.find("hello\n"), std::string::npos) << booted;
  }

  const std::string again =
      script("reboot\nmodprobe kvat install=1\nkvat_ctrl -i --force --backup_path=/root\nls -a /boot/.kelvatra\n");
  EXPECT_NE(again.find("Installation successful.\n"), std::string::npos) << again;
  EXPECT_NE(again.find("kv_user.bin\n"), std::string::npos) << again;
  EXPECT_EQ(again.find(".previous"), std::string::npos) << again;
  const std::string booted = script("reboot --login alice:glade947\ncat /root/note\n");
  EXPECT_NE(booted.find("loader: alice logged on\n"), std::string::npos) << booted;
}

// A first installation that fails once its key backup is written (a full file system for
// the sector backups, which it says as such, or a read-only one) takes that backup away
// again: nothing was ever encrypted under its keys.  A backup that was there before stays
// as it was.  The next installation then has no backup to keep aside for diskettes.
TEST_F(Installation, FailedFirstInstallationLeavesTheKeyBackupsAsTheyWere) {
  const std::string filled = script(installationBootLines() +
                                    "mkdir /full\nmount /dev/fd0 /full vfat\n"
                                    "dd if=/dev/zero of=/full/fill bs=1K count=2000\n");
  ASSERT_NE(filled.find("No space left on device"), std::string::npos) << filled;
  const struct {
    const char* name;
    const char* setup;
    const char* command;
    const char* says;
    const char* listing;  // where the key backup was written
    const char* before;   // the backup there before, if any
  } cases[] = {
      {"no backup before", "cd /full\n", "kvat_ctrl -i --force --backup_path=/root",
       "Unable to save sector 0 of /dev/hda: file \"kvat_backup_s0.hda\" exists with other contents or cannot be "
       "created (No space left on device)!\n",
       "ls -a /root\n", nullptr},
      {"a backup before", "cd /full\nwrite /root/SecurityInfo.dat other\n",
       "kvat_ctrl -i --force --backup_path=/root", "(No space left on device)!\n", "ls -a /root\n", "other\n"},
      // The diskette's backup is created exclusively: it is this run's own.
      {"on the diskette", "rm /full/fill\numount /full\ncd /host\n", "kvat_ctrl -i < /host/answers",
       "cannot be created (Read-only file system)!\n", "mount /dev/fd0 /mnt vfat\nls -a /mnt\numount /mnt\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.setup);
    const std::string out = script(std::string(c.command) + "\ncd /\n");
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to save the boot sectors: nothing written to the disk!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(kvat_ctrl exit status 255)"), std::string::npos) << out;
    EXPECT_TRUE(hostSector(0) == original_[0]);
    const std::string listed = script(c.listing);
    EXPECT_EQ(listed.find("SecurityInfo.dat\n") != std::string::npos, c.before != nullptr) << listed;
    EXPECT_EQ(listed.find("SecurityInfo.dat."), std::string::npos) << listed;
    if (c.before != nullptr) {
      const fs::path copied = machine / "keys.dat";
      script("copy-out /root/SecurityInfo.dat " + copied.string() + "\nrm /root/SecurityInfo.dat\n");
      EXPECT_EQ(kvat_test::e2e::readHost(copied), c.before);
    }
  }

  const std::string installed = script("cd /root\nkvat_ctrl -i --force --backup_path=/root\nls -a /root\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  EXPECT_EQ(installed.find("is kept as"), std::string::npos) << installed;
  EXPECT_EQ(installed.find("SecurityInfo.dat."), std::string::npos) << installed;
}

// Each installation has keys of its own: the key backup it replaces is the only way back to
// the diskettes and removable disks encrypted under the installation before, and stays.
TEST_F(Installation, AForcedReinstallationKeepsTheKeyBackupItReplaces) {
  const auto keyBackup = [this](const std::string& name) {
    const fs::path copied = machine / "keys.dat";
    fs::remove(copied);
    script("copy-out /root/" + name + " " + copied.string() + "\n");
    return kvat_test::e2e::readHost(copied);
  };
  const std::string install = "kvat_ctrl -i --force --backup_path=/root\n";
  const std::string first = script(installationBootLines() + install);
  ASSERT_NE(first.find("Installation successful.\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("is kept as"), std::string::npos) << first;
  const std::string firstKeys = keyBackup("SecurityInfo.dat");
  ASSERT_FALSE(firstKeys.empty());

  const std::string second = script("reboot\nmodprobe kvat install=1\n" + install);
  ASSERT_NE(second.find("Installation successful.\n"), std::string::npos) << second;
  EXPECT_NE(second.find("The key backup this installation replaced is kept as \"/root/SecurityInfo.dat.replaced\": "
                        "diskettes and removable disks encrypted under its keys need it.\n"),
            std::string::npos)
      << second;
  const std::string secondKeys = keyBackup("SecurityInfo.dat");
  // Compared as a whole (no dump of key bytes on failure).
  EXPECT_TRUE(keyBackup("SecurityInfo.dat.replaced") == firstKeys);
  EXPECT_FALSE(secondKeys == firstKeys);

  // The next free name for the next one (a stand-in for a third set of keys here).
  const std::string third =
      script("reboot\nmodprobe kvat install=1\nwrite /root/SecurityInfo.dat other\n" + install + "ls /root\n");
  EXPECT_NE(third.find("kept as \"/root/SecurityInfo.dat.replaced.2\""), std::string::npos) << third;
  EXPECT_TRUE(keyBackup("SecurityInfo.dat.replaced") == firstKeys);
  EXPECT_EQ(keyBackup("SecurityInfo.dat.replaced.2"), "other\n");
  EXPECT_EQ(third.find("SecurityInfo.dat.previous"), std::string::npos) << third;
}

TEST_F(Installation, AForcedReinstallationKeepsTheKeyBackupItReplacesOnTheDiskette) {
  const std::string first = script(installationBootLines() + "kvat_ctrl -i < /host/answers\n");
  ASSERT_NE(first.find("Installation successful.\n"), std::string::npos) << first;
  const std::string second = script("reboot\nmodprobe kvat install=1\neject fd0\ninsert fd0 keys.img\n"
                                    "kvat_ctrl -i --force\nmount /dev/fd0 /mnt vfat\nls /mnt\numount /mnt\n");
  ASSERT_NE(second.find("Installation successful.\n"), std::string::npos) << second;
  EXPECT_NE(second.find("The key backup this installation replaced is kept as \"SecurityInfo.dat.replaced\" on the "
                        "diskette in /dev/fd0: diskettes and removable disks encrypted under its keys need it.\n"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("SecurityInfo.dat.replaced\n"), std::string::npos) << second;
}

// A cut while the boot sectors are written: the write of each of them in turn fails, as
// if the power went at that moment.  Before sector 0 changes the disk still boots as it
// did; after it, the backup files put every reserved sector back.  hda1 keeps its file.
class InterruptedInstallation : public Installation, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(InterruptedInstallation, DiskBootsAsBeforeOrComesBackFromTheSectorBackups) {
  const std::uint32_t cut = GetParam();
  script("boot\ncopy-in " + (machine / "kelvatra.conf").string() +
         " /etc/kelvatra.conf\nwrite /root/note hello\nmodprobe kvat install=1\n");
  sim::Disk* hda = console->pc().hardware().disk("hda");
  ASSERT_NE(hda, nullptr);
  hda->inject_error({.first = cut, .count = 1, .reads = false, .writes = true});
  const std::string installed = script("kvat_ctrl -i --force --backup_path=/root\n");
  EXPECT_NE(installed.find("unable to write to (/dev/hda)!"), std::string::npos) << installed;
  hda->clear_errors();

  // Sector 0 written: the loader would start; the backup files put the disk back first.
  const bool mbrWritten = hostSector(0) != original_[0];
  if (mbrWritten) (void)script("restore-sectors\n");
  const std::string after = script("reboot\ncat /root/note\n");
  EXPECT_NE(after.find("hello\n"), std::string::npos) << after;
  EXPECT_EQ(hostSector(0), original_[0]);
  // And the reserved sectors written before the cut come back from the files as well.
  if (!mbrWritten) (void)script("modprobe kvat install=1\nrestore-sectors\n");
  for (std::uint32_t s : kBootSectors) EXPECT_EQ(hostSector(s), original_[s]) << "sector " << s;
}

INSTANTIATE_TEST_SUITE_P(EachSectorWrite, InterruptedInstallation, testing::ValuesIn(kBootSectors));

}  // namespace
