/*
 * Builds a simulated PC for the installation tests: hda and hdb of kMachineDiskSectors each, plus
 * any extra disks, are partitioned, formatted and mounted. The product table listing the loader's
 * files is then written into hdb. The fixture's TearDown powers the machine off before collecting
 * the kernel's violations. run executes a body as a one-off program under a given uid.
 */
#include "installation_machine.h"

#include <string>
#include <utility>

#include "road.h"
#include "sim/kernel.h"

namespace kvat_test::e2e {

void powerOnInstallationMachine(std::unique_ptr<sim::Pc>& pc, sim::KernelConfig kernel,
                                const std::vector<sim::DiskSpec>& extraDisks) {
  sim::PcConfig config;
  for (const char* name : {"hda", "hdb"}) {
    sim::DiskSpec disk;
    disk.name = name;
    disk.sectors = kMachineDiskSectors;
    config.hardware.disks.push_back(disk);
  }
  for (const sim::DiskSpec& disk : extraDisks) config.hardware.disks.push_back(disk);
  // Root stays empty while the disks are blank; it is set to /dev/hda1 only after that partition
  // is formatted.
  config.root.clear();
  config.kernel = kernel;
  pc = std::make_unique<sim::Pc>(config);
  pc->powerOn();
  ASSERT_TRUE(pc->partition("hda", {{63, kMachineDiskSectors - 63, 0x83, true}}));
  // hdb1 ends at kInstallDataEnd, leaving the rest of hdb outside any partition.
  ASSERT_TRUE(pc->partition("hdb", {{63, kInstallDataEnd - 63, 0x83, false}}));
  ASSERT_TRUE(pc->format("/dev/hda1"));
  ASSERT_TRUE(pc->format("/dev/hdb1"));
  pc->config().root = "/dev/hda1";
  pc->config().mounts = {{"/dev/hdb1", "/mnt", "ext2", false}};
  ASSERT_TRUE(pc->mountFileSystems());

  kvat_test::LoaderFiles files;
  files.code_start = kLoaderCodeStart;
  // The logo and user files follow the code start at offsets 100 and 200.
  files.logo_start = kLoaderCodeStart + 100;
  files.user_start = kLoaderCodeStart + 200;
  kvat_test::write_product_table(*pc->hardware().disk("hdb"), 0, &files);
}

void InstallationMachine::TearDown() {
  if (pc) pc->powerOff();
  for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
}

int InstallationMachine::run(std::function<int()> body, unsigned uid) {
  const std::string name = "probe" + std::to_string(++programs_);
  // Each call registers a fresh name ("probe1", "probe2", …), so bodies never collide.
  pc->addProgram(name, [body = std::move(body)](int, char**) { return body(); });
  sim::pc::RunOptions options;
  options.uid = uid;
  return pc->run(name, {}, options).exit.status;
}

}  // namespace kvat_test::e2e
