// The sector walk over bios of several segments: what each exception code does to a
// unit on the way to the disk and back, the runs recorded for the binding, and the
// diskette loop.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypt_queue_fixture.h"
#include "driver_test.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/exceptions.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/sector_cipher.h"

namespace {

using Bytes = std::vector<u8>;

// reference_unit hands this buffer to EVP_aes_128_cbc, which reads only the first 16 bytes, so the
// zero tail never enters the reference.
const Bytes kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88,
                    0x09, 0xcf, 0x4f, 0x3c, 0,    0,    0,    0,    0,    0,    0,    0,
                    0,    0,    0,    0,    0,    0,    0,    0};
constexpr u8 kUntouched = 0xD5;  // what a copy page holds before the walk

// Independent libcrypto AES-128-CBC over len bytes, using the IV kv_sectorIv derives from sector.
// len must be whole 16-byte blocks, since padding is off.
Bytes reference_unit(const u8* in, size_t len, sector_t sector, bool encrypt) {
  u8 iv[16];
  kv_sectorIv(iv, sector);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(len);
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(len));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

struct Segment {
  unsigned offset;
  unsigned sectors;
};

class SectorWalk : public kvat_test::DriverTest {
 protected:
  // The two block devices differ only in minor number. Minor 0 is used as the whole disk and minor
  // 1 as a partition; the read-back in MixedSegmentsFromACurrentIndexBeyondZero uses the partition
  // to show that the extended table is not recognised there.
  void SetUp() override {
    DriverTest::SetUp();
    create_caches();
    context_ = kv_prepareCrypt(kKey.data(), KELVATRA_ALGO_ID_AES_128);
    ASSERT_NE(context_, nullptr);
    whole_disk_.bd_dev = MKDEV(3, 0);
    partition_.bd_dev = MKDEV(3, 1);
  }

  // Releases everything the helpers recorded, then requires the active_requests counter to be back
  // at zero, so a walk that leaves a request counted as active fails here.
  void TearDown() override {
    for (kvat_crypt_request* req : requests_) kv_freeCryptRequest(req);
    for (struct bio* bio : bios_) bio_put(bio);
    for (struct page* page : pages_) __free_page(page);
    kv_freeCryptParameter(context_);
    EXPECT_EQ(atomic_read(&active_requests), 0);
    DriverTest::TearDown();
  }

  // The installation disk: 63 sectors per track, an extended table at 100, the code
  // file (with its two leading sectors) at [200, 204), the logo at [300, 302), the
  // user file at [303, 304).
  kvat_device installation_disk() {
    kvat_device d{};
    d.hd_major = 3;
    d.hd_minor = 0;
    d.sector_size = 512;
    d.flags.may_have_partitions = 1;
    d.flags.is_installation_disk = 1;
    d.geometry.sectors = 63;
    d.encryption_status = KELVATRA_HD_CRYPTED;
    d.exception_extended_partition.count = 1;
    d.exception_extended_partition.sector[0] = 100;
    d.exception_kvat_files.code_start_sector = 200;
    d.exception_kvat_files.code_length = 4;
    d.exception_kvat_files.logo_start_sector = 300;
    d.exception_kvat_files.logo_length = 2;
    d.exception_kvat_files.user_start_sector = 303;
    d.exception_kvat_files.user_length = 1;
    // Attaches the AES-128 context, so ordinary sectors of this record are ciphered with kKey.
    kv_setCryptParameter(&d, KELVATRA_ALGO_ID_AES_128, context_);
    return d;
  }

  // Same layout without the installation flag. In kCodes this turns sector 0 into
  // KVAT_SECTOR_FIRST_TRACK (written plain) and sector 1 into KVAT_SECTOR_MBR_TABLE (dropped).
  kvat_device other_disk() {
    kvat_device d = installation_disk();
    d.flags.is_installation_disk = 0;
    return d;
  }

