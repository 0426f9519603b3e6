// Raw sector requests of several processes on one disk at once, as when the
// management program and the update daemon both work on the installation disk: each
// access keeps its own window past the protection.
#include "control_requests_fixture.h"

namespace kvat_test::e2e {
namespace {

class ConcurrentRawRequests : public Machine,
                              public testing::WithParamInterface<sim::Schedule> {
 protected:
  void SetUp() override { boot(sim::KernelConfig{.cpus = 4, .schedule = GetParam()}); }
};

TEST_P(ConcurrentRawRequests, EachAccessKeepsItsWindow) {
  sim::Disk& hdb = disk("hdb");
  const Sector loader_mbr = disk_sector(hdb, 0);
  constexpr int kWriters = 3;
  constexpr std::uint32_t kRounds = 30;

  // Writers of the protected sectors 1 to 3, each reading back what it wrote, and a
  // reader of sector 0, which ordinary reads get from sector 6.
  std::vector<int> pids;
  for (int w = 0; w < kWriters; w++) {
    pids.push_back(spawn([w] {
      auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
      auto node = sys::open("/dev/hdb", sys::kReadOnly);
      if (!ctl || !node) return 1;
      const auto sector = static_cast<std::uint32_t>(1 + w);
      for (std::uint32_t round = 0; round < kRounds; round++) {
        const Sector data = pattern_sector(100 * sector + round);
        if (raw_write(*ctl, *node, sector, data) != 0) return 2;
        Sector back{};
        if (raw_read(*ctl, *node, sector, back) != 0) return 3;
        if (back != data) return 4;
      }
      return 0;
    }));
  }
  pids.push_back(spawn([&loader_mbr] {
    auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
    auto node = sys::open("/dev/hdb", sys::kReadOnly);
    if (!ctl || !node) return 1;
    for (std::uint32_t round = 0; round < 2 * kRounds; round++) {
      Sector data{};
      if (raw_read(*ctl, *node, 0, data) != 0) return 2;
      if (data != loader_mbr) return 5;
    }
    return 0;
  }));
  for (int pid : pids) EXPECT_EQ(pc->wait(pid).status, 0) << "process " << pid;

  for (std::uint32_t sector = 1; sector <= kWriters; sector++) {
    EXPECT_EQ(disk_sector(hdb, sector), pattern_sector(100 * sector + kRounds - 1)) << sector;
  }
  EXPECT_EQ(disk_sector(hdb, 0), loader_mbr);
}

INSTANTIATE_TEST_SUITE_P(Schedules, ConcurrentRawRequests,
                         testing::Values(sim::Schedule::Threads, sim::Schedule::Stress),
                         [](const testing::TestParamInfo<sim::Schedule>& param) {
                           return param.param == sim::Schedule::Stress ? std::string("Stress")
                                                                      : std::string("Threads");
                         });

}  // namespace
}  // namespace kvat_test::e2e
