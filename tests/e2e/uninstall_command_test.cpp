// The uninstall and restore commands on the installation machine: the uninstallation
// judges every product table it would clear, also when the driver manages no disk, and
// a restore of the named disk that writes nothing back reports failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "abi/handover_block.h"
#include "handover_block.h"
#include "installation_machine.h"
#include "placement_machine.h"
#include "lib/config.h"
#include "lib/log.h"
#include "lib/uninstall_commands.h"
#include "platform/sys/system.h"

namespace {

using Sector = std::array<std::uint8_t, 512>;

constexpr const char* kLog = "/var/log/kvat_install.log";

class UninstallCommand : public kvat_test::e2e::InstallationMachine {
 protected:
  // hdb's table says `state`; sector 6 holds the saved MBR; the driver runs in
  // installation mode, where its status word reports no managed disk at all, or, with
  // `active`, takes hdb in that state.
  void boot(std::uint8_t state, bool active = false) {
    ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(
        pc, sim::KernelConfig{.cpus = 1, .schedule = sim::Schedule::Deterministic}));
    ASSERT_TRUE(pc->createStandardDirectories());
    Sector table = sector(1);
    table[30] = state;
    disk().write(1, table);
    disk().write(3, table);
    disk().write(6, saved());
    if (active) {
      kvat_test::HandoverSpec handover;
      handover.policy_bits = KELVATRA_POLICY_DEINSTALLATION_ALLOWED;
      kvat_test::write_handover_block(handover);
      ASSERT_EQ(sim::insmod("kvat"), 0);
      return;
    }
    ASSERT_EQ(sim::insmod("kvat", "install=1"), 0);
  }

  static Sector saved() {
    Sector s;
    s.fill(0x5A);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  }

  // hdb's sector 0 as an installation saved it: code bytes `code` over the disk's own
  // partition table and boot signature.
  Sector ownMbr(std::uint8_t code) {
    Sector s = sector(0);
    std::fill_n(s.begin(), 446, code);
    return s;
  }

  sim::Disk& disk() { return *pc->hardware().disk("hdb"); }
  Sector sector(std::uint64_t n) {
    Sector s;
    disk().read(n, s);
    return s;
  }

  // Runs the command with force on `device` (every listed disk when empty) in /root; its
  // result and standard error.
  int command(int (*body)(kvat_config*), std::string& err, const std::string& backup = "",
              const std::string& device = "/dev/hdb") {
    int result = -99;
    const std::string name = "command" + std::to_string(++programs_);
    pc->addProgram(name, [&](int, char**) {
      kvat_log_path = kLog;
      if (!backup.empty() && !kvat_test::e2e::writeMachineFile("kvat_backup_s0.hdb", backup)) return 1;
      kvat_config config{};
      config.force = 1;
      if (!device.empty()) kvat_setString(&config.install_device, device.c_str());
      kvat_setString(&config.sector_0, "kvat_backup_s0");
      result = body(&config);
      kvat_freeConfig(&config);
      return 0;
    });
    sim::pc::RunOptions inRoot;
    inRoot.cwd = "/root";
    auto ran = pc->run(name, {}, inRoot);
    err = ran.err;
    EXPECT_EQ(ran.exit.status, 0);
    return result;
  }
};

TEST_F(UninstallCommand, EveryTableToBeClearedMustBeDecrypted) {
  struct Case {
    std::uint8_t state;
    int result;
  };
  // Plain, or encryption only requested: nothing is encrypted yet.  Every other state
  // guards data the cleared table would make unreachable.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, -15}, Case{3, -15}, Case{4, -15}, Case{5, -15}, Case{6, -15},
                       Case{7, -15}}) {
    SCOPED_TRACE(int(c.state));
    ASSERT_NO_FATAL_FAILURE(boot(c.state));
    const Sector before0 = sector(0), before1 = sector(1);
    std::string err;
    EXPECT_EQ(command(kvat_uninstall, err), c.result) << err << pc->cat(kLog).valueOr("");
    if (c.result == 0) {
      EXPECT_EQ(sector(0), saved());
      EXPECT_EQ(sector(1), Sector{});
    } else {
      EXPECT_EQ(err, "Unable to Uninstall Kelvatra because not all Hard disks are decrypted!\n");
      EXPECT_EQ(sector(0), before0);
      EXPECT_EQ(sector(1), before1);
    }
    pc->powerOff();
    pc.reset();
  }
}

