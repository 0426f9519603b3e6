// What the USB side keeps of its hosts and devices, and usb-storage's state of a
// device: shared by the hub topology (usb.cpp) and usb-storage's scan
// (usb_storage.cpp), and by nothing outside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kernel/wait.h"
#include "platform/machine/controller.h"
#include "platform/machine/disk.h"
#include "platform/machine/removable_media.h"
#include "platform/machine/usb.h"

namespace sim {

struct Usb::Host {
  UsbHostSpec spec;
  struct pci_dev* pdev = nullptr;
  struct usb_bus* bus = nullptr;
  std::unique_ptr<Controller> controller;  // carries the completions of its disks
};

struct Usb::Entry {
  struct Card {
    bool present = false;
    std::string image;
    bool read_only = false;
    std::uint64_t sectors = 0;
  };

  UsbDeviceSpec spec;
  std::string parent;  // a host, or a hub's entry
  int port = 0;
  bool connected = false;
  struct usb_device* dev = nullptr;  // while present
  std::shared_ptr<Storage> storage;  // while bound to usb-storage
  std::vector<Card> cards;           // a card reader's slots; guarded by scan_mutex_
  // What another driver keeps as the interface's driver data.
  struct {
    char text[32] = "not a usb-storage record";
  } foreign;
};

// usb-storage's state of one device beyond its us_data: the scan and the disks.
struct Usb::Storage {
  struct Unit {
    std::unique_ptr<Disk> disk;
    std::unique_ptr<MediaSlot> slot;  // card readers; goes before its disk
  };

  Usb* usb = nullptr;
  Entry* entry = nullptr;
  Controller* controller = nullptr;
  struct us_data* us = nullptr;
  std::atomic<bool> disconnecting{false};
  wait_queue_head_t wait{};
  unsigned long due = 0;  // jiffies when the scan may start; guarded by scan_mutex_
  bool started = false;   // guarded by scan_mutex_
  bool creating = false;  // making the disks; guarded by scan_mutex_
  bool done = false;      // guarded by scan_mutex_
  std::vector<Unit> units;  // guarded by scan_mutex_
};

// A medium's size in sectors: its image file's when there is one, else `sectors`, else
// the slot's `capacity`.
inline std::uint64_t usb_medium_sectors(const std::string& image, std::uint64_t sectors, std::uint64_t capacity) {

  if (!image.empty()) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(image, ec);
    if (!ec && size > 0) return size / 512;
  }
  return sectors ? sectors : capacity;
}

}  // namespace sim
