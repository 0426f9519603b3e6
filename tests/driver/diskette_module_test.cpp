// The diskette drives of a machine as the loaded module kvat.ko handles them: taken at
// start-up or at the rescan that completes it, switched through the control device,
// and given back at unload.
#include <gtest/gtest.h>
#include <sim/block.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <memory>
#include <string>
#include <vector>

#include <kernel/miscdevice.h>

#include "diskette_fixture.h"
#include "handover_block.h"
#include "abi/control.h"
#include "kvat/kelvatra.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Both floppy status bits. The tests expect exactly one of them once the drives are taken, and
// neither before.
constexpr u32 kFloppyBits = KVAT_STATUS_FLOPPY_PLAIN | KVAT_STATUS_FLOPPY_ENCRYPTED;
// Deinstallation allowed, diskette switches allowed, diskettes encrypted at boot.
constexpr std::uint8_t kSwitchingPolicy = 0x07;

// The module is loaded as each kernel series' loader finds it: the 2.4 build on a 2.4
// kernel.
class DisketteModule : public testing::TestWithParam<sim::KernelVersion> {
 protected:
  // Each test gets a fresh two-CPU kernel of the parameter's series and an empty machine. fd_key_
  // is filled with the expected diskette key, which written uses to compute ciphertext.
  void SetUp() override {
    kernel_ = std::make_unique<sim::Kernel>(sim::KernelConfig{.cpus = 2, .version = GetParam()});
    machine_ = std::make_unique<sim::Machine>();
    for (std::uint8_t& byte : fd_key_) byte = kvat_test::kFdKeyByte;
  }

