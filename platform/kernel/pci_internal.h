// The kernel's side of the machine's PCI functions: how the simulated hardware puts
// them on the kernel's list.  Platform code only.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/pci.h"

namespace kpci {

struct FunctionSpec {
  unsigned bus = 0;
  unsigned slot = 0;
  unsigned function = 0;
  std::uint32_t class_code = 0;
  std::uint16_t vendor = 0;
  std::uint16_t device = 0;
  std::uint16_t subsystem_vendor = 0;
  std::uint16_t subsystem_device = 0;
  std::uint8_t revision = 0;
  unsigned irq = 0;
};

// Puts a new function on the list in bus order, holding the list's reference.
// Throws std::invalid_argument when the address is taken or out of range.
struct pci_dev* add_function(const FunctionSpec& spec);
// Takes it off the list and drops the list's reference; references still held
// elsewhere are reported, and the function is freed all the same.
void remove_function(struct pci_dev* pdev);

}  // namespace kpci