// The sectors from before the installation written back over an encrypted or converting
// disk would take its table, and the disk with it, out of reach: refused as the
// uninstallation refuses, also with force, whether the driver or only the table says so.
TEST_F(UninstallCommand, RestoreRefusesADiskThatIsNotDecrypted) {
  struct Case {
    std::uint8_t state;
    bool active;
    bool restored;
  };
  for (const Case c : {Case{0, false, true}, Case{1, false, true}, Case{2, false, false}, Case{3, false, false},
                       Case{4, false, false}, Case{5, false, false}, Case{6, false, false}, Case{7, false, false},
                       Case{3, true, false}, Case{0, true, true}}) {
    SCOPED_TRACE(std::to_string(c.state) + (c.active ? " driver active" : " installation mode"));
    ASSERT_NO_FATAL_FAILURE(boot(c.state, c.active));
    const Sector original = ownMbr(0x0B);
    const std::string backup(reinterpret_cast<const char*>(original.data()), original.size());
    const Sector before0 = sector(0), before1 = sector(1);
    std::string err;
    const int result = command(kvat_uninstallUsingBackupFiles, err, backup);
    if (c.restored) {
      EXPECT_EQ(result, 0) << err;
      EXPECT_EQ(sector(0), original);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(err.starts_with("Unable to uninstall Kelvatra: please decrypt all disks first (status: 0x")) << err;
      EXPECT_EQ(sector(0), before0);
      EXPECT_EQ(sector(1), before1);
    }
    pc->powerOff();
    pc.reset();
  }
}

TEST_F(UninstallCommand, ARestoreThatWritesNothingBackFails) {
  ASSERT_NO_FATAL_FAILURE(boot(0));
  std::string err;
  EXPECT_EQ(command(kvat_uninstallUsingBackupFiles, err), -1);
  EXPECT_EQ(err, "Unable to open the sector backup file \"kvat_backup_s0.hdb\"!\n"
                 "No sector of \"/dev/hdb\" written: its sectors go back only when every backup file is there!\n"
                 "Unable to uninstall on device \"/dev/hdb\"!\n");

  const Sector original = ownMbr(0x0B);
  EXPECT_EQ(command(kvat_uninstallUsingBackupFiles, err,
                    std::string(reinterpret_cast<const char*>(original.data()), original.size())),
            0)
      << err;
  EXPECT_EQ(sector(0), original);
}

// Without a named disk the restore walks the disks with a table: one of which nothing
// came back fails the restore as a named one does.
TEST_F(UninstallCommand, ARestoreOfEveryDiskFailsForADiskThatGotNothingBack) {
  ASSERT_NO_FATAL_FAILURE(boot(0));
  std::string err;
  EXPECT_EQ(command(kvat_uninstallUsingBackupFiles, err, "", ""), -1);
  EXPECT_EQ(err, "Unable to open the sector backup file \"kvat_backup_s0.hdb\"!\n"
                 "No sector of \"/dev/hdb\" written: its sectors go back only when every backup file is there!\n"
                 "Unable to uninstall on device \"/dev/hdb\"!\n");

  const Sector original = ownMbr(0x0C);
  EXPECT_EQ(command(kvat_uninstallUsingBackupFiles, err,
                    std::string(reinterpret_cast<const char*>(original.data()), original.size()), ""),
            0)
      << err;
  EXPECT_EQ(sector(0), original);
}

// A device name that names no disk: both roads say why and write nothing.
TEST_F(UninstallCommand, AWrongDeviceNameSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(boot(0));
  const Sector before0 = sector(0), before1 = sector(1);
  Sector original;
  original.fill(0x0B);
  const std::string backup(reinterpret_cast<const char*>(original.data()), original.size());
  const struct {
    const char* device;
    std::string why;
  } cases[] = {
      {"/dev/hdz", "/dev/hdz: No such file or directory\n"},
      {"/root", "\"/root\" is not a disk!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    std::string err;
    EXPECT_EQ(command(kvat_uninstall, err, "", c.device), -1);
    EXPECT_EQ(err, c.why + "Unable to use device \"" + c.device + "\" for deinstallation!\n");
    EXPECT_EQ(command(kvat_uninstallUsingBackupFiles, err, backup, c.device), -1);
    EXPECT_EQ(err, c.why + "Unable to uninstall on device \"" + c.device + "\"!\n");
  }
  EXPECT_EQ(sector(0), before0);
  EXPECT_EQ(sector(1), before1);
}

}  // namespace
