// The road when memory runs short: every request either completes correctly or fails
// with an error and leaves the medium as it was, and the reserves fill up again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kvat/bind26/bio_road.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "road.h"

namespace {

using kvat_test::pattern;
using kvat_test::reference_cipher;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAlgo = KELVATRA_ALGO_ID_AES_128;

Bytes slice(const Bytes& data, std::size_t first_sector, std::size_t count) {
  return Bytes(data.begin() + first_sector * 512, data.begin() + (first_sector + count) * 512);
}

struct Shortage {
  const char* name;
  std::vector<sim::FaultRule> rules;
  std::vector<int> results;  // of the workload's requests, in order
};

class MemoryShortage : public kvat_test::RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    hda_ = &add_installation_disk("hda");
    hdb_ = &add_encrypted_disk("hdb");
    ASSERT_EQ(start_driver(kAlgo), 2);
    install_ = open(*hda_);
    data_ = open(*hdb_);
    for (int i = 0; i < 40; i++) spare_.push_back(alloc_page(GFP_KERNEL));
  }
  void TearDown() override {
    sim::clear_alloc_failures();
    for (struct page* page : spare_) __free_page(page);
    RoadTest::TearDown();
  }

  // The sectors a write may touch: the first track (sector 0 lands on sector 6) and
  // the request's own, with a margin.
  Bytes window(sim::Disk& disk, std::uint64_t sector, std::size_t count) {
    Bytes seen = raw(disk, 0, kvat_test::kSectorsPerTrack + 1);
    const std::uint64_t from = sector > 8 ? sector - 8 : 0;
    const Bytes around = raw(disk, from, count + 16);
    seen.insert(seen.end(), around.begin(), around.end());
    return seen;
  }

  // One write under `rules`: on success the medium holds what the road makes of it,
  // on failure exactly what it held before.  Returns the write's result.
  int checked_write(sim::Disk& disk, block_device* bdev, std::uint64_t sector, std::size_t count,
                    const std::vector<sim::FaultRule>& rules, std::uint32_t seed) {
    const Bytes before = window(disk, sector, count);
    Bytes data = pattern(count * 512, seed);
    // What the road makes of each sector: where it lands and what a reader gets back.
    std::map<std::uint64_t, Bytes> lands, reads;
    for (std::size_t i = 0; i < count; i++) {
      const std::uint64_t s = sector + i;
      const Bytes unit = slice(data, i, 1);
      const bool installation = &disk == hda_;
      if (installation && s == 0) {
        lands[6] = unit;
        reads[0] = unit;
      } else if (s < kvat_test::kSectorsPerTrack && (installation || s == 1)) {
        if (!installation) reads[1] = Bytes(512, 0);  // the product table: dropped
      } else if (installation && s >= 998 && s < 1040) {
        reads[s] = Bytes(512, 0);  // a loader file: dropped, reads as zeros
      } else if (s < kvat_test::kSectorsPerTrack) {
        lands[s] = unit;  // first track of a data disk: plain
        reads[s] = unit;
      } else {
        lands[s] = reference_cipher(kAlgo, key_, s, unit, true);
        reads[s] = unit;
      }
    }
    const int result = submit(bdev, {WRITE, sector, data.size()}, data, [&] {
      for (const auto& rule : rules) sim::inject_alloc_failure(rule);
    }, &spare_);
    sim::clear_alloc_failures();
    if (result == 0) {
      for (const auto& [s, content] : lands) EXPECT_EQ(raw(disk, s, 1), content) << "sector " << s;
      for (const auto& [s, content] : reads) plain_[&disk][s] = content;
      // Nothing else changed: put back what landed and compare the whole window.
      Bytes after = window(disk, sector, count);
      Bytes expected = before;
      for (const auto& [s, content] : lands) {
        if (s <= kvat_test::kSectorsPerTrack) {
          std::copy(content.begin(), content.end(), expected.begin() + s * 512);
        }
        const std::uint64_t from = sector > 8 ? sector - 8 : 0;
        if (s >= from && s < from + count + 16) {
          std::copy(content.begin(), content.end(),
                    expected.begin() + (kvat_test::kSectorsPerTrack + 1 + s - from) * 512);
        }
      }
      EXPECT_EQ(after, expected) << "write at " << sector << " touched other sectors";
    } else {
      EXPECT_LT(result, 0);
      EXPECT_EQ(window(disk, sector, count), before)
          << "failed write at " << sector << " changed the medium";
    }
    return result;
  }

  // One read: on success every sector the model knows reads as written.
  int checked_read(sim::Disk& disk, block_device* bdev, std::uint64_t sector, std::size_t count,
                   const std::vector<sim::FaultRule>& rules) {
    Bytes data(count * 512);
    const int result = submit(bdev, {READ, sector, data.size()}, data, [&] {
      for (const auto& rule : rules) sim::inject_alloc_failure(rule);
    }, &spare_);
    sim::clear_alloc_failures();
    if (result != 0) {
      EXPECT_LT(result, 0);
      return result;
    }
    for (std::size_t i = 0; i < count; i++) {
      auto known = plain_[&disk].find(sector + i);
      if (known != plain_[&disk].end()) {
        EXPECT_EQ(slice(data, i, 1), known->second) << "sector " << sector + i;
      }
    }
    return result;
  }

  // Encrypted writes of 1 page, of the reserve's worth and of more than the reserve
  // holds; a cut write on the installation disk (redirect and drop); reads back.
  std::vector<int> workload(const std::vector<sim::FaultRule>& rules, std::uint32_t seed) {
    std::vector<int> results;
    results.push_back(checked_write(*hdb_, data_, 2000, 8, rules, seed));
    results.push_back(checked_write(*hdb_, data_, 3000, 128, rules, seed + 1));
    results.push_back(checked_write(*hdb_, data_, 4000, 240, rules, seed + 2));
    results.push_back(checked_write(*hda_, install_, 0, 16, rules, seed + 3));
    results.push_back(checked_write(*hda_, install_, 990, 16, rules, seed + 4));
    results.push_back(checked_read(*hdb_, data_, 2000, 8, rules));
    results.push_back(checked_read(*hdb_, data_, 3000, 128, rules));
    results.push_back(checked_read(*hda_, install_, 0, 16, rules));
    expect_reserves_full();
    return results;
  }

  sim::Disk* hda_ = nullptr;
  sim::Disk* hdb_ = nullptr;
  block_device* install_ = nullptr;
  block_device* data_ = nullptr;
  std::vector<struct page*> spare_;
  std::map<sim::Disk*, std::map<std::uint64_t, Bytes>> plain_;
};

