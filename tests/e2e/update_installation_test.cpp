// kvat_ctrl --update on an installed machine whose disk the loader has encrypted: the
// loader's files replaced in place and by a new placement, raw and plain where the loader
// reads them, the driver guarding the new runs at once and no longer the old ones, the
// product table changed only in the replaced entries, the wrapped key block kept, and
// the user logs on after the reboot.  A user file is judged and made this computer's
// table as the import does.  Refused updates change nothing the loader reads; one that
// fails part-way puts back what it wrote in place unless sector 1 already names it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "central_files_command.h"
#include "console_fixture.h"
#include "placement_machine.h"
#include "platform/machine/disk.h"
#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/input_files.h"
#include "platform/pc/pc.h"

namespace {

using kvat_test::e2e::testPattern;
using Sector = std::vector<std::uint8_t>;

constexpr const char* kFailed = "(kvat_ctrl exit status 255)\n";
constexpr std::size_t kKeyBlockBytes = 2 * KVAT_SECTOR_SIZE;
constexpr std::uint16_t kInstalledVersion = sim::loader::kStandInLoaderVersion;

// The product table's fields by name, for saying which of them an update changed.
struct Field {
  const char* name;
  std::size_t offset, size;
};
#define KVAT_FIELD(f) Field{#f, offsetof(KELVATRA_MBR_TABLE, f), sizeof(KELVATRA_MBR_TABLE::f)}
const Field kFields[] = {
    KVAT_FIELD(code_start_sector),    KVAT_FIELD(code_start_sector_high), KVAT_FIELD(code_length_sectors),
    KVAT_FIELD(logo_start_sector),    KVAT_FIELD(logo_start_sector_high), KVAT_FIELD(logo_length_sectors),
    KVAT_FIELD(user_start_sector),    KVAT_FIELD(user_start_sector_high), KVAT_FIELD(user_length_sectors),
    KVAT_FIELD(hd_encryption_status), KVAT_FIELD(foreground_colour),      KVAT_FIELD(background_colour),
    KVAT_FIELD(user_signature),       KVAT_FIELD(supervisor_signature),   KVAT_FIELD(product_type),
    KVAT_FIELD(installation_type),    KVAT_FIELD(national_keyboard),      KVAT_FIELD(no_user_dialog),
    KVAT_FIELD(product_release),      KVAT_FIELD(encrypted_virtual_disks), KVAT_FIELD(installed_disk_drivers),
    KVAT_FIELD(installation_id),      KVAT_FIELD(force_password_change),  KVAT_FIELD(remaining_sectors_to_crypt),
    KVAT_FIELD(next_sector_to_crypt), KVAT_FIELD(audit_start_sector),     KVAT_FIELD(audit_start_sector_high),
    KVAT_FIELD(audit_length_sectors), KVAT_FIELD(shutdown_mode),          KVAT_FIELD(reserved_mbr_table),
    KVAT_FIELD(mbr_table_signature),  KVAT_FIELD(autostart),
};
#undef KVAT_FIELD

// The fields in which two copies of sector 1 differ, byte by byte; "behind the table"
// for any byte past it.
std::vector<std::string> changedFields(const Sector& before, const Sector& after) {
  std::vector<std::string> names;
  for (const Field& f : kFields) {
    if (std::memcmp(before.data() + f.offset, after.data() + f.offset, f.size) != 0) names.emplace_back(f.name);
  }
  if (!std::equal(before.begin() + KELVATRA_MBR_TABLE_SIZE, before.end(), after.begin() + KELVATRA_MBR_TABLE_SIZE)) {
    names.emplace_back("behind the table");
  }
  return names;
}

using Names = std::vector<std::string>;

KELVATRA_MBR_TABLE tableOf(const Sector& sector) {
  KELVATRA_MBR_TABLE t;
  std::memcpy(&t, sector.data(), sizeof t);
  return t;
}

std::string shipped(const char* key, std::uint16_t version = kInstalledVersion) {
  return sim::loader::loader_input_files(version).at(key).content;
}

// A stand-in code file of `size` bytes: the shipped one stretched, its code's own size
// field and its trailer with the version moved along.
std::string codeFile(std::uint16_t version, std::size_t size) {
  const std::string base = shipped("code_file", version);
  std::string code = base.substr(0, base.size() - 20);
  code.resize(size - 20, 'c');
  code += base.substr(base.size() - 20);
  for (int i = 0; i < 4; ++i) code[kKeyBlockBytes + 32 + i] = static_cast<char>(size >> (8 * i));
  return code;
}

class UpdateInstallation : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    kvatpc::NewMachineOptions more;
    more.kernel = kernel_;
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine("user_id=alice\npassword_reset_code=reset123\n", more));
    startConsole();
    hostFile("yes", "y\n");
    hostFile("no", "n\n");
  }

  std::string kernel_ = "2.6";

  // The update names its files itself: the configuration keeps only the log file.
  void onlyTheLogFileConfigured() { script("write /etc/kelvatra.conf logfile=/var/log/kvat_install.log\n"); }

  void installForAliceAndEncrypt() {
    const std::string installed = script(installationBootLines() + "kvat_ctrl -i < /host/answers\n");
    ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
    encryptAndLogOn("alice", "glade947");
    onlyTheLogFileConfigured();
  }

  void hostFile(const char* name, const std::string& content) {
    std::ofstream(machine / kvatpc::kHostFolder / name, std::ios::binary) << content;
  }

  // `bytes` of hda from `first` on, as the host sees the image.
  std::string raw(std::uint64_t first, std::size_t bytes) {
    std::string data;
    for (std::uint64_t s = first; data.size() < bytes; ++s) {
      const Sector sector = hostSector(s);
      data.append(sector.begin(), sector.end());
    }
    return data.substr(0, bytes);
  }

  // What the loader reads before it logs anybody on: the first track (boot sectors and
  // table) and the runs of its files with the sectors in front of the code.
  std::string loaderSectors() {
    const KELVATRA_MBR_TABLE t = tableOf(hostSector(KVAT_BOOT_SECTOR_TABLE));
    std::string all = raw(0, 63 * KVAT_SECTOR_SIZE);
    if (t.mbr_table_signature != KELVATRA_MBR_TABLE_SIGNATURE) return all;
    all += raw(t.code_start_sector - 2, (t.code_length_sectors + 2u) * KVAT_SECTOR_SIZE);
    all += raw(t.logo_start_sector, t.logo_length_sectors * KVAT_SECTOR_SIZE);
    all += raw(t.user_start_sector, t.user_length_sectors * KVAT_SECTOR_SIZE);
    return all;
  }

  sim::loader::InstalledLoader installedLoader() {
    (void)console->pc().sync();
    sim::loader::FirmwareDisk firmware(*console->pc().hardware().disk("hda"));
    return sim::loader::find_installed_loader(firmware);
  }

  struct Refusal {
    const char* command;
    const char* says;
  };
  // Each command fails with its message and leaves what the loader reads as it was.
  void expectRefusals(const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.command);
      const std::string before = loaderSectors();
      const std::string out = script(std::string(r.command) + "\n");
      EXPECT_NE(out.find(r.says), std::string::npos) << out;
      EXPECT_NE(out.find(kFailed), std::string::npos) << out;
      EXPECT_EQ(out.find("Update successful."), std::string::npos) << out;
      EXPECT_TRUE(loaderSectors() == before);
    }
  }
};