  // A bio over one fresh page per segment, each page filled with `fill` (random data
  // when fill is negative).
  struct bio* make_bio(struct block_device* bdev, sector_t sector, const std::vector<Segment>& segs,
                       int fill, unsigned skip = 0) {
    struct bio* bio = bio_alloc(GFP_KERNEL, static_cast<int>(segs.size()));
    bios_.push_back(bio);
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    for (const Segment& s : segs) {
      struct page* page = alloc_page(GFP_KERNEL);
      pages_.push_back(page);
      u8* data = static_cast<u8*>(page_address(page));
      for (size_t i = 0; i < PAGE_SIZE; i++) data[i] = fill < 0 ? static_cast<u8>(rng_()) : static_cast<u8>(fill);
      bio_vec& v = bio->bi_io_vec[bio->bi_vcnt++];
      v.bv_page = page;
      v.bv_offset = s.offset;
      v.bv_len = s.sectors * 512;
      // bi_vcnt already counts this segment, so the first skip segments stay out of bi_size, as if
      // already transferred. With skip 1 and segments {0,8},{512,4}, bi_size counts only the 2048
      // bytes of the second segment.
      if (bio->bi_vcnt > skip) bio->bi_size += v.bv_len;
    }
    // bi_idx then points at the first segment still to do, which is where unit() starts counting.
    bio->bi_idx = static_cast<unsigned short>(skip);
    return bio;
  }

  kvat_crypt_request* request(struct bio* bio, struct bio* org, kvat_device* cdev, int type) {
    kvat_crypt_request* req = kvat_test::new_crypt_request(type, bio, org, cdev);
    if (req != nullptr) requests_.push_back(req);
    return req;
  }

  // Unit n (counted from the current index) of a bio.
  static Bytes unit(struct bio* bio, unsigned n) {
    // Walks the segments from bi_idx, taking each segment's units off n until n falls inside one.
    // For the MixedSegments source, unit 5 skips the 4 units of {512,4} and becomes unit 1 of
    // {0,2}, at byte 512 of its page.
    for (unsigned i = bio->bi_idx; i < bio->bi_vcnt; i++) {
      const bio_vec& v = bio->bi_io_vec[i];
      if (n < v.bv_len / 512) {
        const u8* p = static_cast<const u8*>(page_address(v.bv_page)) + v.bv_offset + n * 512;
        return Bytes(p, p + 512);
      }
      n -= v.bv_len / 512;
    }
    // An index past the last unit fails the test and returns an empty vector, which no expected
    // unit equals.
    ADD_FAILURE() << "no such unit";
    return {};
  }

  // Renders the request's extra list, in list order, as ignore(first,count) or
  // redirect(first,count->target); a request without entries gives the empty string. first counts
  // units from the start of the bio, as ignore(40,4) for sectors 1040 to 1043 of a bio at 1000
  // shows.
  static std::string runs(kvat_crypt_request* req) {
    std::string text;
    kvat_extra_entry* e;
    list_for_each_entry(e, &req->extra, list) {
      text += (e->type == KVAT_EXTRA_IGNORE ? "ignore(" : "redirect(") + std::to_string(e->first) +
              "," + std::to_string(e->count);
      if (e->type == KVAT_EXTRA_REDIRECT) text += "->" + std::to_string(e->target);
      text += ")";
    }
    return text;
  }

  std::mt19937 rng_{11};
  void* context_ = nullptr;
  struct block_device whole_disk_ {};
  struct block_device partition_ {};
  std::vector<struct bio*> bios_;
  std::vector<struct page*> pages_;
  std::vector<kvat_crypt_request*> requests_;
};

// ---------------------------------------------------------------------------------
// Each code, on a write and on a read

enum class Write { encrypted, plain, dropped };
// Write states what the copy unit must hold after an encrypting walk: the reference ciphertext, a
// copy of the source, or the untouched fill. Read states what a unit holding the written bytes
// must hold after a decrypting walk: the original plaintext, the disk bytes unchanged, or zeros.
enum class Read { decrypted, as_on_disk, zeros };

// One row per exception code. setup adjusts the installation disk, code is what
// kv_checkExceptionSector must return for sector, and run is the expected runs() text of the
// write.
struct CodeCase {
  const char* name;
  std::function<void(kvat_device&)> setup;  // on the installation disk
  sector_t sector;
  int code;
  Write write;
  const char* run;
  Read read;
};

void to_other_disk(kvat_device& d) { d.flags.is_installation_disk = 0; }

