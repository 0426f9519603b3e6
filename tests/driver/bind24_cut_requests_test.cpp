// The buffer-head binding's cut requests: how a classified write is cut into pieces or
// written whole, how the read of sector 0 is put together, and how the request ends
// whichever piece completes last, also when one of them failed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_test.h"
#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/exceptions.h"

namespace {

// What the disk's own make_request function was handed.
struct Submitted {
  int rw;
  unsigned long rsector;
  unsigned size;
  std::vector<std::uint8_t> data;
  struct buffer_head* bh;
};

std::vector<Submitted> g_submitted;
bool g_complete_at_once = true;
int g_fail_rsector = -1;  // a piece at this sector completes as failed

// A read fills the buffer with the sector's number, so that the reader's content tells
// where each part came from.
void complete(const Submitted& io) {
  struct buffer_head* bh = io.bh;
  const int uptodate = static_cast<int>(bh->b_rsector) != g_fail_rsector;
  if (uptodate && io.rw != WRITE) {
    for (unsigned s = 0; s < bh->b_size / 512u; s++) {
      std::memset(bh->b_data + s * 512, static_cast<int>(bh->b_rsector + s), 512);
    }
  }
  bh->b_end_io(bh, uptodate);
}

int fake_disk(request_queue_t*, int rw, struct buffer_head* bh) {
  g_submitted.push_back({rw, bh->b_rsector, bh->b_size,
                         std::vector<std::uint8_t>(bh->b_data, bh->b_data + bh->b_size), bh});
  if (g_complete_at_once) complete(g_submitted.back());
  return 0;
}

struct Ended {
  int calls = 0;
  int uptodate = -1;
};

struct SubmitterBh {
  struct buffer_head bh{};
  Ended ended;
};

void submitter_end_io(struct buffer_head* bh, int uptodate) {
  auto* s = reinterpret_cast<SubmitterBh*>(bh);
  s->ended.calls++;
  s->ended.uptodate = uptodate;
}

class CutRequests : public kvat_test::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    create_caches();
    kv_initEmergencyPool();
    g_submitted.clear();
    g_complete_at_once = true;
    g_fail_rsector = -1;
    cdev_ = kv_allocCryptDevice();
    ASSERT_NE(cdev_, nullptr);
    kv_changeFlags(cdev_, [](kvat_device_flags& f) { f.is_installation_disk = 1; });
    cdev_->orig_request_fn = fake_disk;
    cdev_->hd_major = 3;
    cdev_->hd_minor = 0;
    page_ = alloc_page(GFP_KERNEL);
    submitter_ = {};
    submitter_.bh.b_page = page_;
    submitter_.bh.b_data = static_cast<char*>(page_address(page_));
    submitter_.bh.b_size = 4096;
    submitter_.bh.b_rdev = submitter_.bh.b_dev = mk_kdev(3, 0);
    submitter_.bh.b_end_io = submitter_end_io;
    for (int i = 0; i < 4096; i++) submitter_.bh.b_data[i] = static_cast<char>(i / 512 + 0x40);
  }

  void TearDown() override {
    EXPECT_EQ(atomic_read(&active_requests), 0);
    EXPECT_EQ(nr_emergency_pages, KVAT_EMERGENCY_PAGES);
    EXPECT_EQ(nr_emergency_bhs, KVAT_EMERGENCY_BHS);
    EXPECT_EQ(nr_emergency_reqs, KVAT_EMERGENCY_REQS);
    kv_cleanupEmergencyPool();
    __free_page(page_);
    kv_freeDevice(cdev_);
    DriverTest::TearDown();
  }

  // A write request at `sector` as the tasklet leaves it: its copy over a page of the
  // driver holds the submitter's data, its sectors classified by kind.
  kvat_crypt_request* classified_write(unsigned long sector, const std::vector<int>& codes) {
    submitter_.bh.b_rsector = sector;
    kvat_crypt_request* req = kv_createCryptRequest(&submitter_.bh, kv_allocPage(), kv_cipherEndIoWrite);
    req->type = KVAT_REQ_HD_WRITE;
    req->cdev = cdev_;
    std::memcpy(req->bh.b_data, submitter_.bh.b_data, 4096);
    int normal = 0, redirect = 0, ignore = 0;
    for (std::size_t i = 0; i < codes.size(); i++) {
      int copy = 1;
      if (codes[i] == KVAT_SECTOR_CRYPT) {
        normal++;
      } else {
        kv_checkExceptionsWrite(cdev_, &req->extra_handling, static_cast<u32>(sector + i),
                                static_cast<u32>(i), codes[i], &normal, &redirect, &ignore, &copy);
      }
    }
    kv_adjustWriteExceptionData(&req->bh, &req->extra_handling, normal, redirect, ignore);
    return req;
  }

  kvat_device* cdev_ = nullptr;
  struct page* page_ = nullptr;
  SubmitterBh submitter_;
};