// The loader's files are written and read back raw through the driver's one-sector I/O,
// which each kernel series' binding does its own way.
class UpdateOnEachKernel : public UpdateInstallation, public testing::WithParamInterface<const char*> {
 protected:
  UpdateOnEachKernel() { kernel_ = GetParam(); }
};

TEST_P(UpdateOnEachKernel, FilesReplacedInPlaceAndByANewPlacementAndTheUserStillLogsOn) {
  ASSERT_NO_FATAL_FAILURE(installForAliceAndEncrypt());
  const Sector table0 = hostSector(KVAT_BOOT_SECTOR_TABLE);
  const KELVATRA_MBR_TABLE t0 = tableOf(table0);
  ASSERT_EQ(t0.hd_encryption_status, KELVATRA_HD_CRYPTED);
  const std::string keyBlock = raw(t0.code_start_sector - 2, kKeyBlockBytes);
  ASSERT_EQ(keyBlock.substr(0, 4), std::string("\x88\0\0\0", 4));  // 136 wrapped bytes
  const Sector mbr0 = hostSector(KVAT_BOOT_SECTOR_MBR);

  // In place: a code file of the same size with a new version, a logo of the same
  // length, and new boot code behind the same marker.
  const std::string code205 = shipped("code_file", 0x0205);
  const std::string logo2 = testPattern(shipped("logo_file").size(), 'L');
  std::string mbr2 = shipped("mbr_file");
  mbr2[300] = static_cast<char>(mbr2[300] ^ 0x5A);
  hostFile("code205.bin", code205);
  hostFile("logo2.bin", logo2);
  hostFile("mbr2.bin", mbr2);
  // The root partition named first holds no installation directory: the search goes on.
  const std::string inPlace = script(
      "kvat_ctrl -u -v --install_partition=/dev/hda1 --code_file=/host/code205.bin --logo_file=/host/logo2.bin "
      "--mbr_file=/host/mbr2.bin < /host/yes\n");
  ASSERT_NE(inPlace.find("Update successful.\n"), std::string::npos) << inPlace;
  EXPECT_NE(inPlace.find("Installation directory is \"/boot/.kelvatra\"\n"), std::string::npos) << inPlace;
  EXPECT_NE(inPlace.find("Please confirm the following settings for Kelvatra update:"), std::string::npos);
  EXPECT_NE(inPlace.find("Existing file overwritten ("), std::string::npos) << inPlace;
  EXPECT_EQ(inPlace.find("New file created"), std::string::npos) << inPlace;
  const Sector table1 = hostSector(KVAT_BOOT_SECTOR_TABLE);
  EXPECT_EQ(changedFields(table0, table1), (Names{"product_release"}));
  EXPECT_EQ(tableOf(table1).product_release, 0x0205);
  EXPECT_EQ(hostSector(KVAT_BOOT_SECTOR_TABLE_COPY), table1);
  EXPECT_TRUE(raw(t0.code_start_sector, code205.size() - kKeyBlockBytes) == code205.substr(kKeyBlockBytes));
  EXPECT_TRUE(raw(t0.code_start_sector - 2, kKeyBlockBytes) == keyBlock);
  EXPECT_TRUE(raw(t0.logo_start_sector, logo2.size()) == logo2);
  const Sector mbr1 = hostSector(KVAT_BOOT_SECTOR_MBR);
  EXPECT_EQ(std::string(mbr1.begin(), mbr1.begin() + KVAT_MBR_CODE_LENGTH), mbr2.substr(0, KVAT_MBR_CODE_LENGTH));
  EXPECT_TRUE(std::equal(mbr1.begin() + KVAT_MBR_CODE_LENGTH, mbr1.end(), mbr0.begin() + KVAT_MBR_CODE_LENGTH));
  EXPECT_EQ(hostSector(KVAT_BOOT_SECTOR_MBR_COPY), mbr1);

  // A code file beyond its run's reserve: placed anew, the key block moved along.
  const std::string code206 = codeFile(0x0206, 60000);
  hostFile("code206.bin", code206);
  const std::string moved = script("kvat_ctrl -u -v --force --code_file=/host/code206.bin\n");
  ASSERT_NE(moved.find("Update successful.\n"), std::string::npos) << moved;
  EXPECT_NE(moved.find("New file created ("), std::string::npos) << moved;
  const Sector table2 = hostSector(KVAT_BOOT_SECTOR_TABLE);
  EXPECT_EQ(changedFields(table1, table2), (Names{"code_start_sector", "code_length_sectors", "product_release"}));
  const KELVATRA_MBR_TABLE t2 = tableOf(table2);
  EXPECT_EQ(t2.code_length_sectors, (code206.size() + 511) / 512 - 2);
  EXPECT_EQ(hostSector(KVAT_BOOT_SECTOR_TABLE_COPY), table2);
  EXPECT_TRUE(raw(t2.code_start_sector, code206.size() - kKeyBlockBytes) == code206.substr(kKeyBlockBytes));
  EXPECT_TRUE(raw(t2.code_start_sector - 2, kKeyBlockBytes) == keyBlock);
  const sim::loader::InstalledLoader loader = installedLoader();
  EXPECT_TRUE(loader.boots());
  EXPECT_EQ(loader.version, 0x0206);

  // The driver guards the new run at once and the old one no more: a write into the old
  // run reaches the disk, encrypted like any sector of it; one into the new run is
  // dropped, in the code and in the key block in front of it alike.
  const std::string hostile = testPattern(KVAT_SECTOR_SIZE, 'X');
  hostFile("hostile", hostile);
  auto writeThroughDriver = [&](std::uint64_t sector) {
    script("dd if=/host/hostile of=/dev/hda bs=512 seek=" + std::to_string(sector) + " count=1\n");
  };
  const std::uint64_t oldSector = t0.code_start_sector + 1;
  const Sector oldBefore = hostSector(oldSector);
  writeThroughDriver(oldSector);
  const Sector oldAfter = hostSector(oldSector);
  EXPECT_NE(oldAfter, oldBefore);
  EXPECT_NE(std::string(oldAfter.begin(), oldAfter.end()), hostile);
  for (const std::uint64_t newSector : {t2.code_start_sector + 1, t2.code_start_sector - 1}) {
    const Sector newBefore = hostSector(newSector);
    writeThroughDriver(newSector);
    EXPECT_EQ(hostSector(newSector), newBefore) << newSector;
  }

  const std::string rebooted = script("reboot --login alice:glade947\ncat /root/note\nkvat_ctrl --status -v\n");
  EXPECT_NE(rebooted.find("loader: alice logged on\n"), std::string::npos) << rebooted;
  EXPECT_NE(rebooted.find("hello\n"), std::string::npos) << rebooted;
  EXPECT_NE(rebooted.find("/dev/hda status: KELVATRA_HD_CRYPTED"), std::string::npos) << rebooted;
}

