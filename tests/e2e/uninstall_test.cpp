// Uninstallation on a running machine: the MBR saved in sector 6 goes back to sector 0,
// sectors 2, 6, 7 and the product table in 1 and 3 are cleared, the driver lets go of
// the disk and the installation directory disappears; a policy that forbids it, a
// saved sector without the boot signature, or the loader's files on a partition that is
// not mounted or mounted read-only leave the disk untouched.  The restore from
// sector backup files writes each disk's own files back and never a stray one, and a
// key backup of another user's gives neither keys nor proof.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <string>

#include "abi/control.h"
#include "abi/ids.h"
#include "abi/product_table.h"
#include "handover_block.h"
#include "installation_machine.h"
#include "placement_machine.h"
#include "lib/boot_sectors.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/key_backup.h"
#include "lib/keys.h"
#include "lib/loader_files.h"
#include "lib/log.h"
#include "lib/uninstall.h"
#include "platform/sys/system.h"

namespace {

namespace sys = kvat::sys;
using Sector = std::array<std::uint8_t, 512>;

constexpr const char* kLog = "/var/log/kvat_install.log";

Sector filled(std::uint8_t byte, bool bootSignature) {
  Sector s;
  s.fill(byte);
  if (bootSignature) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  return s;
}

// The sector with its MBR code bytes set to `byte`, its partition table and signature kept.
Sector withCode(Sector s, std::uint8_t byte) {
  std::memset(s.data(), byte, KVAT_MBR_CODE_LENGTH);
  return s;
}

class Uninstall : public kvat_test::e2e::InstallationMachine {
 protected:
  // hdb, the installation disk with hdb1 mounted at /mnt, in the state `state` of its
  // table.
  void boot(std::uint8_t policy, const Sector& saved, std::uint8_t state = KELVATRA_HD_PLAIN) {
    ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(
        pc, sim::KernelConfig{.cpus = 1, .schedule = sim::Schedule::Deterministic}));
    ASSERT_TRUE(pc->createStandardDirectories());
    Sector table = sector(1);
    table[30] = state;  // hd_encryption_status
    disk().write(1, table);
    disk().write(3, table);
    disk().write(6, saved);
    disk().write(2, filled(0x22, false));
    disk().write(7, filled(0x77, false));
    kvat_test::HandoverSpec handover;
    handover.policy_bits = policy;
    kvat_test::write_handover_block(handover);
    ASSERT_EQ(sim::insmod("kvat"), 0);
    // A loader file in the installation directory of hdb1 (which reads as garbage through
    // the driver of an encrypted hdb).
    if (state != KELVATRA_HD_PLAIN) return;
    ASSERT_EQ(run([] {
      kvat_log_path = kLog;
      if (!kvat_test::e2e::writeMachineFile("/tmp/logo", "logo")) return 1;
      kvat_config config{};
      kvat_mount_entry entry{nullptr, const_cast<char*>("/dev/hdb1"), const_cast<char*>("/mnt"),
                             const_cast<char*>("ext2"), KVAT_MOUNT_WRITABLE};
      kvat_file_location location{};
      return kvat_installKelvatraFile(&config, "/tmp/logo", KVAT_LOGO_FILE_NAME, &entry, &location) == 0 ? 0 : 2;
    }), 0);
  }

  // The backup files of the sectors 0, 1, 2, 3, 6 and 7, as the installation names them.
  static constexpr const char* kBackupNames[] = {"kvat_backup_s0", "kvat_backup_s1", "kvat_backup_s2",
                                                 "kvat_backup_s3", "kvat_backup_s6", "kvat_backup_s7"};

  // The configuration names the six backup files `names` (in a program of the machine).
  static void nameBackups(kvat_config& config, const char* const (&names)[6] = kBackupNames) {
    char* kvat_config::*const fields[] = {&kvat_config::sector_0, &kvat_config::sector_1, &kvat_config::sector_2,
                                          &kvat_config::sector_3, &kvat_config::sector_6, &kvat_config::sector_7};
    for (std::size_t i = 0; i < std::size(fields); ++i) kvat_setString(&(config.*fields[i]), names[i]);
  }

