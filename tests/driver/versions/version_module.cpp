// An older driver version's loadable module on a 2.4 machine, built once per version
// (KVAT_VERSION_UNDER_TEST 6 and 4, its modules folder KVAT_VERSION_MODULE_DIR): it takes an
// encrypted disk with the hand-over block's key, encrypts what is written and decrypts
// what is read through its road, and gives the disk back at unload, leaving nothing.
#include <gtest/gtest.h>
#include <sim/block.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <memory>
#include <string>
#include <vector>

#include <kernel/fs.h>
#include <kernel/miscdevice.h>

#include "abi/control.h"
#include "handover_block.h"
#include "road.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kVersionLine = "Kelvatra driver version 0." + std::to_string(KVAT_VERSION_UNDER_TEST);

class VersionModule : public testing::Test {
 protected:
  void SetUp() override {
    kernel_ = std::make_unique<sim::Kernel>(
        sim::KernelConfig{.cpus = 2, .version = sim::KernelVersion::Linux24});
    // The version's own modules folder, whose 2.4 module a 2.4 kernel loads by name.
    sim::set_module_dir(KVAT_VERSION_MODULE_DIR);
    machine_ = std::make_unique<sim::Machine>();
    for (std::uint8_t& byte : hd_key_) byte = kvat_test::kHdKeyByte;
  }

  void TearDown() override {
    for (block_device* bdev : opened_) blkdev_put(bdev);
    if (sim::module_loaded("kvat")) {
      EXPECT_EQ(sim::rmmod("kvat", true), 0);
    }
    machine_.reset();
    for (const auto& a : sim::outstanding("kvat")) ADD_FAILURE() << "left behind: " << a.site;
    for (const auto& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
    kernel_.reset();
  }

  block_device* open(sim::Disk& disk) {
    block_device* bdev = bdget(disk.devt());
    EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
    opened_.push_back(bdev);
    return bdev;
  }

  static std::vector<std::string> log() {
    std::vector<std::string> lines;
    for (const auto& line : sim::take_klog()) lines.push_back(line.text);
    return lines;
  }

  static int request(unsigned int cmd) {
    auto* misc = static_cast<miscdevice*>(sim::module_symbol("kvat", "kelvatra_miscdev"));
    return misc ? misc->fops->ioctl(nullptr, nullptr, cmd, 0) : -ENODEV;
  }

  std::unique_ptr<sim::Machine> machine_;
  std::uint8_t hd_key_[32];

 private:
  std::unique_ptr<sim::Kernel> kernel_;
  std::vector<block_device*> opened_;
};

TEST_F(VersionModule, BootsAnEncryptedDiskCarriesItsRoadAndUnloads) {
  sim::Disk& hdb = kvat_test::add_encrypted_disk(*machine_, "hdb");
  kvat_test::write_handover_block({});
  // Parameters the version does not know refuse the load.
  EXPECT_EQ(sim::insmod("kvat", "need_hard_disks=1"), -ENOENT);
  sim::take_klog();

  ASSERT_EQ(sim::insmod("kvat"), 0);
  const std::vector<std::string> started = log();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), kVersionLine);
  EXPECT_EQ(started.back(), "Kelvatra activated for disk: hdb ");
  EXPECT_EQ(kvat_test::handover_keys_state(), 0);
  EXPECT_EQ(request(KVAT_IOC_RESCAN_DISKS), -ENOTTY);

  // Written through the road: on the medium under the disk key, read back as written.
  block_device* bdev = open(hdb);
  const Bytes data = kvat_test::pattern(8192, 61);
  ASSERT_EQ(sim::block_write(bdev, 3000, data), 0);
  hdb.drain();
  Bytes medium(data.size());
  hdb.read(3000, medium);
  EXPECT_EQ(medium, kvat_test::reference_cipher(KELVATRA_ALGO_ID_AES_128, hd_key_, 3000, data, true));
  Bytes back(data.size());
  ASSERT_EQ(sim::block_read(bdev, 3000, back), 0);
  EXPECT_EQ(back, data);
  // What the loader encrypted is read as plain.
  const Bytes stored = kvat_test::pattern(4096, 62);
  hdb.write(5000, kvat_test::reference_cipher(KELVATRA_ALGO_ID_AES_128, hd_key_, 5000, stored, true));
  Bytes read(stored.size());
  ASSERT_EQ(sim::block_read(bdev, 5000, read), 0);
  EXPECT_EQ(read, stored);

  // Unloaded (forced: the running driver holds itself), the disk's queue is its own.
  EXPECT_EQ(sim::rmmod("kvat"), -EBUSY);
  EXPECT_EQ(sim::rmmod("kvat", true), 0);
  EXPECT_EQ(log().front(), "Unloading Kelvatra driver ...");
  const Bytes after = kvat_test::pattern(4096, 63);
  ASSERT_EQ(sim::block_write(bdev, 6000, after), 0);
  hdb.drain();
  Bytes plain(after.size());
  hdb.read(6000, plain);
  EXPECT_EQ(plain, after);
  EXPECT_FALSE(sim::proc_lookup("driver/kvat").has_value());
}

}  // namespace