// Without a running driver, with the driver in installation mode, on a disk without
// the table, and every refusal of the settings and of a single-user installation's
// user file: the message, exit status 255, and nothing the loader reads changed.
TEST_F(UpdateInstallation, RefusedUpdatesSayWhyAndChangeNothing) {
  hostFile("logo2.bin", testPattern(7000, 'L'));
  hostFile("short.mbr", std::string(300, 'M'));
  std::string unsignedCode = shipped("code_file");
  unsignedCode[unsignedCode.size() - 20] ^= 1;
  hostFile("nosig.bin", unsignedCode);
  const std::string code = shipped("code_file");
  hostFile("tiny.bin", code.substr(code.size() - 1000));  // signed, but no code behind its key block's room
  hostFile("users.prf", "not a user file");

  script("boot\n");
  expectRefusals({{"kvat_ctrl -u --force --logo_file=/host/logo2.bin", "Could not get driver information!"}});
  script("modprobe kvat install=1\n");
  expectRefusals({
      {"kvat_ctrl -u --force --logo_file=/host/logo2.bin", "Unable to find HD device where Kelvatra is installed!"},
      {"kvat_ctrl -u --force --logo_file=/host/logo2.bin --install_device=/dev/hda",
       "Kelvatra seems to be NOT installed on this device (/dev/hda)!"},
  });

  script("poweroff\n");
  ASSERT_NO_FATAL_FAILURE(installForAliceAndEncrypt());
  expectRefusals({
      {"kvat_ctrl -u --force", "Missing argument: no update file given!"},
      {"kvat_ctrl -u --force --logo_file=/host/none.bin",
       "File \"/host/none.bin\" is invalid (No such file or directory)!"},
      {"kvat_ctrl -u --force --code_file=/host/nosig.bin", "Invalid code file \"/host/nosig.bin\" (signature wrong)!"},
      {"kvat_ctrl -u --force --code_file=/host/tiny.bin",
       "The product table cannot describe \"/host/tiny.bin\" as kv_code.bin: too short or too long!\n"
       "Failed to update file \"/host/tiny.bin\"!"},
      {"kvat_ctrl -u --force --logo_file=/boot",
       "\"/boot\" is not a regular file!\nFailed to update file \"/boot\"!"},
      {"kvat_ctrl -u --logo_file=/host/logo2.bin < /host/no",
       "Is that correct (y/N)? Update not confirmed: nothing changed!"},
      {"kvat_ctrl -u --force --logo_file=/host/logo2.bin --mbr_file=/host/short.mbr",
       "unable to read 0x1be bytes from MBR file!"},
      {"kvat_ctrl -u --force --logo_file=/host/logo2.bin --user_file=/host/users.prf",
       "Single User Installation of Kelvatra detected -> file update prohibited!"},
      {"umount /boot\nmount -r /dev/hda2 /boot\nkvat_ctrl -u --force --logo_file=/host/logo2.bin",
       "The Kelvatra files lie on partition 2 of /dev/hda, which is mounted read-only: mount it writable and try "
       "again!"},
  });
}

