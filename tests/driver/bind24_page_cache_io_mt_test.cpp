// The 2.4 build's one-sector write through the block device's page cache while other
// tasks read the same page: the write must reach the disk whatever a reader does to
// the page meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/pagemap.h"
#include "kvat/binding.h"
#include "road.h"

namespace {

using kvat_test::pattern;
using Bytes = std::vector<std::uint8_t>;

class ConcurrentPageCacheIo : public kvat_test::RoadTest {
 protected:
  ConcurrentPageCacheIo() : RoadTest(sim::Schedule::Stress) {}
};

// A reader that finds the page stale reads it again from the disk; had it done so
// between the copy of the new sector into the page and the writer's lock, the writer
// would have written the old sector back and still reported success.
TEST_F(ConcurrentPageCacheIo, AWriteIsNotUndoneByAReaderOfItsPage) {
  sim::Disk& hdc = add_plain_disk("hdc");
  block_device* whole = open(hdc);
  constexpr std::uint32_t kSector = 21;
  constexpr int kRounds = 60;
  std::vector<Bytes> written;
  for (int round = 0; round <= kRounds; round++) written.push_back(pattern(512, 700u + round));

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&] {
      sim::AttachedTask task("reader");
      while (!stop.load()) {
        // Only the page's state matters here: a reader that copied the sector out of
        // an up-to-date page while the writer fills it would see it torn, as on a
        // real kernel.
        struct page* page = nullptr;
        if (kv_readSector(whole, kSector, &page)) kv_releaseSectorPage(page);
      }
    });
  }
  int lost = 0;
  for (int round = 1; round <= kRounds; round++) {
    ASSERT_EQ(kv_writeSector(whole, kSector, written[static_cast<std::size_t>(round)].data(), 512), 0);
    if (raw(hdc, kSector, 1) != written[static_cast<std::size_t>(round)]) lost++;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(lost, 0) << "writes reported done whose sector the disk does not hold";
}

}  // namespace