  // hdb's six backup files in the current folder (in a program of the machine): `s0` for
  // sector 0, `others` for the rest.
  static bool writeBackups(const Sector& s0, const Sector& others) {
    for (const char* name : kBackupNames) {
      const Sector& s = name == kBackupNames[0] ? s0 : others;
      const std::string bytes(reinterpret_cast<const char*>(s.data()), s.size());
      if (!kvat_test::e2e::writeMachineFile(std::string(name) + ".hdb", bytes)) return false;
    }
    return true;
  }

  sim::Disk& disk(const char* name = "hdb") { return *pc->hardware().disk(name); }
  Sector sector(std::uint64_t n, const char* name = "hdb") {
    Sector s;
    disk(name).read(n, s);
    return s;
  }

  int uninstall(std::string* err = nullptr) {
    int result = -99;
    const std::string name = "uninstall" + std::to_string(++programs_);
    pc->addProgram(name, [&](int, char**) {
      kvat_log_path = kLog;
      kvat_config config{};
      kvat_setString(&config.install_device, "/dev/hdb");
      config.force = 1;
      result = kvat_uninstallMbr(&config);
      kvat_freeConfig(&config);
      return 0;
    });
    auto ran = pc->run(name, {}, {});
    if (err != nullptr) *err = ran.err;
    EXPECT_EQ(ran.exit.status, 0);
    return result;
  }
};

TEST_F(Uninstall, SavedMbrComesBackTablesAreClearedAndTheDriverLetsGo) {
  const Sector saved = filled(0x5A, true);
  ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, saved));
  std::string err;
  ASSERT_EQ(uninstall(&err), 0) << err << pc->cat(kLog).valueOr("");
  EXPECT_EQ(sector(0), saved);
  const Sector zero{};
  for (std::uint64_t n : {1, 2, 3, 6, 7}) EXPECT_EQ(sector(n), zero) << "sector " << n;
  EXPECT_EQ(run([&] { return sys::stat("/mnt/.kelvatra").error() == ENOENT ? 0 : 1; }), 0);
  // Let go although hdb1 is mounted: the driver no longer redirects sector 0 to the
  // cleared sector 6 nor drops writes to the freed loader sectors.
  EXPECT_EQ(run([] { return kvat_checkDevice("/dev/hdb"); }), KVAT_DEVICE_NOT_MANAGED);
}

// A driver that keeps the disk (here one it takes as encrypted, with hdb1 mounted) turns
// the clearing into a failure that says what to do before the disk is written again.
TEST_F(Uninstall, ADiskTheDriverKeepsFailsTheClearingAndAsksForAReboot) {
  ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true), KELVATRA_HD_CRYPTED));
  int result = -99;
  pc->addProgram("clear", [&](int, char**) {
    kvat_log_path = kLog;
    kvat_config config{};
    result = kvat_uninstallKelvatraSectors(&config, "/dev/hdb");
    return 0;
  });
  const auto ran = pc->run("clear", {}, {});
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ran.err, "Unable to release \"/dev/hdb\" from the Kelvatra driver: "
                     "please reboot before writing to this disk!\n");
  EXPECT_EQ(sector(1), Sector{});
  EXPECT_EQ(run([] { return kvat_checkDevice("/dev/hdb"); }), KVAT_DEVICE_INSTALLATION_DISK);
}

TEST_F(Uninstall, AProductTableThatCannotBeClearedFailsTheUninstallation) {
  ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true)));
  sim::ErrorRule rule;
  rule.first = 3;
  rule.reads = false;
  disk().inject_error(rule);
  std::string err;
  EXPECT_EQ(uninstall(&err), -1);
  EXPECT_NE(err.find("Unable to clean the Kelvatra table of \"/dev/hdb\""), std::string::npos) << err;
}

