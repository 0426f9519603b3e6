/*
 * Puts PCI functions on the kernel's list for the simulated bus and keeps them, in the order
 * added, so that the destructor can take them off again. A function with no slot gets the lowest
 * free device number on bus 0 from 1 upward.
 */
#include "platform/machine/pci_bus.h"

#include <algorithm>
#include <stdexcept>

#include "platform/kernel/pci_internal.h"

namespace sim {

PciBus::~PciBus() {
  // Takes functions off in the reverse of the order add put them on.
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) kpci::remove_function(*it);
}

struct pci_dev* PciBus::add(const PciFunctionSpec& spec) {
  unsigned slot = 0;
  if (spec.slot) {
    slot = *spec.slot;
  } else {
    // Slot 0 is the host bridge's on a PC; hand out the others in order.
    slot = 1;
    auto used = [&](unsigned s) {
      return std::any_of(functions_.begin(), functions_.end(), [&](const struct pci_dev* p) {
        // Only functions on bus 0 hold a slot here; PCI_SLOT takes the device number out of devfn.
        return p->bus_number == 0 && PCI_SLOT(p->devfn) == s;
      });
    };
    while (slot < 32 && used(slot)) slot++;
    // Reaching 32 means every slot from 1 to 31 is taken.
    if (slot == 32) throw std::invalid_argument("no free PCI slot");
  }
  kpci::FunctionSpec f;
  f.slot = slot;
  f.function = spec.function;
  f.class_code = spec.class_code;
  f.vendor = spec.vendor;
  f.device = spec.device;
  f.subsystem_vendor = spec.subsystem_vendor;
  f.subsystem_device = spec.subsystem_device;
  f.revision = spec.revision;
  // An irq of 0 means none was given. The default rotates over 9, 10 and 11 by how many functions
  // are already on: the first gets 9, the second 10, the third 11, the fourth 9 again.
  f.irq = spec.irq ? spec.irq : 9 + static_cast<unsigned>(functions_.size()) % 3;
  struct pci_dev* pdev = kpci::add_function(f);
  functions_.push_back(pdev);
  return pdev;
}

}  // namespace sim
