// The road's fixture on a machine with peripherals (USB hosts and sticks, card
// readers) described in text, in a folder of its own that goes with the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/machine/peripherals.h"
#include "road.h"

namespace kvat_test {

class PeripheralRoadTest : public RoadTest {
 protected:
  void SetUp() override;
  // Drops the peripherals before the machine, then the folder.
  void TearDown() override;
  // The machine and its peripherals; USB sticks settle at once.
  void build_machine(std::string_view description);
  sim::Usb& usb() { return peripherals_->usb(); }

  std::filesystem::path dir_;
  std::unique_ptr<sim::Peripherals> peripherals_;
};

// The removable-media passes' fixture: the machine, the driver's start-up steps, the
// policy bits and the USB bus list found; every USB record goes at tear-down.
class UsbPassTest : public PeripheralRoadTest {
 protected:
  void TearDown() override;
  void build(std::string_view description, std::uint32_t policy);
};

}  // namespace kvat_test