TEST_F(Uninstall, RefusalsLeaveTheDiskAsItWas) {
  enum class Mount { Writable, None, ReadOnly };
  struct Case {
    const char* what;
    std::uint8_t policy;
    bool signature;
    Mount mount;  // of the partition of the loader's files
    const char* message;
  };
  constexpr std::uint8_t kAllowed = KELVATRA_POLICY_DEINSTALLATION_ALLOWED;
  for (const Case c : {Case{"policy forbids", 0, true, Mount::Writable, "user is not allowed to uninstall"},
                       Case{"no saved MBR", kAllowed, false, Mount::Writable, "Unable to find original MBR"},
                       // Its files would stay behind, immutable, with nothing left to remove them.
                       Case{"loader's partition unmounted", kAllowed, true, Mount::None,
                            "The Kelvatra files lie on partition 1 of /dev/hdb, which is not mounted: mount it and try "
                            "again!\n"},
                       Case{"loader's partition read-only", kAllowed, true, Mount::ReadOnly,
                            "The Kelvatra files lie on partition 1 of /dev/hdb, which is mounted read-only: mount it "
                            "writable and try again!\n"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(boot(c.policy, filled(0x5A, c.signature)));
    if (c.mount != Mount::Writable) {
      // The code file's entry inside hdb1, as an installation leaves it.
      const Sector mbr = sector(0);
      std::uint32_t code = 0;
      std::memcpy(&code, mbr.data() + 446 + 8, sizeof code);  // hdb1's first sector
      code += 64;
      Sector table = sector(1);
      std::memcpy(table.data(), &code, sizeof code);  // code_start_sector
      table[8] = 1;                                   // code_length_sectors
      disk().write(1, table);
      disk().write(3, table);
      ASSERT_EQ(run([] { return sys::umount("/mnt") ? 0 : 1; }), 0);
      if (c.mount == Mount::ReadOnly) {
        ASSERT_TRUE(pc->mount("/dev/hdb1", "/mnt", "ext2", true));
      }
    }
    const Sector before0 = sector(0), before1 = sector(1);
    std::string err;
    EXPECT_EQ(uninstall(&err), -1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(sector(0), before0);
    EXPECT_EQ(sector(1), before1);
    pc->powerOff();
    pc.reset();
  }
}

// A disk gets its sectors back all together or not at all: its table's sectors without
// its own MBR would leave the loader's MBR looking for a table that is gone.
TEST_F(Uninstall, RestoreWritesEachDisksOwnBackupsAllOrNoneAndNoStrayFile) {
  ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true)));
  // Each disk's sector 0 as its installation saved it: its own code, its own partition table.
  const Sector own0 = withCode(sector(0), 0xA0), own1 = filled(0xA1, false), own2 = filled(0xA2, false),
               stray = withCode(sector(0, "hda"), 0xEE);
  const Sector before0 = sector(0), before1 = sector(1);
  int incomplete = -99, hdb = -99, hda = -99, named = -99;
  bool incompleteWrote = true, namedWrote = false;
  sim::pc::RunOptions inRoot;
  inRoot.cwd = "/root";
  const std::string name = "restore";
  pc->addProgram(name, [&](int, char**) {
    kvat_log_path = kLog;
    auto put = [](const char* path, const Sector& s, std::size_t size = 512) {
      return kvat_test::e2e::writeMachineFile(path, std::string(reinterpret_cast<const char*>(s.data()), size));
    };
    if (!put("kvat_backup_s0.hdb", own0) || !put("kvat_backup_s1.hdb", own1) || !put("kvat_backup_s0", stray) ||
        !put("kvat_backup_s2.hdb", own1, 100)) {
      return 1;
    }
    kvat_config config{};
    config.force = 1;
    for (auto [field, value] : {std::pair{&config.sector_0, "kvat_backup_s0"},
                                std::pair{&config.sector_1, "kvat_backup_s1"},
                                std::pair{&config.sector_2, "kvat_backup_s2"}}) {
      kvat_setString(field, value);
    }
    // Sector 2's backup of 100 bytes is no sector.
    incomplete = kvat_doUninstallUsingBackupFiles(&config, "/dev/hdb");
    incompleteWrote = sector(0) != before0 || sector(1) != before1;
    if (!put("kvat_backup_s2.hdb", own2)) return 1;
    hdb = kvat_doUninstallUsingBackupFiles(&config, "/dev/hdb");
    // hda has no backup of its own: the file without a suffix is nobody's.
    hda = kvat_doUninstallUsingBackupFiles(&config, "/dev/hda");
    // Unless the administrator names the disk it belongs to.
    const Sector before = sector(0, "hda");
    kvat_setString(&config.install_device, "/dev/hda");
    named = kvat_restoreBackupSector(&config, 0, "/dev/hda", "kvat_backup_s0", "hda");
    namedWrote = sector(0, "hda") != before;
    kvat_freeConfig(&config);
    return 0;
  });
  ASSERT_EQ(pc->run(name, {}, inRoot).exit.status, 0);
  EXPECT_EQ(incomplete, -1);
  EXPECT_FALSE(incompleteWrote);
  EXPECT_EQ(hdb, 0);
  EXPECT_EQ(sector(0), own0);
  EXPECT_EQ(sector(1), own1);
  EXPECT_EQ(sector(2), own2);
  EXPECT_EQ(hda, -1);
  EXPECT_EQ(named, 0);
  EXPECT_TRUE(namedWrote);
  EXPECT_EQ(sector(0, "hda"), stray);
}

