// Diskette drives behind their one shared queue under concurrent load: submitters on
// several drives and format nodes at once, and switches made while bios are in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "diskette_fixture.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/diskettes.h"
#include "kvat/kelvatra.h"

namespace {

using kvat_test::diskette_cipher;
using Bytes = std::vector<std::uint8_t>;

// kSubmitters must stay even: region(t) gives submitters t and t+1 the same range on different
// drives.
constexpr int kSubmitters = 4;
constexpr int kOps = 40;
constexpr std::uint64_t kRegion = 600;  // sectors of a diskette per submitter

class ConcurrentDiskettes : public kvat_test::DisketteTest {
 protected:
  ConcurrentDiskettes() : DisketteTest(sim::Schedule::Stress) {}

  // Both drives must be taken, encrypted. Each submitter gets ten pages of its own, which submit
  // receives as spares.
  void SetUp() override {
    DisketteTest::SetUp();
    drives_[0] = &add_drive(0);
    drives_[1] = &add_drive(1);
    ASSERT_EQ(take_drives(true, true), 2);
    for (auto& spare : spares_) {
      for (int i = 0; i < 10; i++) spare.push_back(alloc_page(GFP_KERNEL));
    }
  }
  void TearDown() override {
    for (auto& spare : spares_) {
      for (struct page* page : spare) __free_page(page);
    }
    DisketteTest::TearDown();
  }

  // (t / 2) * 600: submitters 0 and 1 use sectors 0 to 599, submitters 2 and 3 use 600 to 1199, so
  // no two submitters on one drive overlap.
  static std::uint64_t region(int t) { return static_cast<std::uint64_t>(t / 2) * kRegion; }

  // Submitter t works on its own region of drive t % 2, through the drive's base minor
  // or its 1.44 MB format minor.
  block_device* node(int t, bool format) {
    const unsigned int drive = static_cast<unsigned int>(t % 2);
    return format ? nodes_[drive][1] : nodes_[drive][0];
  }
  void open_nodes() {
    for (unsigned int drive = 0; drive < 2; drive++) {
      nodes_[drive][0] = open_minor(drive);
      // Minor drive + 28 is the drive's 1.44 MB format node, so both nodes of a drive reach the
      // same medium.
      nodes_[drive][1] = open_minor(drive + 28);
    }
  }

