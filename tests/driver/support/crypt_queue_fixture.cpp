/*
 * Sets up the crypt-queue tests. The constructor stores the key and the device numbers. SetUp
 * creates the caches, the emergency pool and a key context, and attaches that context to the
 * device record. TearDown drains the softirqs, checks that no request is active, and releases the
 * pool and the context. Submitter bios are single pages of random bytes whose end callback adds
 * into an Ended record, and new_crypt_request fills a fresh request the way the roads do.
 */
#include "crypt_queue_fixture.h"

#include <kernel/mm.h>

#include <cstring>
#include <span>

#include "kvat/exceptions.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/sector_cipher.h"
#include "road.h"

namespace kvat_test {

namespace {

// Adds the bytes, keeps the last nonzero error and counts the call; the atomics in Ended let this
// callback run on another CPU.
int record_end(struct bio* bio, unsigned int bytes_done, int error) {
  auto* ended = static_cast<Ended*>(bio->bi_private);
  ended->bytes += bytes_done;
  if (error) ended->error = error;
  ended->calls++;
  return 0;
}

}  // namespace

CryptQueueFixture::CryptQueueFixture(std::uint8_t algo, const u8* key, unsigned major, unsigned minor,
                                     sim::Schedule schedule)
    : DriverTest(schedule), algo_(algo) {
  // Always copies 32 bytes, so the caller's key buffer must be that long even for AES-128.
  std::memcpy(key_, key, sizeof key_);
  device_.hd_major = major;
  device_.hd_minor = minor;
  disk_.bd_dev = MKDEV(major, minor);
}

void CryptQueueFixture::SetUp() {
  DriverTest::SetUp();
  create_caches();
  kv_initEmergencyPool();
  context_ = kv_prepareCrypt(key_, algo_);
  device_.sector_size = 512;
  device_.encryption_status = KELVATRA_HD_CRYPTED;
  kv_setCryptParameter(&device_, algo_, context_);
}

void CryptQueueFixture::TearDown() {
  // Draining first lets deferred completions finish before the active requests are counted.
  sim::drain_softirqs();
  EXPECT_EQ(atomic_read(&active_requests), 0);
  kv_cleanupEmergencyPool();
  kv_freeCryptParameter(context_);
  DriverTest::TearDown();
}

std::vector<u8> CryptQueueFixture::aes_cbc(const u8* in, sector_t sector, bool encrypt) const {
  return reference_cipher(algo_, key_, sector, std::span<const u8>(in, 512), encrypt);
}

struct bio* CryptQueueFixture::submitter_bio(sector_t sector, unsigned sectors, int rw, Ended* ended,
                                             std::mt19937& rng) {
  struct bio* bio = bio_alloc(GFP_KERNEL, 1);
  struct page* page = alloc_page(GFP_KERNEL);
  u8* data = static_cast<u8*>(page_address(page));
  for (size_t i = 0; i < PAGE_SIZE; i++) data[i] = static_cast<u8>(rng());
  bio->bi_bdev = &disk_;
  bio->bi_sector = sector;
  bio->bi_rw = static_cast<unsigned long>(rw);
  // One segment from offset 0, so sectors * 512 must fit in the page.
  bio->bi_io_vec[0] = {page, sectors * 512, 0};
  bio->bi_vcnt = 1;
  bio->bi_size = sectors * 512;
  bio->bi_end_io = record_end;
  bio->bi_private = ended;
  return bio;
}

void CryptQueueFixture::free_submitter_bio(struct bio* bio) {
  __free_page(bio->bi_io_vec[0].bv_page);
  bio_put(bio);
}

kvat_crypt_request* new_crypt_request(int type, struct bio* bio, struct bio* org, kvat_device* cdev) {
  kvat_crypt_request* req = kv_allocCryptRequest();
  EXPECT_NE(req, nullptr);
  // A failed allocation is reported by the EXPECT above, and the function returns null.
  if (req == nullptr) return nullptr;
  req->type = type;
  req->bio = bio;
  req->org_bio = org;
  req->bytes = 0;
  req->error = 0;
  req->ready = 0;
  req->cdev = cdev;
  // As the road has it: the submitter of a hand-made request is the calling task.
  req->raw_access = cdev && kv_ownsUpdateWindow(cdev);
  return req;
}

kvat_crypt_request* CryptQueueFixture::crypt_request(int type, struct bio* bio, struct bio* org) {
  kvat_crypt_request* req = new_crypt_request(type, bio, org, &device_);
  // The bio's private pointer leads back to its request.
  bio->bi_private = req;
  return req;
}

}  // namespace kvat_test