// A disk that only got a product table (an encryption request saves sectors 1 and 3)
// takes those two back alone; the disk that carries the loader refuses without its MBR.
TEST_F(Uninstall, RestoreOfADiskWithoutTheLoaderTakesItsTableSectorsAlone) {
  const Sector own1 = filled(0xB1, false), own3 = filled(0xB3, false);
  for (const bool loader : {false, true}) {
    SCOPED_TRACE(loader ? "the disk carries the loader" : "a product table alone");
    ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true)));
    if (!loader) {
      // No loader file in the table: code, logo and user lengths 0.
      Sector table = sector(1);
      for (const std::size_t length : {8, 18, 28}) table[length] = table[length + 1] = 0;
      disk().write(1, table);
      disk().write(3, table);
    }
    const Sector before0 = sector(0), before1 = sector(1), before3 = sector(3);
    int result = -99;
    pc->addProgram("restore", [&](int, char**) {
      kvat_log_path = kLog;
      for (auto [path, s] : {std::pair{"kvat_backup_s1.hdb", &own1}, std::pair{"kvat_backup_s3.hdb", &own3}}) {
        if (!kvat_test::e2e::writeMachineFile(path, std::string(reinterpret_cast<const char*>(s->data()), 512))) {
          return 1;
        }
      }
      kvat_config config{};
      config.force = 1;
      nameBackups(config);
      result = kvat_doUninstallUsingBackupFiles(&config, "/dev/hdb");
      kvat_freeConfig(&config);
      return 0;
    });
    sim::pc::RunOptions inRoot;
    inRoot.cwd = "/root";
    const auto ran = pc->run("restore", {}, inRoot);
    ASSERT_EQ(ran.exit.status, 0);
    EXPECT_EQ(sector(0), before0);
    if (loader) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(ran.err, "Unable to open the sector backup file \"kvat_backup_s0.hdb\"!\n"
                         "Unable to open the sector backup file \"kvat_backup_s2.hdb\"!\n"
                         "Unable to open the sector backup file \"kvat_backup_s6.hdb\"!\n"
                         "Unable to open the sector backup file \"kvat_backup_s7.hdb\"!\n"
                         "No sector of \"/dev/hdb\" written: its sectors go back only when every backup file is "
                         "there!\n");
      EXPECT_EQ(sector(1), before1);
      EXPECT_EQ(sector(3), before3);
    } else {
      EXPECT_EQ(result, 0) << ran.err;
      EXPECT_EQ(ran.err, "");
      EXPECT_EQ(sector(1), own1);
      EXPECT_EQ(sector(3), own3);
    }
    pc->powerOff();
    pc.reset();
  }
}