  // Unloads kvat with force if a test left it loaded, then releases the devices that written
  // opened. Each allocation still charged to kvat and each recorded violation becomes a separate
  // failure before the kernel is dropped.
  void TearDown() override {
    if (sim::module_loaded("kvat")) {
      EXPECT_EQ(sim::rmmod("kvat", true), 0);
    }
    for (block_device* bdev : opened_) blkdev_put(bdev);
    machine_.reset();
    for (const auto& a : sim::outstanding("kvat")) ADD_FAILURE() << "left behind: " << a.site;
    for (const auto& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
    kernel_.reset();
  }

  // A removable 2880-sector drive on the floppy bus, named fd followed by the drive number.
  sim::Disk& add_drive(int drive) {
    sim::DiskSpec spec;
    spec.bus = sim::Bus::Floppy;
    spec.name = "fd" + std::to_string(drive);
    spec.sectors = 2880;
    spec.removable = true;
    return machine_->add_disk(spec);
  }

  // The function the kernel calls for the queue's I/O: for bios on 2.6, for buffer heads
  // on 2.4.
  static const void* queueFunction(request_queue_t* q) {
    // On 2.4 the buffer-head function is read, on 2.6 the bio function; comparing it with the
    // value saved before loading shows whether the module has taken the queue.
    if (sim::kernel_version() == sim::KernelVersion::Linux24) {
      return reinterpret_cast<const void*>(q->make_request_bh_fn.load());
    }
    return reinterpret_cast<const void*>(q->make_request_fn.load());
  }

  // Sends cmd with argument 0 through the module's misc device and returns the ioctl's result, for
  // example -EINVAL.
  static int request(unsigned int cmd) {
    auto* misc = static_cast<miscdevice*>(sim::module_symbol("kvat", "kelvatra_miscdev"));
    return misc->fops->ioctl(nullptr, nullptr, cmd, 0);
  }
  static u32 status_word() {
    auto* misc = static_cast<miscdevice*>(sim::module_symbol("kvat", "kelvatra_miscdev"));
    u32 word = 0;
    // Maps word as user memory so the ioctl can copy the status into it.
    sim::UserMapping mapping(&word, sizeof(word));
    EXPECT_EQ(misc->fops->ioctl(nullptr, nullptr, KVAT_IOC_GET_DRIVER_STATUS,
                                reinterpret_cast<unsigned long>(&word)),
              0);
    return word;
  }

  // Writes a pattern through device (2, minor) and tells what the diskette then holds
  // there: the pattern (plain) or its encryption under the diskette key.
  enum class Held { Plain, Encrypted, Other };
  Held written(sim::Disk& disk, unsigned int minor, std::uint32_t sector, std::uint32_t seed) {
    // The device stays open until TearDown, which releases every one opened here.
    block_device* bdev = bdget(MKDEV(2, minor));
    EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
    opened_.push_back(bdev);
    const Bytes data = kvat_test::pattern(4096, seed);
    EXPECT_EQ(sim::block_write(bdev, sector, data), 0);
    // Drains the drive so the write has reached the medium before the raw read.
    disk.drain();
    Bytes medium(data.size());
    disk.read(sector, medium);
    if (medium == data) return Held::Plain;
    // The expected ciphertext depends on fd_key_ and on the sector number.
    if (medium == kvat_test::diskette_cipher(fd_key_, sector, data, true)) return Held::Encrypted;
    return Held::Other;
  }

  std::unique_ptr<sim::Machine> machine_;
  std::uint8_t fd_key_[32];

 private:
  std::unique_ptr<sim::Kernel> kernel_;
  std::vector<block_device*> opened_;
};

// A hard disk is present and the policy allows switches, so loading takes both drives encrypted.
// Switching off and on changes how new writes land, and unloading restores the drive's own queue
// function, after which writes land plain.
TEST_P(DisketteModule, ActiveDriverTakesTheDrivesSwitchesThemAndGivesTheQueueBack) {
  kvat_test::add_encrypted_disk(*machine_, "hdb");
  sim::Disk& fd0 = add_drive(0);
  add_drive(1);
  request_queue_t* q = fd0.queue();
  const void* own = queueFunction(q);
  kvat_test::HandoverSpec block;
  block.policy_bits = kSwitchingPolicy;
  kvat_test::write_handover_block(block);
  ASSERT_EQ(sim::insmod("kvat"), 0);

  // Loading replaced the queue function.
  EXPECT_NE(queueFunction(q), own);
  EXPECT_TRUE(sim::proc_lookup("driver/kvat/fd0").has_value());
  EXPECT_TRUE(sim::proc_lookup("driver/kvat/fd1").has_value());
  EXPECT_EQ(status_word() & kFloppyBits, KVAT_STATUS_FLOPPY_ENCRYPTED);
  // The key of the hand-over block, though the block's keys are wiped by now.
  EXPECT_EQ(kvat_test::handover_keys_state(), 0);
  EXPECT_EQ(written(fd0, 0, 100, 1), Held::Encrypted);
  EXPECT_EQ(written(fd0, 28, 200, 2), Held::Encrypted);  // through /dev/fd0u1440

  EXPECT_EQ(request(KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION), 0);
  EXPECT_EQ(status_word() & kFloppyBits, KVAT_STATUS_FLOPPY_PLAIN);
  EXPECT_EQ(written(fd0, 0, 300, 3), Held::Plain);
  EXPECT_EQ(request(KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION), 0);
  EXPECT_EQ(written(fd0, 0, 300, 4), Held::Encrypted);

  EXPECT_EQ(sim::rmmod("kvat", true), 0);
  EXPECT_EQ(queueFunction(q), own);
  EXPECT_FALSE(sim::proc_lookup("driver/kvat").has_value());
  EXPECT_EQ(written(fd0, 0, 400, 5), Held::Plain);
}

TEST_P(DisketteModule, PolicyWithoutSwitchesAnswersInvalid) {
  kvat_test::add_encrypted_disk(*machine_, "hdb");
  add_drive(0);
  // The default spec leaves the switch bit clear.
  kvat_test::write_handover_block({});  // switches not allowed
  ASSERT_EQ(sim::insmod("kvat"), 0);
  EXPECT_EQ(request(KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION), -EINVAL);
  EXPECT_EQ(request(KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION), -EINVAL);
  // The refused switches leave the drives in their boot state.
  EXPECT_EQ(status_word() & kFloppyBits, KVAT_STATUS_FLOPPY_ENCRYPTED);
}

// With no hard disk at load the drives are left alone, show no floppy status and write plain.
// Adding an encrypted disk and rescanning takes them, and writes from then on are encrypted.
TEST_P(DisketteModule, DrivesWaitForTheRescanThatTakesTheFirstHardDisk) {
  sim::Disk& fd0 = add_drive(0);
  const void* own = queueFunction(fd0.queue());
  kvat_test::HandoverSpec block;
  block.policy_bits = kSwitchingPolicy;
  kvat_test::write_handover_block(block);
  ASSERT_EQ(sim::insmod("kvat"), 0);
  EXPECT_EQ(queueFunction(fd0.queue()), own);
  EXPECT_EQ(status_word() & kFloppyBits, 0u);
  EXPECT_EQ(written(fd0, 0, 100, 1), Held::Plain);

  kvat_test::add_encrypted_disk(*machine_, "hdb");
  ASSERT_EQ(request(KVAT_IOC_RESCAN_DISKS), 0);
  EXPECT_EQ(status_word() & kFloppyBits, KVAT_STATUS_FLOPPY_ENCRYPTED);
  EXPECT_EQ(written(fd0, 0, 100, 2), Held::Encrypted);
}

// Runs every test under both kernel series and names each instance after its kernel.
INSTANTIATE_TEST_SUITE_P(Kernels, DisketteModule,
                         testing::Values(sim::KernelVersion::Linux26, sim::KernelVersion::Linux24),
                         [](const testing::TestParamInfo<sim::KernelVersion>& kernel) {
                           return kernel.param == sim::KernelVersion::Linux24 ? std::string("Linux24")
                                                                               : std::string("Linux26");
                         });

}  // namespace
