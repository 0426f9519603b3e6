// The module kvat.ko loaded and unloaded through the simulated module loader: the
// outcomes of a load with their messages, status, control device, /proc view and the
// keys of the hand-over block; the rescan; the unload; the control device's answers.
#include <gtest/gtest.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kernel/miscdevice.h>
#include <sim/block.h>

#include "handover_block.h"
#include "road.h"
#include "abi/control.h"
#include "kvat/kelvatra.h"

namespace {

using kvat_test::HandoverSpec;

constexpr int kKeysNone = -2;  // no keys in low memory: the load must write nothing there

class ModuleLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    kernel_ = std::make_unique<sim::Kernel>(sim::KernelConfig{.cpus = 2});
  }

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

  int load(std::string_view params = {}) {
    sim::take_klog();
    return sim::insmod("kvat", params);
  }

  static std::vector<std::string> log() {
    std::vector<std::string> lines;
    for (const auto& line : sim::take_klog()) lines.push_back(line.text);
    return lines;
  }

  static kvat_generic_data* generic() {
    return static_cast<kvat_generic_data*>(sim::module_symbol("kvat", "kvat_generic"));
  }

  static std::optional<int> control_minor() {
    for (const auto& device : sim::misc_devices()) {
      if (device.name == "kvat") return device.minor;
    }
    return std::nullopt;
  }

  // A request as a process would send it: the argument's memory mapped as the
  // caller's for the call.
  static int request(unsigned int cmd, const void* arg, std::size_t mapped) {
    auto* misc = static_cast<miscdevice*>(sim::module_symbol("kvat", "kelvatra_miscdev"));
    std::optional<sim::UserMapping> mapping;
    if (mapped) mapping.emplace(arg, mapped);
    return misc->fops->ioctl(nullptr, nullptr, cmd, reinterpret_cast<unsigned long>(arg));
  }
  static int request_buffer(unsigned int cmd, kvat_ioctl_buffer& buffer) {
    std::optional<sim::UserMapping> data;
    if (buffer.data && buffer.size) data.emplace(buffer.data, buffer.size);
    return request(cmd, &buffer, sizeof(buffer));
  }
  static u32 status_word() {
    u32 word = 0;
    EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_STATUS, &word, sizeof(word)), 0);
    return word;
  }

  // Reads a /proc file in pieces of `chunk` bytes.
  static std::string proc(std::string_view path, std::size_t chunk = 4096) {
    std::string text;
    loff_t offset = 0;
    std::vector<char> buffer(chunk);
    for (;;) {
      const long n = sim::proc_read(path, &offset, buffer);
      if (n <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
  }

  // A disk of the machine with one partition; with a product table saying "encrypted"
  // unless plain.
  sim::Disk& add_disk(const std::string& name, bool encrypted = true) {
    if (!machine_) machine_ = std::make_unique<sim::Machine>();
    sim::DiskSpec spec;
    spec.bus = name.rfind("sd", 0) == 0 ? sim::Bus::Scsi : sim::Bus::Ide;
    spec.name = name;
    spec.sectors = kvat_test::kDiskSectors;
    sim::Disk& disk = machine_->add_disk(spec);
    kvat_test::write_partition_table(
        disk, 0, {{0x83, kvat_test::kPartitionStart,
                   static_cast<std::uint32_t>(kvat_test::kDiskSectors - kvat_test::kPartitionStart)}});
    if (encrypted) kvat_test::write_product_table(disk, KELVATRA_HD_CRYPTED, nullptr);
    kvat_test::reread_partitions(disk);
    return disk;
  }

  block_device* open(sim::Disk& disk) {
    block_device* bdev = bdget(MKDEV(disk.gendisk()->major, disk.gendisk()->first_minor));
    EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
    opened_.push_back(bdev);
    return bdev;
  }

  // Writes a pattern through the block device and tells whether the medium holds it
  // as written (a disk the driver does not intercept) or otherwise (encrypted).
  bool written_plain(sim::Disk& disk, std::uint64_t sector) {
    const std::vector<std::uint8_t> data = kvat_test::pattern(4096, static_cast<std::uint32_t>(sector));
    EXPECT_EQ(sim::block_write(open(disk), sector, data), 0);
    disk.drain();
    std::vector<std::uint8_t> medium(data.size());
    disk.read(sector, medium);
    return medium == data;
  }

  std::unique_ptr<sim::Machine> machine_;

 private:
  std::unique_ptr<sim::Kernel> kernel_;
  std::vector<block_device*> opened_;
};

const std::string kVersion = "Kelvatra driver version 0.8";
const std::string kNoUsb = "Kelvatra: no valid USB controller found!";

struct LoadCase {
  const char* name;
  std::optional<HandoverSpec> block;
  const char* params;
  int result;
  std::vector<std::string> messages;  // after the version and USB lines
  u32 driver_status;
  u32 status_argument;
  bool control_device;
  bool proc_view;
  int keys;             // 1 kept, 0 wiped
  bool self_reference;  // only a forced unload removes it
  bool done_line;       // the unload ends with "Done."
};

HandoverSpec block(void (*change)(HandoverSpec&) = nullptr) {
  HandoverSpec spec;
  if (change) change(spec);
  return spec;
}

const LoadCase kLoadCases[] = {
    {"InstallationModeAskedFor", block(), "install=1", 0,
     {"Kelvatra: Installation mode activated."}, 0x00800000, 0, true, true, 1, true, false},
    {"InstallationModeWithoutBlock", std::nullopt, "", 0,
     {"Kelvatra: Installation mode activated."}, 0x00820000, 0, true, true, kKeysNone, true, false},
    {"PolicyRecordMissing", block([](HandoverSpec& s) { s.policy = false; }), "", 0,
     {"Kelvatra not installed!"}, 0x01000000, 0, false, true, 0, false, true},
    {"TagWrong", block([](HandoverSpec& s) { s.tag = 0x1234; }), "", 0,
     {"Kelvatra not installed!"}, 0x00040000, 0, false, true, 0, false, true},
    // No keys in the block at all, so nothing there to wipe or keep.
    {"BaseInfoRecordMissing", block([](HandoverSpec& s) { s.base_info = false; }), "", 0,
     {"Kelvatra not installed!"}, 0x00080000, 0, false, true, kKeysNone, false, true},
    {"HardDiskAlgorithmUnsupported", block([](HandoverSpec& s) { s.hd_algorithm = 2; }), "", 0,
     {"Kelvatra not installed!"}, 0x80100000, 2, false, true, 0, false, true},
    // Only the diskettes are refused: the load goes on to the hard disks (none here),
    // and the status word's algorithm bit, which says the hard disks' algorithm is
    // unknown, stays clear.
    {"DisketteAlgorithmUnsupported", block([](HandoverSpec& s) { s.fd_algorithm = 4; }), "", 0,
     {"Kelvatra: unsupported FD algorithm!",
      "Kelvatra: no diskette key: encrypted diskettes are refused!",
      "Kelvatra: no encrypted HD found!"},
     0x00200000, 0, true, true, 1, false, true},
    {"NoEncryptedDiskWaitsForRescan", block(), "", 0, {"Kelvatra: no encrypted HD found!"},
     0x00200000, 0, true, true, 1, false, true},
};

class LoadOutcome : public ModuleLoadTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadOutcome, LeavesItsStateAndUnloadsWithoutTrace) {
  const LoadCase& c = GetParam();
  if (c.block) kvat_test::write_handover_block(*c.block);
  sim::snapshot_low_memory();
  ASSERT_EQ(load(c.params), c.result);

