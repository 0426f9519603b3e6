// The machine description and the drive names and numbers of the fixed buses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "block_support.h"
#include "platform/machine/machine.h"
#include "sim/block.h"

namespace {

// Each case gives the device number block that place_of must derive from the drive name alone. hdb
// shares hda's major at minor 64, and hdc moves to a second major. For SCSI, sda to sdp fill major
// 8 at 16 minors each. sdaa is disk index 26, which is the 10th disk on major 65, so its first
// minor is 10 × 16 = 160. sddx is index 127, so it lands on 65 + (127 − 16) / 16 = 71 with first
// minor 15 × 16 = 240.
TEST(DiskPlace, NamesGiveMajorsAndFirstMinors) {
  struct Case {
    sim::Bus bus;
    const char* name;
    int major, first_minor, minors;
  };
  const Case cases[] = {
      {sim::Bus::Ide, "hda", 3, 0, 64},      {sim::Bus::Ide, "hdb", 3, 64, 64},
      {sim::Bus::Ide, "hdc", 22, 0, 64},     {sim::Bus::Ide, "hdt", 91, 64, 64},
      {sim::Bus::Scsi, "sda", 8, 0, 16},     {sim::Bus::Scsi, "sdp", 8, 240, 16},
      {sim::Bus::Scsi, "sdq", 65, 0, 16},    {sim::Bus::Scsi, "sdaa", 65, 160, 16},
      {sim::Bus::Scsi, "sddx", 71, 240, 16}, {sim::Bus::Floppy, "fd0", 2, 0, 1},
      {sim::Bus::Floppy, "fd3", 2, 3, 1},    {sim::Bus::Floppy, "fd5", 2, 129, 1},
  };
  for (const Case& c : cases) {
    auto place = sim::place_of(c.bus, c.name);
    ASSERT_TRUE(place) << c.name;
    EXPECT_EQ(place->major, c.major) << c.name;
    EXPECT_EQ(place->first_minor, c.first_minor) << c.name;
    EXPECT_EQ(place->minors, c.minors) << c.name;
  }
  // hdu and sddy lie one past the last names accepted above, and sda1 names a partition. None of
  // these may be accepted on any of the three buses.
  for (const char* bad : {"hdu", "hd", "sd", "sdA", "sddy", "fd8", "sda1"}) {
    EXPECT_FALSE(sim::place_of(sim::Bus::Ide, bad) || sim::place_of(sim::Bus::Scsi, bad) ||
                 sim::place_of(sim::Bus::Floppy, bad))
        << bad;
  }
}

// The second argument is the directory against which relative image paths are resolved. Text after
// '#' and blank lines are skipped, as the expected disk count of 4 shows.
TEST(MachineDescription, ReadsEveryKeyOfADisk) {
  auto description = sim::parse_machine_description(
      "# two disks\n"
      "disk bus=ide name=hda size=64M image=hda.img geometry=130/16/63\n"
      "\n"
      "disk bus=scsi name=sdb size=2880 removable=yes medium=absent readonly=yes type=7 host=usb-storage "
      "max_sectors=64   # a card reader\n"
      "disk bus=ide name=hdc media=cdrom sector_size=2048 size=1G image=/abs/cd.iso\n"
      "disk bus=other name=cciss/c0d0 major=104 first_minor=16 minors=16 size=8K\n",
      "/machines/m1");
  ASSERT_EQ(description.disks.size(), 4u);
  const sim::DiskSpec& hda = description.disks[0];
  EXPECT_EQ(hda.bus, sim::Bus::Ide);
  // A K, M or G suffix gives bytes, counted in 512-byte sectors: 64M is 67108864 / 512 = 131072. A
  // bare number, like sdb's 2880, is already sectors.
  EXPECT_EQ(hda.sectors, 131072u);
  // A relative image name is joined to the description's directory.
  EXPECT_EQ(hda.image, "/machines/m1/hda.img");
  ASSERT_TRUE(hda.geometry);
  EXPECT_EQ(hda.geometry->cylinders, 130u);
  EXPECT_EQ(hda.geometry->heads, 16u);
  EXPECT_EQ(hda.geometry->sectors, 63u);
  const sim::DiskSpec& sdb = description.disks[1];
  EXPECT_EQ(sdb.sectors, 2880u);
  // A disk without image= keeps an empty image path.
  EXPECT_TRUE(sdb.image.empty());
  EXPECT_TRUE(sdb.removable);
  // medium=absent leaves the optional medium unset.
  EXPECT_FALSE(sdb.medium);
  EXPECT_TRUE(sdb.read_only);
  EXPECT_EQ(sdb.scsi_type, 7);
  EXPECT_EQ(sdb.scsi_host, "usb-storage");
  EXPECT_EQ(sdb.max_sectors, 64);
  const sim::DiskSpec& hdc = description.disks[2];
  EXPECT_EQ(hdc.ide_media, ide_cdrom);
  EXPECT_EQ(hdc.sector_size, 2048u);
  // An absolute image path is kept as written.
  EXPECT_EQ(hdc.image, "/abs/cd.iso");
  const sim::DiskSpec& cciss = description.disks[3];
  EXPECT_EQ(cciss.name, "cciss/c0d0");
  EXPECT_EQ(cciss.major, 104);
  EXPECT_EQ(cciss.first_minor, 16);
  EXPECT_EQ(cciss.minors, 16);
  // 8K is 8192 / 512 = 16 sectors.
  EXPECT_EQ(cciss.sectors, 16u);
}

TEST(MachineDescription, FaultsNameTheirLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"printer name=lp0", "unknown kind 'printer'"},
      {"disk name=hda size=10", "disk without bus"},
      {"disk bus=ide size=10", "disk without name"},
      {"disk bus=ide name=hda", "disk without size"},
      {"disk bus=ide name=sda size=10", "not a drive name"},
      {"disk bus=usb name=sda size=10", "bad value for bus"},
      {"disk bus=ide name=hda size=10x", "bad number"},
      {"disk bus=ide name=hda size=10 colour=red", "unknown key 'colour'"},
      {"disk bus=ide name=hda size=10 removable=maybe", "bad value for removable"},
      {"disk bus=ide name=hda size=10 geometry=10/300/63", "impossible geometry"},
      {"disk bus=ide name=hda size=10 orphan", "not key=value"},
      {"disk bus=ide name=hda size=100 size=10", "given twice"},
  };
  for (const auto& [line, message] : cases) {
    try {
      sim::parse_machine_description(std::string("# first line\n") + line + "\n", "/");
      ADD_FAILURE() << "accepted: " << line;
    } catch (const std::runtime_error& e) {
      // Every fault is expected as a std::runtime_error whose text holds both the line number and
      // the reason.
      EXPECT_NE(std::string(e.what()).find("line 2: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(Machine, LoadsItsDescriptionAndRegistersTheDisks) {
  // The process id keeps concurrent test runs from sharing the directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kvat-machine-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "machine") << "disk bus=ide name=hda size=16M image=hda.img\n"
                                      "disk bus=ide name=hdd size=1M\n"
                                      "disk bus=scsi name=sdq size=4M image=sdq.img\n"
                                      "disk bus=floppy name=fd4 size=2880 image=fd4.img\n";
    // The floppy image is made beforehand at exactly its declared 2880 sectors.
    std::ofstream(dir / "fd4.img", std::ios::binary) << std::string(2880 * 512, '\0');
    // The kernel and machine live in the inner scope so that both are gone before the directory is
    // removed.
    sim::Kernel kernel({.cpus = 1, .schedule = sim::Schedule::Deterministic});
    auto machine = sim::load_machine(dir / "machine");
    EXPECT_EQ(sim::registered_disks(), (std::vector<std::string>{"hda", "hdd", "sdq", "fd4"}));
    // hdd is the second unit on hdc's major, so it is at minor 64.
    EXPECT_EQ(machine->disk("hdd")->devt(), MKDEV(22, 64));
    EXPECT_EQ(machine->disk("sdq")->devt(), MKDEV(65, 0));
    EXPECT_EQ(machine->disk("fd4")->devt(), MKDEV(2, 128));
    EXPECT_EQ(machine->disk("fd4")->geometry().cylinders, 80u);
    // hda.img did not exist, and loading is expected to create it at the declared 16 MiB.
    EXPECT_EQ(std::filesystem::file_size(dir / "hda.img"), 16u << 20);
    // sdq's 4M gives 4194304 / 512 = 8192 sectors of capacity.
    EXPECT_EQ(get_capacity(machine->disk("sdq")->gendisk()), 8192u);
    // Destroying the machine must unregister every disk it registered.
    machine.reset();
    EXPECT_TRUE(sim::registered_disks().empty());
    EXPECT_TRUE(sim::take_violations().empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
