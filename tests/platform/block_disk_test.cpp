// Simulated disks behind generic_make_request: transfers, completion, validation of
// what reaches a disk, error injection and the trace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "block_support.h"
#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "sim/block.h"

namespace {

using kvat_test::block::BlockFixture;
using kvat_test::block::memory_disk;
using kvat_test::block::pattern;
using kvat_test::block::TestBio;
using sim::IoRecord;

class DiskTest : public BlockFixture {
 protected:
  // sda has 8192 sectors and is opened for reading and writing. Draining the trace drops what
  // registration and the open did, so each test's trace starts empty.
  void SetUp() override {
    BlockFixture::SetUp();
    disk = &add(memory_disk(sim::Bus::Scsi, "sda", 8192));
    bdev = open(disk->devt(), FMODE_READ | FMODE_WRITE);
    disk->take_trace();
  }
  void TearDown() override {
    blkdev_put(bdev);
    BlockFixture::TearDown();
  }

  // Runs a bio through generic_make_request and waits for its end.
  static void run(TestBio& bio, int rw) {
    // wait returns once the bio has ended, which in the interrupt modes can be after submit_bio
    // returns.
    submit_bio(rw, bio.bio());
    bio.wait();
  }

  sim::Disk* disk = nullptr;
  block_device* bdev = nullptr;
};

TEST_F(DiskTest, DataWrittenInOneLayoutReadsBackInAnother) {
  // With data copies kept, each trace record carries the bytes moved, checked against
  // trace[0].data.
  disk->keep_data_copies(true);
  // 4096 + 1024 + 3072 = 8192 bytes, 16 sectors from sector 100. The read splits the same 8192 as
  // 512 + 4096 + 3584, so segment boundaries need not match.
  TestBio write(bdev, 100, {4096, 1024, 3072});
  write.fill(7);
  run(write, WRITE);
  TestBio read(bdev, 100, {512, 4096, 3584});
  run(read, READ);
  EXPECT_EQ(read.data(), write.data());

  std::vector<std::uint8_t> medium(8192);
  disk->read(100, medium);
  EXPECT_EQ(medium, write.data());

  auto trace = disk->take_trace();
  // One record per bio, not per segment.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].op, IoRecord::Op::Write);
  EXPECT_EQ(trace[0].sector, 100u);
  EXPECT_EQ(trace[0].count, 16u);
  EXPECT_EQ(trace[0].hash, sim::data_hash(write.data()));
  EXPECT_EQ(trace[0].bio, write.bio());
  EXPECT_EQ(trace[0].data, write.data());
  EXPECT_EQ(trace[1].op, IoRecord::Op::Read);
  EXPECT_EQ(trace[1].hash, trace[0].hash);
}

TEST_F(DiskTest, CompletionRunsInHardInterruptContextInEitherMode) {
  // Both modes have to end the bio in a single call from hard interrupt context, with all 4096
  // bytes and no error.
  for (sim::Completion mode : {sim::Completion::Interrupt, sim::Completion::Inline}) {
    disk->set_completion(mode);
    TestBio bio(bdev, 0, {4096});
    run(bio, READ);
    auto calls = bio.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].in_irq);
    EXPECT_EQ(calls[0].bytes, 4096u);
    EXPECT_EQ(calls[0].error, 0);
    EXPECT_TRUE(calls[0].uptodate);
  }
}

// A RAM disk's completion: before make_request returns, in the submitter's own
// context; without a trace nothing is recorded, and the data still moves.
TEST_F(DiskTest, SubmitterCompletionEndsTheBioBeforeSubmitReturnsAndTheTraceCanBeOff) {
  // Submitter ends the bio inside submit_bio, so the calls are checked without waiting; 4096 + 512
  // = 4608 bytes end at once.
  disk->set_completion(sim::Completion::Submitter);
  disk->keep_trace(false);
  TestBio write(bdev, 24, {4096, 512});
  write.fill(3);
  submit_bio(WRITE, write.bio());
  auto calls = write.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].in_irq);
  EXPECT_EQ(calls[0].bytes, 4608u);
  EXPECT_EQ(calls[0].error, 0);

  TestBio read(bdev, 24, {512, 4096});
  run(read, READ);
  EXPECT_EQ(read.data(), write.data());
  // With the trace off, neither bio was recorded; turning it back on records the next one.
  EXPECT_TRUE(disk->take_trace().empty());

  disk->keep_trace(true);
  TestBio again(bdev, 24, {4096});
  run(again, READ);
  EXPECT_EQ(disk->take_trace().size(), 1u);
}