  std::vector<std::string> expected = {kVersion, kNoUsb};
  expected.insert(expected.end(), c.messages.begin(), c.messages.end());
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(generic()->driver_status, c.driver_status);
  EXPECT_EQ(generic()->status_argument, c.status_argument);
  EXPECT_EQ(control_minor(), c.control_device ? std::optional<int>(233) : std::nullopt);
  EXPECT_EQ(generic()->device_minor, c.control_device ? 233 : 0);
  EXPECT_EQ(sim::proc_lookup("driver/kvat/kelvatra").has_value(), c.proc_view);
  if (c.keys != kKeysNone) {
    EXPECT_EQ(kvat_test::handover_keys_state(), c.keys);
  } else {
    EXPECT_TRUE(sim::changed_low_memory().empty());
  }

  if (c.self_reference) {
    EXPECT_EQ(sim::rmmod("kvat"), -EWOULDBLOCK);
    EXPECT_EQ(sim::rmmod("kvat", true), 0);
  } else {
    EXPECT_EQ(sim::rmmod("kvat"), 0);
  }
  std::vector<std::string> unload = {"Unloading Kelvatra driver ..."};
  if (c.done_line) unload.push_back("Done.");
  EXPECT_EQ(log(), unload);
  EXPECT_FALSE(control_minor().has_value());
  EXPECT_FALSE(sim::proc_lookup("driver/kvat").has_value());
  EXPECT_TRUE(sim::proc_lookup("driver").has_value());
}

