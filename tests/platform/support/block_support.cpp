/*
 * Builds bios and partition sectors for block-layer tests, and boots and checks the kernel around
 * each of them. TestBio gives every segment its own zeroed page and puts itself in bi_private, so
 * completions delivered to the static end_io are recorded under its mutex and wake wait().
 * fill_table writes up to four entries and the mark into a buffer; write_table uses it to rewrite
 * one sector of a disk's medium in place. BlockFixture boots before creating the Machine, and
 * tears down in reverse: the machine first, then the leak checks and the shutdown.
 */
#include "block_support.h"

#include <cstring>

#include "kernel/sched.h"
#include "sim/block.h"

namespace kvat_test::block {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  // The (i >> 9) * 7 term shifts each 512-byte sector. Because 512 * 31 is a multiple of 256, byte
  // 512 would otherwise equal byte 0; with the term it is seed + 7.
  for (std::size_t i = 0; i < size; i++) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9) * 7 + seed);
  return data;
}

TestBio::TestBio(block_device* bdev, std::uint64_t sector, std::vector<unsigned> segments, unsigned offset) {
  bio_ = bio_alloc(GFP_KERNEL, static_cast<int>(segments.size()));
  bio_->bi_bdev = bdev;
  bio_->bi_sector = sector;
  bio_->bi_end_io = end_io;
  // end_io finds this object through bi_private, so a TestBio must outlive the bio's completion.
  bio_->bi_private = this;
  // Built by hand rather than with bio_add_page, so that tests can make bios the
  // queue limits would refuse.
  for (unsigned len : segments) {
    struct page* page = alloc_page(GFP_KERNEL);
    // Pages are zeroed so that bytes no transfer touched read back as 0.
    std::memset(page_address(page), 0, PAGE_SIZE);
    pages_.push_back(page);
    // Each segment uses bytes offset to offset + len of its page, so offset + len must fit within
    // PAGE_SIZE.
    bio_->bi_io_vec[bio_->bi_vcnt++] = {page, len, offset};
    bio_->bi_size += len;
  }
}

TestBio::~TestBio() {
  bio_put(bio_);
  for (struct page* page : pages_) __free_page(page);
}

std::vector<std::uint8_t> TestBio::data() const {
  std::vector<std::uint8_t> out;
  for (unsigned i = 0; i < bio_->bi_vcnt; i++) {
    const struct bio_vec& v = bio_->bi_io_vec[i];
    auto* p = static_cast<std::uint8_t*>(page_address(v.bv_page)) + v.bv_offset;
    out.insert(out.end(), p, p + v.bv_len);
  }
  return out;
}

void TestBio::fill(std::uint8_t seed) {
  std::size_t total = 0;
  // The pattern runs across segments in order: segments of 512 and 1024 bytes get pattern bytes
  // 0–511 and 512–1535.
  for (unsigned i = 0; i < bio_->bi_vcnt; i++) total += bio_->bi_io_vec[i].bv_len;
  std::vector<std::uint8_t> bytes = pattern(total, seed);
  std::size_t at = 0;
  for (unsigned i = 0; i < bio_->bi_vcnt; i++) {
    const struct bio_vec& v = bio_->bi_io_vec[i];
    std::memcpy(static_cast<std::uint8_t*>(page_address(v.bv_page)) + v.bv_offset, bytes.data() + at, v.bv_len);
    at += v.bv_len;
  }
}

// This can be called several times for partial completions. Each call records the byte count, the
// error, the uptodate flag, whether it ran in interrupt context and the remaining bi_size.
int TestBio::end_io(struct bio* bio, unsigned bytes, int error) {
  auto* self = static_cast<TestBio*>(bio->bi_private);
  std::lock_guard lock(self->mutex_);
  self->calls_.push_back({bytes, error, bio_flagged(bio, BIO_UPTODATE) != 0, in_irq() != 0, bio->bi_size});
  // The bio counts as finished once no bytes remain or any call carries an error.
  if (bio->bi_size == 0 || error) {
    self->finished_ = true;
    self->done_.notify_all();
  }
  return 0;
}

void TestBio::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers completions that arrive before wait() is called, and spurious wakeups.
  done_.wait(lock, [&] { return finished_; });
}

std::vector<EndIoCall> TestBio::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void fill_table(std::span<std::uint8_t, 512> sector, const std::vector<TableEntry>& entries, bool mark) {
  // The table clears its 64 bytes, four 16-byte entries from byte 446, so unused slots are zero;
  // entries past the fourth are ignored.
  std::memset(sector.data() + 446, 0, 64);
  for (std::size_t i = 0; i < entries.size() && i < 4; i++) {
    std::uint8_t* e = sector.data() + 446 + 16 * i;
    e[4] = entries[i].type;
    for (int b = 0; b < 4; b++) {
      // Start and size are stored little-endian at bytes 8 and 12 of an entry; start 63 becomes 3F
      // 00 00 00.
      e[8 + b] = static_cast<std::uint8_t>(entries[i].start >> (8 * b));
      e[12 + b] = static_cast<std::uint8_t>(entries[i].size >> (8 * b));
    }
  }
  sector[510] = mark ? 0x55 : 0;
  sector[511] = mark ? 0xAA : 0;
}

void write_table(sim::Disk& disk, std::uint64_t at, std::vector<TableEntry> entries, bool mark) {
  std::array<std::uint8_t, 512> sector{};
  // The sector is read first so that bytes outside the table survive the write.
  disk.read(at, sector);
  fill_table(sector, entries, mark);
  disk.write(at, sector);
}

}  // namespace kvat_test::block

namespace kvat_test::block {

void BlockFixture::SetUpKernel(const sim::KernelConfig& config) {
  sim::boot(config);
  machine = std::make_unique<sim::Machine>();
}

void BlockFixture::TearDown() {
  // The machine is dropped first so its disks release bios and device references before those are
  // counted.
  machine.reset();
  EXPECT_EQ(sim::live_bios(), 0);
  EXPECT_TRUE(sim::held_block_devices().empty());
  // Any report not drained through reports() becomes a test failure.
  for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  sim::shutdown();
}

block_device* BlockFixture::open(dev_t dev, unsigned mode) {
  block_device* bdev = bdget(dev);
  EXPECT_NE(bdev, nullptr);
  int ret = blkdev_get(bdev, mode, 0);
  EXPECT_EQ(ret, 0) << "opening " << MAJOR(dev) << ":" << MINOR(dev);
  return ret == 0 ? bdev : nullptr;
}

sim::DiskSpec memory_disk(sim::Bus bus, std::string name, std::uint64_t sectors) {
  sim::DiskSpec spec;
  spec.bus = bus;
  spec.name = std::move(name);
  spec.sectors = sectors;
  return spec;
}

}  // namespace kvat_test::block
