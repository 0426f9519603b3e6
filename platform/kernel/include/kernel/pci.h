// PCI functions as the kernel lists them.
//
// The machine's PCI functions are on one list, in bus order, from power-on to
// power-off; the list does not change while the system runs.  Two ways walk it:
//   - pci_find_device / pci_find_class (and the pci_for_each_dev macro) hand out
//     pointers without references, in the style of 2.4 and early 2.6;
//   - pci_get_device / pci_get_class (and for_each_pci_dev) take a reference on the
//     function they return and drop the one on `from`; a walk that stops early drops
//     the last one with pci_dev_put.
#pragma once

#include <atomic>

#include "kernel/device.h"
#include "kernel/list.h"
#include "kernel/types.h"

#define PCI_ANY_ID (~0U)

// Class codes: base class << 16 | subclass << 8 | programming interface.  The USB
// host controllers share class 0x0C03 and differ in their interface.
#define PCI_CLASS_SERIAL_USB 0x0C03
#define PCI_CLASS_SERIAL_USB_UHCI 0x0C0300
#define PCI_CLASS_SERIAL_USB_OHCI 0x0C0310
#define PCI_CLASS_SERIAL_USB_EHCI 0x0C0320

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

struct pci_dev {
  struct list_head global_list;  // on the kernel's list of PCI functions
  unsigned int bus_number;
  unsigned int devfn;
  unsigned short vendor;
  unsigned short device;
  unsigned short subsystem_vendor;
  unsigned short subsystem_device;
  unsigned int class_code;  // 24 bits (the kernel's `class`, a reserved word in C++)
  u8 revision;
  unsigned int irq;
  char slot_name[16];  // "0000:00:07.2"
  struct device dev;
  std::atomic<int> refcount;  // pci_dev_get / pci_dev_put
};

static inline const char* pci_name(const struct pci_dev* pdev) { return pdev->slot_name; }

extern struct list_head pci_devices;

// The next function after `from` (the first when null) whose ids match; PCI_ANY_ID
// matches any.  No reference is taken.
struct pci_dev* pci_find_device(unsigned int vendor, unsigned int device, const struct pci_dev* from);
// The next function whose 24-bit class equals `class_code`.  No reference is taken.
struct pci_dev* pci_find_class(unsigned int class_code, const struct pci_dev* from);

// The same with references: the result carries one, and the one on `from` is dropped.
struct pci_dev* pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev* from);
struct pci_dev* pci_get_class(unsigned int class_code, struct pci_dev* from);
struct pci_dev* pci_dev_get(struct pci_dev* pdev);
void pci_dev_put(struct pci_dev* pdev);

#define pci_dev_g(n) list_entry(n, struct pci_dev, global_list)
// Every function in bus order, without references.
#define pci_for_each_dev(pdev) \
  for (pdev = pci_dev_g(pci_devices.next); &(pdev)->global_list != &pci_devices; \
       pdev = pci_dev_g((pdev)->global_list.next))
// Every function in bus order, holding a reference on the one visited.
#define for_each_pci_dev(pdev) while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr)
