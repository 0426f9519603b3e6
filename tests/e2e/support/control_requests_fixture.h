// A running machine for the control requests that act on disks and files: "/dev/kvat"
// and the disk nodes opened by simulated processes, and the requests sent the way
// the library sends them.
//
// hda holds the root file system and is no business of the driver.  hdb is the
// installation disk: the product table in sector 1 lists the loader's files, sector 6
// holds the disk's own first sector, and its only partition, hdb1, is mounted at /mnt.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handover_block.h"
#include "installation_machine.h"
#include "abi/control.h"
#include "platform/sys/system.h"
#include "platform/pc/pc.h"

namespace kvat_test::e2e {

namespace sys = kvat::sys;
using Sector = std::array<std::uint8_t, 512>;

constexpr std::uint64_t kSectors = kMachineDiskSectors;
constexpr std::uint32_t kCodeStart = kLoaderCodeStart;

inline Sector pattern_sector(std::uint32_t seed) {
  Sector sector;
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : sector) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 16);
  }
  return sector;
}

inline Sector disk_sector(sim::Disk& disk, std::uint64_t sector) {
  Sector data;
  disk.read(sector, data);
  return data;
}

// The answer of a request: its result, or the negative errno.
inline int answer(const sys::Result<int>& result) { return result ? *result : -result.error(); }

// One raw sector request of `disk`'s `sector` through the control device.
inline int raw_sector(sys::Fd ctl, std::uint32_t request, sys::Fd disk, std::uint32_t sector, Sector& data) {
  kvat_ioctl_buffer buffer{};
  buffer.size = 512;
  buffer.arg1 = static_cast<std::uint32_t>(disk);
  buffer.arg2 = sector;
  buffer.data = data.data();
  return answer(sys::kvatIoctlBuffer(ctl, request, buffer));
}

inline int raw_read(sys::Fd ctl, sys::Fd disk, std::uint32_t sector, Sector& data) {
  return raw_sector(ctl, KVAT_IOC_READ_SECTOR, disk, sector, data);
}

inline int raw_write(sys::Fd ctl, sys::Fd disk, std::uint32_t sector, Sector data) {
  return raw_sector(ctl, KVAT_IOC_WRITE_SECTOR, disk, sector, data);
}

// Ordinary one-sector accesses through the node, as any program makes them.
inline bool node_read(sys::Fd fd, std::uint64_t sector, Sector& data) {
  if (!sys::lseek(fd, static_cast<std::int64_t>(sector * 512), sys::Whence::Set)) return false;
  auto n = sys::read(fd, std::as_writable_bytes(std::span(data)));
  return n && *n == data.size();
}
inline bool node_write(sys::Fd fd, std::uint64_t sector, const Sector& data) {
  if (!sys::lseek(fd, static_cast<std::int64_t>(sector * 512), sys::Whence::Set)) return false;
  auto n = sys::write(fd, std::as_bytes(std::span(data)));
  return n && *n == data.size();
}

class Machine : public testing::Test {
 protected:
  void boot(sim::KernelConfig kernel, std::uint8_t policy_bits = 0x0B,
            const std::vector<sim::DiskSpec>& extra_disks = {}) {
    ASSERT_NO_FATAL_FAILURE(kvat_test::e2e::powerOnInstallationMachine(pc, kernel, extra_disks));
    // The disk's own first sector, saved by the loader.
    pc->hardware().disk("hdb")->write(6, pattern_sector(6));
    kvat_test::HandoverSpec handover;
    handover.policy_bits = policy_bits;
    kvat_test::write_handover_block(handover);
    ASSERT_EQ(sim::insmod("kvat"), 0);
  }

  void TearDown() override {
    if (pc) pc->powerOff();
    for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  }

  sim::Disk& disk(const char* name) { return *pc->hardware().disk(name); }

  // Runs body as a simulated process of user uid; its exit status.
  int run(std::function<int()> body, unsigned uid = 0) {
    return pc->wait(spawn(std::move(body), uid)).status;
  }
  int spawn(std::function<int()> body, unsigned uid = 0) {
    const std::string name = "tool" + std::to_string(++programs_);
    pc->addProgram(name, [body = std::move(body)](int, char**) { return body(); });
    sim::pc::RunOptions options;
    options.uid = uid;
    return pc->spawn(name, {}, options);
  }

  std::unique_ptr<sim::Pc> pc;
  int programs_ = 0;
};

}  // namespace kvat_test::e2e