// Sector 5 lies in the installation disk's first track of 63 sectors and is dropped. Sector 0 of
// that track is written plain and recorded as redirected to 6. Sector 201 falls in the code file
// [200, 204) and reads back as zeros.
const CodeCase kCodes[] = {
    {"ordinary", nullptr, 150, KVAT_SECTOR_CRYPT, Write::encrypted, "", Read::decrypted},
    {"installation track", nullptr, 5, KVAT_SECTOR_INSTALL_TRACK, Write::dropped, "ignore(0,1)",
     Read::as_on_disk},
    {"installation sector 0", nullptr, 0, KVAT_SECTOR_INSTALL_TRACK, Write::plain,
     "redirect(0,1->6)", Read::as_on_disk},
    {"other disk sector 0", to_other_disk, 0, KVAT_SECTOR_FIRST_TRACK, Write::plain, "",
     Read::as_on_disk},
    {"other disk sector 1", to_other_disk, 1, KVAT_SECTOR_MBR_TABLE, Write::dropped, "ignore(0,1)",
     Read::zeros},
    {"extended table", nullptr, 100, KVAT_SECTOR_EXTENDED_TABLE, Write::plain, "", Read::as_on_disk},
    {"loader file", nullptr, 201, KVAT_SECTOR_LOADER_FILE, Write::dropped, "ignore(0,1)",
     Read::zeros},
    {"plain device", [](kvat_device& d) { d.flags.is_plain = 1; }, 150, KVAT_SECTOR_PLAIN_DEVICE,
     Write::plain, "", Read::as_on_disk},
    {"update window on sector 0", [](kvat_device& d) { kv_enableUpdateMode(&d, 0, 1); }, 0,
     KVAT_SECTOR_UPDATE_AREA, Write::plain, "", Read::as_on_disk},
    {"not yet encrypted",
     [](kvat_device& d) {
       d.encryption_status = KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS;
       // With the border at 150, sector 150 must count as not yet encrypted.
       d.exception_kvat_files.bg_encryption_border = 150;
     },
     150, KVAT_SECTOR_NOT_YET_ENCRYPTED, Write::plain, "", Read::as_on_disk},
    {"already decrypted",
     [](kvat_device& d) {
       d.encryption_status = KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS;
       // With the border at 151 during decryption, sector 150, just below it, must count as
       // already decrypted.
       d.exception_kvat_files.bg_encryption_border = 151;
     },
     150, KVAT_SECTOR_ALREADY_DECRYPTED, Write::plain, "", Read::as_on_disk},
};

// Each row writes one unit through a copy bio and checks the copy and the runs. It then feeds the
// written bytes back as a read in place, and reads must record no runs.
TEST_F(SectorWalk, EachCodeOnAWriteAndARead) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.name);
    kvat_device d = installation_disk();
    if (c.setup) c.setup(d);
    ASSERT_EQ(kv_checkExceptionSector(c.sector, &d, 1), c.code);

    // Both bios place their one unit at byte 1536 of a fresh page. The source holds random bytes,
    // and the copy is filled with kUntouched so that an unwritten unit shows.
    struct bio* org = make_bio(&whole_disk_, c.sector, {{1536, 1}}, -1);
    struct bio* copy = make_bio(&whole_disk_, c.sector, {{1536, 1}}, kUntouched);
    kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_HD_WRITE);
    kv_cryptSector(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);

    const Bytes plain = unit(org, 0);
    const Bytes written = unit(copy, 0);
    switch (c.write) {
      case Write::encrypted:
        EXPECT_EQ(written, reference_unit(plain.data(), 512, c.sector, true));
        break;
      case Write::plain:
        EXPECT_EQ(written, plain);
        break;
      case Write::dropped:
        EXPECT_EQ(written, Bytes(512, kUntouched));
        break;
    }
    EXPECT_EQ(runs(req), c.run);
    EXPECT_EQ(req->error, 0);

    // Read the same sector back in place, as the disk would return it.
    const Bytes on_disk = written;
    // The read page starts as zeros and gets the disk bytes at offset 512, the segment's start. A
    // dropped unit's disk bytes are kUntouched, so a Read::zeros result must come from the walk
    // itself.
    struct bio* read = make_bio(&whole_disk_, c.sector, {{512, 1}}, 0);
    memcpy(static_cast<u8*>(page_address(read->bi_io_vec[0].bv_page)) + 512, on_disk.data(), 512);
    kvat_crypt_request* rreq = request(read, read, &d, KVAT_REQ_HD_READ);
    kv_cryptSector(read, read, &d, rreq, KVAT_CRYPT_DECRYPT);
    switch (c.read) {
      case Read::decrypted:
        EXPECT_EQ(unit(read, 0), plain);
        break;
      case Read::as_on_disk:
        EXPECT_EQ(unit(read, 0), on_disk);
        break;
      case Read::zeros:
        EXPECT_EQ(unit(read, 0), Bytes(512, 0));
        break;
    }
    EXPECT_EQ(runs(rreq), "");
  }
}

