// Several tasks submitting bios to one disk at once, completions on the controller's
// interrupt thread, while another task keeps swapping the queue's make_request
// function the way a driver takes a queue over and gives it back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "block_support.h"
#include "kernel/blkdev.h"
#include "sim/block.h"

namespace {

using kvat_test::block::BlockFixture;
using kvat_test::block::memory_disk;
using kvat_test::block::pattern;
using kvat_test::block::TestBio;

// Atomic because the swapper reads it while every submitting task forwards through it.
std::atomic<make_request_fn*> original{nullptr};
std::atomic<int> passed{0};

// Counts the bio and forwards it, so bios reach the disk whichever function is installed.
int pass_through(request_queue_t* q, struct bio* bio) {
  passed++;
  return original.load()(q, bio);
}

class ConcurrentSubmit : public BlockFixture, public ::testing::WithParamInterface<sim::Schedule> {
 protected:
  void SetUp() override { SetUpKernel({.cpus = 2, .schedule = GetParam(), .stress_seed = 7}); }
};

TEST_P(ConcurrentSubmit, EveryTaskReadsBackWhatItWrote) {
  sim::Disk& disk = add(memory_disk(sim::Bus::Scsi, "sda", 1 << 16));
  disk.set_completion(sim::Completion::Interrupt, 2);
  sim::Disk& other = add(memory_disk(sim::Bus::Ide, "hda", 1 << 12));
  block_device* bdev = open(disk.devt(), FMODE_READ | FMODE_WRITE);
  block_device* hda = open(other.devt(), FMODE_READ | FMODE_WRITE);
  request_queue_t* q = disk.queue();
  original = q->make_request_fn.load();
  passed = 0;

  constexpr int kTasks = 4;
  constexpr int kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread swapper([&] {
    sim::AttachedTask task("swapper");
    while (!stop) {
      q->make_request_fn = pass_through;
      std::this_thread::yield();
      q->make_request_fn = original.load();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([&, t] {
      sim::AttachedTask task("submitter");
      for (int i = 0; i < kRounds; i++) {
        // Every fifth round goes to hda, whose queue is never swapped.
        block_device* target = (i % 5 == 4) ? hda : bdev;
        // Each task owns a 1024-sector window. The offsets reach at most 15 × 24 = 360, and a bio
        // is at most 4096 + 2048 + 4096 bytes, which is 20 sectors, so windows never overlap.
        std::uint64_t sector = static_cast<std::uint64_t>(t) * 1024 + static_cast<std::uint64_t>(i % 16) * 24;
        auto seed = static_cast<std::uint8_t>(t * 50 + i);
        TestBio write(target, sector, {4096, 2048, static_cast<unsigned>(512 * (1 + i % 8))});
        write.fill(seed);
        submit_bio(WRITE, write.bio());
        write.wait();
        // The read splits its segments in the reverse order from the write, so the data must match
        // whatever the segmentation.
        TestBio read(target, sector, {static_cast<unsigned>(512 * (1 + i % 8)), 2048, 4096});
        submit_bio(READ, read.bio());
        read.wait();
        // A round also counts as a mismatch if its last completion reported an error or did not
        // run in interrupt context.
        if (read.data() != write.data() || read.calls().back().error || !read.calls().back().in_irq) mismatches++;
      }
    });
  }
  for (auto& task : tasks) task.join();
  stop = true;
  swapper.join();
  // Puts the original back in case the swapper stopped with pass_through installed.
  q->make_request_fn = original.load();

  EXPECT_EQ(mismatches, 0);
  disk.drain();
  // Each of the 4 × 40 rounds adds one write and one read. drain lets the last completions finish
  // before counting.
  EXPECT_EQ(disk.trace().size() + other.trace().size(), std::size_t{2 * kTasks * kRounds + 2});
  blkdev_put(hda);
  blkdev_put(bdev);
}

INSTANTIATE_TEST_SUITE_P(Schedules, ConcurrentSubmit,
                         ::testing::Values(sim::Schedule::Threads, sim::Schedule::Stress),
                         [](const auto& p) { return p.param == sim::Schedule::Threads ? "Threads" : "Stress"; });

}  // namespace