TEST_F(DiskTest, ABioCanBeEndedInParts) {
  // Ending in 4 parts splits 4096 bytes into 1024 each, leaving residuals of 3072, 2048, 1024 and
  // 0.
  disk->set_completion(sim::Completion::Interrupt, 4);
  TestBio bio(bdev, 8, {4096});
  run(bio, READ);
  auto calls = bio.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(calls[i].bytes, 1024u);
    EXPECT_EQ(calls[i].residual, 4096u - 1024u * (i + 1));
  }
}

TEST_F(DiskTest, InjectedErrorsReachTheEndOfIoFunction) {
  struct Case {
    const char* what;
    sim::ErrorRule rule;
    int rw;
    int error;        // expected
    bool data_moved;  // expected
  };
  using When = sim::ErrorRule::When;
  // The bio covers sectors 16 to 23. The read rule hits 20, and the write rule's 23 to 26 overlaps
  // only sector 23. A read-only rule lets a write pass, 24 to 123 misses the bio, and the last
  // rule sets its own error.
  const Case cases[] = {
      {"read before transfer", {.first = 20, .count = 1, .writes = false}, READ, -EIO, false},
      {"write before transfer", {.first = 23, .count = 4, .reads = false}, WRITE, -EIO, false},
      {"write after transfer", {.first = 16, .count = 1, .reads = false, .when = When::AfterTransfer}, WRITE, -EIO,
       true},
      {"other direction", {.first = 20, .count = 1, .writes = false}, WRITE, 0, true},
      {"other sectors", {.first = 24, .count = 100}, READ, 0, true},
      {"own error value", {.first = 0, .count = 1000, .error = -ENOSPC}, READ, -ENOSPC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round resets the medium to pattern 1 and fills the bio with 2. So 2 on the medium means
    // a write moved, and 2 left in a read bio means nothing was read.
    disk->write(16, pattern(4096, 1));
    disk->inject_error(c.rule);
    TestBio bio(bdev, 16, {4096});
    bio.fill(2);
    run(bio, c.rw);
    disk->clear_errors();
    auto calls = bio.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error, c.error);
    EXPECT_EQ(calls[0].uptodate, c.error == 0);
    // The end reports all 4096 bytes even when it reports an error.
    EXPECT_EQ(calls[0].bytes, 4096u);
    std::vector<std::uint8_t> medium(4096);
    disk->read(16, medium);
    std::vector<std::uint8_t> expected = pattern(4096, c.rw == WRITE && c.data_moved ? 2 : 1);
    EXPECT_EQ(medium, expected);
    if (c.rw == READ) {
      EXPECT_EQ(bio.data(), c.data_moved ? expected : pattern(4096, 2));
    }
    EXPECT_EQ(disk->take_trace().at(0).error, c.error);
  }
}

TEST_F(DiskTest, AnErrorRuleWithACountFailsThatManyBios) {
  // The rule covers sectors 0 to 7 and both bios hit it, but only the first fails.
  disk->inject_error({.first = 0, .count = 8, .times = 1});
  TestBio first(bdev, 0, {512});
  run(first, READ);
  TestBio second(bdev, 0, {512});
  run(second, READ);
  EXPECT_EQ(first.calls().at(0).error, -EIO);
  EXPECT_EQ(second.calls().at(0).error, 0);
}

// A bio straight to the disk's own make_request function, as a driver that took over
// the queue hands it on.
struct BadBio {
  const char* what;
  std::vector<unsigned> segments;
  // Offset of the first segment within its page.
  unsigned offset;
  std::uint64_t sector;
  // When set, changes the bio after TestBio has built it.
  void (*spoil)(struct bio*);
  const char* report;
};

