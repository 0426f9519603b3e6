// A 2.4 block device's page cache under several tasks at once, with completions on the
// controller's interrupt thread: one read of a page however many tasks ask for it,
// and writes of whole pages that hold the page locked until they end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "block_support.h"
#include "kernel/buffer_head.h"
#include "kernel/pagemap.h"
#include "kernel/vfs.h"
#include "sim/block.h"

namespace {

using kvat_test::block::BlockFixture;
using kvat_test::block::memory_disk;

class ConcurrentPageCache : public BlockFixture, public ::testing::WithParamInterface<sim::Schedule> {
 protected:
  void SetUp() override {
    SetUpKernel({.cpus = 2, .schedule = GetParam(), .version = sim::KernelVersion::Linux24, .stress_seed = 5});
  }
};

// Each page holds its index in every byte pair, plus a round number the writers bump.
void stamp(std::uint8_t* data, unsigned long index, std::uint8_t round) {
  for (std::size_t i = 0; i < PAGE_SIZE; i += 2) {
    data[i] = static_cast<std::uint8_t>(index);
    data[i + 1] = round;
  }
}

bool consistent(const std::uint8_t* data, unsigned long index) {
  for (std::size_t i = 0; i < PAGE_SIZE; i += 2) {
    if (data[i] != static_cast<std::uint8_t>(index) || data[i + 1] != data[1]) return false;
  }
  return true;
}

TEST_P(ConcurrentPageCache, OneCopyOfEachPageWholeOnDiskAndInTheCache) {
  constexpr unsigned long kPages = 8;
  sim::Disk& disk = add(memory_disk(sim::Bus::Ide, "hda", kPages * 8));
  disk.set_completion(sim::Completion::Interrupt, 2);
  std::vector<std::uint8_t> page(PAGE_SIZE);
  for (unsigned long i = 0; i < kPages; i++) {
    stamp(page.data(), i, 0);
    disk.write(i * 8, page);
  }
  block_device* bdev = open(disk.devt(), FMODE_READ | FMODE_WRITE);
  disk.take_trace();
  struct address_space* mapping = bdev->bd_inode->i_mapping;

  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; t++) {
    tasks.emplace_back([&, t] {
      sim::AttachedTask task("reader-writer");
      for (int round = 1; round <= 30; round++) {
        const unsigned long index = static_cast<unsigned long>(t + round) % kPages;
        struct page* p = read_cache_page(mapping, index, mapping->a_ops->readpage, nullptr);
        if (IS_ERR(p)) {
          failed++;
          continue;
        }
        wait_on_page(p);
        if (!Page_Uptodate(p)) {
          failed++;
          page_cache_release(p);
          continue;
        }
        // Everybody looks at the page under its lock; writers keep it over the write.
        LockPage(p);
        if (!consistent(static_cast<std::uint8_t*>(page_address(p)), index)) torn++;
        if (t % 2 == 0) {
          stamp(static_cast<std::uint8_t*>(page_address(p)), index, static_cast<std::uint8_t>(round));
          SetPageDirty(p);
          if (mapping->a_ops->writepage(p) != 0) failed++;
          wait_on_page(p);
          if (PageError(p)) failed++;
        } else {
          UnlockPage(p);
        }
        page_cache_release(p);
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  std::uint64_t read_sectors = 0;
  for (const sim::IoRecord& r : disk.take_trace()) {
    if (r.op == sim::IoRecord::Op::Read) read_sectors += r.count;
  }
  EXPECT_EQ(read_sectors, kPages * 8) << "each page read once";
  for (unsigned long i = 0; i < kPages; i++) {
    disk.read(i * 8, page);
    EXPECT_TRUE(consistent(page.data(), i)) << i;
  }
  blkdev_put(bdev);
}

INSTANTIATE_TEST_SUITE_P(Schedules, ConcurrentPageCache,
                         ::testing::Values(sim::Schedule::Threads, sim::Schedule::Stress),
                         [](const auto& param) {
                           return param.param == sim::Schedule::Threads ? std::string("Threads")
                                                                        : std::string("Stress");
                         });

}  // namespace