INSTANTIATE_TEST_SUITE_P(States, LoadOutcome, testing::ValuesIn(kLoadCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ModuleLoadTest, RefusedLoadForWantOfHardDisksLeavesNothingAndWipesTheKeys) {
  kvat_test::write_handover_block({});
  EXPECT_LT(load("need_hard_disks=1"), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{kVersion, kNoUsb, "Kelvatra: no encrypted HD found!"}));
  EXPECT_FALSE(sim::module_loaded("kvat"));
  EXPECT_FALSE(control_minor().has_value());
  EXPECT_FALSE(sim::proc_lookup("driver/kvat").has_value());
  EXPECT_EQ(kvat_test::handover_keys_state(), 0);
  // Nothing of the refused load stands in the way of the next one.
  EXPECT_EQ(load("install=1"), 0);
}

TEST_F(ModuleLoadTest, RefusedLoadForWantOfCachesLeavesNothing) {
  sim::FaultRule rule;
  rule.kind = sim::AllocKind::SlabCache;
  rule.skip = 1;  // "kvat_request" is made, "kvat_extra" is not
  sim::inject_alloc_failure(rule);
  EXPECT_EQ(load("install=1"), -ENOMEM);
  EXPECT_EQ(log(), (std::vector<std::string>{kVersion, kNoUsb,
                                             "Kelvatra: kvat_req_request alloc: out of memory"}));
  EXPECT_FALSE(sim::module_loaded("kvat"));
  sim::clear_alloc_failures();
  EXPECT_EQ(load("install=1"), 0);
}

TEST_F(ModuleLoadTest, ControlDeviceTakesItsMinorFromTheParameter) {
  ASSERT_EQ(load("install=1 minor=240"), 0);
  EXPECT_EQ(control_minor(), 240);
  EXPECT_NE(proc("driver/kvat/kelvatra").find("device minor: 240\n"), std::string::npos);
}

TEST_F(ModuleLoadTest, ControlDeviceThatCannotRegisterLeavesTheDriverWithout) {
  file_operations fops{};
  miscdevice squatter{233, "other", &fops};
  ASSERT_EQ(misc_register(&squatter), 0);
  kvat_test::write_handover_block({});
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(generic()->device_minor, 0);
  EXPECT_EQ(generic()->driver_status, KVAT_STATUS_NO_HD);
  EXPECT_EQ(sim::rmmod("kvat"), 0);  // nothing of the device is given back
  EXPECT_EQ(misc_deregister(&squatter), 0);
}

TEST_F(ModuleLoadTest, ActiveDriverTakesTheEncryptedDisksAndGivesThemBackAtForcedUnload) {
  sim::Disk& hdb = add_disk("hdb");
  sim::Disk& sda = add_disk("sda");
  sim::Disk& hdc = add_disk("hdc", false);
  kvat_test::write_handover_block({});
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{kVersion, kNoUsb, "Kelvatra activated for disk: hdb sda "}));
  EXPECT_EQ(generic()->driver_status, KVAT_STATUS_OK);
  EXPECT_EQ(status_word(), KVAT_STATUS_OK | KVAT_STATUS_HD_CRYPTED | KVAT_STATUS_DEINSTALLATION_ALLOWED);
  EXPECT_EQ(control_minor(), 233);
  EXPECT_TRUE(sim::proc_lookup("driver/kvat/hdb").has_value());
  EXPECT_TRUE(sim::proc_lookup("driver/kvat/sda").has_value());
  EXPECT_FALSE(sim::proc_lookup("driver/kvat/hdc").has_value());
  EXPECT_EQ(kvat_test::handover_keys_state(), 0);
  EXPECT_FALSE(written_plain(hdb, 2000));
  EXPECT_FALSE(written_plain(sda, 2000));
  EXPECT_TRUE(written_plain(hdc, 2000));

  EXPECT_EQ(sim::rmmod("kvat"), -EWOULDBLOCK);
  EXPECT_EQ(sim::rmmod("kvat", true), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{"Unloading Kelvatra driver ...", "Done."}));
  // The queues are the disks' own again: nothing calls into the module that is gone.
  EXPECT_TRUE(written_plain(hdb, 3000));
  EXPECT_TRUE(written_plain(sda, 3000));
  EXPECT_FALSE(sim::proc_lookup("driver/kvat").has_value());
}