// A code file placed anew whose table cannot be written: the old code file keeps its name
// and its run, which the table on the disk still names, so that no file written later
// lands on the loader's code; once the disk takes the table the same update goes in.
TEST_P(UpdateOnEachKernel, ACodeFilePlacedAnewWhoseTableIsNotWrittenLeavesTheOldOneInPlace) {
  ASSERT_NO_FATAL_FAILURE(installForAliceAndEncrypt());
  const std::string code206 = codeFile(0x0206, 60000);
  hostFile("code206.bin", code206);
  const std::string before = loaderSectors();
  sim::Disk& hda = *console->pc().hardware().disk("hda");
  hda.inject_error(sim::ErrorRule{.first = KVAT_BOOT_SECTOR_TABLE, .count = 1, .reads = false});
  const std::string failed = script("kvat_ctrl -u --force --code_file=/host/code206.bin\nls /boot/.kelvatra\n");
  hda.clear_errors();
  EXPECT_NE(failed.find("unable to write to (/dev/hda)!\n" + std::string(kFailed)), std::string::npos) << failed;
  EXPECT_TRUE(failed.ends_with("ls /boot/.kelvatra\nkv_audit.bin\nkv_code.bin\nkv_logo.bin\nkv_user.bin\n")) << failed;
  EXPECT_TRUE(loaderSectors() == before);

  // The file system has every free block written: none of them is the loader's.
  script("dd if=/dev/zero of=/boot/fill bs=1M count=64\nrm /boot/fill\n");
  EXPECT_TRUE(loaderSectors() == before);
  EXPECT_TRUE(installedLoader().boots());
  EXPECT_EQ(installedLoader().version, kInstalledVersion);

  const std::string updated = script("kvat_ctrl -u --force --code_file=/host/code206.bin\n");
  ASSERT_NE(updated.find("Update successful.\n"), std::string::npos) << updated;
  EXPECT_EQ(installedLoader().version, 0x0206);
  const std::string rebooted = script("reboot --login alice:glade947\ncat /root/note\n");
  EXPECT_NE(rebooted.find("loader: alice logged on\n"), std::string::npos) << rebooted;
  EXPECT_NE(rebooted.find("\nhello\n"), std::string::npos) << rebooted;
}

