// Fixture of the tests that send I/O through taken disks: simulated disks laid out as
// an installed boot disk or an encrypted data disk, the driver's start-up steps that
// the road needs (caches, pools, key context, scan), bios submitted the way a file
// system would, and an independent reference of the sector cipher.
#pragma once

#include <gtest/gtest.h>
#include <sim/kernel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "driver_test.h"
#include "platform/machine/machine.h"

struct block_device;

namespace kvat_test {

constexpr std::uint32_t kSectorsPerTrack = 63;
constexpr std::uint64_t kDiskSectors = 8192;  // 4 MiB
constexpr std::uint32_t kPartitionStart = kSectorsPerTrack;

// The loader's files as the product table lists them (code behind its two key-block
// sectors).
struct LoaderFiles {
  std::uint32_t code_start = 1000, code_length = 40;
  std::uint32_t logo_start = 1100, logo_length = 8;
  std::uint32_t user_start = 1200, user_length = 4;
};

struct PartitionEntry {
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t count;
};

// A partition table with the boot signature in `sector` (entries in slots 0, 1, ...).
void write_partition_table(sim::Disk& disk, std::uint64_t sector,
                           const std::vector<PartitionEntry>& entries);
// The product table in sector 1; files null: no loader file listed.
void write_product_table(sim::Disk& disk, std::uint8_t status, const LoaderFiles* files,
                         std::uint32_t border = 0);
// Has the block layer read the disk's partition table again.
void reread_partitions(sim::Disk& disk);

// A disk of kDiskSectors on `machine` with one partition from kPartitionStart, 63
// sectors per track ("sd..." on SCSI, others on IDE); the encrypted one has a product
// table with the given state and no loader file.
sim::Disk& add_plain_disk(sim::Machine& machine, const std::string& name);
sim::Disk& add_encrypted_disk(sim::Machine& machine, const std::string& name,
                              std::uint8_t status = 3);

// The sector cipher done by libcrypto: AES-128/256-CBC, or DES-CBC (the extended DES
// with equal key halves) as three-key triple DES with three equal keys.  One CBC chain
// per 512-byte sector, IV from the sector number.
std::vector<std::uint8_t> reference_cipher(std::uint8_t algo, const std::uint8_t* key,
                                           std::uint64_t first_sector,
                                           std::span<const std::uint8_t> data, bool encrypt);

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint32_t seed);

// Lets the disks finish their transfers and the tasklet its requests; none may stay.
void expect_no_active_requests(sim::Machine* machine);

class RoadTest : public DriverTest {
 protected:
  explicit RoadTest(sim::Schedule schedule = sim::Schedule::Threads);
  void TearDown() override;

  // A disk of kDiskSectors with one partition from kPartitionStart, 63 sectors per
  // track: "hda" installed (loader MBR in sector 0, its own MBR in sector 6, product
  // table with loader files), "hdb"/"sda" encrypted data disks, or a plain one.
  sim::Disk& add_installation_disk(const std::string& name, std::uint8_t status = 3);
  sim::Disk& add_encrypted_disk(const std::string& name, std::uint8_t status = 3);
  sim::Disk& add_plain_disk(const std::string& name);

  // Caches, pools, key context of `algo`, block subsystem and the hard-disk scan.
  // Returns the number of disks taken.
  int start_driver(std::uint8_t algo);
  // Undoes every diversion and frees records, table, pools and key contexts.
  void stop_driver();

  // Opens the whole disk (partition 0) or a partition for reading and writing; closed
  // at tear-down.
  block_device* open(sim::Disk& disk, int partition = 0);

  struct Io {
    int rw;
    std::uint64_t sector;        // relative to the block device
    std::size_t bytes;
    unsigned first_offset = 0;   // in-page offset of the first segment
    unsigned skipped = 0;        // segments in front of bi_idx, already "done"
  };
  // Submits one bio as a file system would and waits for its end; its error.  `data`
  // is written from or read into.  `before` runs once everything the harness needs is
  // allocated, right before the submission.
  // `spare`, when given, supplies the bio's pages (enough of them), so that the harness
  // allocates nothing while allocation failures are injected.
  int submit(block_device* bdev, const Io& io, std::span<std::uint8_t> data,
             const std::function<void()>& before = {}, std::vector<struct page*>* spare = nullptr);
  int write(block_device* bdev, std::uint64_t sector, std::span<const std::uint8_t> data);
  int read(block_device* bdev, std::uint64_t sector, std::span<std::uint8_t> data);

  std::vector<std::uint8_t> raw(sim::Disk& disk, std::uint64_t sector, std::size_t count);
  // The reserve pools hold all they were made with, and no request is active.
  void expect_reserves_full();

  std::unique_ptr<sim::Machine> machine_;
  std::uint8_t algo_ = 0;
  std::uint8_t key_[32];
  void* context_ = nullptr;
  bool started_ = false;
  std::vector<block_device*> opened_;
};

}  // namespace kvat_test