// An unsupported diskette or removable-media algorithm refuses that class only: the
// encrypted hard disk is taken with its own key all the same.
TEST_F(ModuleLoadTest, UnsupportedOtherAlgorithmsStillTakeTheHardDisk) {
  sim::Disk& hdb = add_disk("hdb");
  HandoverSpec spec;
  spec.fd_algorithm = 4;
  spec.rd_algorithm = 0;
  kvat_test::write_handover_block(spec);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       kVersion, kNoUsb, "Kelvatra: unsupported FD algorithm!",
                       "Kelvatra: unsupported RD algorithm!",
                       "Kelvatra: no diskette key: encrypted diskettes are refused!",
                       "Kelvatra: no removable-media key: encrypted removable media are refused!",
                       "Kelvatra activated for disk: hdb "}));
  // The word says what it says of the hard disks: active, their algorithm known.  The
  // drives show the diskette algorithm they are refused for.
  EXPECT_EQ(generic()->driver_status, KVAT_STATUS_OK);
  EXPECT_EQ(status_word() & (KVAT_STATUS_ALGORITHM_NOT_SUPPORTED | KVAT_STATUS_OK), KVAT_STATUS_OK);
  EXPECT_FALSE(written_plain(hdb, 2000));
}

// The keys are wiped once taken: a load after a forced unload finds none, and takes
// no disk rather than encrypting under the zeros.
TEST_F(ModuleLoadTest, ReloadAfterForcedUnloadFindsNoKeys) {
  sim::Disk& hdb = add_disk("hdb");
  kvat_test::write_handover_block({});
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(sim::rmmod("kvat", true), 0);

  ASSERT_EQ(load(), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{kVersion, kNoUsb, "Kelvatra not installed!"}));
  EXPECT_EQ(generic()->driver_status, KVAT_STATUS_NO_BASE_INFO);
  EXPECT_FALSE(control_minor().has_value());
  EXPECT_TRUE(written_plain(hdb, 2000));  // not taken: nothing is encrypted under zeros
}

// ---------------------------------------------------------------------------------
// Rescan

TEST_F(ModuleLoadTest, RescanTakesTheDiskThatAppearedAndCompletesTheStart) {
  add_disk("hda", false);
  kvat_test::write_handover_block({});
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(generic()->driver_status, KVAT_STATUS_NO_HD);

  sim::Disk& hdb = add_disk("hdb");
  log();
  EXPECT_EQ(request(KVAT_IOC_RESCAN_DISKS, nullptr, 0), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{"Kelvatra activated for disk: hdb "}));
  EXPECT_EQ(generic()->driver_status, KVAT_STATUS_OK);
  EXPECT_EQ(kvat_test::handover_keys_state(), 0);
  EXPECT_FALSE(written_plain(hdb, 2000));
  // Once active, a rescan has nothing to do.
  EXPECT_EQ(request(KVAT_IOC_RESCAN_DISKS, nullptr, 0), 0);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(sim::rmmod("kvat"), -EWOULDBLOCK);
}

TEST_F(ModuleLoadTest, RescanWithoutDiskFailsAndKeepsTheKeysForTheNext) {
  kvat_test::write_handover_block({});
  ASSERT_EQ(load(), 0);
  log();
  EXPECT_EQ(request(KVAT_IOC_RESCAN_DISKS, nullptr, 0), -EFAULT);
  EXPECT_EQ(log(), (std::vector<std::string>{"Kelvatra: no encrypted HD found!"}));
  EXPECT_EQ(generic()->driver_status, KVAT_STATUS_NO_HD);
  EXPECT_EQ(kvat_test::handover_keys_state(), 1);

  // The loader's block has gone meanwhile.
  std::memset(sim::low_memory().data() + kvat_test::kBlockAddress, 0, 8);
  EXPECT_EQ(request(KVAT_IOC_RESCAN_DISKS, nullptr, 0), -EFAULT);
  EXPECT_EQ(log(), (std::vector<std::string>{"Kelvatra logon data not found"}));
}

TEST_F(ModuleLoadTest, RescanIsRefusedInInstallationMode) {
  ASSERT_EQ(load("install=1"), 0);
  log();
  EXPECT_EQ(request(KVAT_IOC_RESCAN_DISKS, nullptr, 0), -EFAULT);
  EXPECT_TRUE(log().empty());
}

// ---------------------------------------------------------------------------------
// Control device