// ---------------------------------------------------------------------------------
// Runs over bios of several segments

TEST_F(SectorWalk, WriteOfTheInstallationDisksFirstEightSectors) {
  // Eight units over two segments of 4. Sector 0 is copied plain and recorded as redirected to 6,
  // and sectors 1 to 7 form one ignore run of 7 across the segment boundary.
  kvat_device d = installation_disk();
  struct bio* org = make_bio(&whole_disk_, 0, {{0, 4}, {1024, 4}}, -1);
  struct bio* copy = make_bio(&whole_disk_, 0, {{0, 4}, {1024, 4}}, kUntouched);
  kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_HD_WRITE);

  kv_cryptSector(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);

  EXPECT_EQ(runs(req), "redirect(0,1->6)ignore(1,7)");
  EXPECT_EQ(unit(copy, 0), unit(org, 0));
  for (unsigned n = 1; n < 8; n++) EXPECT_EQ(unit(copy, n), Bytes(512, kUntouched)) << n;
}

TEST_F(SectorWalk, DroppedStretchesAroundAnEncryptedSectorMakeTwoRuns) {
  kvat_device d = installation_disk();
  // Last logo sector, an ordinary one, the user file.
  struct bio* org = make_bio(&whole_disk_, 301, {{2048, 3}}, -1);
  struct bio* copy = make_bio(&whole_disk_, 301, {{2048, 3}}, kUntouched);
  kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_HD_WRITE);

  kv_cryptSector(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);

  // The encrypted sector 302 between them splits the dropped units into two runs of one.
  EXPECT_EQ(runs(req), "ignore(0,1)ignore(2,1)");
  EXPECT_EQ(unit(copy, 0), Bytes(512, kUntouched));
  EXPECT_EQ(unit(copy, 1), reference_unit(unit(org, 1).data(), 512, 302, true));
  EXPECT_EQ(unit(copy, 2), Bytes(512, kUntouched));
}

TEST_F(SectorWalk, MixedSegmentsFromACurrentIndexBeyondZero) {
  // The source's first segment was already transferred; the copy starts at index 0
  // with the remaining segments, as the write road builds it.  Sectors 60 to 69:
  // track 60-62 (dropped), 63-64 encrypted, then across a segment boundary 65-69.
  kvat_device d = installation_disk();
  // Moves the code file to [66, 68) and the extended table to 68, so both fall inside this
  // request.
  d.exception_kvat_files.code_start_sector = 66;
  d.exception_kvat_files.code_length = 2;
  d.exception_extended_partition.sector[0] = 68;
  const std::vector<Segment> segments = {{0, 8}, {512, 4}, {0, 2}, {3072, 2}, {1024, 2}};
  // skip 1 leaves the source's {0,8} segment out, so its unit 0 is sector 60 in the {512,4}
  // segment, matching unit 0 of the copy.
  struct bio* org = make_bio(&whole_disk_, 60, segments, -1, 1);
  struct bio* copy = make_bio(&whole_disk_, 60, {{512, 4}, {0, 2}, {3072, 2}, {1024, 2}}, kUntouched);
  kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_HD_WRITE);

  kv_cryptSector(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);

  EXPECT_EQ(runs(req), "ignore(0,3)ignore(6,2)");
  for (unsigned n = 0; n < 10; n++) {
    SCOPED_TRACE(n);
    const sector_t sector = 60 + n;
    const Bytes plain = unit(org, n);
    // Units 0 to 2 are track sectors 60 to 62 and units 6 and 7 the code file, all dropped. Sector
    // 68, the extended table, is written plain.
    if (n < 3 || n == 6 || n == 7) {
      EXPECT_EQ(unit(copy, n), Bytes(512, kUntouched));
    } else if (sector == 68) {
      EXPECT_EQ(unit(copy, n), plain);
    } else {
      EXPECT_EQ(unit(copy, n), reference_unit(plain.data(), 512, sector, true));
    }
  }

  // Read back through a partition: the extended table is not recognised there.
  struct bio* read = make_bio(&partition_, 60, {{512, 4}, {0, 2}, {3072, 2}, {1024, 2}}, 0);
  // Copies each segment of the written copy into the read bio's matching segment. Offsets and
  // lengths agree, so the read sees exactly what was written.
  for (unsigned i = 0; i < read->bi_vcnt; i++) {
    const bio_vec& from = copy->bi_io_vec[i];
    const bio_vec& to = read->bi_io_vec[i];
    memcpy(static_cast<u8*>(page_address(to.bv_page)) + to.bv_offset,
           static_cast<u8*>(page_address(from.bv_page)) + from.bv_offset, from.bv_len);
  }
  kvat_crypt_request* rreq = request(read, read, &d, KVAT_REQ_HD_READ);
  kv_cryptSector(read, read, &d, rreq, KVAT_CRYPT_DECRYPT);
  for (unsigned n = 0; n < 10; n++) {
    SCOPED_TRACE(n);
    const sector_t sector = 60 + n;
    if (n < 3) {
      EXPECT_EQ(unit(read, n), Bytes(512, kUntouched));  // the track reads as on disk
    } else if (n == 6 || n == 7) {
      EXPECT_EQ(unit(read, n), Bytes(512, 0));  // loader file
    } else if (sector == 68) {
      // Not recognised on the partition, the plain-written extended table is decrypted as if it
      // were ciphertext.
      EXPECT_EQ(unit(read, n), reference_unit(unit(org, n).data(), 512, sector, false));
    } else {
      EXPECT_EQ(unit(read, n), unit(org, n));
    }
  }
}