TEST_F(DiskTest, BiosTheHardwareCannotCarryOutAreReportedAndFailed) {
  // 1024 bytes at 3584 end at 4608, past a 4096-byte page. 700 is not a whole number of 512-byte
  // sectors, and 256 is not sector-aligned. bi_size 512 contradicts a 1024-byte segment, 8190 + 8
  // sectors passes the 8192, and bi_idx 1 of one segment leaves none.
  const BadBio cases[] = {
      {"crosses its page", {1024}, 3584, 0, nullptr, "crosses its page"},
      {"not whole sectors", {700}, 0, 0, nullptr, "whole number"},
      {"misaligned", {512}, 256, 0, nullptr, "aligned"},
      {"empty segment", {512, 0}, 0, 0, nullptr, "is empty"},
      {"size mismatch", {1024}, 0, 0, [](struct bio* b) { b->bi_size = 512; }, "bi_size says 512"},
      {"past the end", {4096}, 0, 8190, nullptr, "past the end"},
      {"nothing left", {512}, 0, 0, [](struct bio* b) { b->bi_idx = 1; }, "no segment"},
  };
  for (const BadBio& c : cases) {
    SCOPED_TRACE(c.what);
    TestBio bio(bdev, c.sector, c.segments, c.offset);
    if (c.spoil) c.spoil(bio.bio());
    request_queue_t* q = disk->queue();
    // Calling the disk's own make_request function skips generic_make_request's checks, so the
    // disk has to find the fault itself. It takes the bio (returns 0), ends it with -EIO and files
    // one report of kind bio.
    EXPECT_EQ(q->make_request_fn.load()(q, bio.bio()), 0);
    bio.wait();
    EXPECT_EQ(bio.calls().at(0).error, -EIO);
    auto found = reports();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, "bio");
    EXPECT_NE(found[0].text.find(c.report), std::string::npos) << found[0].text;
  }
  // None of the bad bios reached the medium.
  EXPECT_TRUE(disk->trace().empty());
}

TEST_F(DiskTest, ClonedBiosTransferFromTheirCurrentIndex) {
  // Two segments' worth of data at sector 40.
  disk->write(40, pattern(2048, 9));
  TestBio bio(bdev, 40, {1024, 1024, 1024});
  struct bio* b = bio.bio();
  // A clone starting at index 1 with 2048 bytes: the transfer begins with segment 1 at bi_sector
  // 40. Segment 0 keeps its zeroes, and segments 1 and 2 receive the data.
  b->bi_idx = 1;
  b->bi_size = 2048;
  set_bit(BIO_CLONED, &b->bi_flags);
  run(bio, READ);
  std::vector<std::uint8_t> data = bio.data();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 1024), std::vector<std::uint8_t>(1024, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 1024, data.end()), pattern(2048, 9));
}

TEST_F(DiskTest, HeldCompletionsAreReleasedInTheOrderAsked) {
  // Held bios stay unended until released. The trace records them in release order, reversed here:
  // 16, 8, 0.
  disk->hold_completions();
  std::vector<std::unique_ptr<TestBio>> bios;
  for (std::uint64_t sector : {0, 8, 16}) {
    bios.push_back(std::make_unique<TestBio>(bdev, sector, std::vector<unsigned>{4096}));
    submit_bio(READ, bios.back()->bio());
  }
  EXPECT_EQ(disk->held(), 3u);
  EXPECT_TRUE(bios[0]->calls().empty());
  disk->release_held(sim::ReleaseOrder::Reverse);
  for (auto& bio : bios) bio->wait();
  auto trace = disk->take_trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].sector, 16u);
  EXPECT_EQ(trace[2].sector, 0u);
}

TEST_F(DiskTest, BiosPastTheDeviceEndFailWithoutReachingTheDisk) {
  // 8190 + 8 sectors passes the 8192. Here generic_make_request catches it, logs it and fails it
  // before the disk sees anything.
  TestBio bio(bdev, 8190, {4096});
  run(bio, READ);
  EXPECT_EQ(bio.calls().at(0).error, -EIO);
  EXPECT_TRUE(sim::klog_contains("attempt to access beyond end of device"));
  EXPECT_TRUE(disk->trace().empty());
}

TEST_F(DiskTest, BiosOnADeviceThatIsNotOpenFail) {
  // bdget alone gives a block device that was never opened, and a bio on it fails with -EIO.
  block_device* closed = bdget(MKDEV(8, 16));
  TestBio bio(closed, 0, {512});
  run(bio, READ);
  EXPECT_EQ(bio.calls().at(0).error, -EIO);
  bdput(closed);
}

