// Fixture of the crypt queue's tests: the request caches and reserve pools, a key
// context and a hard-disk record that uses it, and submitters' bios whose ends are
// recorded, so that requests can be built the way the roads build them.
#pragma once

#include <kernel/bio.h>

#include <atomic>
#include <random>
#include <vector>

#include "driver_test.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"

namespace kvat_test {

// What a submitter's end-of-I/O function saw; it may run on another CPU.
struct Ended {
  std::atomic<unsigned> bytes{0};
  std::atomic<int> error{0};
  std::atomic<int> calls{0};
};

// A request from kv_allocCryptRequest for `bio` on behalf of `org` on `cdev`, filled as
// the roads fill it (not ready yet).
kvat_crypt_request* new_crypt_request(int type, struct bio* bio, struct bio* org, kvat_device* cdev);

class CryptQueueFixture : public DriverTest {
 protected:
  // A key context of `algo` over `key` (32 bytes) for the disk `major`:`minor`.
  CryptQueueFixture(std::uint8_t algo, const u8* key, unsigned major, unsigned minor,
                    sim::Schedule schedule = sim::Schedule::Deterministic);
  void SetUp() override;
  // Runs what is left in the softirqs; no request may be active any more.
  void TearDown() override;

  // One 512-byte sector through the reference cipher with the fixture's key.
  std::vector<u8> aes_cbc(const u8* in, sector_t sector, bool encrypt) const;

  // A submitter's bio of `sectors` units over one fresh page of bytes from `rng`; its end
  // is recorded in `ended`.  free_submitter_bio releases bio and page.
  struct bio* submitter_bio(sector_t sector, unsigned sectors, int rw, Ended* ended, std::mt19937& rng);
  static void free_submitter_bio(struct bio* bio);

  // new_crypt_request on the fixture's disk record, with `bio` pointing back at it.
  kvat_crypt_request* crypt_request(int type, struct bio* bio, struct bio* org);

  void* context_ = nullptr;
  kvat_device device_{};
  struct block_device disk_ {};

 private:
  std::uint8_t algo_;
  u8 key_[32];
};

}  // namespace kvat_test
