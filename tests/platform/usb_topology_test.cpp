// The PCI bus and the USB device tree as kernel code walks them: controllers found by
// class, the bus list reached from a root hub, hubs' children, descriptors, and
// devices coming and going.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kernel/pci.h"
#include "kernel/scsi.h"
#include "kernel/usb.h"
#include "kernel/usb_storage.h"
#include "peripheral_support.h"
#include "platform/kernel/core.h"
#include "platform/kernel/usb_internal.h"

namespace {

using kvat_test::peripherals::PeripheralFixture;

class PciTest : public PeripheralFixture {};

TEST_F(PciTest, UsbHostControllersAreFoundByClass) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "pci class=0x020000 vendor=0x8086 device=0x100e\n"
      "usb-host name=usb2 type=ohci\n"
      "usb-host name=usb3 type=ehci\n");

  // The walk the driver makes: every function, USB controllers told apart by interface.
  std::vector<unsigned> interfaces;
  struct pci_dev* pdev;
  pci_for_each_dev(pdev) {
    if ((pdev->class_code >> 8) == PCI_CLASS_SERIAL_USB) interfaces.push_back(pdev->class_code & 0xFF);
  }
  EXPECT_EQ(interfaces, (std::vector<unsigned>{0x00, 0x10, 0x20}));

  struct pci_dev* uhci = pci_find_class(PCI_CLASS_SERIAL_USB_UHCI, nullptr);
  ASSERT_NE(uhci, nullptr);
  EXPECT_EQ(uhci, usb().pci_function("usb1"));
  EXPECT_EQ(uhci->vendor, 0x8086);
  EXPECT_EQ(pci_find_class(PCI_CLASS_SERIAL_USB_UHCI, uhci), nullptr);
  EXPECT_EQ(pci_find_device(0x8086, 0x100e, nullptr)->class_code, 0x020000u);
  EXPECT_EQ(pci_find_device(0x1234, PCI_ANY_ID, nullptr), nullptr);

  // Slots are handed out in order (other functions first), and the list is in bus order.
  EXPECT_STREQ(pci_name(uhci), "0000:00:02.0");
  EXPECT_STREQ(pci_name(usb().pci_function("usb3")), "0000:00:04.0");
}

TEST_F(PciTest, ReferencedWalksGiveTheirReferencesBack) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-host name=usb2 type=ohci\n");
  int seen = 0;
  struct pci_dev* pdev = nullptr;
  for_each_pci_dev(pdev) {
    EXPECT_EQ(pdev->refcount.load(), 2);
    seen++;
  }
  EXPECT_EQ(seen, 2);

  // A walk that stops early drops the last reference itself.
  struct pci_dev* ohci = pci_get_class(PCI_CLASS_SERIAL_USB_OHCI, nullptr);
  ASSERT_NE(ohci, nullptr);
  EXPECT_EQ(ohci->refcount.load(), 2);
  pci_dev_put(ohci);
  for (struct pci_dev* p : {usb().pci_function("usb1"), usb().pci_function("usb2")}) EXPECT_EQ(p->refcount.load(), 1);

  pci_dev_put(ohci);  // one too many
  EXPECT_EQ(take_reports("pci").size(), 1u);
  EXPECT_EQ(ohci->refcount.load(), 1);
}

TEST_F(PciTest, MachineWithoutUsbHasNoControllerAndNoBus) {
  build("pci class=0x030000 vendor=0x1234 device=0x1111 slot=2\n");
  EXPECT_EQ(pci_find_class(PCI_CLASS_SERIAL_USB_UHCI, nullptr), nullptr);
  EXPECT_EQ(pci_find_class(PCI_CLASS_SERIAL_USB_OHCI, nullptr), nullptr);
  EXPECT_EQ(usb_find_device(0, 0), nullptr);
}

TEST_F(PciTest, TakenAddressIsRefused) {
  EXPECT_THROW(build("pci class=0x030000 vendor=0x1234 device=0x1 slot=2\n"
                     "pci class=0x020000 vendor=0x1234 device=0x2 slot=2\n"),
               std::invalid_argument);
}

