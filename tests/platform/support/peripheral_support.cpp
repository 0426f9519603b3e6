/*
 * Gives each peripheral test a temporary image folder and a booted kernel, then builds the machine
 * and its peripherals from text. build passes the description to parse_peripherals, which returns
 * the lines it did not take for the machine parser; the Machine is built before the Peripherals
 * that are made on top of it. TearDown reverses this: peripherals, then machine, then checks that
 * no USB devices, bios or held block devices remain. Reports that take_reports set aside, plus any
 * still pending, are turned into failures before the kernel shuts down and the folder is removed.
 */
#include "peripheral_support.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "kernel/genhd.h"
#include "kernel/wait.h"
#include "platform/kernel/usb_internal.h"
#include "sim/block.h"

namespace kvat_test::peripherals {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  // 512 * 13 is a multiple of 256, so the (i >> 9) * 5 term is what keeps byte 512 (seed + 5)
  // different from byte 0 (seed).
  for (std::size_t i = 0; i < size; i++) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9) * 5 + seed);
  return data;
}

void write_image(const std::filesystem::path& path, std::uint64_t sectors, std::uint8_t seed) {
  // trunc makes a reused path hold exactly sectors * 512 bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> data = pattern(sectors * 512, seed);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // An ASSERT inside a void helper returns only from the helper, so the calling test carries on.
  ASSERT_TRUE(out.good()) << path;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> data(size);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
  // The vector is cut to what was read, so a read past the end of the file returns fewer bytes, or
  // none.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

void write_partition_table(const std::filesystem::path& path, std::uint32_t start, std::uint32_t sectors) {
  std::uint8_t sector[512] = {};
  std::uint8_t* entry = sector + 446;
  entry[4] = 0x83;
  for (int i = 0; i < 4; i++) {
    entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  // in|out neither creates nor truncates, so the image must already exist and only its first 512
  // bytes are replaced.
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.write(reinterpret_cast<const char*>(sector), sizeof sector);
  ASSERT_TRUE(io.good()) << path;
}

struct subsystem* block_subsystem() {
  // A throwaway gendisk is allocated only to reach the subsystem of its kset, then released.
  struct gendisk* probe = alloc_disk(1);
  struct subsystem* subsys = probe->kobj.kset->subsys;
  put_disk(probe);
  return subsys;
}

std::vector<struct gendisk*> listed_disks() {
  struct subsystem* subsys = block_subsystem();
  std::vector<struct gendisk*> disks;
  down_read(&subsys->rwsem);
  struct list_head* pos;
  // Disks are linked into the kset list through kobj.entry, and container_of maps each link back
  // to its gendisk.
  list_for_each(pos, &subsys->kset.list) disks.push_back(container_of(pos, struct gendisk, kobj.entry));
  up_read(&subsys->rwsem);
  return disks;
}

void PeripheralFixture::SetUp() {
  // The pid plus a per-process counter keeps folders distinct across tests and across parallel
  // test processes.
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("kvat-periph-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  sim::boot(kernel_config());
}

void PeripheralFixture::build(std::string_view description) {
  std::string rest;
  sim::PeripheralsDescription p = sim::parse_peripherals(description, dir_, &rest);
  machine_ = std::make_unique<sim::Machine>();
  machine_->build(sim::parse_machine_description(rest, dir_));
  peripherals_ = std::make_unique<sim::Peripherals>(*machine_, p);
}

void PeripheralFixture::TearDown() {
  peripherals_.reset();
  machine_.reset();
  EXPECT_EQ(kusb::live_devices(), 0);
  EXPECT_EQ(sim::live_bios(), 0);
  EXPECT_TRUE(sim::held_block_devices().empty());
  std::vector<sim::Violation> rest = std::move(kept_);
  for (auto& v : sim::take_violations()) rest.push_back(std::move(v));
  for (const auto& v : rest) ADD_FAILURE() << "unexpected kernel report [" << v.kind << "] " << v.text;
  sim::shutdown();
  std::filesystem::remove_all(dir_);
}

void PeripheralFixture::settle() {
  // Jiffies are advanced by the settle delay so pending timers can expire before settle() waits
  // for the scans.
  sim::advance_jiffies(usb().settle_delay());
  usb().settle();
}

block_device* PeripheralFixture::open(dev_t dev, unsigned mode, int* error) {
  block_device* bdev = bdget(dev);
  // A null from bdget is reported as -ENOMEM.
  int ret = bdev ? blkdev_get(bdev, mode, 0) : -ENOMEM;
  if (error) *error = ret;
  return ret == 0 ? bdev : nullptr;
}

int PeripheralFixture::open_error(dev_t dev, unsigned mode) {
  int error = 0;
  // A successful open is closed at once, so only the code is returned; 0 means the open worked.
  if (block_device* bdev = open(dev, mode, &error)) close(bdev);
  return error;
}

std::vector<sim::Violation> PeripheralFixture::take_reports(std::string_view kind) {
  std::vector<sim::Violation> taken;
  // Reports of any other kind go to kept_, so TearDown still fails on them.
  for (auto& v : sim::take_violations()) (v.kind == kind ? taken : kept_).push_back(std::move(v));
  return taken;
}

}  // namespace kvat_test::peripherals
