// The simulated PC's PCI bus: the functions on it, as the kernel lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/pci.h"

namespace sim {

struct PciFunctionSpec {
  std::optional<unsigned> slot;  // device number on bus 0; default: the first free one
  unsigned function = 0;
  std::uint32_t class_code = 0;  // base class << 16 | subclass << 8 | interface
  std::uint16_t vendor = 0;
  std::uint16_t device = 0;
  std::uint16_t subsystem_vendor = 0;
  std::uint16_t subsystem_device = 0;
  std::uint8_t revision = 0;
  unsigned irq = 0;
};

class PciBus {
 public:
  PciBus() = default;
  ~PciBus();  // takes its functions off the kernel's list
  PciBus(const PciBus&) = delete;
  PciBus& operator=(const PciBus&) = delete;

  // Puts a function on the kernel's list.  Throws std::invalid_argument when its
  // address is taken or out of range, or no slot is free.
  struct pci_dev* add(const PciFunctionSpec& spec);
  const std::vector<struct pci_dev*>& functions() const { return functions_; }

 private:
  std::vector<struct pci_dev*> functions_;
};

}  // namespace sim
