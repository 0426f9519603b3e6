// The kernel's list of PCI functions and the lookups drivers walk it with.
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "kernel/pci.h"
#include "platform/kernel/core.h"
#include "platform/kernel/pci_internal.h"

// Keeps every PCI function on one global list ordered by bus address, and provides lookups that
// walk it from a given function. add_function inserts a function holding the list's own reference
// of 1, and remove_function unlinks and frees it. pci_get_device and pci_get_class take a
// reference on the function they find and drop the one on `from`, while pci_find_device and
// pci_find_class take none. When a module goes away, references above the list's own are reported,
// and at shutdown any functions still on the list are freed.
LIST_HEAD(pci_devices);

namespace {

// Guards the list's links; the list changes only while a machine is built or taken
// down, so the lockless pci_for_each_dev of a running system sees it still.
std::mutex list_mutex;

// The bus number sits above the 8 devfn bits, so bus 1 with devfn 0x08 gives 0x108. Comparing
// these values orders functions by bus, then slot, then function.
unsigned long address(const struct pci_dev* pdev) { return (pdev->bus_number << 8) | pdev->devfn; }

bool ids_match(const struct pci_dev* pdev, unsigned vendor, unsigned device) {
  // PCI_ANY_ID in either argument matches any value of that id.
  return (vendor == PCI_ANY_ID || vendor == pdev->vendor) && (device == PCI_ANY_ID || device == pdev->device);
}

// The next function after `from` that `match` accepts; list_mutex held.
template <class Match>
struct pci_dev* next_locked(const struct pci_dev* from, Match match) {
  // A null `from` starts at the head, so the whole list is searched. Otherwise the search begins
  // just after `from`, which must still be linked into the list.
  const struct list_head* pos = from ? from->global_list.next : pci_devices.next;
  for (; pos != &pci_devices; pos = pos->next) {
    struct pci_dev* pdev = pci_dev_g(const_cast<struct list_head*>(pos));
    if (match(pdev)) return pdev;
  }
  return nullptr;
}

void drop(struct pci_dev* pdev) {
  int before = pdev->refcount.fetch_sub(1);
  // A count of 1 is the list's own reference, so a put that would take it, or go below it, is
  // undone and reported. This never frees the function; only remove_function does.
  if (before <= 1) {
    pdev->refcount.fetch_add(1);
    kcore::report("pci", std::string("pci_dev_put of ") + pci_name(pdev) + " without a reference");
  }
}

// A module that goes away must have given back every reference it took.
void check_module_references(const sim_module* m) {
  std::lock_guard lock(list_mutex);
  struct list_head* pos;
  list_for_each(pos, &pci_devices) {
    struct pci_dev* pdev = pci_dev_g(pos);
    // One reference always belongs to the list itself; anything above it on any function is
    // reported when a module is gone.
    int extra = pdev->refcount.load() - 1;
    if (extra > 0) {
      kcore::report("leak", kcore::module_name(m) + ": " + std::to_string(extra) + " reference(s) on PCI function " +
                                pci_name(pdev) + " not given back");
    }
  }
}

const bool registered = [] {
  // Runs once during static initialization, so both hooks are in place before any machine is
  // built.
  kcore::on_module_gone(check_module_references);
  // A machine that was not taken down leaves its functions behind: forget them.
  kcore::on_shutdown([] {
    std::lock_guard lock(list_mutex);
    while (!list_empty(&pci_devices)) {
      // Frees each remaining function without looking at its reference count.
      struct pci_dev* pdev = pci_dev_g(pci_devices.next);
      list_del(&pdev->global_list);
      delete pdev;
    }
  });
  return true;
}();

}  // namespace

struct pci_dev* pci_find_device(unsigned int vendor, unsigned int device, const struct pci_dev* from) {
  std::lock_guard lock(list_mutex);
  return next_locked(from, [&](const struct pci_dev* p) { return ids_match(p, vendor, device); });
}

struct pci_dev* pci_find_class(unsigned int class_code, const struct pci_dev* from) {
  std::lock_guard lock(list_mutex);
  return next_locked(from, [&](const struct pci_dev* p) { return p->class_code == class_code; });
}

struct pci_dev* pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev* from) {
  struct pci_dev* found;
  {
    std::lock_guard lock(list_mutex);
    found = next_locked(from, [&](const struct pci_dev* p) { return ids_match(p, vendor, device); });
    // The reference is taken while the lock is still held, before `from` is let go.
    if (found) found->refcount.fetch_add(1);
  }
  // `from` is dropped only after the search, because next_locked starts from its link.
  if (from) pci_dev_put(from);
  return found;
}

struct pci_dev* pci_get_class(unsigned int class_code, struct pci_dev* from) {
  struct pci_dev* found;
  {
    std::lock_guard lock(list_mutex);
    found = next_locked(from, [&](const struct pci_dev* p) { return p->class_code == class_code; });
    if (found) found->refcount.fetch_add(1);
  }
  if (from) pci_dev_put(from);
  return found;
}

struct pci_dev* pci_dev_get(struct pci_dev* pdev) {
  if (pdev) pdev->refcount.fetch_add(1);
  return pdev;
}

void pci_dev_put(struct pci_dev* pdev) {
  if (pdev) drop(pdev);
}

struct pci_dev* kpci::add_function(const FunctionSpec& spec) {
  // Bus, slot and function must fit their 8, 5 and 3 bits.
  if (spec.bus > 255 || spec.slot > 31 || spec.function > 7) throw std::invalid_argument("PCI address out of range");
  auto* pdev = new ::pci_dev{};
  pdev->bus_number = spec.bus;
  pdev->devfn = PCI_DEVFN(spec.slot, spec.function);
  pdev->vendor = spec.vendor;
  pdev->device = spec.device;
  pdev->subsystem_vendor = spec.subsystem_vendor;
  pdev->subsystem_device = spec.subsystem_device;
  // Only the low 24 bits of the class code are kept.
  pdev->class_code = spec.class_code & 0xFFFFFF;
  pdev->revision = spec.revision;
  pdev->irq = spec.irq;
  // For example, bus 0, slot 3, function 1 gives "0000:00:03.1".
  std::snprintf(pdev->slot_name, sizeof pdev->slot_name, "0000:%02x:%02x.%u", spec.bus, spec.slot, spec.function);
  std::snprintf(pdev->dev.bus_id, sizeof pdev->dev.bus_id, "%s", pdev->slot_name);
  pdev->refcount.store(1);

  std::lock_guard lock(list_mutex);
  struct list_head* pos;
  list_for_each(pos, &pci_devices) {
    unsigned long there = address(pci_dev_g(pos));
    if (there == address(pdev)) {
      std::string name = pdev->slot_name;
      delete pdev;
      throw std::invalid_argument("PCI address " + name + " is taken");
    }
    // The list is kept sorted, so the scan stops at the first higher address. pos then points
    // there, or at the head when no address is higher.
    if (there > address(pdev)) break;
  }
  // Inserting before the head places the new function at the end of the list.
  list_add_tail(&pdev->global_list, pos);  // before the first function with a higher address
  return pdev;
}

void kpci::remove_function(struct pci_dev* pdev) {
  {
    std::lock_guard lock(list_mutex);
    list_del(&pdev->global_list);
  }
  // References still held elsewhere are only reported; the function is freed regardless.
  int extra = pdev->refcount.load() - 1;
  if (extra > 0) {
    kcore::report("pci", std::string("PCI function ") + pci_name(pdev) + " removed while " + std::to_string(extra) +
                             " reference(s) are held");
  }
  delete pdev;
}
