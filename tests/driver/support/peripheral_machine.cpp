/*
 * Gives each USB test a machine whose peripherals are built from a text description, in a
 * temporary folder of its own. It also starts the driver with a raw policy word and reads the USB
 * bus list.
 */
#include "peripheral_machine.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kvat/kelvatra.h"
#include "kvat/usb_detection.h"

namespace kvat_test {

void PeripheralRoadTest::SetUp() {
  RoadTest::SetUp();
  static std::atomic<int> counter{0};
  // The pid and a per-process counter keep apart the folders of parallel processes and of repeated
  // tests.
  dir_ = std::filesystem::temp_directory_path() /
         ("kvat-usb-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
}

void PeripheralRoadTest::TearDown() {
  // The peripherals were built on the machine, which RoadTest::TearDown resets, so they go first.
  peripherals_.reset();
  RoadTest::TearDown();
  std::filesystem::remove_all(dir_);
}

void PeripheralRoadTest::build_machine(std::string_view description) {
  std::string rest;
  // parse_peripherals takes out the peripheral part of the description and leaves the rest in rest
  // for the machine parser.
  sim::PeripheralsDescription p = sim::parse_peripherals(description, dir_, &rest);
  machine_ = std::make_unique<sim::Machine>();
  machine_->build(sim::parse_machine_description(rest, dir_));
  peripherals_ = std::make_unique<sim::Peripherals>(*machine_, p);
  usb().set_settle_delay(0);
  usb().settle();
}

void UsbPassTest::TearDown() {
  // USB records are removed before the base tear-down stops the driver.
  kv_removeAllRd();
  usb_buslist = nullptr;
  PeripheralRoadTest::TearDown();
}

void UsbPassTest::build(std::string_view description, std::uint32_t policy) {
  build_machine(description);
  start_driver(KELVATRA_ALGO_ID_AES_128);
  // The 32-bit policy word is copied byte for byte over the flag bits.
  std::memcpy(&kvat_generic.flags, &policy, sizeof(policy));
  ASSERT_EQ(kv_getUsbBusList(&usb_buslist), 0);
}

}  // namespace kvat_test