// A sector 0 backup decides where the disk's partitions lie: one with another partition
// table (another disk's, or changed since) or without the boot signature is refused
// before any sector is written.  A sector 0 that holds no table any more takes it back.
TEST_F(Uninstall, RestoreRefusesASectorZeroThatDoesNotHoldTheDisksPartitionTable) {
  struct Case {
    const char* what;
    bool ownTable;      // the backup carries hdb's partition table, else hda's
    bool signature;     // the backup ends in the boot signature
    bool diskHasTable;  // hdb's sector 0 still holds its table
    bool written;
  };
  const Case cases[] = {
      {"the disk's own backup", true, true, true, true},
      {"another disk's backup", false, true, true, false},
      {"a backup without the boot signature", true, false, true, false},
      {"a disk whose sector 0 was wiped", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true)));
    Sector backup0 = withCode(sector(0, c.ownTable ? "hdb" : "hda"), 0xA0);
    if (!c.signature) backup0[510] = backup0[511] = 0;
    if (!c.diskHasTable) disk().write(0, filled(0, false));
    const Sector before0 = sector(0), before1 = sector(1);
    const Sector others = filled(0xB0, false);
    int whole = -99, single = -99;
    pc->addProgram("restore", [&](int, char**) {
      kvat_log_path = kLog;
      if (!writeBackups(backup0, others)) return 1;
      kvat_config config{};
      config.force = 1;
      nameBackups(config);
      single = kvat_restoreBackupSector(&config, 0, "/dev/hdb", "kvat_backup_s0", "hdb");
      whole = kvat_doUninstallUsingBackupFiles(&config, "/dev/hdb");
      kvat_freeConfig(&config);
      return 0;
    });
    sim::pc::RunOptions inRoot;
    inRoot.cwd = "/root";
    const auto ran = pc->run("restore", {}, inRoot);
    ASSERT_EQ(ran.exit.status, 0);
    if (c.written) {
      EXPECT_EQ(single, 0) << ran.err;
      EXPECT_EQ(whole, 0) << ran.err;
      EXPECT_EQ(sector(0), backup0);
      EXPECT_EQ(sector(1), others);
    } else {
      EXPECT_EQ(single, -1);
      EXPECT_EQ(whole, -1);
      EXPECT_EQ(sector(0), before0);
      EXPECT_EQ(sector(1), before1);
      const std::string refusal = "The sector backup file \"kvat_backup_s0.hdb\" holds another partition table than "
                                  "\"/dev/hdb\" has: it is not this disk's backup of sector 0!\n";
      EXPECT_EQ(ran.err, refusal + refusal + "No sector of \"/dev/hdb\" written!\n");
    }
    pc->powerOff();
    pc.reset();
  }
}

// The restore asks sector by sector.  On the disk that carries the loader, a sector 0
// not written (declined, or no answer at the end of the input) keeps the loader's MBR,
// which boots only with the table and the saved MBR it has now: the other sectors are
// not asked for and stay.  A written sector 0 boots the disk's own MBR whatever follows.
TEST_F(Uninstall, RestoreWithoutSectorZeroLeavesTheLoadersOtherSectorsAsTheyAre) {
  struct Case {
    const char* answers;
    bool sector0;
    bool others;
  };
  const Case cases[] = {
      {"n\ny\ny\ny\ny\ny\n", false, false},
      {"", false, false},
      {"y\nn\nn\nn\nn\nn\n", true, false},
      {"\n\n\n\n\n\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answers \"") + c.answers + "\"");
    ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true)));
    const Sector backup0 = withCode(sector(0), 0xA0), others = filled(0xB0, false);
    std::array<Sector, 8> before;
    for (std::uint64_t n = 0; n < before.size(); ++n) before[n] = sector(n);
    int result = -99;
    pc->addProgram("restore", [&](int, char**) {
      kvat_log_path = kLog;
      if (!writeBackups(backup0, others)) return 1;
      kvat_config config{};
      nameBackups(config);
      result = kvat_doUninstallUsingBackupFiles(&config, "/dev/hdb");
      kvat_freeConfig(&config);
      return 0;
    });
    sim::pc::RunOptions options;
    options.cwd = "/root";
    options.input = c.answers;
    const auto ran = pc->run("restore", {}, options);
    ASSERT_EQ(ran.exit.status, 0);
    EXPECT_EQ(result, c.sector0 ? 0 : -1) << ran.err;  // a restore that wrote nothing failed
    EXPECT_EQ(sector(0), c.sector0 ? backup0 : before[0]);
    for (const std::uint64_t n : {1, 2, 3, 6, 7}) {
      EXPECT_EQ(sector(n), c.others ? others : before[n]) << "sector " << n;
    }
    if (!c.sector0) {
      EXPECT_EQ(ran.err, "Sector 0 of \"/dev/hdb\" keeps the Kelvatra MBR, which needs the other sectors as they "
                         "are: none of them written!\n");
      EXPECT_EQ(ran.out.find("to sector 1 "), std::string::npos) << ran.out;
    }
    pc->powerOff();
    pc.reset();
  }
}