TEST_F(ModuleLoadTest, StatusWordAddsTheListStateToTheDriverState) {
  ASSERT_EQ(load("install=1"), 0);
  EXPECT_EQ(status_word(), 0x00800008u);
  u32 device = 0xFFFF;
  EXPECT_EQ(request(KVAT_IOC_GET_INSTALL_DEVICE, &device, sizeof(device)), 0);
  EXPECT_EQ(device, 0u);
}

// The request, its argument record and the answer are written and read byte by byte
// here, not through the shared definitions, so a wrong shared layout fails this test.
TEST_F(ModuleLoadTest, PolicyBitsShowInTheStatusWordAndTheDriverInformation) {
  kvat_test::write_handover_block({});  // policy: deinstallation allowed, diskettes encrypted
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(status_word(), 0x00202008u);

  auto le = [](const u8* at, std::size_t n) {
    u32 v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | at[i];
    return v;
  };
  std::array<u8, 64> data;
  data.fill(0xA5);
  // size 64 at 0, arg1 to arg3 at 4 to 15, the native data pointer at 16.
  std::array<u8, 24> record{64};
  u8* const address = data.data();
  std::memcpy(record.data() + 16, &address, sizeof(address));
  {
    sim::UserMapping answer(data.data(), data.size());
    ASSERT_EQ(request(0xC014AA10u, record.data(), record.size()), 0);  // get driver info
  }
  EXPECT_EQ(le(&record[0], 4), data.size());
  EXPECT_EQ(le(&data[0], 4), 0x00202008u);  // status word
  EXPECT_EQ(data[4], 8);                    // driver version low
  EXPECT_EQ(data[5], 0);                    // and high
  EXPECT_EQ(le(&data[6], 2), 0u);           // loader version
  EXPECT_EQ(data[8], 0);                    // product type
  EXPECT_EQ(data[9], 0);                    // installation type
  EXPECT_EQ(data[10], 0xA5);                // padding keeps what was sent
  EXPECT_EQ(data[11], 0xA5);
  EXPECT_EQ(le(&data[20], 4), 0x5u);        // generic flags
  for (std::size_t i = 24; i < data.size(); i++) EXPECT_EQ(data[i], 0xA5) << i;
}

TEST_F(ModuleLoadTest, RequestsOfForeignTypeOrNumberAreNotTheDevices) {
  ASSERT_EQ(load("install=1"), 0);
  u32 word = 0;
  // Refused before the argument is looked at, so an unmapped one does not matter.
  EXPECT_EQ(request(0x8004AA41u, &word, 0), -ENOTTY);
  EXPECT_EQ(request(0x80044209u, &word, 0), -ENOTTY);
  EXPECT_EQ(request(0x0000AA14u, nullptr, 0), -ENOTTY);
  EXPECT_EQ(request(0x8004AA14u, &word, sizeof(word)), -ENOTTY);
}

TEST_F(ModuleLoadTest, BadAddressesAnswerFault) {
  ASSERT_EQ(load("install=1"), 0);
  u32 word = 0;
  EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_STATUS, &word, 0), -EFAULT);  // not the caller's
  EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_STATUS, reinterpret_cast<void*>(~0UL - 1), 0), -EFAULT);
  EXPECT_EQ(request(KVAT_IOC_CHECK_DEVICE, &word, 0), -EFAULT);

  std::array<u8, 40> data{};
  kvat_ioctl_buffer buffer = {static_cast<u32>(data.size()), 0, 0, 0, data.data()};
  EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_INFO, &buffer, 0), -EFAULT);  // the record itself
  // The record is the caller's, its data area is not.
  EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_INFO, &buffer, sizeof(buffer)), -EFAULT);
  EXPECT_EQ(request(KVAT_IOC_GET_CRYPT_DEVICE_INFO, &buffer, sizeof(buffer)), -EFAULT);
  buffer.size = 0x7FFFFFFF;  // more than the caller has
  EXPECT_EQ(request_buffer(KVAT_IOC_GET_DRIVER_INFO, buffer), -EFAULT);
  buffer.data = reinterpret_cast<void*>(~0UL - 8);  // a range that wraps
  buffer.size = 64;
  EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_INFO, &buffer, sizeof(buffer)), -EFAULT);
  // Only as much of the record mapped as the request number says: the record this
  // build reads is longer, and is refused before a byte of it is read.
  kvat_ioctl_buffer good = {static_cast<u32>(data.size()), 0, 0, 0, data.data()};
  sim::UserMapping area(data.data(), data.size());
  EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_INFO, &good, KVAT_IOC_BUFFER_SIZE), -EFAULT);
  EXPECT_EQ(request(KVAT_IOC_GET_DRIVER_INFO, &good, sizeof(good)), 0);
}

