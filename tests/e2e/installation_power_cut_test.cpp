// A power cut during an installation, just before its first boot-sector write, or
// during a request for encryption just after it wrote the first table of a disk: the
// disk as it was at that moment, booted again and written to as usual, still holds the
// key backup and every sector backup as the command wrote them.  The files must be on
// the medium with their file system's metadata, or the next ordinary write takes their
// blocks and inodes for new data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "console_fixture.h"
#include "platform/machine/disk.h"
#include "platform/machine/machine.h"
#include "platform/pc/pc.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFirstBootSectorWrite = 6;

bool covers(const sim::IoRecord& r, std::uint64_t sector) {
  return r.sector <= sector && sector < r.sector + r.count;
}

class InstallationPowerCut : public kvat_test::e2e::ConsoleFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(newInstallableMachine("user_id=alice\npassword_reset_code=reset123\n"));
    // Ordinary data to write after the cut: enough to need fresh blocks and inodes.
    std::ofstream(machine / kvatpc::kHostFolder / "data") << std::string(96 * 1024, 'D');
    startConsole();
    script("boot\ncopy-in " + (machine / "kelvatra.conf").string() +
           " /etc/kelvatra.conf\nmodprobe kvat install=1\ncd /root\n");
  }

  sim::Disk& hda() { return *console->pc().hardware().disk("hda"); }

  Bytes wholeDisk() {
    Bytes image(hda().sectors() * KVAT_SECTOR_SIZE);
    hda().read(0, image);
    return image;
  }

  // The disk at a cut: `image` with every write of `writes` up to the first that covers
  // `sector` (or up to and with it), and nothing after; the machine is off then.
  void cutAt(Bytes image, const std::vector<sim::IoRecord>& writes, std::uint64_t sector, bool with) {
    bool reached = false;
    for (const sim::IoRecord& r : writes) {
      if (r.op != sim::IoRecord::Op::Write || r.error != 0) continue;
      reached = covers(r, sector);
      if (reached && !with) break;
      ASSERT_EQ(r.data.size(), std::size_t{r.count} * KVAT_SECTOR_SIZE);
      std::memcpy(image.data() + r.sector * KVAT_SECTOR_SIZE, r.data.data(), r.data.size());
      if (reached) break;
    }
    ASSERT_TRUE(reached);
    script("poweroff\n");
    std::ofstream(machine / "hda.img", std::ios::in | std::ios::out | std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

  // Back up after the cut, and used as before: new files, a longer log.
  void bootAndWrite() {
    const std::string data = (machine / kvatpc::kHostFolder / "data").string();
    script("boot\ncd /root\ncopy-in " + data + " /root/after1\ncopy-in " + data +
           " /var/log/after2\nwrite /root/after3 more\nkvat_ctrl --status\n");
  }

  std::string machineFile(const std::string& path) {
    const fs::path host = machine / "copied";
    fs::remove(host);
    script("copy-out " + path + " " + host.string() + "\n");
    return kvat_test::e2e::readHost(host);
  }
};

TEST_F(InstallationPowerCut, BackupsWrittenBeforeTheBootSectorsOutlastACut) {
  (void)console->pc().sync();
  Bytes image = wholeDisk();
  hda().keep_data_copies(true);
  (void)hda().take_trace();

  const std::string installed = script("kvat_ctrl -i --force --backup_path=/root\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const std::vector<sim::IoRecord> writes = hda().take_trace();
  const std::string keyBackup = machineFile("/root/SecurityInfo.dat");
  ASSERT_EQ(keyBackup.size(), 528u);

  const Bytes original = image;
  ASSERT_NO_FATAL_FAILURE(cutAt(image, writes, kFirstBootSectorWrite, false));
  bootAndWrite();

  // Compared as a whole (no dump of key bytes on failure).
  EXPECT_TRUE(machineFile("/root/SecurityInfo.dat") == keyBackup);
  const char* names[] = {"kvat_backup_s0.hda", "kvat_backup_s1.hda", "kvat_backup_s2.hda",
                         "kvat_backup_s3.hda", "kvat_backup_s6.hda", "kvat_backup_s7.hda"};
  const std::uint64_t sectors[] = {0, 1, 2, 3, 6, 7};
  for (int i = 0; i < 6; ++i) {
    const std::string want(original.begin() + static_cast<std::ptrdiff_t>(sectors[i] * KVAT_SECTOR_SIZE),
                           original.begin() + static_cast<std::ptrdiff_t>((sectors[i] + 1) * KVAT_SECTOR_SIZE));
    EXPECT_TRUE(machineFile(std::string("/root/") + names[i]) == want) << names[i];
  }
  EXPECT_TRUE(machineFile("/root/after1") == std::string(96 * 1024, 'D'));
}

// A first installation cut after any of its boot-sector writes: the sector backups it
// saved before them hold what the disk had, and the next installation keeps them
// instead of refusing them for the sectors the cut one wrote.
TEST_F(InstallationPowerCut, AnInstallationCutAmongItsBootSectorWritesIsInstalledAgain) {
  (void)console->pc().sync();
  const Bytes image = wholeDisk();
  hda().keep_data_copies(true);
  (void)hda().take_trace();
  const std::string installed = script("kvat_ctrl -i --force --backup_path=/root\n");
  ASSERT_NE(installed.find("Installation successful.\n"), std::string::npos) << installed;
  const std::vector<sim::IoRecord> writes = hda().take_trace();
  const auto sector = [&image](std::uint64_t s) {
    return std::string(image.begin() + static_cast<std::ptrdiff_t>(s * KVAT_SECTOR_SIZE),
                       image.begin() + static_cast<std::ptrdiff_t>((s + 1) * KVAT_SECTOR_SIZE));
  };
  for (const std::uint64_t cut : {KVAT_BOOT_SECTOR_ORIGINAL_MBR, KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY,
                                  KVAT_BOOT_SECTOR_TABLE, KVAT_BOOT_SECTOR_TABLE_COPY}) {
    SCOPED_TRACE("cut after sector " + std::to_string(cut));
    ASSERT_NO_FATAL_FAILURE(cutAt(image, writes, cut, true));
    const std::string again =
        script("boot\nmodprobe kvat install=1\ncd /root\nkvat_ctrl -i --force --backup_path=/root\n");
    EXPECT_NE(again.find("Installation successful.\n"), std::string::npos) << again;
    for (const std::uint64_t s : {1, 3, 6, 7}) {
      EXPECT_TRUE(machineFile("/root/kvat_backup_s" + std::to_string(s) + ".hda") == sector(s)) << s;
    }
    EXPECT_TRUE(hostSector(KVAT_BOOT_SECTOR_ORIGINAL_MBR) == Bytes(image.begin(), image.begin() + KVAT_SECTOR_SIZE));
  }
}

// What sectors 1 and 3 held before the first table of a disk went into them is in its
// save files, cut just after the table's copy in sector 3 was written.
TEST_F(InstallationPowerCut, TableSectorSavesOutlastACutAfterTheTable) {
  const std::string held(KVAT_SECTOR_SIZE, 'S');
  std::ofstream(machine / kvatpc::kHostFolder / "held") << held;
  const std::string staged = script("dd if=/host/held of=/dev/hda bs=512 seek=1\n"
                                    "dd if=/host/held of=/dev/hda bs=512 seek=3\n");
  (void)console->pc().sync();
  const Bytes image = wholeDisk();
  ASSERT_TRUE(std::equal(held.begin(), held.end(), image.begin() + 3 * KVAT_SECTOR_SIZE)) << staged;
  hda().keep_data_copies(true);
  (void)hda().take_trace();

  const std::string requested = script("kvat_ctrl --hd_encrypted /dev/hda\n");
  const std::vector<sim::IoRecord> writes = hda().take_trace();
  ASSERT_TRUE(machineFile("/root/kvat_backup_s3.hda") == held) << requested;
  ASSERT_NO_FATAL_FAILURE(cutAt(image, writes, KVAT_BOOT_SECTOR_TABLE_COPY, true));
  bootAndWrite();

  EXPECT_TRUE(machineFile("/root/kvat_backup_s1.hda") == held);
  EXPECT_TRUE(machineFile("/root/kvat_backup_s3.hda") == held);
  EXPECT_TRUE(machineFile("/root/after1") == std::string(96 * 1024, 'D'));
}

}  // namespace