// A backup file in a folder others may write (/tmp) that another user made, or may
// change, holds his bytes: the restore refuses it, naming it, before any sector is
// written, and the installation keeps no such file as a backup even when it holds the
// sector's very bytes.  The administrator's own file of the same bytes is taken.
TEST_F(Uninstall, BackupFilesOfAnotherUserOrWritableByOthersAreNotUsed) {
  ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true)));
  const Sector own0 = withCode(sector(0), 0xA0), own = filled(0xB0, false);
  const std::string bytes0(reinterpret_cast<const char*>(own0.data()), own0.size());
  const std::string bytes(reinterpret_cast<const char*>(own.data()), own.size());
  std::array<Sector, 8> before;
  for (std::uint64_t n = 0; n < before.size(); ++n) before[n] = sector(n);
  const char* const names[] = {"/tmp/b.s0", "/tmp/b.s1", "/tmp/b.s2", "/tmp/b.s3", "/tmp/b.s6", "/tmp/b.s7"};
  for (const char* name : names) {
    const std::string path = std::string(name) + ".hdb";
    const std::string& held = name == names[0] ? bytes0 : bytes;
    ASSERT_EQ(run([&] { return kvat_test::e2e::writeMachineFile(path, held) ? 0 : 1; }), 0);
  }
  // Sector 7's backup as another user left it: mode 0600, his own.
  ASSERT_EQ(run([] { return sys::unlink("/tmp/b.s7.hdb") ? 0 : 1; }), 0);
  ASSERT_EQ(run([&] { return kvat_test::e2e::writeMachineFile("/tmp/b.s7.hdb", bytes) ? 0 : 1; }, 1000), 0);

  const auto restore = [&](int& result, int& kept) {
    pc->addProgram("restore" + std::to_string(++programs_), [&](int, char**) {
      kvat_log_path = kLog;
      kvat_config config{};
      config.force = 1;
      nameBackups(config, names);
      // The installation meets the file under the name of its backup of sector 7.
      kept = kvat_backupSectorToFile(&config, "/dev/hdb", "hdb", 7, "/tmp/b.s7", own.data());
      result = kvat_doUninstallUsingBackupFiles(&config, "/dev/hdb");
      kvat_freeConfig(&config);
      return 0;
    });
    return pc->run("restore" + std::to_string(programs_), {}, {});
  };
  int result = -99, kept = -99;
  auto ran = restore(result, kept);
  ASSERT_EQ(ran.exit.status, 0);
  EXPECT_EQ(kept, -1);
  EXPECT_EQ(result, -1);
  const std::string refusal = "The sector backup file \"/tmp/b.s7.hdb\" belongs to another user: it is not used!\n";
  EXPECT_EQ(ran.err, refusal +
                         "Unable to save sector 7 of /dev/hdb: file \"/tmp/b.s7.hdb\" exists with other contents or "
                         "cannot be created!\n" +
                         refusal +
                         "No sector of \"/dev/hdb\" written: its sectors go back only when every backup file is "
                         "there!\n");
  for (std::uint64_t n = 0; n < before.size(); ++n) EXPECT_EQ(sector(n), before[n]) << "sector " << n;

  // The administrator's own file, which group or others may write.
  ASSERT_EQ(run([] { return sys::unlink("/tmp/b.s7.hdb") ? 0 : 1; }), 0);
  ASSERT_EQ(run([&] { return kvat_test::e2e::writeMachineFile("/tmp/b.s7.hdb", bytes) ? 0 : 1; }), 0);
  for (const unsigned mode : {0620u, 0602u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(run([mode] { return sys::chmod("/tmp/b.s7.hdb", mode) ? 0 : 1; }), 0);
    ran = restore(result, kept);
    EXPECT_EQ(kept, -1);
    EXPECT_EQ(result, -1);
    EXPECT_NE(ran.err.find("The sector backup file \"/tmp/b.s7.hdb\" can be written by group or others: it is not "
                           "used!\n"),
              std::string::npos)
        << ran.err;
    for (std::uint64_t n = 0; n < before.size(); ++n) EXPECT_EQ(sector(n), before[n]) << "sector " << n;
  }

  ASSERT_EQ(run([] { return sys::chmod("/tmp/b.s7.hdb", 0600) ? 0 : 1; }), 0);
  ran = restore(result, kept);
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(result, 0) << ran.err;
  EXPECT_EQ(sector(0), own0);
  for (const std::uint64_t n : {1, 2, 3, 6, 7}) EXPECT_EQ(sector(n), own) << "sector " << n;
}