  sim::Disk* drives_[2] = {};
  block_device* nodes_[2][2] = {};
  std::vector<struct page*> spares_[kSubmitters];
};

// Each model starts as the ciphertext on the medium and is updated after every successful write. A
// read must return the decryption of the model's slice, and at the end the medium must equal the
// model. Drive 1 completes by interrupt, so the two drives finish differently.
TEST_F(ConcurrentDiskettes, ReadsAndWritesOnSharedQueueMatchTheReference) {
  open_nodes();
  drives_[1]->set_completion(sim::Completion::Interrupt, 2);
  std::atomic<int> failures{0};
  // The ciphertext each submitter's region holds.
  std::vector<Bytes> models;
  for (int t = 0; t < kSubmitters; t++) models.push_back(raw(*drives_[t % 2], region(t), kRegion));
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; t++) {
    submitters.emplace_back([&, t] {
      sim::AttachedTask task("submitter");
      std::mt19937 random(static_cast<unsigned>(t) * 131u + 5);
      const std::uint64_t first = region(t);
      Bytes& model = models[static_cast<std::size_t>(t)];
      for (int op = 0; op < kOps; op++) {
        // count runs from 1 to 24 sectors, and at stays below kRegion - count, so a transfer never
        // leaves its region. offset is one of 0, 512, ..., 3584.
        const std::size_t count = 1 + random() % 24;
        const std::uint64_t at = random() % (kRegion - count);
        const std::uint32_t sector = static_cast<std::uint32_t>(first + at);
        const unsigned offset = static_cast<unsigned>(random() % 8) * 512;
        const Bytes known(model.begin() + static_cast<long>(at * 512),
                          model.begin() + static_cast<long>((at + count) * 512));
        if (random() % 2) {
          Bytes data = kvat_test::pattern(count * 512, static_cast<std::uint32_t>(random()));
          const Bytes cipher = diskette_cipher(key_, sector, data, true);
          if (submit(node(t, random() % 2), {WRITE, sector, data.size(), offset, 0}, data, {},
                     &spares_[t]) != 0) {
            failures++;
            continue;
          }
          // The model changes only after a successful write, so a failed one leaves the expected
          // contents as they were.
          std::copy(cipher.begin(), cipher.end(), model.begin() + static_cast<long>(at * 512));
        } else {
          Bytes data(count * 512);
          if (submit(node(t, random() % 2), {READ, sector, data.size(), offset, 0}, data, {},
                     &spares_[t]) != 0 ||
              data != diskette_cipher(key_, sector, known, false)) {
            failures++;
          }
        }
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kSubmitters; t++) {
    drives_[t % 2]->drain();
    EXPECT_EQ(raw(*drives_[t % 2], region(t), kRegion), models[static_cast<std::size_t>(t)]) << t;
  }
  // Every reserve must be back in place after the concurrent load.
  expect_reserves_full();
}

// Each write keeps the state it was submitted in: every bio lands all plain or all
// encrypted, never mixed, whatever the switches did meanwhile.
TEST_F(ConcurrentDiskettes, SwitchesWhileWritesAreInFlightNeverMixAWrite) {
  open_nodes();
  std::atomic<bool> stop{false};
  std::atomic<int> switches{0};
  // Two control processes switching at once.
  std::vector<std::thread> switchers;
  for (int s = 0; s < 2; s++) {
    switchers.emplace_back([&] {
      sim::AttachedTask task("kvat_ctrl");
      while (!stop.load()) {
        EXPECT_EQ(kv_disableFloppyEncryption(), 2);
        EXPECT_EQ(kv_enableFloppyEncryption(), 2);
        switches += 2;
      }
    });
  }

  constexpr std::size_t kUnits = 8;
  std::atomic<int> plain{0}, encrypted{0}, mixed{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; t++) {
    submitters.emplace_back([&, t] {
      sim::AttachedTask task("submitter");
      const std::uint64_t first = region(t);
      for (int op = 0; op < kOps; op++) {
        // Write op covers sectors op * 8 to op * 8 + 7 of the region; op 39 ends at 319, well
        // inside the 600 sectors.
        const std::uint32_t sector = static_cast<std::uint32_t>(first + op * kUnits);
        Bytes data = kvat_test::pattern(kUnits * 512, static_cast<std::uint32_t>(t * 1000 + op));
        const Bytes copy = data;
        // A failed submit is counted as mixed, so the final sum only matches when every write
        // succeeded.
        if (submit(node(t, op % 2), {WRITE, sector, data.size()}, data, {}, &spares_[t]) != 0) {
          mixed++;
          continue;
        }
        const Bytes held = raw(*drives_[t % 2], sector, kUnits);
        // A held image equal to the pattern landed plain, one equal to its encryption landed
        // encrypted, and anything else was split between the two states.
        if (held == copy) {
          plain++;
        } else if (held == diskette_cipher(key_, sector, copy, true)) {
          encrypted++;
        } else {
          mixed++;
        }
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  stop = true;
  for (auto& switcher : switchers) switcher.join();
  // The switches must have left the flag that records a changed diskette mode set.
  EXPECT_TRUE(kvat_generic.flags.crypt_mode_diskette_changed);
  EXPECT_EQ(mixed.load(), 0);
  // Every write must be classified plain or encrypted.
  EXPECT_EQ(plain.load() + encrypted.load(), kSubmitters * kOps);
  EXPECT_GT(switches.load(), 0);
  expect_reserves_full();
}

}  // namespace