constexpr int C = KVAT_SECTOR_CRYPT;
constexpr int T = KVAT_SECTOR_INSTALL_TRACK;
constexpr int L = KVAT_SECTOR_LOADER_FILE;

// The classification of a written sector and the decision for the whole buffer.
TEST_F(CutRequests, ClassificationDecidesTheRoad) {
  struct Case {
    const char* what;
    unsigned long sector;
    std::vector<int> codes;
    int activated, redirects, ignores;
    unsigned long rsector;  // where the whole copy goes when not cut
  };
  const Case cases[] = {
      {"sector 0 alone is written whole at sector 6", 0, {T}, 0, 1, 0, 6},
      {"sector 0 and the rest of the track", 0, {T, T, T, T, T, T, T, T}, 1, 1, 7, 0},
      {"a page of the loader's code is dropped whole", 1000, {L, L, L, L, L, L, L, L}, 0, 0, 8, 1000},
      {"encrypted sectors then a loader file", 100, {C, C, C, C, L, L, L, L}, 1, 0, 4, 100},
      {"encrypted only", 2000, {C, C, C, C, C, C, C, C}, 0, 0, 0, 2000},
      {"an update window on sector 0 writes it in place", 0, {KVAT_SECTOR_UPDATE_AREA}, 0, 0, 0, 0},
      {"the product table of a data disk is dropped", 1, {KVAT_SECTOR_MBR_TABLE, C}, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    submitter_.bh.b_size = static_cast<unsigned short>(c.codes.size() * 512);
    kvat_crypt_request* req = classified_write(c.sector, c.codes);
    const kvat_extra_handling& extra = req->extra_handling;
    EXPECT_EQ(extra.activated, c.activated);
    EXPECT_EQ(extra.ignore_number, c.ignores);
    if (c.activated) {
      EXPECT_EQ(extra.redirect_number, c.redirects);
    }
    EXPECT_EQ(req->bh.b_rsector, c.rsector);
    for (int i = 0; i < extra.ignore_number; i++) EXPECT_EQ(c.codes[extra.ignore[i]] != C, true);
    kv_cipherEndIoWrite(&req->bh, 1);
  }
  submitter_.bh.b_size = 4096;
}

// A 4096-byte write at sector 0 of the installation disk: one piece with sector 0 at
// sector 6, the rest dropped.  The request ends once, as written, whether its piece
// completes while the submitter still hands pieces out or afterwards.
TEST_F(CutRequests, SectorZeroPieceCompletesTheRequestEarlyOrLate) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "piece done before the submitter's last step" : "piece done after it");
    g_submitted.clear();
    g_complete_at_once = at_once;
    submitter_.ended = {};
    kvat_crypt_request* req = classified_write(0, {T, T, T, T, T, T, T, T});
    ASSERT_EQ(kv_requestExtraHandling(nullptr, WRITE, &req->bh, req), 0);
    ASSERT_EQ(g_submitted.size(), 1u);
    EXPECT_EQ(g_submitted[0].rw, WRITE);
    EXPECT_EQ(g_submitted[0].rsector, 6u);
    EXPECT_EQ(g_submitted[0].size, 512u);
    EXPECT_EQ(g_submitted[0].data, std::vector<std::uint8_t>(512, 0x40));
    if (!at_once) {
      EXPECT_EQ(submitter_.ended.calls, 0);
      complete(g_submitted[0]);
    }
    EXPECT_EQ(submitter_.ended.calls, 1);
    EXPECT_EQ(submitter_.ended.uptodate, 1);
  }
}

TEST_F(CutRequests, LoaderFileHalfIsNotWritten) {
  kvat_crypt_request* req = classified_write(100, {C, C, C, C, L, L, L, L});
  ASSERT_EQ(kv_requestExtraHandling(nullptr, WRITE, &req->bh, req), 0);
  ASSERT_EQ(g_submitted.size(), 1u);
  EXPECT_EQ(g_submitted[0].rsector, 100u);
  EXPECT_EQ(g_submitted[0].size, 4u * 512);
  EXPECT_EQ(submitter_.ended.calls, 1);
  EXPECT_EQ(submitter_.ended.uptodate, 1);
}

