// The module's removable-media thread "kvat_rd" on a running machine: the USB
// controllers the start-up finds, sticks plugged and unplugged while the thread runs,
// the thread's period and its signals, and its end at unload.
#include <gtest/gtest.h>
#include <sim/gtest.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <kernel/fs.h>
#include <sim/block.h>

#include "handover_block.h"
#include "kvat/kelvatra.h"
#include "platform/machine/disk.h"
#include "platform/machine/peripherals.h"
#include "road.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class UsbThread : public testing::Test {
 protected:
  void SetUp() override {
    kernel_ = std::make_unique<sim::Kernel>(sim::KernelConfig{.cpus = 2});
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kvat-usbthread-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    // usb-storage's own references would read as the module's at unload.
    for (const std::string& name : plugged_) {
      if (peripherals_ && usb().connected(name)) usb().unplug(name);
    }
    if (sim::module_loaded("kvat")) {
      EXPECT_EQ(sim::rmmod("kvat", true), 0);
    }
    for (block_device* bdev : opened_) blkdev_put(bdev);
    opened_.clear();
    peripherals_.reset();
    machine_.reset();
    for (const auto& a : sim::outstanding("kvat")) ADD_FAILURE() << "left behind: " << a.site;
    for (const auto& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
    kernel_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An encrypted hard disk, so that the driver becomes active, and the peripherals
  // described.
  void build(std::string_view peripherals) {
    machine_ = std::make_unique<sim::Machine>();
    kvat_test::add_encrypted_disk(*machine_, "hda");
    peripherals_ = std::make_unique<sim::Peripherals>(*machine_, sim::parse_peripherals(peripherals, dir_));
  }

  int load(std::string_view params = {}, std::uint8_t policy_bits = 0x05) {
    kvat_test::HandoverSpec block;
    block.policy_bits = policy_bits;
    kvat_test::write_handover_block(block);
    sim::take_klog();
    return sim::insmod("kvat", params);
  }

  static kvat_generic_data* generic() {
    return static_cast<kvat_generic_data*>(sim::module_symbol("kvat", "kvat_generic"));
  }
  static int thread() { return sim::find_task("kvat_rd"); }
  static std::string proc(std::string_view path) {
    std::string text;
    loff_t offset = 0;
    std::vector<char> buffer(4096);
    for (long n; (n = sim::proc_read(path, &offset, buffer)) > 0;)
      text.append(buffer.data(), static_cast<std::size_t>(n));
    return text;
  }
  static bool logged(std::string_view line) {
    for (const auto& l : sim::klog()) {
      if (l.text == line) return true;
    }
    return false;
  }

  // Lets virtual time pass in steps of a tenth of a second until `done` holds.
  template <class Pred>
  static bool run_until(Pred done) {
    for (int i = 0; i < 400; i++) {
      if (done()) return true;
      sim::advance_jiffies(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  sim::Usb& usb() { return peripherals_->usb(); }
  void plug(const std::string& name) {
    usb().plug(name);
    usb().settle();
    plugged_.push_back(name);
  }
  bool hooked(std::string_view stick) {
    sim::Disk* disk = usb().disk(stick);
    return disk && disk->queue()->make_request_fn.load() != own_fn_;
  }

  // Writes through the stick and tells whether the medium holds the data as written.
  bool written_plain(std::string_view stick, std::uint64_t sector) {
    sim::Disk* disk = usb().disk(stick);
    block_device* bdev = bdget(disk->devt());
    EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
    opened_.push_back(bdev);
    const Bytes data = kvat_test::pattern(2048, static_cast<std::uint32_t>(sector));
    EXPECT_EQ(sim::block_write(bdev, sector, data), 0);
    disk->drain();
    Bytes medium(data.size());
    disk->read(sector, medium);
    Bytes back(data.size());
    EXPECT_EQ(sim::block_read(bdev, sector, back), 0);
    EXPECT_EQ(back, data);
    return medium == data;
  }

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::Peripherals> peripherals_;
  make_request_fn* own_fn_ = nullptr;
  std::vector<std::string> plugged_;

 private:
  std::unique_ptr<sim::Kernel> kernel_;
  std::filesystem::path dir_;
  std::vector<block_device*> opened_;
};

constexpr const char* kStickMachine =
    "usb-host name=usb1 type=uhci ports=4\n"
    "usb-settle jiffies=0\n"
    "usb-storage name=a at=usb1:1 size=4096 plugged=no\n"
    "usb-storage name=b at=usb1:2 size=4096 plugged=no\n";

constexpr std::uint8_t kRdEncryptedAtBoot = 0x10;

TEST_F(UsbThread, StickPluggedWhileRunningIsTakenAndReleasedWhenUnplugged) {
  build(kStickMachine);
  ASSERT_EQ(load("thread_period=5 usb_detection_delay=1", kRdEncryptedAtBoot), 0);
  EXPECT_FALSE(logged("Kelvatra: no valid USB controller found!"));
  EXPECT_TRUE(generic()->flags.usb_controller_uhci);
  EXPECT_TRUE(generic()->flags.usb_buslist_detected);
  EXPECT_NE(proc("driver/kvat/kelvatra").find("USB buslist detected: TRUE\n"), std::string::npos);

  plug("a");
  own_fn_ = usb().disk("a")->queue()->make_request_fn.load();
  // Hooked at once, and written to once it is decided encrypted.
  ASSERT_TRUE(run_until([&] {
    return hooked("a") && proc("driver/kvat/sda").find("encryption status: KELVATRA_HD_CRYPTED\n") !=
                              std::string::npos;
  }));
  EXPECT_FALSE(written_plain("a", 100));
  EXPECT_TRUE(sim::proc_lookup("driver/kvat/sda").has_value());

  usb().unplug("a");
  ASSERT_TRUE(run_until([] { return !sim::proc_lookup("driver/kvat/sda").has_value(); }));
  EXPECT_EQ(sim::rmmod("kvat", true), 0);
}

TEST_F(UsbThread, WithoutUsbControllerTheThreadRunsWithoutBusList) {
  build("pci class=0x020000 vendor=0x8086 device=0x100e\n");
  ASSERT_EQ(load(), 0);
  EXPECT_TRUE(logged("Kelvatra: no valid USB controller found!"));
  EXPECT_NE(thread(), 0);
  EXPECT_FALSE(generic()->flags.usb_controller_uhci);
  EXPECT_FALSE(generic()->flags.usb_controller_ohci);
  // It goes on looking for a bus list in passing time, and sleeps between its tries.
  const int pid = thread();
  for (int i = 0; i < 10; i++) {
    sim::advance_jiffies(1000);
    ASSERT_TRUE(sim::eventually([&] { return sim::task_sleeping(pid); }));
  }
  EXPECT_FALSE(generic()->flags.usb_buslist_detected);
  EXPECT_NE(proc("driver/kvat/kelvatra").find("USB buslist detected: FALSE\n"), std::string::npos);
}

// A period the retry arithmetic cannot take (it would divide by zero, and 0 would
// leave no pause) is brought into 1 to 10: the thread sleeps between its rounds.
TEST_F(UsbThread, PeriodOutsideItsRangeIsClampedAndTheThreadSleeps) {
  for (const char* params : {"thread_period=0", "thread_period=200"}) {
    build("pci class=0x020000 vendor=0x8086 device=0x100e\n");
    ASSERT_EQ(load(params), 0) << params;
    const int pid = thread();
    ASSERT_NE(pid, 0);
    for (int i = 0; i < 20; i++) {
      sim::advance_jiffies(100);
      ASSERT_TRUE(sim::eventually([&] { return sim::task_sleeping(pid); })) << params;
    }
    EXPECT_EQ(sim::rmmod("kvat", true), 0);
    EXPECT_EQ(thread(), 0);
    peripherals_.reset();
    machine_.reset();
  }
}

// SIGTERM and SIGCONT each end one sleep early, and only one: the thread then sleeps
// its period again.
TEST_F(UsbThread, SignalEndsOneSleepEarly) {
  build(kStickMachine);
  ASSERT_EQ(load("thread_period=10"), 0);
  const int pid = thread();
  ASSERT_TRUE(sim::eventually([&] { return sim::task_sleeping(pid); }));

  plug("a");
  sim::send_signal(pid, SIGTERM);
  ASSERT_TRUE(sim::eventually([] { return sim::proc_lookup("driver/kvat/sda").has_value(); }));

  // The signal is spent: no pass runs until the period is over.
  plug("b");
  own_fn_ = usb().disk("b")->queue()->make_request_fn.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sim::proc_lookup("driver/kvat/sdb").has_value());

  sim::send_signal(pid, SIGCONT);
  ASSERT_TRUE(sim::eventually([] { return sim::proc_lookup("driver/kvat/sdb").has_value(); }));
  EXPECT_TRUE(sim::eventually([&] { return sim::task_sleeping(pid); }));
  ASSERT_TRUE(run_until([&] { return hooked("b"); }));
}

// The unload's kill signal ends the thread's sleep at once: no time has to pass.
TEST_F(UsbThread, UnloadWhileTheThreadSleepsEndsItAtOnce) {
  build(kStickMachine);
  ASSERT_EQ(load("thread_period=10"), 0);
  const int pid = thread();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(sim::eventually([&] { return sim::task_sleeping(pid); }));
  const unsigned long before = sim::jiffies();
  EXPECT_EQ(sim::rmmod("kvat", true), 0);
  EXPECT_EQ(sim::jiffies(), before);
  EXPECT_EQ(thread(), 0);
  EXPECT_TRUE(logged("Done."));
}

}  // namespace