// A 64 KiB request: the walk hands the cipher many units per call, across segments
// and with dropped units among them; every unit still gets its own sector's CBC.
TEST_F(SectorWalk, ALongRequestCipheredManyUnitsAtOnceEqualsOneUnitAtATime) {
  kvat_device d = installation_disk();
  // With code_length 4, the code file covers 1040 to 1043; the other exceptions of
  // installation_disk lie below sector 1000.
  d.exception_kvat_files.code_start_sector = 1040;  // units 40..43 are dropped
  std::vector<Segment> segments(16, Segment{0, 8});
  // Segments 0 to 4 hold 40 units, so this short segment holds units 40 to 44 and the dropped
  // units sit inside it; 1536 + 5 * 512 ends at byte 4096.
  segments[5] = {1536, 5};  // a short segment off the page's start
  struct bio* org = make_bio(&whole_disk_, 1000, segments, -1);
  struct bio* copy = make_bio(&whole_disk_, 1000, segments, kUntouched);
  kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_HD_WRITE);

  kv_cryptSector(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);

  EXPECT_EQ(runs(req), "ignore(40,4)");
  // 15 segments of 8 units and one of 5 give 125 units.
  const unsigned units = copy->bi_size / 512;
  for (unsigned n = 0; n < units; n++) {
    SCOPED_TRACE(n);
    const bool dropped = n >= 40 && n < 44;
    EXPECT_EQ(unit(copy, n), dropped ? Bytes(512, kUntouched)
                                     : reference_unit(unit(org, n).data(), 512, 1000 + n, true));
  }

  kvat_crypt_request* rreq = request(copy, copy, &d, KVAT_REQ_HD_READ);
  // Reading the copy in place restores every unit except the code file's, which reads as zeros.
  kv_cryptSector(copy, copy, &d, rreq, KVAT_CRYPT_DECRYPT);
  for (unsigned n = 0; n < units; n++) {
    SCOPED_TRACE(n);
    const bool dropped = n >= 40 && n < 44;
    EXPECT_EQ(unit(copy, n), dropped ? Bytes(512, 0) : unit(org, n));  // loader files read as zeros
  }
}

// ---------------------------------------------------------------------------------
// A unit that must not be written in place is never written in place

