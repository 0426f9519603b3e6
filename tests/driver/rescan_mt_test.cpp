// Rescans sent by several processes at once take each disk once.
#include <gtest/gtest.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <kernel/miscdevice.h>

#include "handover_block.h"
#include "abi/control.h"
#include "kvat/kelvatra.h"
#include "platform/machine/machine.h"
#include "road.h"

namespace {

TEST(RescanConcurrency, ConcurrentRescansTakeTheDiskOnce) {
  // Eight rounds, each on its own kernel with stress seed round+1 (1 to 8), so the four rescans
  // meet in a different interleaving each time.
  for (int round = 0; round < 8; round++) {
    sim::Kernel kernel(sim::KernelConfig{.cpus = 2, .schedule = sim::Schedule::Stress,
                                         .stress_seed = static_cast<unsigned>(round + 1)});
    {
      auto machine = std::make_unique<sim::Machine>();
      kvat_test::write_handover_block({});
      ASSERT_EQ(sim::insmod("kvat"), 0);
      kvat_test::add_encrypted_disk(*machine, "hdb");
      // Empties the log so the count below sees only lines the rescans print.
      sim::take_klog();

      auto* misc = static_cast<miscdevice*>(sim::module_symbol("kvat", "kelvatra_miscdev"));
      std::atomic<int> ready{0};
      // Each result starts at 1, so a thread that never stores its ioctl's return fails the
      // all-zero comparison.
      std::vector<int> results(4, 1);
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
          sim::AttachedTask task("kvat_ctrl");
          // Each thread counts itself in and spins until all four have, so the four ioctls start
          // as close together as possible.
          ready.fetch_add(1);
          while (ready.load() < 4) std::this_thread::yield();
          results[i] = misc->fops->ioctl(nullptr, nullptr, KVAT_IOC_RESCAN_DISKS, 0);
        });
      }
      for (auto& t : threads) t.join();

      EXPECT_EQ(results, std::vector<int>(4, 0));
      int activations = 0;
      // Lines are matched by prefix; exactly one such line, naming hdb, shows the disk was taken
      // once.
      for (const auto& line : sim::take_klog()) {
        if (line.text.rfind("Kelvatra activated for disk:", 0) == 0) {
          activations++;
          EXPECT_EQ(line.text, "Kelvatra activated for disk: hdb ");
        }
      }
      EXPECT_EQ(activations, 1);
      const auto entries = sim::proc_list("driver/kvat");
      ASSERT_TRUE(entries.has_value());
      EXPECT_EQ(entries->size(), 2u);  // kelvatra and hdb

      EXPECT_EQ(sim::rmmod("kvat", true), 0);
      machine.reset();
    }
    // Runs after the inner scope has unloaded the module and dropped the machine.
    for (const auto& a : sim::outstanding("kvat")) ADD_FAILURE() << "left behind: " << a.site;
    for (const auto& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  }
}

}  // namespace
