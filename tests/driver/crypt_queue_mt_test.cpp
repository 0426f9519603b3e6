// Writers and read completions on several CPUs at once: every request is encrypted or
// decrypted exactly once, every writer wakes, every submitter's bio ends.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "crypt_queue_fixture.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/sector_cipher.h"

namespace {

using Bytes = std::vector<u8>;
using kvat_test::Ended;

// The 32-byte key for the AES-256 algorithm the fixture is built with.
const u8 kKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                     7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};
constexpr int kRounds = 25;
// Each round covers 4 sectors, but sector starts advance by 8 per round, with ids 1000 apart and
// readers from 50000. So no two bios overlap: writer 2's round 3 covers 2024 to 2027.
constexpr unsigned kSectors = 4;

class CryptQueueConcurrency : public kvat_test::CryptQueueFixture,
                              public testing::WithParamInterface<sim::Schedule> {
 protected:
  CryptQueueConcurrency() : CryptQueueFixture(KELVATRA_ALGO_ID_AES_256, kKey, 3, 0, GetParam()) {}

  // The write road: encrypt into a copy, sleep until it is done, let the disk
  // complete the copy in interrupt context.
  void writer(int id) {
    sim::AttachedTask task("writer");
    std::mt19937 rng(static_cast<unsigned>(id));
    for (int round = 0; round < kRounds; round++) {
      Ended ended;
      const sector_t sector = 1000u * static_cast<unsigned>(id) + 8u * static_cast<unsigned>(round);
      struct bio* org = submitter_bio(sector, kSectors, WRITE, &ended, rng);
      struct bio* copy = bio_alloc(GFP_KERNEL, 1);
      copy->bi_bdev = org->bi_bdev;
      copy->bi_sector = sector;
      copy->bi_rw = WRITE;
      copy->bi_io_vec[0] = {kv_allocPage(), kSectors * 512, 0};
      copy->bi_vcnt = 1;
      copy->bi_size = kSectors * 512;
      copy->bi_end_io = kv_cipherEndIoWrite;
      kvat_crypt_request* req = crypt_request(KVAT_REQ_HD_WRITE, copy, org);

      // Queuing the request schedules the tasklet. The writer then sleeps on write_q until the
      // tasklet sets ready; the acquire load pairs with that store, so the cipher page is complete
      // when read.
      kv_addCryptRequest(&crypt_queue, req);
      wait_event(write_q, __atomic_load_n(&req->ready, __ATOMIC_ACQUIRE));

      const u8* plain = static_cast<const u8*>(page_address(org->bi_io_vec[0].bv_page));
      const u8* cipher = static_cast<const u8*>(page_address(copy->bi_io_vec[0].bv_page));
      for (unsigned n = 0; n < kSectors; n++) {
        // Each sector is checked against its own sector number's encryption, so a sector encrypted
        // under the wrong number counts as a failure.
        if (aes_cbc(plain + 512 * n, sector + n, true) != Bytes(cipher + 512 * n, cipher + 512 * n + 512)) {
          failures_++;
        }
      }
      // The copy is completed in interrupt context, as a disk would complete it. The submitter's
      // bio must then have ended exactly once, with all of its bytes.
      sim::run_in_hardirq([copy] { bio_endio(copy, kSectors * 512, 0); });
      if (ended.calls != 1 || ended.bytes != kSectors * 512) failures_++;
      free_submitter_bio(org);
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
      struct bio* org = submitter_bio(sector, kSectors, READ, &ended, rng);
      // The plaintext is kept in `plain` as the expected result, and its ciphertext is written
      // over the submitter's page for the clone to deliver.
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
      // The clone shares the submitter's page, so decryption happens in place where the submitter
      // reads it.
      clone->bi_io_vec[0] = org->bi_io_vec[0];
      clone->bi_vcnt = 1;
      clone->bi_size = kSectors * 512;
      clone->bi_end_io = kv_cipherEndIoRead;
      // The request is not queued here; the clone's completion queues it once all of its bytes are
      // in.
      crypt_request(KVAT_REQ_HD_READ, clone, org);

      // The two halves of 1024 bytes together make the full 2048. Only the second half completes
      // the clone and hands the request to the tasklet.
      sim::run_in_hardirq([clone] { bio_endio(clone, 1024, 0); });
      sim::run_in_hardirq([clone] { bio_endio(clone, 1024, 0); });
      while (ended.calls.load() == 0) std::this_thread::yield();

      if (ended.bytes != kSectors * 512 || Bytes(data, data + kSectors * 512) != plain) failures_++;
      free_submitter_bio(org);
    }
  }

  // Failures are counted atomically because every writer and reader thread adds to this count.
  std::atomic<int> failures_{0};
};

TEST_P(CryptQueueConcurrency, WritersAndReadsShareTheTasklet) {
  std::vector<std::thread> threads;
  // Three writers and two readers feed the one tasklet at the same time. Afterwards the request
  // reserve must be full again, showing that each request taken from it was released.
  for (int i = 0; i < 3; i++) threads.emplace_back([this, i] { writer(i); });
  for (int i = 0; i < 2; i++) threads.emplace_back([this, i] { reader(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures_.load(), 0);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
}

// Every case runs under both schedules, and each instance is named after its schedule.
INSTANTIATE_TEST_SUITE_P(Schedules, CryptQueueConcurrency,
                         testing::Values(sim::Schedule::Threads, sim::Schedule::Stress),
                         [](const testing::TestParamInfo<sim::Schedule>& param) {
                           return param.param == sim::Schedule::Threads ? "Threads" : "Stress";
                         });

}  // namespace