// A piece that fails fails the submitter's buffer head, whichever piece ends last: a
// write that did not reach the disk whole is never reported as written.
TEST_F(CutRequests, FailedPieceFailsTheSubmitter) {
  struct Case {
    const char* what;
    unsigned long sector;
    std::vector<int> codes;
    int fail_rsector;
    bool at_once;
  };
  const Case cases[] = {
      {"the redirected sector 0 fails, done early", 0, {T, T, T, T, T, T, T, T}, 6, true},
      {"the redirected sector 0 fails, done late", 0, {T, T, T, T, T, T, T, T}, 6, false},
      {"the first of two pieces fails", 0, {T, T, C, C, C, C, C, C}, 2, false},
      {"the last of two pieces fails", 0, {T, C, C, C, C, C, C, C}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_submitted.clear();
    g_complete_at_once = c.at_once;
    g_fail_rsector = c.fail_rsector;
    submitter_.ended = {};
    kvat_crypt_request* req = classified_write(c.sector, c.codes);
    ASSERT_EQ(kv_requestExtraHandling(nullptr, WRITE, &req->bh, req), 0);
    if (!c.at_once) {
      for (auto it = g_submitted.rbegin(); it != g_submitted.rend(); ++it) complete(*it);
    }
    EXPECT_EQ(submitter_.ended.calls, 1);
    EXPECT_EQ(submitter_.ended.uptodate, 0);
  }
}

// A 4096-byte read at sector 0 of the installation disk: sectors 1 to 7 at their place,
// sector 0 from sector 6, into the submitter's buffer; then the request goes to the
// tasklet, and a failed piece ends it undecrypted as failed.  (The request carries a
// type the tasklet leaves alone, so that the test sees the buffer as the pieces left it.)
TEST_F(CutRequests, ReadOfSectorZeroComesFromSectorSix) {
  for (const int fail : {-1, 6, 1}) {
    SCOPED_TRACE(fail);
    g_submitted.clear();
    g_fail_rsector = fail;
    submitter_.ended = {};
    submitter_.bh.b_rsector = 0;
    kvat_crypt_request* req = kv_createCryptRequest(&submitter_.bh, submitter_.bh.b_page, kv_cipherEndIoRead);
    req->type = 99;
    req->cdev = cdev_;
    ASSERT_EQ(kv_handleReadRedirect(cdev_, nullptr, READA, req, 0, 6, 1), 0);
    ASSERT_EQ(g_submitted.size(), 2u);
    EXPECT_EQ(g_submitted[0].rw, READ);  // a read-ahead's pieces are reads
    EXPECT_EQ(g_submitted[0].rsector, 1u);
    EXPECT_EQ(g_submitted[0].size, 7u * 512);
    EXPECT_EQ(g_submitted[1].rsector, 6u);
    EXPECT_EQ(g_submitted[1].size, 512u);
    if (fail != -1) {
      EXPECT_EQ(submitter_.ended.calls, 1);
      EXPECT_EQ(submitter_.ended.uptodate, 0);
      continue;
    }
    // Whole and up to date: handed to the tasklet for decryption, not ended yet.
    EXPECT_EQ(submitter_.ended.calls, 0);
    EXPECT_EQ(static_cast<std::uint8_t>(submitter_.bh.b_data[0]), 6);
    for (int s = 1; s < 8; s++) EXPECT_EQ(submitter_.bh.b_data[s * 512], s) << s;
    kv_completeRead(req);
    EXPECT_EQ(submitter_.ended.calls, 1);
    EXPECT_EQ(submitter_.ended.uptodate, 1);
  }
}

// A piece is a window on the cipher buffer head: its sectors, its data, its device.
TEST_F(CutRequests, PieceIsAWindowOnTheBuffer) {
  submitter_.bh.b_rsector = 200;
  struct Case {
    u8 begin, end;
  };
  for (const Case c : {Case{0, 0}, Case{2, 5}, Case{7, 7}, Case{0, 7}}) {
    struct buffer_head* piece = kv_getExtraBh(&submitter_.bh, c.begin, c.end, kv_extraEndIoWrite, this);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->b_rsector, 200u + c.begin);
    EXPECT_EQ(piece->b_size, (c.end - c.begin + 1) * 512);
    EXPECT_EQ(piece->b_data, submitter_.bh.b_data + c.begin * 512);
    EXPECT_EQ(piece->b_rdev, submitter_.bh.b_rdev);
    EXPECT_EQ(piece->b_list, 0xFFFF);
    EXPECT_EQ(piece->b_private, this);
    EXPECT_EQ(piece->b_end_io, kv_extraEndIoWrite);
    kv_freeCipherBh(piece);
  }
  EXPECT_EQ(kv_getExtraBh(&submitter_.bh, 3, 2, kv_extraEndIoWrite, this), nullptr);
}

}  // namespace