// Another user's key backup (his own, mode 0600) in a folder others may write holds keys
// he knows: an installation would encrypt with them, and the uninstallation would take it
// as this installation's.  Neither reads it; root's own file of the same bytes serves both.
TEST_F(Uninstall, KeyBackupOfAnotherUserGivesNeitherKeysNorProof) {
  ASSERT_NO_FATAL_FAILURE(boot(KELVATRA_POLICY_DEINSTALLATION_ALLOWED, filled(0x5A, true)));
  // A backup's marker, then bytes of the user's choosing.
  const std::string chosen = std::string("\x02\x04", 2) + std::string(KVAT_KEY_BACKUP_SIZE - 2, 'A');
  const std::uint8_t* const chosenBytes = reinterpret_cast<const std::uint8_t*>(chosen.data()) + 2;
  const auto place = [&](unsigned uid) {
    (void)run([] { return sys::unlink("/tmp/SecurityInfo.dat") ? 0 : 1; });
    ASSERT_EQ(run([&] { return kvat_test::e2e::writeMachineFile("/tmp/SecurityInfo.dat", chosen) ? 0 : 1; }, uid),
              0);
  };
  struct Taken {
    int keys = -99, proof = -99;
    bool keysChosen = false, idChosen = false;
  };
  const auto read = [&](Taken& taken) {
    pc->addProgram("keys" + std::to_string(++programs_), [&](int, char**) {
      kvat_log_path = kLog;
      if (kvat_initGlobalData() != 0) return 1;
      kvat_global_data* record = kvat_getGlobalData();
      kvat_config installation{};
      kvat_setString(&installation.keys_from_backup, "/tmp/SecurityInfo.dat");
      taken.keys = kvat_initKeys(&installation, record);
      taken.keysChosen = std::memcmp(record->entries[1].key, chosenBytes, KVAT_KEY_LENGTH) == 0;
      kvat_config uninstallation{};
      kvat_setString(&uninstallation.backup_path, "/tmp");
      kvat_setString(&uninstallation.key_backup_file, "SecurityInfo.dat");
      taken.proof = kvat_restoreKeysFromBackup(&uninstallation);
      taken.idChosen = std::memcmp(record->installation_id, chosenBytes, KVAT_INSTALLATION_ID_LENGTH) == 0;
      kvat_freeConfig(&installation);
      kvat_freeConfig(&uninstallation);
      kvat_freeGlobalData();
      return 0;
    });
    return pc->run("keys" + std::to_string(programs_), {}, {});
  };

  ASSERT_NO_FATAL_FAILURE(place(1000));
  Taken taken;
  auto ran = read(taken);
  ASSERT_EQ(ran.exit.status, 0);
  EXPECT_EQ(taken.keys, -16);
  EXPECT_FALSE(taken.keysChosen);
  EXPECT_EQ(taken.proof, -1);
  EXPECT_FALSE(taken.idChosen);
  const std::string refusal =
      "The key backup file \"/tmp/SecurityInfo.dat\" belongs to another user: it is not used!\n";
  EXPECT_EQ(ran.err, refusal + refusal);

  ASSERT_NO_FATAL_FAILURE(place(0));
  taken = Taken{};
  ran = read(taken);
  ASSERT_EQ(ran.exit.status, 0);
  EXPECT_EQ(taken.keys, 0) << ran.err;
  EXPECT_TRUE(taken.keysChosen);
  EXPECT_EQ(taken.proof, 0) << ran.err;
  EXPECT_TRUE(taken.idChosen);
  EXPECT_EQ(ran.err, "");
}

}  // namespace