// The list head as a walker finds it from one bus: backwards from the bus's own link,
// the first node whose bus number (read where a bus keeps it) is outside 1..200.
struct list_head* find_list_head(struct usb_bus* bus) {
  for (struct list_head* node = bus->bus_list.prev; node != &bus->bus_list; node = node->prev) {
    int busnum = container_of(node, struct usb_bus, bus_list)->busnum;
    if (busnum < 1 || busnum > 200) return node;
  }
  return nullptr;
}

class UsbTopologyTest : public PeripheralFixture {};

TEST_F(UsbTopologyTest, BusListIsReachedFromARootHub) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-host name=usb2 type=ohci ports=3\n"
      "usb-host name=usb3 type=ehci\n"
      "usb-device name=odd at=usb1:1 vendor=0 product=0\n");

  // Root hubs report vendor 0, product 0, and come before any device below them.
  struct usb_device* root = usb_find_device(0, 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent, nullptr);
  EXPECT_EQ(root->descriptor.bDeviceClass, USB_CLASS_HUB);
  EXPECT_EQ(root, root->bus->root_hub);

  struct list_head* head = find_list_head(root->bus);
  ASSERT_NE(head, nullptr);
  std::vector<int> busnums;
  struct list_head* pos;
  list_for_each(pos, head) busnums.push_back(list_entry(pos, struct usb_bus, bus_list)->busnum);
  EXPECT_EQ(busnums, (std::vector<int>{3, 2, 1}));  // the newest bus first
  EXPECT_EQ(usb().bus("usb2")->busnum, 2);
  EXPECT_EQ(usb().bus("usb2")->root_hub->maxchild, 3);

  // From the oldest bus the walk passes the others before it reaches the head.
  EXPECT_EQ(find_list_head(usb().bus("usb1")), head);

  // A head whose bus-number slot reads like a bus is not found.
  kusb::set_list_head_busnum(5);
  EXPECT_EQ(find_list_head(root->bus), nullptr);
  kusb::set_list_head_busnum(0);
  usb_put_dev(root);
}

int noop_device_op(struct usb_device*) { return 0; }

// A 2.4 host controller driver's registration, as code without a bus of its own uses
// it to reach the bus list: the new bus sits right behind the head.
TEST_F(UsbTopologyTest, A24BusIsNumberedAndLinkedRightBehindTheHead) {
  const struct {
    const char* machine;
    int busnum;
    std::size_t busses_behind;
  } cases[] = {
      {"", 1, 0},
      {"usb-host name=usb1 type=uhci\nusb-host name=usb2 type=ohci\n", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    build(c.machine);
    struct usb_operations ops{};
    ops.allocate = noop_device_op;
    ops.deallocate = noop_device_op;
    struct usb_bus* bus = usb_alloc_bus(&ops);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->op, &ops);
    usb_register_bus(bus);
    EXPECT_EQ(bus->busnum, c.busnum);
    struct list_head* head = bus->bus_list.prev;
    EXPECT_EQ(container_of(head, struct usb_bus, bus_list)->busnum, 0);
    std::size_t behind = 0;
    for (struct list_head* pos = bus->bus_list.next; pos != head; pos = pos->next) behind++;
    EXPECT_EQ(behind, c.busses_behind);

    usb_deregister_bus(bus);
    EXPECT_EQ(head->next == head, c.busses_behind == 0);
    usb_free_bus(bus);
    // Its number is free again.
    struct usb_bus* next = usb_alloc_bus(&ops);
    usb_register_bus(next);
    EXPECT_EQ(next->busnum, c.busnum);
    usb_deregister_bus(next);
    usb_free_bus(next);
    TearDown();
    SetUp();
  }
}

