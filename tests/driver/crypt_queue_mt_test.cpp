// Writers and read completions on several CPUs at once: every request is encrypted or
// decrypted exactly once, every writer wakes, every submitter's bio ends.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "driver_test.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/sector_cipher.h"

namespace {

using Bytes = std::vector<u8>;

const u8 kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                     7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};
constexpr int kRounds = 25;
constexpr unsigned kSectors = 4;

Bytes aes_cbc(const u8* in, sector_t sector, bool encrypt) {
  u8 iv[16];
  kv_sectorIv(iv, sector);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(512);
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in, 512);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct Ended {
  std::atomic<unsigned> bytes{0};
  std::atomic<int> calls{0};
  std::atomic<int> error{0};
};

int record_end(struct bio* bio, unsigned int bytes_done, int error) {
  auto* ended = static_cast<Ended*>(bio->bi_private);
  ended->bytes += bytes_done;
  if (error) ended->error = error;
  ended->calls++;
  return 0;
}

class CryptQueueConcurrency : public kvat_test::DriverTest,
                              public testing::WithParamInterface<sim::Schedule> {
 protected:
  CryptQueueConcurrency() : DriverTest(GetParam()) {}

  void SetUp() override {
    DriverTest::SetUp();
    create_caches();
    kv_initEmergencyPool();
    context_ = kv_prepareCrypt(kKey, KELVATRA_ALGO_ID_AES_256);
    device_.hd_major = 3;
    device_.sector_size = 512;
    device_.encryption_status = KELVATRA_HD_CRYPTED;
    kv_setCryptParameter(&device_, KELVATRA_ALGO_ID_AES_256, context_);
    disk_.bd_dev = MKDEV(3, 0);
  }

  void TearDown() override {
    sim::drain_softirqs();
    EXPECT_EQ(atomic_read(&active_requests), 0);
    kv_cleanupEmergencyPool();
    kv_freeCryptParameter(context_);
    DriverTest::TearDown();
  }

  struct bio* org_bio(sector_t sector, int rw, Ended* ended, std::mt19937& rng) {
    struct bio* bio = bio_alloc(GFP_KERNEL, 1);
    struct page* page = alloc_page(GFP_KERNEL);
    u8* data = static_cast<u8*>(page_address(page));
    for (size_t i = 0; i < PAGE_SIZE; i++) data[i] = static_cast<u8>(rng());
    bio->bi_bdev = &disk_;
    bio->bi_sector = sector;
    bio->bi_rw = static_cast<unsigned long>(rw);
    bio->bi_io_vec[0] = {page, kSectors * 512, 0};
    bio->bi_vcnt = 1;
    bio->bi_size = kSectors * 512;
    bio->bi_end_io = record_end;
    bio->bi_private = ended;
    return bio;
  }

  static void release(struct bio* org) {
    __free_page(org->bi_io_vec[0].bv_page);
    bio_put(org);
  }

  kvat_crypt_request* request(int type, struct bio* bio, struct bio* org) {
    kvat_crypt_request* req = kv_allocCryptRequest();
    req->type = type;
    req->bio = bio;
    req->org_bio = org;
    req->bytes = 0;
    req->error = 0;
    req->ready = 0;
    req->cdev = &device_;
    bio->bi_private = req;
    return req;
  }

  // The write road: encrypt into a copy, sleep until it is done, let the disk
  // complete the copy in interrupt context.
  void writer(int id) {
    sim::AttachedTask task("writer");
    std::mt19937 rng(static_cast<unsigned>(id));
    for (int round = 0; round < kRounds; round++) {
      Ended ended;
      const sector_t sector = 1000u * static_cast<unsigned>(id) + 8u * static_cast<unsigned>(round);
      struct bio* org = org_bio(sector, WRITE, &ended, rng);
      struct bio* copy = bio_alloc(GFP_KERNEL, 1);
      copy->bi_bdev = org->bi_bdev;
      copy->bi_sector = sector;
      copy->bi_rw = WRITE;
      copy->bi_io_vec[0] = {kv_allocPage(), kSectors * 512, 0};
      copy->bi_vcnt = 1;
      copy->bi_size = kSectors * 512;
      copy->bi_end_io = kv_cipherEndIoWrite;
      kvat_crypt_request* req = request(KVAT_REQ_HD_WRITE, copy, org);

      kv_addCryptRequest(&crypt_queue, req);
      wait_event(write_q, __atomic_load_n(&req->ready, __ATOMIC_ACQUIRE));

      const u8* plain = static_cast<const u8*>(page_address(org->bi_io_vec[0].bv_page));
      const u8* cipher = static_cast<const u8*>(page_address(copy->bi_io_vec[0].bv_page));
      for (unsigned n = 0; n < kSectors; n++) {
        if (aes_cbc(plain + 512 * n, sector + n, true) != Bytes(cipher + 512 * n, cipher + 512 * n + 512)) {
          failures_++;
        }
      }
      sim::run_in_hardirq([copy] { bio_endio(copy, kSectors * 512, 0); });
      if (ended.calls != 1 || ended.bytes != kSectors * 512) failures_++;
      release(org);
    }
  }

  // The read road: the disk delivers ciphertext into the submitter's pages and
  // completes the clone in two parts, in interrupt context; the tasklet decrypts.
  void reader(int id) {
    sim::AttachedTask task("reader");
    std::mt19937 rng(static_cast<unsigned>(100 + id));
    for (int round = 0; round < kRounds; round++) {
      Ended ended;
      const sector_t sector = 50000u + 1000u * static_cast<unsigned>(id) + 8u * static_cast<unsigned>(round);
      struct bio* org = org_bio(sector, READ, &ended, rng);
      u8* data = static_cast<u8*>(page_address(org->bi_io_vec[0].bv_page));
      Bytes plain(data, data + kSectors * 512);
      for (unsigned n = 0; n < kSectors; n++) {
        const Bytes c = aes_cbc(plain.data() + 512 * n, sector + n, true);
        memcpy(data + 512 * n, c.data(), 512);
      }
      struct bio* clone = bio_alloc(GFP_KERNEL, 1);
      clone->bi_bdev = org->bi_bdev;
      clone->bi_sector = sector;
      clone->bi_rw = READ;
      clone->bi_io_vec[0] = org->bi_io_vec[0];
      clone->bi_vcnt = 1;
      clone->bi_size = kSectors * 512;
      clone->bi_end_io = kv_cipherEndIoRead;
      request(KVAT_REQ_HD_READ, clone, org);

      sim::run_in_hardirq([clone] { bio_endio(clone, 1024, 0); });
      sim::run_in_hardirq([clone] { bio_endio(clone, 1024, 0); });
      while (ended.calls.load() == 0) std::this_thread::yield();

      if (ended.bytes != kSectors * 512 || Bytes(data, data + kSectors * 512) != plain) failures_++;
      release(org);
    }
  }

  void* context_ = nullptr;
  kvat_device device_{};
  struct block_device disk_ {};
  std::atomic<int> failures_{0};
};

TEST_P(CryptQueueConcurrency, WritersAndReadsShareTheTasklet) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) threads.emplace_back([this, i] { writer(i); });
  for (int i = 0; i < 2; i++) threads.emplace_back([this, i] { reader(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures_.load(), 0);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
}

INSTANTIATE_TEST_SUITE_P(Schedules, CryptQueueConcurrency,
                         testing::Values(sim::Schedule::Threads, sim::Schedule::Stress),
                         [](const testing::TestParamInfo<sim::Schedule>& param) {
                           return param.param == sim::Schedule::Threads ? "Threads" : "Stress";
                         });

}  // namespace
