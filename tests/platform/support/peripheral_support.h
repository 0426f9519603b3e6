// Helpers for the tests of the PCI bus, USB and the floppy drives: a booted kernel with
// a machine built from a description, a folder for images, and block-device access.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/fs.h"
#include "kernel/kobject.h"
#include "platform/machine/machine.h"
#include "platform/machine/peripherals.h"
#include "sim/kernel.h"

namespace kvat_test::peripherals {

// Bytes that differ per position and seed.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);
// Writes an image file of `sectors` sectors filled with pattern(seed).
void write_image(const std::filesystem::path& path, std::uint64_t sectors, std::uint8_t seed);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::uint64_t offset, std::size_t size);
// Writes a partition table with one primary partition into sector 0 of an image.
void write_partition_table(const std::filesystem::path& path, std::uint32_t start, std::uint32_t sectors);

// The block subsystem as outside code reaches it: through the set of a new gendisk.
struct subsystem* block_subsystem();
// The whole disks on its list, walked under its semaphore.
std::vector<struct gendisk*> listed_disks();

class PeripheralFixture : public ::testing::Test {
 protected:
  virtual sim::KernelConfig kernel_config() const { return {}; }
  void SetUp() override;
  void TearDown() override;

  // Builds the machine and its peripherals from description lines; image paths are
  // relative to dir().
  void build(std::string_view description);
  const std::filesystem::path& dir() const { return dir_; }
  sim::Machine& machine() { return *machine_; }
  sim::Usb& usb() { return peripherals_->usb(); }
  sim::FloppyDrives& floppies() { return peripherals_->floppies(); }
  // Lets the settle delay pass and waits for the scans.
  void settle();

  // bdget and blkdev_get: the open device, or null with the error in *error.
  block_device* open(dev_t dev, unsigned mode = FMODE_READ, int* error = nullptr);
  int open_error(dev_t dev, unsigned mode = FMODE_READ);
  void close(block_device* bdev) { blkdev_put(bdev); }

  // The reports of one kind so far, forgotten; the others stay for TearDown.
  std::vector<sim::Violation> take_reports(std::string_view kind);

 private:
  std::filesystem::path dir_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::Peripherals> peripherals_;
  std::vector<sim::Violation> kept_;
};

}  // namespace kvat_test::peripherals