// A non-zero return asks generic_make_request to resubmit the bio, so this function never lets it
// go; the loop has to notice, report it and fail it.
int resubmit_forever(request_queue_t*, struct bio*) { return 1; }

TEST_F(DiskTest, AMakeRequestFunctionThatNeverTakesTheBioIsReported) {
  request_queue_t* q = disk->queue();
  make_request_fn* own = q->make_request_fn;
  q->make_request_fn = resubmit_forever;
  TestBio bio(bdev, 0, {512});
  run(bio, READ);
  // The disk's own function is restored before the checks, which may return early.
  q->make_request_fn = own;
  EXPECT_EQ(bio.calls().at(0).error, -EIO);
  auto found = reports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].text.find("non-zero forever"), std::string::npos);
}

TEST_F(DiskTest, WritesToAWriteProtectedMediumFail) {
  sim::DiskSpec spec = memory_disk(sim::Bus::Scsi, "sdb", 64);
  spec.read_only = true;
  spec.removable = true;
  sim::Disk& locked = add(spec);
  // Opened for reading only, since asking for writing fails with -EROFS; the write bio then fails
  // with -EIO.
  block_device* reader = open(locked.devt(), FMODE_READ);
  TestBio bio(reader, 0, {512});
  run(bio, WRITE);
  EXPECT_EQ(bio.calls().at(0).error, -EIO);
  blkdev_put(reader);
}

TEST(ImageDisk, TransfersReachTheImageFile) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kvat-block-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    sim::Kernel kernel({.cpus = 1, .schedule = sim::Schedule::Deterministic});
    sim::Machine machine;
    sim::DiskSpec spec = memory_disk(sim::Bus::Ide, "hda", 1 << 20);  // 512 MiB, sparse
    spec.image = (dir / "hda.img").string();
    sim::Disk& disk = machine.add_disk(spec);
    block_device* bdev = bdget(disk.devt());
    ASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
    TestBio bio(bdev, 1000, {4096});
    bio.fill(5);
    submit_bio(WRITE, bio.bio());
    bio.wait();
    blkdev_put(bdev);
    EXPECT_EQ(bio.calls().at(0).error, 0);
    // 1 << 20 sectors of 512 bytes make a file of 1 << 29 bytes.
    EXPECT_EQ(std::filesystem::file_size(dir / "hda.img"), std::uintmax_t{1} << 29);
    int fd = ::open((dir / "hda.img").c_str(), O_RDONLY);
    std::vector<std::uint8_t> data(4096);
    // Sector 1000 starts at byte 1000 * 512 = 512000.
    EXPECT_EQ(::pread(fd, data.data(), data.size(), 1000 * 512), 4096);
    ::close(fd);
    EXPECT_EQ(data, pattern(4096, 5));
  }
  std::filesystem::remove_all(dir);
}

// A host that cannot take the image's bytes (here: a limit on file sizes, as a full
// host disk would refuse them) fails the transfer and says why.
TEST(ImageDisk, AWriteTheHostRefusesFailsWithTheHostsReason) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kvat-block-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    sim::Kernel kernel({.cpus = 1, .schedule = sim::Schedule::Deterministic});
    sim::Machine machine;
    sim::DiskSpec spec = memory_disk(sim::Bus::Ide, "hda", 8192);
    spec.image = (dir / "hda.img").string();
    sim::Disk& disk = machine.add_disk(spec);
    block_device* bdev = bdget(disk.devt());
    ASSERT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);

    rlimit before{};
    // With RLIMIT_FSIZE at 1 MiB, writing sector 4096, at byte 2 MiB, is refused with EFBIG, "File
    // too large". Ignoring SIGXFSZ lets the process survive and the write return that error
    // instead.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    TestBio bio(bdev, 4096, {4096});
    submit_bio(WRITE, bio.bio());
    bio.wait();
    std::string thrown;
    try {
      // The same refusal through Disk::write throws, with the disk's name and the host's reason.
      disk.write(4096, pattern(512, 1));
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    blkdev_put(bdev);

    EXPECT_EQ(bio.calls().at(0).error, -EIO);
    EXPECT_TRUE(sim::klog_contains("hda: I/O error on the host at sector 4096: File too large"));
    EXPECT_EQ(thrown, "hda: cannot write the medium: File too large");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
