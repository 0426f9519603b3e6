// Several submitters reading and writing at random over two taken disks at once, with
// completions in parts and a spell of page shortage, checked against a model of what
// each sector holds and what a reader must get back.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kvat/bind26/bio_road.h"
#include "kvat/crypt_request.h"
#include "kvat/kelvatra.h"
#include "road.h"

namespace {

using kvat_test::kDiskSectors;
using kvat_test::kSectorsPerTrack;
using kvat_test::reference_cipher;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAlgo = KELVATRA_ALGO_ID_AES_256;
constexpr int kSubmitters = 4;
constexpr int kOpsPerSubmitter = 80;
// Each submitter owns one region of this many sectors and picks its start so the whole request
// stays inside it. With count 64 the start is at most first + kRegion - 65, so the last sector is
// at most first + kRegion - 2.
constexpr std::uint64_t kRegion = kDiskSectors / kSubmitters;

class ConcurrentRoad : public kvat_test::RoadTest {
 protected:
  ConcurrentRoad() : RoadTest(sim::Schedule::Stress) {}
};

// Expected state of one taken disk: the medium as the road should leave it, and from it what a
// reader must get back.
struct Model {
  sim::Disk* disk;
  block_device* bdev;
  bool installation;
  Bytes medium;  // what the disk must hold; each submitter changes only its own region

  // On the installation disk these three stretches are dropped on write and read back as zeros.
  bool loader_file(std::uint64_t s) const {
    return installation && ((s >= 998 && s < 1040) || (s >= 1100 && s < 1108) || (s >= 1200 && s < 1204));
  }
  std::uint8_t* at(std::uint64_t s) { return medium.data() + s * 512; }

  // Sector 0 of the installation disk is checked first, so it goes to sector 6 rather than being
  // dropped with the rest of the first track. Elsewhere the first track stays plain, except
  // data-disk sector 1, and sectors past it are stored as ciphertext.
  void written(std::uint64_t sector, const Bytes& data, const std::uint8_t* key) {
    for (std::size_t i = 0; i < data.size() / 512; i++) {
      const std::uint64_t s = sector + i;
      const Bytes unit(data.begin() + i * 512, data.begin() + (i + 1) * 512);
      if (installation && s == 0) {
        std::copy(unit.begin(), unit.end(), at(6));
      } else if ((s < kSectorsPerTrack && (installation || s == 1)) || loader_file(s)) {
        // dropped
      } else if (s < kSectorsPerTrack) {
        std::copy(unit.begin(), unit.end(), at(s));
      } else {
        const Bytes cipher = reference_cipher(kAlgo, key, s, unit, true);
        std::copy(cipher.begin(), cipher.end(), at(s));
      }
    }
  }

  // Installation-disk track sectors 1 to 7 fall through every branch and read as stored; sectors
  // past the first track are decrypted from the model's ciphertext.
  Bytes expected_read(std::uint64_t sector, std::size_t count, const std::uint8_t* key) {
    Bytes out;
    for (std::size_t i = 0; i < count; i++) {
      const std::uint64_t s = sector + i;
      Bytes unit(at(s), at(s) + 512);
      if (installation && s == 0) {
        unit.assign(at(6), at(6) + 512);
      } else if (loader_file(s) || (!installation && s == 1)) {
        unit.assign(512, 0);
      } else if (s >= kSectorsPerTrack) {
        unit = reference_cipher(kAlgo, key, s, unit, false);
      }
      out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
  }
};

TEST_F(ConcurrentRoad, RandomReadsAndWritesMatchTheModel) {
  sim::Disk& hda = add_installation_disk("hda");
  sim::Disk& hdb = add_encrypted_disk("hdb");
  ASSERT_EQ(start_driver(kAlgo), 2);
  hdb.set_completion(sim::Completion::Interrupt, 2);
  // Both models start from the full raw medium, so the final comparison covers every sector, not
  // only the written ones.
  Model models[2] = {{&hda, open(hda), true, raw(hda, 0, kDiskSectors)},
                     {&hdb, open(hdb), false, raw(hdb, 0, kDiskSectors)}};

  std::atomic<int> failures{0};
  // Each submitter passes its own spare pages to submit, so threads never share that vector.
  std::vector<std::vector<struct page*>> spares(kSubmitters);
  for (auto& spare : spares) {
    for (int i = 0; i < 12; i++) spare.push_back(alloc_page(GFP_KERNEL));
  }

  // A spell in which every page must come from the reserve, while the writers
  // compete for it.
  sim::FaultRule shortage;
  // After 100 page allocations succeed, the next 300 fail, forcing the reserve into use; the later
  // check on emergency_pages_used confirms that it did.
  shortage.kind = sim::AllocKind::Page;
  shortage.skip = 100;
  shortage.count = 300;
  sim::inject_alloc_failure(shortage);

  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; t++) {
    submitters.emplace_back([&, t] {
      sim::AttachedTask task("submitter");
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
      const std::uint64_t first = static_cast<std::uint64_t>(t) * kRegion;
      for (int op = 0; op < kOpsPerSubmitter; op++) {
        Model& model = models[random() % 2];
        const std::size_t count = 1 + random() % 64;
        const std::uint64_t sector = first + random() % (kRegion - count);
        // A starting offset of 0 to 7 sectors within the page, and 0 to 2 segments already done.
        const unsigned offset = static_cast<unsigned>(random() % 8) * 512;
        const unsigned skipped = static_cast<unsigned>(random() % 3);
        if (random() % 2) {
          Bytes data = kvat_test::pattern(count * 512, static_cast<std::uint32_t>(random()));
          // The model is updated from this copy taken before submission, not from the buffer
          // handed to submit.
          const Bytes copy = data;
          const int result =
              submit(model.bdev, {WRITE, sector, data.size(), offset, skipped}, data, {}, &spares[t]);
          // A failed write leaves the model as it was; any failure still fails the test below.
          if (result != 0) {
            failures++;
            continue;
          }
          // Threads write into the same medium vector, but only in their own regions, so no two
          // threads touch the same bytes.
          model.written(sector, copy, key_);
        } else {
          Bytes data(count * 512);
          const int result =
              submit(model.bdev, {READ, sector, data.size(), offset, skipped}, data, {}, &spares[t]);
          // Other submitters never write this region, so the expected read cannot change while it
          // runs.
          if (result != 0 || data != model.expected_read(sector, count, key_)) failures++;
        }
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  sim::clear_alloc_failures();
  EXPECT_GT(atomic_read(&emergency_pages_used), 0);

  EXPECT_EQ(failures.load(), 0);
  // Whole-disk comparison, so a stray write outside any request shows up here.
  EXPECT_EQ(raw(hda, 0, kDiskSectors), models[0].medium);
  EXPECT_EQ(raw(hdb, 0, kDiskSectors), models[1].medium);
  expect_reserves_full();
  for (auto& spare : spares) {
    for (struct page* page : spare) __free_page(page);
  }
}

}  // namespace