TEST_F(SectorWalk, WithoutMemoryForARunTheRequestFailsAndNothingIsCopiedPlain) {
  // On the other disk, sector 1 is dropped and needs an extra entry. With that allocation failing,
  // the request gets -EIO and no run is recorded. Unit 1 stays untouched instead of being copied
  // plain, while units 0 and 2 are still copied plain.
  kvat_device d = other_disk();
  struct bio* org = make_bio(&whole_disk_, 0, {{0, 4}}, -1);
  struct bio* copy = make_bio(&whole_disk_, 0, {{0, 4}}, kUntouched);
  kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_HD_WRITE);
  sim::take_klog();
  kvat_test::fail_allocations(sim::AllocKind::Cache, "kvat_extra");

  kv_cryptSector(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);

  EXPECT_EQ(req->error, -EIO);
  EXPECT_EQ(runs(req), "");
  EXPECT_EQ(unit(copy, 0), unit(org, 0));
  EXPECT_EQ(unit(copy, 1), Bytes(512, kUntouched));
  EXPECT_EQ(unit(copy, 2), unit(org, 2));
  EXPECT_EQ(kvat_test::klog_texts(),
            std::vector<std::string>{
                "kv_checkExceptionsWrite(): SERIOUS ERROR: unable to allocate extra entry!"});
  EXPECT_EQ(kvat_test::klog_levels(), std::vector<int>{0});

  // The redirected sector 0 of the installation disk is held back the same way.
  kvat_device inst = installation_disk();
  // Here only the redirect of sector 0 lacks its entry. Unit 0 stays untouched, while units 1 to 3
  // are still recorded as one ignore run.
  struct bio* copy2 = make_bio(&whole_disk_, 0, {{0, 4}}, kUntouched);
  kvat_crypt_request* req2 = request(copy2, org, &inst, KVAT_REQ_HD_WRITE);
  kvat_test::fail_allocations(sim::AllocKind::Cache, "kvat_extra");
  kv_cryptSector(copy2, org, &inst, req2, KVAT_CRYPT_ENCRYPT);
  EXPECT_EQ(req2->error, -EIO);
  EXPECT_EQ(unit(copy2, 0), Bytes(512, kUntouched));
  EXPECT_EQ(runs(req2), "ignore(1,3)");
}

// ---------------------------------------------------------------------------------
// Diskettes and other unit sizes

TEST_F(SectorWalk, FloppyLoopTransformsEveryUnitWithItsOwnIv) {
  // A diskette record with no exception layout. kv_cryptSectorFloppy must cipher each of units 18
  // to 25 with its own sector's IV and record no runs.
  kvat_device d{};
  d.sector_size = 512;
  d.flags.is_floppy = 1;
  kv_setCryptParameter(&d, KELVATRA_ALGO_ID_AES_128, context_);
  struct block_device floppy {};
  floppy.bd_dev = MKDEV(2, 0);
  struct bio* org = make_bio(&floppy, 18, {{512, 3}, {0, 5}}, -1);
  struct bio* copy = make_bio(&floppy, 18, {{512, 3}, {0, 5}}, kUntouched);
  kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_FD_WRITE);

  kv_cryptSectorFloppy(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);
  for (unsigned n = 0; n < 8; n++) {
    EXPECT_EQ(unit(copy, n), reference_unit(unit(org, n).data(), 512, 18 + n, true)) << n;
  }
  EXPECT_EQ(runs(req), "");

  kv_cryptSectorFloppy(copy, copy, &d, req, KVAT_CRYPT_DECRYPT);
  for (unsigned n = 0; n < 8; n++) EXPECT_EQ(unit(copy, n), unit(org, n)) << n;
}

TEST_F(SectorWalk, LargerSectorsStayInsideTheirSegment) {
  // 2048-byte sectors span four 512-byte units. Each segment of both bios holds exactly one such
  // sector, even though the copy's offsets are swapped.
  kvat_device d = other_disk();
  d.sector_size = 2048;
  d.flags.may_have_partitions = 0;
  struct bio* org = make_bio(&whole_disk_, 400, {{0, 4}, {2048, 4}}, -1);
  struct bio* copy = make_bio(&whole_disk_, 400, {{2048, 4}, {0, 4}}, kUntouched);
  kvat_crypt_request* req = request(copy, org, &d, KVAT_REQ_HD_WRITE);

  kv_cryptSector(copy, org, &d, req, KVAT_CRYPT_ENCRYPT);

  for (unsigned n = 0; n < 8; n += 4) {
    Bytes plain, expected;
    for (unsigned k = 0; k < 4; k++) {
      const Bytes u = unit(org, n + k);
      plain.insert(plain.end(), u.begin(), u.end());
    }
    // A whole 2048-byte sector is one CBC chain, whose IV comes from its first unit's number: 400
    // or 404.
    expected = reference_unit(plain.data(), 2048, 400 + n, true);
    Bytes got;
    for (unsigned k = 0; k < 4; k++) {
      const Bytes u = unit(copy, n + k);
      got.insert(got.end(), u.begin(), u.end());
    }
    EXPECT_EQ(got, expected) << n;
  }
}

}  // namespace
