// The crypt queue and the tasklet, the completion of cipher bios and the release of
// requests into the reserve pool.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypt_queue_fixture.h"
#include "driver_test.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/sector_cipher.h"

namespace {

using Bytes = std::vector<u8>;
using kvat_test::Ended;

const u8 kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class CryptQueue : public kvat_test::CryptQueueFixture {
 protected:
  CryptQueue() : CryptQueueFixture(KELVATRA_ALGO_ID_AES_128, kKey, 8, 16) {}

  void TearDown() override {
    sim::drain_softirqs();
    for (struct bio* bio : org_bios_) free_submitter_bio(bio);
    CryptQueueFixture::TearDown();
  }

  // A submitter's bio of `sectors` units over one page filled with random bytes.
  struct bio* org_bio(sector_t sector, unsigned sectors, int rw, Ended* ended) {
    struct bio* bio = submitter_bio(sector, sectors, rw, ended, rng_);
    org_bios_.push_back(bio);
    return bio;
  }

  // A write request whose copy runs over pages of kv_allocPage, as the write road
  // builds it; the copy's completion frees the pages and the request.
  kvat_crypt_request* write_request(struct bio* org) {
    struct bio* copy = bio_alloc(GFP_KERNEL, 1);
    copy->bi_bdev = org->bi_bdev;
    copy->bi_sector = org->bi_sector;
    copy->bi_rw = org->bi_rw;
    copy->bi_io_vec[0] = {kv_allocPage(), org->bi_io_vec[0].bv_len, 0};
    copy->bi_vcnt = 1;
    copy->bi_size = org->bi_size;
    copy->bi_end_io = kv_cipherEndIoWrite;
    return crypt_request(KVAT_REQ_HD_WRITE, copy, org);
  }

  // A read request whose clone shares the submitter's pages.
  kvat_crypt_request* read_request(struct bio* org) {
    struct bio* clone = bio_alloc(GFP_KERNEL, 1);
    clone->bi_bdev = org->bi_bdev;
    clone->bi_sector = org->bi_sector;
    clone->bi_rw = org->bi_rw;
    clone->bi_io_vec[0] = org->bi_io_vec[0];
    clone->bi_vcnt = 1;
    clone->bi_size = org->bi_size;
    clone->bi_end_io = kv_cipherEndIoRead;
    return crypt_request(KVAT_REQ_HD_READ, clone, org);
  }

  static Bytes sector_of(struct bio* bio, unsigned n) {
    const bio_vec& v = bio->bi_io_vec[0];
    const u8* p = static_cast<const u8*>(page_address(v.bv_page)) + v.bv_offset + n * 512;
    return Bytes(p, p + 512);
  }

  std::mt19937 rng_{5};
  std::vector<struct bio*> org_bios_;
};

TEST_F(CryptQueue, FirstInFirstOut) {
  kvat_request_queue queue;
  kv_initCryptQueue(&queue);
  EXPECT_EQ(kv_getCryptRequest(&queue), nullptr);
  kvat_crypt_request a{}, b{}, c{};
  kv_addCryptRequest(&queue, &a);
  kv_addCryptRequest(&queue, &b);
  EXPECT_EQ(kv_getCryptRequest(&queue), &a);
  kv_addCryptRequest(&queue, &c);
  EXPECT_EQ(kv_getCryptRequest(&queue), &b);
  EXPECT_EQ(kv_getCryptRequest(&queue), &c);
  EXPECT_EQ(kv_getCryptRequest(&queue), nullptr);
  EXPECT_EQ(queue.head, nullptr);
  EXPECT_EQ(queue.tail, nullptr);
  kv_addCryptRequest(&queue, &a);
  EXPECT_EQ(kv_getCryptRequest(&queue), &a);
}

TEST_F(CryptQueue, OneRequestPerTaskletRunInQueueOrder) {
  Ended e1, e2;
  struct bio* org1 = org_bio(100, 2, WRITE, &e1);
  struct bio* org2 = org_bio(200, 1, WRITE, &e2);
  kvat_crypt_request* first = write_request(org1);
  kvat_crypt_request* second = write_request(org2);
  // Queued by hand, so that the tasklet is not scheduled yet.
  first->next = second;
  second->next = nullptr;
  crypt_queue.head = first;
  crypt_queue.tail = second;

  sim::run_in_softirq([&] {
    kv_cryptTasklet(0);
    EXPECT_EQ(__atomic_load_n(&first->ready, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(__atomic_load_n(&second->ready, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(crypt_queue.head, second);
  });
  // Leaving the softirq runs the tasklet that the first run scheduled again.
  sim::drain_softirqs();
  EXPECT_EQ(__atomic_load_n(&second->ready, __ATOMIC_ACQUIRE), 1);
  EXPECT_EQ(crypt_queue.head, nullptr);

  EXPECT_EQ(sector_of(first->bio, 0), aes_cbc(sector_of(org1, 0).data(), 100, true));
  EXPECT_EQ(sector_of(first->bio, 1), aes_cbc(sector_of(org1, 1).data(), 101, true));
  EXPECT_EQ(sector_of(second->bio, 0), aes_cbc(sector_of(org2, 0).data(), 200, true));

  // The disk completes the copies: the submitters' bios end, pages and requests go.
  bio_endio(first->bio, 1024, 0);
  bio_endio(second->bio, 512, 0);
  EXPECT_EQ(e1.bytes, 1024u);
  EXPECT_EQ(e2.bytes, 512u);
  EXPECT_EQ(e1.error, 0);
  EXPECT_TRUE(test_bit(BIO_UPTODATE, &org1->bi_flags));
}

TEST_F(CryptQueue, ReadIsQueuedWhenAllOfItIsInThenDecryptedAndEnded) {
  Ended ended;
  struct bio* org = org_bio(40, 2, READ, &ended);
  const Bytes plain0 = sector_of(org, 0), plain1 = sector_of(org, 1);
  // What the disk holds: the two sectors encrypted.
  const Bytes cipher0 = aes_cbc(plain0.data(), 40, true), cipher1 = aes_cbc(plain1.data(), 41, true);
  u8* data = static_cast<u8*>(page_address(org->bi_io_vec[0].bv_page));
  memcpy(data, cipher0.data(), 512);
  memcpy(data + 512, cipher1.data(), 512);
  kvat_crypt_request* req = read_request(org);
  EXPECT_EQ(atomic_read(&active_requests), 1);

  // The clone completes in two parts.
  bio_endio(req->bio, 512, 0);
  EXPECT_EQ(ended.calls, 0);
  EXPECT_EQ(req->bytes, 512u);
  bio_endio(req->bio, 512, 0);
  sim::drain_softirqs();

  EXPECT_EQ(ended.calls, 1);
  EXPECT_EQ(ended.bytes, 1024u);
  EXPECT_EQ(ended.error, 0);
  EXPECT_EQ(sector_of(org, 0), plain0);
  EXPECT_EQ(sector_of(org, 1), plain1);
  EXPECT_EQ(atomic_read(&active_requests), 0);
}

TEST_F(CryptQueue, AFailedReadEndsUndecryptedAndLeavesTheCountAtZero) {
  Ended ended;
  struct bio* org = org_bio(40, 1, READ, &ended);
  const Bytes on_disk = sector_of(org, 0);
  kvat_crypt_request* req = read_request(org);

  bio_endio(req->bio, 512, -EIO);
  sim::drain_softirqs();

  EXPECT_EQ(ended.error, -EIO);
  EXPECT_FALSE(test_bit(BIO_UPTODATE, &org->bi_flags));
  EXPECT_EQ(sector_of(org, 0), on_disk);
  EXPECT_EQ(atomic_read(&active_requests), 0);
}

TEST_F(CryptQueue, UnknownTypesAreTakenAndLeftAlone) {
  Ended ended;
  struct bio* org = org_bio(7, 1, WRITE, &ended);
  kvat_crypt_request* req = write_request(org);
  const Bytes before = sector_of(req->bio, 0);
  req->type = 3;

  kv_addCryptRequest(&crypt_queue, req);
  sim::drain_softirqs();

  EXPECT_EQ(crypt_queue.head, nullptr);
  EXPECT_EQ(req->ready, 0);
  EXPECT_EQ(sector_of(req->bio, 0), before);
  bio_endio(req->bio, 512, 0);
}

TEST_F(CryptQueue, ReleasedRequestsRefillTheReserveUpToFortyEight) {
  ASSERT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
  ASSERT_EQ(mempool_reserved(emergency_reqs), KVAT_EMERGENCY_REQS);

  // A full reserve: a released request goes back to the cache.
  kvat_crypt_request* normal = kv_allocCryptRequest();
  EXPECT_EQ(atomic_read(&emergency_reqs_used), 0);
  kv_freeCryptRequest(normal);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
  EXPECT_EQ(mempool_reserved(emergency_reqs), KVAT_EMERGENCY_REQS);

  // With the cache failing, requests come from the reserve, and return to it.
  kvat_test::fail_allocations(sim::AllocKind::Cache, "kvat_request", -1);
  kvat_crypt_request* a = kv_allocCryptRequest();
  kvat_crypt_request* b = kv_allocCryptRequest();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS - 2);
  EXPECT_EQ(atomic_read(&emergency_reqs_used), 2);
  EXPECT_EQ(atomic_read(&active_requests), 2);
  sim::clear_alloc_failures();

  // Runs recorded on a request are freed with it.
  kvat_extra_entry* run = static_cast<kvat_extra_entry*>(kmem_cache_alloc(extra_cachep, GFP_KERNEL));
  list_add_tail(&run->list, &a->extra);
  kv_freeCryptRequest(a);
  kv_freeCryptRequest(b);
  EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
  EXPECT_EQ(mempool_reserved(emergency_reqs), KVAT_EMERGENCY_REQS);
  EXPECT_EQ(atomic_read(&active_requests), 0);
}

TEST_F(CryptQueue, WriteCopyPagesComeFromTheReserveWhenMemoryIsShort) {
  ASSERT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES);
  kvat_test::fail_allocations(sim::AllocKind::Page, {}, -1);
  struct page* reserve1 = kv_allocPage();
  struct page* reserve2 = kv_allocPage();
  sim::clear_alloc_failures();
  ASSERT_NE(reserve1, nullptr);
  ASSERT_NE(reserve2, nullptr);
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES - 2);
  EXPECT_EQ(atomic_read(&emergency_pages_failed), 2);
  EXPECT_EQ(atomic_read(&emergency_pages_used), 2);

  // Any page refills the reserve while it is short; a full one sends it back.
  struct page* normal = kv_allocPage();
  kv_freePage(normal);
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES - 1);
  kv_freePage(reserve1);
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES);
  kv_freePage(reserve2);
  EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES);
  EXPECT_EQ(mempool_reserved(emergency_pages), KVAT_EMERGENCY_PAGES);
}

}  // namespace
