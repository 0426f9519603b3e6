// Helpers for the block layer tests: bios over fresh pages whose completions are
// recorded, and partition tables written straight onto a disk's medium.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kernel/bio.h"
#include "kernel/fs.h"
#include "platform/machine/disk.h"
#include "platform/machine/machine.h"
#include "sim/kernel.h"

namespace kvat_test::block {

struct EndIoCall {
  unsigned bytes;
  int error;
  bool uptodate;
  bool in_irq;
  unsigned residual;  // bi_size after the call
};

// A bio of its own pages, segment by segment, whose end-of-I/O calls are recorded.
class TestBio {
 public:
  // One segment per entry of `segments` (bytes), each on its own page at `offset`.
  TestBio(block_device* bdev, std::uint64_t sector, std::vector<unsigned> segments, unsigned offset = 0);
  ~TestBio();
  TestBio(const TestBio&) = delete;
  TestBio& operator=(const TestBio&) = delete;

  struct bio* bio() const { return bio_; }
  // The data of all segments, in order.
  std::vector<std::uint8_t> data() const;
  void fill(std::uint8_t seed);  // a pattern that differs per byte and seed

  // Waits until the bio has no residual bytes (or was ended with an error).
  void wait();
  std::vector<EndIoCall> calls() const;

 private:
  static int end_io(struct bio* bio, unsigned bytes, int error);

  struct bio* bio_;
  std::vector<struct page*> pages_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<EndIoCall> calls_;
  bool finished_ = false;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

struct TableEntry {
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t size;
};

// Writes a partition table (entries 1 to 4, the 0x55 0xAA mark) into sector `at`.
void write_table(sim::Disk& disk, std::uint64_t at, std::vector<TableEntry> entries, bool mark = true);
// The same into a 512-byte buffer.
void fill_table(std::span<std::uint8_t, 512> sector, const std::vector<TableEntry>& entries, bool mark = true);


// Boots a kernel (deterministic by default) with an empty machine; at the end checks
// that no bio, block-device reference or report is left over.
class BlockFixture : public ::testing::Test {
 protected:
  void SetUp() override { SetUpKernel({.cpus = 1, .schedule = sim::Schedule::Deterministic}); }
  void SetUpKernel(const sim::KernelConfig& config);
  void TearDown() override;

  sim::Disk& add(const sim::DiskSpec& spec) { return machine->add_disk(spec); }
  // bdget and blkdev_get, expecting success.
  block_device* open(dev_t dev, unsigned mode = FMODE_READ);
  // The reports so far, forgotten.
  std::vector<sim::Violation> reports() { return sim::take_violations(); }

  std::unique_ptr<sim::Machine> machine;
};

sim::DiskSpec memory_disk(sim::Bus bus, std::string name, std::uint64_t sectors);

}  // namespace kvat_test::block