TEST_F(UsbTopologyTest, HubChildrenDescriptorsAndBindings) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-hub name=hub1 at=usb1:1 ports=4\n"
      "usb-storage name=stick at=hub1:2 size=2M\n"
      "usb-device name=mouse at=usb1:2 class=3 subclass=1 protocol=2\n"
      "usb-storage name=zip at=hub1:4 size=2M subclass=5 driver=other\n");
  struct usb_device* root = usb().bus("usb1")->root_hub;
  struct usb_device* hub = root->children[0];
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(static_cast<struct usb_device*>(root->children[1]), usb().device("mouse"));
  EXPECT_EQ(hub->maxchild, 4);
  EXPECT_EQ(hub->descriptor.bDeviceClass, USB_CLASS_HUB);
  EXPECT_STREQ(hub->devpath, "1");
  EXPECT_EQ(hub->children[0], nullptr);
  EXPECT_EQ(hub->children[2], nullptr);

  struct usb_device* stick = hub->children[1];
  ASSERT_EQ(stick, usb().device("stick"));
  EXPECT_STREQ(stick->devpath, "1.2");
  EXPECT_EQ(stick->parent, hub);
  EXPECT_EQ(stick->bus, root->bus);
  ASSERT_NE(stick->actconfig, nullptr);
  EXPECT_EQ(stick->actconfig->desc.bNumInterfaces, 1);
  struct usb_interface* intf = stick->actconfig->interface[0];
  unsigned char raw[9];
  std::memcpy(raw, &intf->altsetting[0].desc, sizeof raw);
  EXPECT_EQ(raw[1], USB_DT_INTERFACE);
  EXPECT_EQ(raw[5], USB_CLASS_MASS_STORAGE);
  EXPECT_EQ(raw[6], US_SC_SCSI);
  EXPECT_EQ(raw[7], US_PR_BULK);
  EXPECT_EQ(intf->altsetting[0].desc.bNumEndpoints, 2);

  // usb-storage's record, inside its host's hostdata.
  ASSERT_NE(intf->driver, nullptr);
  EXPECT_STREQ(intf->driver->name, "usb-storage");
  auto* us = static_cast<struct us_data*>(usb_get_intfdata(intf));
  ASSERT_EQ(us, usb().storage("stick"));
  EXPECT_EQ(us->pusb_dev, stick);
  EXPECT_EQ(us->pusb_intf, intf);
  EXPECT_EQ(interface_to_usbdev(intf), stick);
  EXPECT_EQ(us->subclass, US_SC_SCSI);
  struct Scsi_Host* host = container_of(us, struct Scsi_Host, hostdata);
  EXPECT_STREQ(host->hostt->name, "usb-storage");

  // Interfaces no driver or another driver holds.
  struct usb_interface* hid = usb().device("mouse")->actconfig->interface[0];
  EXPECT_EQ(hid->altsetting[0].desc.bInterfaceClass, USB_CLASS_HID);
  EXPECT_EQ(hid->driver, nullptr);
  EXPECT_EQ(usb_get_intfdata(hid), nullptr);
  struct usb_interface* zip = usb().device("zip")->actconfig->interface[0];
  EXPECT_EQ(zip->altsetting[0].desc.bInterfaceClass, USB_CLASS_MASS_STORAGE);
  ASSERT_NE(zip->driver, nullptr);
  EXPECT_STRNE(zip->driver->name, "usb-storage");
  EXPECT_NE(usb_get_intfdata(zip), nullptr);
  EXPECT_EQ(usb().storage("zip"), nullptr);
}

TEST_F(UsbTopologyTest, UnpluggedHubTakesItsPortsAlongAndBringsThemBack) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-hub name=hub1 at=usb1:1\n"
      "usb-hub name=hub2 at=hub1:3\n"
      "usb-storage name=stick at=hub2:1 size=2M\n");
  struct usb_device* root = usb().bus("usb1")->root_hub;
  long devices = kusb::live_devices();
  EXPECT_EQ(devices, 4);  // root hub, two hubs, the stick
  EXPECT_EQ(kusb::usb_stor_host_template.present, 1);

  usb().unplug("hub1");
  EXPECT_EQ(root->children[0], nullptr);
  EXPECT_FALSE(usb().present("stick"));
  EXPECT_TRUE(usb().connected("stick"));
  EXPECT_EQ(usb().storage("stick"), nullptr);
  EXPECT_EQ(kusb::live_devices(), 1);
  EXPECT_EQ(usb_find_device(0x0781, 0x5151), nullptr);

  usb().plug("hub1");
  ASSERT_TRUE(usb().present("stick"));
  struct usb_device* stick = usb().device("stick");
  EXPECT_STREQ(stick->devpath, "1.3.1");
  struct usb_device* found = usb_find_device(0x0781, 0x5151);
  EXPECT_EQ(found, stick);
  usb_put_dev(found);

  // Unplugging the stick alone empties just its port.
  usb().unplug("stick");
  EXPECT_FALSE(usb().connected("stick"));
  EXPECT_EQ(usb().device("hub2")->children[0], nullptr);
  EXPECT_EQ(kusb::live_devices(), 3);
}

