/*
 * Builds floppy drives on a simulated machine and hands them to the driver under the AES-256
 * diskette key. It opens them by device number and gives a libcrypto reference of the diskette
 * sector cipher. add_drive comes before take_drives, which starts the driver and scans the
 * floppies. Devices from open_minor go into opened_ so that RoadTest's tear-down closes them.
 */
#include "diskette_fixture.h"

#include <openssl/evp.h>

#include "kvat/diskettes.h"
#include "kvat/kelvatra.h"

namespace kvat_test {

std::vector<std::uint8_t> diskette_cipher(const std::uint8_t* key, std::uint32_t first_sector,
                                          std::span<const std::uint8_t> data, bool encrypt) {
  // The output starts zeroed and only whole sectors are processed, so the bytes of a trailing
  // partial sector stay zero.
  std::vector<std::uint8_t> out(data.size());
  for (std::size_t offset = 0; offset + 512 <= data.size(); offset += 512) {
    const std::uint32_t sector = first_sector + static_cast<std::uint32_t>(offset / 512);
    std::uint8_t iv[16];
    // Byte i is byte i%4 of the sector number; for example, sector 0x0102 gives 02 01 00 00,
    // repeated four times.
    for (int i = 0; i < 16; i++) iv[i] = static_cast<std::uint8_t>(sector >> (8 * (i % 4)));
    // A fresh context for each sector restarts the CBC chain, so no sector depends on the one
    // before it.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
    // Padding is off because 512 bytes are exactly 32 AES blocks and the output must stay the size
    // of the sector.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_CipherUpdate(ctx, out.data() + offset, &len, data.data() + offset, 512);
    EVP_CIPHER_CTX_free(ctx);
  }
  return out;
}

sim::Disk& DisketteTest::add_drive(int drive) {
  if (!machine_) machine_ = std::make_unique<sim::Machine>();
  sim::DiskSpec spec;
  spec.bus = sim::Bus::Floppy;
  spec.name = "fd" + std::to_string(drive);
  spec.sectors = kDisketteSectors;
  spec.removable = true;
  sim::Disk& disk = machine_->add_disk(spec);
  disk.write(0, pattern(kDisketteSectors * 512, 300u + static_cast<std::uint32_t>(drive)));
  return disk;
}

int DisketteTest::take_drives(bool switches_allowed, bool encrypted_at_boot) {
  start_driver(KELVATRA_ALGO_ID_AES_256);
  kvat_generic.flags.change_diskette_encryption_allowed = switches_allowed;
  kvat_generic.flags.diskette_is_encrypted_at_boot_time = encrypted_at_boot;
  return kv_scanAvailableFd(KELVATRA_ALGO_ID_AES_256, context_);
}

block_device* DisketteTest::open_minor(unsigned int minor) {
  struct block_device* bdev = bdget(MKDEV(2, minor));
  EXPECT_NE(bdev, nullptr);
  if (!bdev) return nullptr;
  if (blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0) != 0) {
    ADD_FAILURE() << "cannot open floppy minor " << minor;
    return nullptr;
  }
  opened_.push_back(bdev);
  return bdev;
}

}  // namespace kvat_test
