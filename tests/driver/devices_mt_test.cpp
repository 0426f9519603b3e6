// The major table and the device lists change while requests look records up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver_test.h"
#include "kvat/device.h"

namespace {

// Uses sim::Schedule::Threads for the simulated driver, so the changer and lookup threads below
// run at the same time.
class DevicesConcurrency : public kvat_test::DriverTest {
 protected:
  DevicesConcurrency() : DriverTest(sim::Schedule::Threads) {}
};

// Request function handed to kv_getOrCreateCMajor; it returns 0 without touching the bio.
int fake_make_request(request_queue_t*, struct bio*) { return 0; }

// Disk i covers minors 16i to 16i+15 of major 8. Each of the 40 rounds adds every disk and maps
// its minors, then unmaps them and unlinks every disk. A lookup may find nothing, but anything it
// finds must be the right record.
TEST_F(DevicesConcurrency, LookupsSeeWholeEntriesWhileTheTableChanges) {
  constexpr int kDisks = 8;
  std::vector<kvat_device*> disks;
  for (int i = 0; i < kDisks; i++) {
    kvat_device* cdev = kv_allocCryptDevice();
    cdev->hd_major = 8;
    cdev->hd_minor = static_cast<unsigned>(16 * i);
    cdev->hd_minors = 16;
    cdev->hd_minor_mask = KVAT_DISK_MINOR_MASK;
    disks.push_back(cdev);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};

  std::thread changer([&] {
    sim::AttachedTask task("changer");
    for (int round = 0; round < 40; round++) {
      for (kvat_device* cdev : disks) {
        kv_addHd(cdev);
        // Fetched inside the loop, so the first disk of each round may create the major record.
        cdev_major* cmajor = kv_getOrCreateCMajor(8, fake_make_request);
        for (unsigned m = cdev->hd_minor; m < cdev->hd_minor + cdev->hd_minors; m++) {
          kv_insertCdevIntoCMajor(cmajor, m, cdev);
        }
      }
      for (kvat_device* cdev : disks) {
        cdev_major* cmajor = kv_getCMajor(8);
        for (unsigned m = cdev->hd_minor; m < cdev->hd_minor + cdev->hd_minors; m++) {
          kv_removeCdevfromCMajor(cmajor, m);
        }
        kv_unlinkDevice(cdev);
      }
    }
    stop = true;
  });

  std::vector<std::thread> lookups;
  for (int t = 0; t < 3; t++) {
    lookups.emplace_back([&, t] {
      sim::AttachedTask task("lookup");
      unsigned minor = static_cast<unsigned>(t);
      while (!stop) {
        // 7 and 128 share no factor, so each thread cycles through all 128 minors. Minor 37, for
        // instance, must resolve to disks[2].
        minor = (minor + 7) % (16 * kDisks);
        kvat_device* found = kv_selectCdev(8, static_cast<int>(minor));
        if (found && found != disks[minor / 16]) wrong++;
        // minor & ~15 is the owning disk's first minor, the number that kv_selectHd matches.
        kvat_device* listed = kv_selectHd(8, static_cast<int>(minor & ~15u));
        if (listed && listed != disks[minor / 16]) wrong++;
        for (kvat_device* c = kv_firstHd(); c; c = kv_nextHd(c)) {
          if (c->hd_major != 8) wrong++;
        }
      }
    });
  }
  changer.join();
  for (auto& t : lookups) t.join();

  EXPECT_EQ(wrong.load(), 0);
  // Freed only after every thread has joined; the final check then requires that nothing is left
  // allocated.
  for (kvat_device* cdev : disks) kv_freeDevice(cdev);
  kv_freeMajorTable();
  EXPECT_TRUE(sim::outstanding().empty());
}

}  // namespace