TEST_F(UsbTopologyTest, DeviceHeldByAReferenceOutlivesItsPort) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-device name=mouse at=usb1:2\n");
  struct usb_device* mouse = usb_get_dev(usb().device("mouse"));
  int address = mouse->devnum;
  usb().unplug("mouse");
  EXPECT_EQ(mouse->state.load(), USB_STATE_NOTATTACHED);
  EXPECT_EQ(usb().bus("usb1")->root_hub->children[1], nullptr);
  EXPECT_EQ(kusb::live_devices(), 2);
  usb_put_dev(mouse);
  EXPECT_EQ(kusb::live_devices(), 1);

  // The address went back with the device, and the next one gets the next address.
  usb().plug("mouse");
  EXPECT_NE(usb().device("mouse")->devnum, address);
  EXPECT_EQ(take_reports("usb").size(), 0u);
}

TEST_F(UsbTopologyTest, ReferencesNotGivenBackAreReportedWhenTheirTakerGoes) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-device name=mouse at=usb1:1\n"
      "usb-storage name=stick at=usb1:2 size=1M\n");
  struct usb_device* mouse = usb_get_dev(usb().device("mouse"));
  struct pci_dev* uhci = pci_get_class(PCI_CLASS_SERIAL_USB_UHCI, nullptr);
  kcore::run_module_gone_checks(nullptr);
  std::vector<std::string> texts;
  for (const sim::Violation& v : take_reports("leak")) texts.push_back(v.text);
  auto mentions = [&](const std::string& what) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(what) != t.npos; });
  };
  EXPECT_TRUE(mentions("1 reference(s) on USB device 1-1 not given back"));
  EXPECT_TRUE(mentions("1 reference(s) on PCI function 0000:00:01.0 not given back"));
  EXPECT_FALSE(mentions("usb1"));  // the root hub's only reference is its bus's
  EXPECT_FALSE(mentions("1-2"));   // the stick's other one is usb-storage's
  usb_put_dev(mouse);
  pci_dev_put(uhci);
}

TEST_F(UsbTopologyTest, PlugAndDisconnectAreLogged) {
  build(
      "usb-host name=usb1 type=ehci\n"
      "usb-storage name=stick at=usb1:4 size=1M\n");
  EXPECT_TRUE(sim::klog_contains("usb 1-4: new high speed USB device using ehci_hcd and address 2"));
  EXPECT_TRUE(sim::klog_contains("SCSI emulation for USB Mass Storage devices"));
  usb().unplug("stick");
  EXPECT_TRUE(sim::klog_contains("usb 1-4: USB disconnect, address 2"));
}

TEST_F(UsbTopologyTest, PlugErrors) {
  build(
      "usb-host name=usb1 type=uhci\n"
      "usb-device name=mouse at=usb1:1\n"
      "usb-device name=keyboard at=usb1:1 plugged=no\n");
  EXPECT_THROW(usb().plug("mouse"), std::logic_error);     // in already
  EXPECT_THROW(usb().plug("keyboard"), std::logic_error);  // its port is taken
  EXPECT_FALSE(usb().connected("keyboard"));
  EXPECT_THROW(usb().plug("printer"), std::invalid_argument);
  usb().unplug("mouse");
  usb().plug("keyboard");
  EXPECT_TRUE(usb().present("keyboard"));

  sim::UsbDeviceSpec bad;
  bad.name = "far";
  bad.at = "usb1:3";  // two ports only
  bad.units.push_back({});
  bad.units.back().sectors = 8;
  EXPECT_THROW(usb().add_device(bad), std::invalid_argument);
  bad.at = "nowhere:1";
  EXPECT_THROW(usb().add_device(bad), std::invalid_argument);
}

}  // namespace