// An update that fails after a file was written over its own run leaves the loader one
// update or the other: a later file that cannot be written, or a product table sector 1
// does not take, has the files rewritten in place put back, the driver guarding their
// runs as the table on the disk gives them; once sector 1 holds the new table, a copy in
// sector 3 that fails leaves the new files, which that table names.
TEST_P(UpdateOnEachKernel, AFailedUpdatePutsBackTheFilesRewrittenInPlaceUnlessSectorOneNamesThem) {
  ASSERT_NO_FATAL_FAILURE(installForAliceAndEncrypt());
  const Sector table0 = hostSector(KVAT_BOOT_SECTOR_TABLE);
  const KELVATRA_MBR_TABLE t0 = tableOf(table0);
  // Both in place: the code of the same size with a new version, and a logo three
  // sectors shorter, whose entry (and the run the driver guards) shrinks with it.
  const std::string code205 = shipped("code_file", 0x0205);
  const std::string logo2 = testPattern(shipped("logo_file").size() - 3 * KVAT_SECTOR_SIZE, 'L');
  hostFile("code205.bin", code205);
  hostFile("logo2.bin", logo2);
  hostFile("hostile", testPattern(KVAT_SECTOR_SIZE, 'X'));
  const std::uint64_t logoTail = t0.logo_start_sector + t0.logo_length_sectors - 1u;
  const std::string putBack = "The files already rewritten were put back as they were.\n";
  const std::string unwritable = "unable to write to (/dev/hda)!\n";

  const struct {
    const char* what;
    std::uint64_t first, count;  // the sectors whose writes fail
    std::string says;            // right before the exit status
    bool keptNew;
  } cases[] = {
      {"the logo after the code", t0.logo_start_sector, t0.logo_length_sectors,
       "Failed to update file \"/host/logo2.bin\"!\n" + putBack, false},
      {"sector 1", KVAT_BOOT_SECTOR_TABLE, 1, unwritable + putBack, false},
      {"sector 3 alone", KVAT_BOOT_SECTOR_TABLE_COPY, 1, unwritable, true},
  };
  sim::Disk& hda = *console->pc().hardware().disk("hda");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = loaderSectors();
    hda.inject_error(sim::ErrorRule{.first = c.first, .count = c.count, .reads = false});
    const std::string out =
        script("kvat_ctrl -u --force --code_file=/host/code205.bin --logo_file=/host/logo2.bin\n");
    hda.clear_errors();
    EXPECT_NE(out.find(c.says + kFailed), std::string::npos) << out;
    EXPECT_EQ(out.find(putBack) != std::string::npos, !c.keptNew) << out;
    const sim::loader::InstalledLoader loader = installedLoader();
    EXPECT_TRUE(loader.boots());
    if (!c.keptNew) {
      EXPECT_TRUE(loaderSectors() == before);
      EXPECT_EQ(loader.version, kInstalledVersion);
      // The logo's last sector is the loader's again: a write into it is dropped.
      const Sector tail = hostSector(logoTail);
      script("dd if=/host/hostile of=/dev/hda bs=512 seek=" + std::to_string(logoTail) + " count=1\n");
      EXPECT_EQ(hostSector(logoTail), tail);
      continue;
    }
    const Sector table1 = hostSector(KVAT_BOOT_SECTOR_TABLE);
    EXPECT_EQ(changedFields(table0, table1), (Names{"logo_length_sectors", "product_release"}));
    EXPECT_EQ(hostSector(KVAT_BOOT_SECTOR_TABLE_COPY), table0);
    EXPECT_EQ(loader.version, 0x0205);
    EXPECT_TRUE(raw(t0.code_start_sector, code205.size() - kKeyBlockBytes) == code205.substr(kKeyBlockBytes));
    EXPECT_TRUE(raw(t0.logo_start_sector, logo2.size()) == logo2);
  }
}