sim::FaultRule all(sim::AllocKind kind, std::string site = {}, bool atomic_only = false) {
  sim::FaultRule rule;
  rule.kind = kind;
  rule.site = std::move(site);
  rule.atomic_only = atomic_only;
  rule.count = -1;
  return rule;
}

TEST_F(MemoryShortage, EverySiteFailingForGood) {
  // Requests: writes of 8, 128 and 240 sectors (more pages than the reserve holds),
  // cut writes at sector 0 and across the code file of the installation disk, reads.
  constexpr int E = -ENOMEM;
  const std::vector<Shortage> shortages = {
      {"bios without sleeping", {all(sim::AllocKind::Bio, {}, true)}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"pages", {all(sim::AllocKind::Page)}, {0, 0, E, 0, 0, 0, 0, 0}},
      {"pages and the pools' own allocator",
       {all(sim::AllocKind::Page), all(sim::AllocKind::Mempool)},
       {0, 0, E, 0, 0, 0, 0, 0}},
      {"crypt requests", {all(sim::AllocKind::Cache, "kvat_request")}, {0, 0, 0, 0, 0, 0, 0, 0}},
      // A dropped or redirected sector without its run fails the write: it must not
      // reach its own place.
      {"run entries", {all(sim::AllocKind::Cache, "kvat_extra")}, {0, 0, 0, -EIO, -EIO, 0, 0, E}},
      {"small blocks", {all(sim::AllocKind::Kmalloc)}, {0, 0, 0, E, E, 0, 0, E}},
      {"everything", {all(sim::AllocKind::Any)}, {0, 0, E, -EIO, -EIO, 0, 0, E}},
  };
  std::uint32_t seed = 100;
  for (const Shortage& shortage : shortages) {
    SCOPED_TRACE(shortage.name);
    EXPECT_EQ(workload(shortage.rules, seed += 10), shortage.results);
  }
  // With memory back, everything works again.
  for (int result : workload({}, 999)) EXPECT_EQ(result, 0);
}

// One allocation failing at a time, wherever it falls on the road.
TEST_F(MemoryShortage, EachAllocationFailingOnce) {
  for (int skip = 0; skip < 48; skip++) {
    SCOPED_TRACE("allocation " + std::to_string(skip));
    sim::FaultRule rule;
    rule.kind = sim::AllocKind::Any;
    rule.skip = skip;
    rule.count = 1;
    workload({rule}, 2000 + static_cast<std::uint32_t>(skip) * 10);
  }
}

}  // namespace