TEST_F(ModuleLoadTest, RecordsTooSmallForTheAnswerAreRefused) {
  ASSERT_EQ(load("install=1"), 0);
  std::array<u8, 64> data;
  data.fill(0x5A);
  kvat_ioctl_buffer buffer = {23, 0, 0, 0, data.data()};
  EXPECT_EQ(request_buffer(KVAT_IOC_GET_DRIVER_INFO, buffer), -EINVAL);
  buffer.size = 0;
  EXPECT_EQ(request_buffer(KVAT_IOC_GET_DRIVER_INFO, buffer), -EINVAL);
  buffer.size = 36;
  EXPECT_EQ(request_buffer(KVAT_IOC_GET_CRYPT_DEVICE_INFO, buffer), -EINVAL);
  for (u8 byte : data) EXPECT_EQ(byte, 0x5A);
}

TEST_F(ModuleLoadTest, DescriptorsThatNameNoOpenFile) {
  ASSERT_EQ(load("install=1"), 0);
  for (int fd : {-1, 3, 100000}) {
    int value = fd;
    EXPECT_EQ(request(KVAT_IOC_CHECK_DEVICE, &value, sizeof(value)), -EINVAL) << fd;

    std::array<u8, 40> data;
    data.fill(0x77);
    kvat_ioctl_buffer buffer = {40, static_cast<u32>(fd), 0, 0, data.data()};
    EXPECT_EQ(request_buffer(KVAT_IOC_GET_CRYPT_DEVICE_INFO, buffer), 0) << fd;
    EXPECT_EQ(static_cast<int>(buffer.arg1), -1);
    for (u8 byte : data) EXPECT_EQ(byte, 0x77);
  }
}

// ---------------------------------------------------------------------------------
// /proc view

TEST_F(ModuleLoadTest, InstallationModeShowsFiveLines) {
  ASSERT_EQ(load(), 0);  // no block
  EXPECT_EQ(proc("driver/kvat/kelvatra"),
            "driver status: Installation mode.\n"
            "driver version: 0.8\n"
            "device name: kvat\n"
            "device major: 10\n"
            "device minor: 233\n");
  const auto entry = sim::proc_lookup("driver/kvat/kelvatra");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->mode & 0777, 0400u);
}

const char kWaitingText[] =
    "driver status: No HD found with installed Kelvatra.\n"
    "driver version: 0.8\n"
    "product type: USB (0x00)\n"
    "product release: 0x0000\n"
    "usb-storage support: TRUE\n"
    "installation type: Local (0x00)\n"
    "installation id: 0x0000000000000000\n"
    "deinstallation allowed: TRUE\n"
    "device name: kvat\n"
    "device major: 10\n"
    "device minor: 233\n"
    "thread period for removable device support (1/10 sec.): 5\n"
    "USB buslist detected: FALSE\n"
    "delay for USB device scan (in thread periods) : 1\n";

TEST_F(ModuleLoadTest, DriverTextOfAWaitingDriverReadsTheSameInAnyPieces) {
  kvat_test::write_handover_block({});
  ASSERT_EQ(load("thread_period=261 usb_detection_delay=1"), 0);  // only the low byte shows
  const std::string expected = kWaitingText;
  EXPECT_EQ(proc("driver/kvat/kelvatra"), expected);
  for (std::size_t chunk : {1, 7, 64}) EXPECT_EQ(proc("driver/kvat/kelvatra", chunk), expected) << chunk;
}

TEST_F(ModuleLoadTest, DriverTextOfAFaultyBlockShowsEveryLineWithZeroValues) {
  kvat_test::write_handover_block(block([](HandoverSpec& s) { s.tag = 0x1234; }));
  ASSERT_EQ(load(), 0);
  std::string expected = kWaitingText;
  expected.replace(0, expected.find('\n'), "driver status: Kelvatra tag does not match.");
  expected.replace(expected.find("deinstallation allowed: TRUE"), 28, "deinstallation allowed: FALSE");
  expected.replace(expected.find("device minor: 233"), 17, "device minor: 0");
  EXPECT_EQ(proc("driver/kvat/kelvatra"), expected);
}

}  // namespace
