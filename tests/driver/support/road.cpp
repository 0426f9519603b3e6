/*
 * Lays out simulated disks as plain, encrypted or installed boot disks, and starts and stops the
 * driver in the order the road needs. Reads and writes go through submit, which kernel_24 or
 * kernel_26 defines. start_driver scans the disks added before it, and stop_driver frees
 * everything it made. reference_cipher and pattern give expected data that shares only the IV rule
 * with the driver.
 */
#include "road.h"

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/hd_scan.h"
#include "abi/product_table.h"
#include "kvat/sector_cipher.h"

namespace kvat_test {

namespace {

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

sim::DiskSpec disk_spec(const std::string& name) {
  sim::DiskSpec spec;
  // Names starting with "sd" go on SCSI; all others go on IDE.
  spec.bus = name.rfind("sd", 0) == 0 ? sim::Bus::Scsi : sim::Bus::Ide;
  spec.name = name;
  spec.sectors = kDiskSectors;
  // With 16 heads and 63 sectors per track, 8192 sectors give 8192/16/63 = 8 cylinders by integer
  // division.
  spec.geometry = sim::Geometry{static_cast<unsigned>(kDiskSectors / 16 / kSectorsPerTrack), 16,
                                kSectorsPerTrack};
  return spec;
}

}  // namespace

// Lets the disks finish their transfers and the tasklet its requests; none may stay.
void expect_no_active_requests(sim::Machine* machine) {
  if (machine) {
    for (sim::Disk* disk : machine->disks()) disk->drain();
  }
  sim::drain_softirqs();
  // Polls for up to about two seconds, 1 ms at a time, before the check below fails.
  for (int i = 0; i < 2000 && atomic_read(&active_requests) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(atomic_read(&active_requests), 0);
}

void write_partition_table(sim::Disk& disk, std::uint64_t sector,
                           const std::vector<PartitionEntry>& entries) {
  std::vector<std::uint8_t> data(512);
  // Reading the sector first keeps its boot code in bytes 0-445.
  disk.read(sector, data);
  std::memset(data.data() + 446, 0, 64);
  // Only four slots exist, so entries past the fourth are ignored; each 16-byte slot gets its type
  // at byte 4, its start at byte 8 and its count at byte 12, little-endian.
  for (std::size_t i = 0; i < entries.size() && i < 4; i++) {
    std::uint8_t* entry = data.data() + 446 + 16 * i;
    entry[4] = entries[i].type;
    put_le32(entry + 8, entries[i].start);
    put_le32(entry + 12, entries[i].count);
  }
  // 0x55 0xAA in bytes 510-511 is the boot signature.
  data[510] = 0x55;
  data[511] = 0xAA;
  disk.write(sector, data);
}

void write_product_table(sim::Disk& disk, std::uint8_t status, const LoaderFiles* files,
                         std::uint32_t border) {
  KELVATRA_MBR_TABLE table{};
  if (files) {
    table.code_start_sector = files->code_start;
    table.code_length_sectors = static_cast<std::uint16_t>(files->code_length);
    table.logo_start_sector = files->logo_start;
    table.logo_length_sectors = static_cast<std::uint16_t>(files->logo_length);
    table.user_start_sector = files->user_start;
    table.user_length_sectors = static_cast<std::uint16_t>(files->user_length);
  }
  table.hd_encryption_status = status;
  table.product_type = 1;
  table.product_release = 0x0123;
  table.installation_id[0] = 0x11223344;
  table.installation_id[1] = 0x55667788;
  table.next_sector_to_crypt = border;
  table.mbr_table_signature = KELVATRA_MBR_TABLE_SIGNATURE;
  // The rest of the sector after the table stays zero.
  std::vector<std::uint8_t> sector(512, 0);
  std::memcpy(sector.data(), &table, sizeof(table));
  disk.write(KVAT_BOOT_SECTOR_TABLE, sector);
}

void reread_partitions(sim::Disk& disk) {
  struct block_device* bdev = bdget(disk.devt());
  ASSERT_NE(bdev, nullptr);
  // Marking the device invalidated makes the next open rescan its partitions; this open exists
  // only for that and is closed at once.
  bdev->bd_invalidated = 1;
  ASSERT_EQ(blkdev_get(bdev, FMODE_READ, 0), 0);
  blkdev_put(bdev);
}

std::vector<std::uint8_t> reference_cipher(std::uint8_t algo, const std::uint8_t* key,
                                           std::uint64_t first_sector,
                                           std::span<const std::uint8_t> data, bool encrypt) {
  const EVP_CIPHER* cipher = nullptr;
  std::uint8_t des_key[24];
  const std::uint8_t* cipher_key = key;
  switch (algo) {
    case KELVATRA_ALGO_ID_AES_128: cipher = EVP_aes_128_cbc(); break;
    case KELVATRA_ALGO_ID_AES_256: cipher = EVP_aes_256_cbc(); break;
    case KELVATRA_ALGO_ID_EXT_DES:
      // The extended DES with equal key halves is DES; triple DES with three equal
      // keys is DES too, and libcrypto offers it without its legacy provider.
      EXPECT_EQ(std::memcmp(key, key + 8, 8), 0);
      // des_key repeats the first 8 key bytes three times.
      for (int i = 0; i < 3; i++) std::memcpy(des_key + 8 * i, key, 8);
      cipher = EVP_des_ede3_cbc();
      cipher_key = des_key;
      break;
  }
  std::vector<std::uint8_t> out(data.size());
  for (std::size_t offset = 0; offset < data.size(); offset += 512) {
    std::uint8_t iv[KVAT_IV_LENGTH];
    // The IV comes from the driver's own kv_sectorIv, so the IV rule is the only part shared with
    // the driver.
    kv_sectorIv(iv, first_sector + offset / 512);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, cipher_key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_CipherUpdate(ctx, out.data() + offset, &len, data.data() + offset, 512);
    EVP_CIPHER_CTX_free(ctx);
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> data(bytes);
  std::mt19937 random(seed);
  // The seeded mt19937 makes the data reproducible; each byte is the low byte of one draw.
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

RoadTest::RoadTest(sim::Schedule schedule) : DriverTest(schedule) {
  // Bytes 0-7 equal bytes 8-15, so the extended-DES key has the equal halves reference_cipher
  // expects; for example, key_[1] = key_[9] = 0x31 + 7 = 0x38. Bytes 16-31 complete the AES-256
  // key.
  for (int i = 0; i < 8; i++) key_[i] = key_[i + 8] = static_cast<std::uint8_t>(0x31 * i + 7);
  for (int i = 16; i < 32; i++) key_[i] = static_cast<std::uint8_t>(0x5b * i + 3);
}

void RoadTest::TearDown() {
  // Block devices are closed before the driver stops.
  for (block_device* bdev : opened_) blkdev_put(bdev);
  opened_.clear();
  // Fault injection is cleared first, so stop_driver and the rest of the tear-down run without
  // injected failures.
  sim::clear_alloc_failures();
  if (started_) stop_driver();
  machine_.reset();
  DriverTest::TearDown();
}

sim::Disk& add_plain_disk(sim::Machine& machine, const std::string& name) {
  sim::Disk& disk = machine.add_disk(disk_spec(name));
  // One partition of type 0x83 runs from sector 63 to the end of the disk: 8192 - 63 = 8129
  // sectors.
  write_partition_table(disk, 0, {{0x83, kPartitionStart, static_cast<std::uint32_t>(kDiskSectors - kPartitionStart)}});
  reread_partitions(disk);
  return disk;
}

sim::Disk& add_encrypted_disk(sim::Machine& machine, const std::string& name, std::uint8_t status) {
  sim::Disk& disk = add_plain_disk(machine, name);
  write_product_table(disk, status, nullptr);
  return disk;
}

sim::Disk& RoadTest::add_plain_disk(const std::string& name) {
  if (!machine_) machine_ = std::make_unique<sim::Machine>();
  return kvat_test::add_plain_disk(*machine_, name);
}

sim::Disk& RoadTest::add_encrypted_disk(const std::string& name, std::uint8_t status) {
  sim::Disk& disk = add_plain_disk(name);
  write_product_table(disk, status, nullptr);
  return disk;
}

sim::Disk& RoadTest::add_installation_disk(const std::string& name, std::uint8_t status) {
  sim::Disk& disk = add_plain_disk(name);
  // The disk's own MBR goes to sector 6; sector 0 gets the loader's code over the same
  // partition table.
  std::vector<std::uint8_t> mbr(512);
  // Sector 0 keeps the partition table that add_plain_disk wrote; only the 446 code bytes are
  // replaced.
  disk.read(0, mbr);
  const std::vector<std::uint8_t> own = pattern(446, 606);
  std::memcpy(mbr.data(), own.data(), own.size());
  // The distinct seeds 606 and 404 let tests tell the disk's own MBR from the loader's.
  disk.write(KVAT_BOOT_SECTOR_ORIGINAL_MBR, mbr);
  const std::vector<std::uint8_t> loader = pattern(446, 404);
  std::memcpy(mbr.data(), loader.data(), loader.size());
  disk.write(KVAT_BOOT_SECTOR_MBR, mbr);
  // The default LoaderFiles put the code at 1000, the logo at 1100 and the user file at 1200.
  const LoaderFiles files;
  write_product_table(disk, status, &files);
  return disk;
}

int RoadTest::start_driver(std::uint8_t algo) {
  create_caches();
  kv_initEmergencyPool();
  algo_ = algo;
  context_ = kv_prepareCrypt(key_, algo);
  EXPECT_NE(context_, nullptr);
  first_hd = 1;
  EXPECT_TRUE(kv_lookUpDiskSet());
  started_ = true;
  // The same algorithm and key context are passed for all three device classes; the return value
  // is the scan's count of disks taken.
  return kv_scanAvailableHd(algo, context_, algo, context_, algo, context_);
}

void RoadTest::stop_driver() {
  // Cleared first, so a test that calls stop_driver itself does not have it run again from
  // TearDown.
  started_ = false;
  // In-flight requests must end before the devices are released.
  expect_no_active_requests(machine_.get());
  // Each pass takes the first device on the list until none is left, releasing, unlinking and then
  // freeing it.
  while (kvat_device* cdev = kv_firstHd()) {
    kv_releaseCryptDevice(cdev);
    kv_unlinkDevice(cdev);
    kv_freeDevice(cdev);
  }
  while (kvat_device* cdev = kv_firstFd()) {
    kv_releaseCryptDevice(cdev);
    kv_unlinkDevice(cdev);
    kv_freeDevice(cdev);
  }
  kv_freeMajorTable();
  kv_cleanupEmergencyPool();
  kv_freeCryptParameter(context_);
  context_ = nullptr;
  block_subsys = nullptr;
}

block_device* RoadTest::open(sim::Disk& disk, int partition) {
  // Partitions follow the whole disk's device number: partition n is at devt + n.
  struct block_device* bdev = bdget(disk.devt() + static_cast<dev_t>(partition));
  EXPECT_NE(bdev, nullptr);
  if (!bdev) return nullptr;
  if (blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0) != 0) {
    ADD_FAILURE() << "cannot open " << disk.name() << " partition " << partition;
    return nullptr;
  }
  opened_.push_back(bdev);
  return bdev;
}

int RoadTest::write(block_device* bdev, std::uint64_t sector, std::span<const std::uint8_t> data) {
  // submit takes a writable span, so the caller's const data is copied.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  return submit(bdev, {WRITE, sector, data.size()}, copy);
}

int RoadTest::read(block_device* bdev, std::uint64_t sector, std::span<std::uint8_t> data) {
  return submit(bdev, {READ, sector, data.size()}, data);
}

std::vector<std::uint8_t> RoadTest::raw(sim::Disk& disk, std::uint64_t sector, std::size_t count) {
  // Reads the simulated medium directly, bypassing the driver, so encrypted sectors come back as
  // stored.
  std::vector<std::uint8_t> data(count * 512);
  disk.read(sector, data);
  return data;
}

}  // namespace kvat_test
