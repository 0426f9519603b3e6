// A running machine with the driver's installation disk, for the tests that send the
// control device's requests from simulated processes.
//
// hda holds the root file system (hda1) and is no business of the driver.  hdb is the
// installation disk: its product table lists the loader's files, which lie behind its
// only partition, hdb1, mounted at /mnt.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/pc/pc.h"

namespace kvat_test::e2e {

constexpr std::uint64_t kMachineDiskSectors = 65536;  // hda and hdb
constexpr std::uint32_t kInstallDataEnd = 20000;      // hdb1: sectors 63 .. 19999
constexpr std::uint32_t kLoaderCodeStart = 30000;     // logo 100, user file 200 sectors on

// Powers on the machine with hda and hdb prepared as above and the extra disks as they
// come; the driver is not loaded yet.  Call it under ASSERT_NO_FATAL_FAILURE.
void powerOnInstallationMachine(std::unique_ptr<sim::Pc>& pc, sim::KernelConfig kernel,
                                const std::vector<sim::DiskSpec>& extraDisks = {});

// A fixture holding such a machine, which runs test code as its programs.
class InstallationMachine : public testing::Test {
 protected:
  // Fails the test on anything the simulated kernel reported.
  void TearDown() override;

  // Runs body as a program of user uid; its exit status.
  int run(std::function<int()> body, unsigned uid = 0);

  std::unique_ptr<sim::Pc> pc;
  int programs_ = 0;
};

}  // namespace kvat_test::e2e