// Before the first reboot the driver runs in installation mode and guards no disk yet:
// the update tells it nothing and says nothing but its result.
TEST_F(UpdateInstallation, AnUpdateInInstallationModeSaysOnlyItsResult) {
  hostFile("logo2.bin", testPattern(7000, 'L'));
  const std::string installed = script(installationBootLines() + "kvat_ctrl -i < /host/answers\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const std::string line = "kvat_ctrl -u --force --install_device=/dev/hda --logo_file=/host/logo2.bin";
  EXPECT_EQ(script(line + "\n"), "kvat-pc> " + line + "\nUpdate successful.\n");
  EXPECT_TRUE(raw(tableOf(hostSector(KVAT_BOOT_SECTOR_TABLE)).logo_start_sector, 7000) == testPattern(7000, 'L'));
}

// On a central installation the update takes a user file only as the import would: a
// file for another computer or no user file at all is refused, a good one goes onto the
// disk without this computer's record, an update file applies to the installed table,
// and the users of both then log on.
TEST_F(UpdateInstallation, CentralUserFileIsJudgedAndTransformedAsTheImportDoes) {
  const std::string host = machine.string();
  ASSERT_EQ(kvatpc::commandUserFile({host, "users.prf", "--computer-id=AB12CD34", "--user=bob:pw-b", "--key-seed=s1"}),
            0);
  ASSERT_EQ(kvatpc::commandUserFile({host, "users2.prf", "--computer-id=AB12CD34", "--user=bob:pw-b",
                                     "--user=carol:pw-c", "--key-seed=s1"}),
            0);
  ASSERT_EQ(kvatpc::commandUserFile({host, "foreign.prf", "--computer-id=ZZ99ZZ99", "--user=mallory:pw-m",
                                     "--key-seed=s1"}),
            0);
  hostFile("junk.prf", std::string(600, 'J'));
  const std::string installed = script(
      "boot\ncopy-in " + (machine / "kelvatra.conf").string() + " /etc/kelvatra.conf\n" +
      "write /root/note hello\nmodprobe kvat install=1\n"
      "kvat_ctrl -i --single=0 --user_file=/host/users.prf --computer_id=AB12CD34 --force\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  encryptAndLogOn("bob", "pw-b");
  onlyTheLogFileConfigured();

  expectRefusals({
      {"kvat_ctrl -u --force --user_file=/host/foreign.prf --computer_id=AB12CD34",
       "Error: the configured computer ID differs from the computer ID in user file!"},
      {"kvat_ctrl -u --force --user_file=/host/junk.prf --computer_id=AB12CD34",
       "Error: the user file \"/host/junk.prf\" is invalid!"},
      {"kvat_ctrl -u --force --user_file=/host/users2.prf", "Undefined Computer ID (use option --computer_id)!"},
  });

  const Sector table0 = hostSector(KVAT_BOOT_SECTOR_TABLE);
  const std::string updated = script("kvat_ctrl -u --force --user_file=/host/users2.prf --computer_id=AB12CD34\n"
                                     "ls /tmp\n");
  ASSERT_NE(updated.find("Update successful.\n"), std::string::npos) << updated;
  const std::string tmp = updated.substr(updated.find("> ls /tmp\n"));
  EXPECT_EQ(tmp.find("kvat_"), std::string::npos) << updated;  // no table left behind
  // The table grew within the reserve of its run: only its length changes.
  EXPECT_EQ(changedFields(table0, hostSector(KVAT_BOOT_SECTOR_TABLE)), Names{"user_length_sectors"});
  // Raw on the disk, without this computer's record: the value is one record shorter.
  const std::string given = kvat_test::e2e::readHost(machine / kvatpc::kHostFolder / "users2.prf");
  const KELVATRA_MBR_TABLE t = tableOf(table0);
  const std::string onDisk = raw(t.user_start_sector, 6);
  auto valueLength = [](const std::string& s) {
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + 2, sizeof v);
    return v;
  };
  EXPECT_EQ(onDisk.substr(0, 2), given.substr(0, 2));
  EXPECT_EQ(valueLength(onDisk) + 404, valueLength(given));

  // An update file applies to the table installed on the disk, as the import applies it.
  ASSERT_EQ(kvatpc::commandUpdateFile({host, "rc_AB12CD34.20261215000000", "--add=dave:pw-d", "--key-seed=s1"}), 0);
  const std::string applied =
      script("kvat_ctrl -u --force --user_file=/host/rc_AB12CD34.20261215000000 --computer_id=AB12CD34\n");
  ASSERT_NE(applied.find("Update successful.\n"), std::string::npos) << applied;
  EXPECT_EQ(valueLength(raw(t.user_start_sector, 6)), valueLength(onDisk) + 2 * 404);  // user and reset record

  const std::string rebooted = script("reboot --login carol:pw-c\ncat /root/note\nreboot --login dave:pw-d\n");
  EXPECT_NE(rebooted.find("loader: carol logged on\n"), std::string::npos) << rebooted;
  EXPECT_NE(rebooted.find("hello\n"), std::string::npos) << rebooted;
  EXPECT_NE(rebooted.find("loader: dave logged on\n"), std::string::npos) << rebooted;
}

INSTANTIATE_TEST_SUITE_P(Kernels, UpdateOnEachKernel, testing::Values("2.6", "2.4"), kvat_test::e2e::kernelSeriesName);

}  // namespace
