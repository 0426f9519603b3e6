// The stand-in loader's conversion at boot: the disk it leaves must equal an
// independent sector-by-sector CBC (libcrypto) of every sector the running system
// decrypts, with the loader's sectors, the partition tables and the loader's files
// untouched, and the product table in sectors 1 and 3 must record the new state.
#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include "block_support.h"
#include "abi/ids.h"
#include "abi/product_table.h"
#include "platform/machine/loader/loader.h"
#include "platform/machine/loader/product_table.h"
#include "sim/kernel.h"

namespace {

using sim::loader::Sector;

constexpr std::uint64_t kSectors = 4096;
constexpr unsigned kTrack = 63;

// Loader files on the test disk: code data run at 2000 (table entry 2002, 10 sectors),
// logo at 2500 (5), user at 3000 (3), audit at 3500 (4; the running system encrypts it).
constexpr std::uint32_t kCodeEntry = 2002, kLogo = 2500, kUser = 3000, kAudit = 3500;
// Extended partition chain: the MBR links to 1063, which links to 1063 + 600.
constexpr std::uint32_t kEbr1 = 1063, kEbr2 = 1663;

std::array<std::uint8_t, 16> iv_of(std::uint64_t sector) {
  std::array<std::uint8_t, 16> iv;
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(sector >> (8 * (i % 4)));
  return iv;
}

// libcrypto's CBC over one sector with the sector's IV.
void reference_crypt(std::uint8_t alg, const std::array<std::uint8_t, 32>& key, std::uint64_t sector,
                     std::uint8_t* data, bool encrypt) {
  auto iv = iv_of(sector);
  if (alg == KELVATRA_ALGO_ID_EXT_DES) {
    DES_cblock k0, k1;
    std::memcpy(k0, key.data(), 8);
    std::memcpy(k1, key.data() + 8, 8);
    DES_key_schedule s0, s1, mixed;
    DES_set_key_unchecked(&k0, &s0);
    DES_set_key_unchecked(&k1, &s1);
    // Odd rounds from the second key half, even rounds from the first.
    for (int i = 0; i < 16; ++i) mixed.ks[i] = i % 2 == 0 ? s1.ks[i] : s0.ks[i];
    DES_cblock ivec;
    std::memcpy(ivec, iv.data(), 8);
    std::uint8_t out[512];
    DES_ncbc_encrypt(data, out, 512, &mixed, &ivec, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(data, out, 512);
    return;
  }
  const EVP_CIPHER* cipher = alg == KELVATRA_ALGO_ID_AES_128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::uint8_t out[512];
  int n = 0;
  ASSERT_EQ(EVP_CipherUpdate(ctx, out, &n, data, 512), 1);
  ASSERT_EQ(n, 512);
  EVP_CIPHER_CTX_free(ctx);
  std::memcpy(data, out, 512);
}

sim::loader::Handover handover_for(std::uint8_t alg) {
  sim::loader::Handover h;
  h.hd.algorithm_id = alg;
  for (int i = 0; i < 32; ++i) h.hd.key[i] = static_cast<std::uint8_t>(0xA0 + i);
  h.fd.algorithm_id = KELVATRA_ALGO_ID_AES_128;
  h.fd.key.fill(0x11);
  h.rd.algorithm_id = KELVATRA_ALGO_ID_AES_256;
  h.rd.key.fill(0x22);
  h.policy = 0x15;
  return h;
}

// Fails every write that covers `bad` (and, if set, every read of it), like a disk
// with a defective sector.
class FailingDisk final : public sim::loader::BootDisk {
 public:
  FailingDisk(sim::Disk& disk, std::uint64_t bad, bool reads) : inner_(disk), bad_(bad), reads_(reads) {}
  std::string name() const override { return inner_.name(); }
  std::uint64_t sectors() const override { return inner_.sectors(); }
  unsigned sectors_per_track() const override { return inner_.sectors_per_track(); }
  void read(std::uint64_t sector, std::span<std::uint8_t> data) override {
    if (reads_ && covers(sector, data.size())) throw std::runtime_error("read error");
    inner_.read(sector, data);
  }
  void write(std::uint64_t sector, std::span<const std::uint8_t> data) override {
    if (covers(sector, data.size())) {
      // A multi-sector write gets as far as the bad sector.
      if (bad_ > sector) inner_.write(sector, data.first((bad_ - sector) * 512));
      throw std::runtime_error("write error");
    }
    inner_.write(sector, data);
  }

 private:
  bool covers(std::uint64_t sector, std::size_t bytes) const { return bad_ >= sector && bad_ < sector + bytes / 512; }

  sim::loader::FirmwareDisk inner_;
  std::uint64_t bad_;
  bool reads_;
};

// The power goes off after `budget` more sectors have reached the disk: a transfer
// that runs into the cut gets as far as the sectors before it, and nothing after the
// cut is written or read.  Not a std::runtime_error: the loader has no say in it.
struct PowerCut {};

class CutDisk final : public sim::loader::BootDisk {
 public:
  CutDisk(sim::Disk& disk, std::uint64_t budget) : inner_(disk), budget_(budget) {}
  std::string name() const override { return inner_.name(); }
  std::uint64_t sectors() const override { return inner_.sectors(); }
  unsigned sectors_per_track() const override { return inner_.sectors_per_track(); }
  void read(std::uint64_t sector, std::span<std::uint8_t> data) override {
    if (off_) throw PowerCut{};
    inner_.read(sector, data);
  }
  void write(std::uint64_t sector, std::span<const std::uint8_t> data) override {
    if (off_) throw PowerCut{};
    const std::uint64_t count = data.size() / 512;
    if (count > budget_) {
      if (budget_ > 0) inner_.write(sector, data.first(budget_ * 512));
      off_ = true;
      throw PowerCut{};
    }
    budget_ -= count;
    inner_.write(sector, data);
  }
  bool cut() const { return off_; }

 private:
  sim::loader::FirmwareDisk inner_;
  std::uint64_t budget_;
  bool off_ = false;
};

class LoaderTest : public kvat_test::block::BlockFixture {
 protected:
  void SetUp() override {
    BlockFixture::SetUp();
    disk = &add(kvat_test::block::memory_disk(sim::Bus::Ide, "hda", kSectors));
    ASSERT_EQ(disk->geometry().sectors, kTrack);
    plain.resize(kSectors * 512);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    // The original MBR (saved in sector 6) holds the extended partition; sector 0
    // holds a table without one, so that the chain is only found through sector 6.
    std::span<std::uint8_t, 512> s0(plain.data(), 512), s6(plain.data() + 6 * 512, 512);
    kvat_test::block::fill_table(s0, {{0x83, kTrack, 1000}});
    kvat_test::block::fill_table(s6, {{0x83, kTrack, 1000}, {0x0F, kEbr1, 3000}});
    std::span<std::uint8_t, 512> e1(plain.data() + kEbr1 * 512, 512), e2(plain.data() + kEbr2 * 512, 512);
    kvat_test::block::fill_table(e1, {{0x83, 63, 500}, {0x05, kEbr2 - kEbr1, 1000}});
    kvat_test::block::fill_table(e2, {{0x83, 63, 500}});
    std::memset(sim::low_memory().data() + 0x200, 0, 4);
  }

  // A product table in sectors 1 and 3 of `image`, listing the loader's files.
  void put_table(std::vector<std::uint8_t>& image, std::uint8_t state, bool loader_files = true,
                 std::uint32_t next_sector = 0) {
    KELVATRA_MBR_TABLE t{};
    if (loader_files) {
      t.code_start_sector = kCodeEntry;
      t.code_length_sectors = 10;
      t.logo_start_sector = kLogo;
      t.logo_length_sectors = 5;
      t.user_start_sector = kUser;
      t.user_length_sectors = 3;
    }
    t.audit_start_sector = kAudit;
    t.audit_length_sectors = 4;
    t.hd_encryption_status = state;
    t.product_release = 0x0203;
    t.next_sector_to_crypt = next_sector;
    t.mbr_table_signature = KELVATRA_MBR_TABLE_SIGNATURE;
    for (std::uint64_t s : {1, 3}) {
      std::memset(image.data() + s * 512, 0, 512);
      std::memcpy(image.data() + s * 512, &t, sizeof t);
      image[s * 512 + 300] = 0x5A;  // bytes behind the table are kept
    }
  }

  // Whether the running system keeps `s` plain on the test disk.
  static bool stays_plain(std::uint64_t s, bool loader_files = true) {
    if (s < kTrack) return true;
    if (loader_files && (s == kEbr1 || s == kEbr2)) return true;
    if (!loader_files) return false;
    return (s >= kCodeEntry - 2 && s < kCodeEntry + 10) || (s >= kLogo && s < kLogo + 5) ||
           (s >= kUser && s < kUser + 3);
  }

  // `image` with the sectors in [from, to) that do not stay plain converted.
  static std::vector<std::uint8_t> converted(std::vector<std::uint8_t> image, std::uint8_t alg, bool encrypt,
                                             bool loader_files = true, std::uint64_t from = 0,
                                             std::uint64_t to = kSectors) {
    auto key = handover_for(alg).hd.key;
    for (std::uint64_t s = from; s < to; ++s) {
      if (!stays_plain(s, loader_files)) reference_crypt(alg, key, s, image.data() + s * 512, encrypt);
    }
    return image;
  }

  void load(const std::vector<std::uint8_t>& image) { disk->write(0, image); }
  std::vector<std::uint8_t> contents() const {
    std::vector<std::uint8_t> image(kSectors * 512);
    disk->read(0, image);
    return image;
  }
  KELVATRA_MBR_TABLE table_in(std::uint64_t sector) const {
    Sector s;
    disk->read(sector, s);
    return sim::loader::table_of(s);
  }
  // The first sector in which two images differ, or kSectors.
  static std::uint64_t first_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    for (std::uint64_t s = 0; s < kSectors; ++s) {
      if (std::memcmp(a.data() + s * 512, b.data() + s * 512, 512) != 0) return s;
    }
    return kSectors;
  }
  std::uint32_t vector80() const {
    std::uint32_t v;
    std::memcpy(&v, sim::low_memory().data() + 0x200, 4);
    return v;
  }

  sim::Disk* disk = nullptr;
  std::vector<std::uint8_t> plain;
};

class LoaderAlgorithmTest : public LoaderTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(LoaderAlgorithmTest, EncryptionRequestConvertsExactlyTheSectorsTheSystemDecrypts) {
  const std::uint8_t alg = GetParam();
  put_table(plain, KELVATRA_HD_ENCRYPTION_REQUESTED);
  load(plain);

  auto result = sim::loader::run_loader(*disk, handover_for(alg));

  std::vector<std::uint8_t> expected = converted(plain, alg, true);
  put_table(expected, KELVATRA_HD_CRYPTED);
  EXPECT_EQ(first_difference(contents(), expected), kSectors);
  EXPECT_TRUE(result.table_found);
  EXPECT_EQ(result.state_before, KELVATRA_HD_ENCRYPTION_REQUESTED);
  EXPECT_EQ(result.state_after, KELVATRA_HD_CRYPTED);
  std::uint64_t plain_count = 0;
  for (std::uint64_t s = 0; s < kSectors; ++s) plain_count += stays_plain(s);
  EXPECT_EQ(result.sectors_converted, kSectors - plain_count);
  // The hand-over block carries the state the disk was left in.
  ASSERT_TRUE(result.handover.base_info);
  EXPECT_EQ(sim::low_memory()[*result.handover.base_info + 103], KELVATRA_HD_CRYPTED);
}

TEST_P(LoaderAlgorithmTest, DecryptionRequestRestoresThePlaintext) {
  const std::uint8_t alg = GetParam();
  std::vector<std::uint8_t> encrypted = converted(plain, alg, true);
  put_table(encrypted, KELVATRA_HD_DECRYPTION_REQUESTED);
  load(encrypted);

  auto result = sim::loader::run_loader(*disk, handover_for(alg));

  put_table(plain, KELVATRA_HD_PLAIN);
  EXPECT_EQ(first_difference(contents(), plain), kSectors);
  EXPECT_EQ(result.state_after, KELVATRA_HD_PLAIN);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, LoaderAlgorithmTest,
                         ::testing::Values(KELVATRA_ALGO_ID_AES_128, KELVATRA_ALGO_ID_AES_256,
                                           KELVATRA_ALGO_ID_EXT_DES));

TEST_F(LoaderTest, DiskWithoutLoaderFilesKeepsOnlyTheFirstTrackAndItsOwnPartitionTables) {
  // Not the loader's disk: files are not excepted and the chain is read from sector 0,
  // which has no extended partition here.
  put_table(plain, KELVATRA_HD_ENCRYPTION_REQUESTED, false);
  load(plain);
  sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_128));

  std::vector<std::uint8_t> expected = converted(plain, KELVATRA_ALGO_ID_AES_128, true, false);
  put_table(expected, KELVATRA_HD_CRYPTED, false);
  EXPECT_EQ(first_difference(contents(), expected), kSectors);
}

TEST_F(LoaderTest, TableSectorsRecordTheNewStateAndKeepEverythingElse) {
  put_table(plain, KELVATRA_HD_ENCRYPTION_REQUESTED, true, 77);
  load(plain);
  sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_256));

  Sector s1, s3;
  disk->read(1, s1);
  disk->read(3, s3);
  EXPECT_EQ(s1, s3);
  EXPECT_EQ(s1[30], KELVATRA_HD_CRYPTED);
  Sector before;
  std::memcpy(before.data(), plain.data() + 512, 512);
  before[30] = KELVATRA_HD_CRYPTED;
  // The conversion kept its border in the table while it ran; done, it leaves none
  // (next_sector_to_crypt at 86, remaining_sectors_to_crypt at 82) and clears its
  // journal in reserved_mbr_table (101-119).  Nothing else changes.
  std::memset(before.data() + 82, 0, 8);
  std::memset(before.data() + 101, 0, 19);
  EXPECT_EQ(s1, before);
}

TEST_F(LoaderTest, ProgressIsReportedInTenPercentSteps) {
  put_table(plain, KELVATRA_HD_ENCRYPTION_REQUESTED);
  load(plain);
  std::vector<std::string> lines;
  sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_128),
                          [&](std::string_view line) { lines.emplace_back(line); });

  ASSERT_EQ(lines.size(), 12u);
  // The range the first line names is what the last line counts.
  EXPECT_EQ(lines.front(),
            "loader: hda: encrypting 4011 of sectors 63 to 4095 with aes128 (the disk has 4096; its first track, "
            "partition tables and loader files stay plain)");
  EXPECT_EQ(lines[1], "loader: hda: encrypting 10%");
  EXPECT_EQ(lines[10], "loader: hda: encrypting 100%");
  EXPECT_EQ(lines.back(), "loader: hda: encrypted, 4011 sectors converted");
}

TEST_F(LoaderTest, BackgroundEncryptionAcrossTwoBootsRecordsItsBorder) {
  put_table(plain, KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED);
  load(plain);
  sim::loader::BootOptions budget;
  budget.background_sectors_per_boot = 1500;

  auto first = sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_128), {}, budget);
  EXPECT_EQ(first.state_after, KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS);
  std::vector<std::uint8_t> half = converted(plain, KELVATRA_ALGO_ID_AES_128, true, true, 0, 1500);
  for (std::uint64_t s : {1, 3}) {
    KELVATRA_MBR_TABLE t = table_in(s);
    EXPECT_EQ(t.hd_encryption_status, KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS);
    EXPECT_EQ(t.next_sector_to_crypt, 1500u);
    EXPECT_EQ(t.remaining_sectors_to_crypt, kSectors - 1500);
  }
  std::vector<std::uint8_t> now = contents();
  std::memcpy(now.data() + 512, plain.data() + 512, 512);  // compare the data, not the table
  std::memcpy(now.data() + 3 * 512, plain.data() + 3 * 512, 512);
  EXPECT_EQ(first_difference(now, half), kSectors);

  auto second = sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_128));
  EXPECT_EQ(second.state_after, KELVATRA_HD_CRYPTED);
  std::vector<std::uint8_t> expected = converted(plain, KELVATRA_ALGO_ID_AES_128, true);
  put_table(expected, KELVATRA_HD_CRYPTED);  // and no border left behind
  EXPECT_EQ(first_difference(contents(), expected), kSectors);
}

TEST_F(LoaderTest, BackgroundDecryptionInProgressContinuesFromItsBorder) {
  // Below 2000 already decrypted, from 2000 on still encrypted.
  std::vector<std::uint8_t> image = converted(plain, KELVATRA_ALGO_ID_EXT_DES, true, true, 2000, kSectors);
  put_table(image, KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS, true, 2000);
  load(image);

  auto result = sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_EXT_DES));

  EXPECT_EQ(result.state_after, KELVATRA_HD_PLAIN);
  put_table(plain, KELVATRA_HD_PLAIN);
  EXPECT_EQ(first_difference(contents(), plain), kSectors);
}

TEST_F(LoaderTest, FailureHalfWayRecordsTheBorderSoThatTheNextBootFinishesTheJob) {
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "read error" : "write error");
    put_table(plain, KELVATRA_HD_ENCRYPTION_REQUESTED);
    load(plain);
    std::memset(sim::low_memory().data() + 0x200, 0, 4);
    FailingDisk failing(*disk, 2345, reads);
    EXPECT_THROW(sim::loader::run_loader(failing, handover_for(KELVATRA_ALGO_ID_AES_256)), std::runtime_error);
    EXPECT_EQ(vector80(), 0u) << "no hand-over block after a failed conversion";

    // Sectors below the bad one are encrypted; the table says so.
    const std::uint64_t border = reads ? 2304 : 2345;  // a read fails for its whole chunk
    for (std::uint64_t s : {1, 3}) {
      KELVATRA_MBR_TABLE t = table_in(s);
      EXPECT_EQ(t.hd_encryption_status, KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS);
      EXPECT_EQ(t.next_sector_to_crypt, border);
    }
    std::vector<std::uint8_t> now = contents(),
                              partial = converted(plain, KELVATRA_ALGO_ID_AES_256, true, true, 0, border);
    std::memcpy(now.data() + 512, plain.data() + 512, 512);
    std::memcpy(now.data() + 3 * 512, plain.data() + 3 * 512, 512);
    EXPECT_EQ(first_difference(now, partial), kSectors);

    sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_256));
    std::vector<std::uint8_t> expected = converted(plain, KELVATRA_ALGO_ID_AES_256, true);
    put_table(expected, KELVATRA_HD_CRYPTED);
    EXPECT_EQ(first_difference(contents(), expected), kSectors);
  }
}

TEST_F(LoaderTest, RefusesToConvertWithoutACipherOrWithATooShortFirstTrack) {
  put_table(plain, KELVATRA_HD_ENCRYPTION_REQUESTED);
  load(plain);
  try {
    sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_SCA));
    FAIL() << "converted with algorithm 4";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "loader: hda: cannot convert the disk: no sector cipher for the hard-disk sca");
  }

  sim::DiskSpec spec = kvat_test::block::memory_disk(sim::Bus::Ide, "hdb", kSectors);
  spec.geometry = sim::Geometry{1024, 64, 4};
  sim::Disk& odd = add(spec);
  odd.write(0, plain);
  EXPECT_THROW(sim::loader::run_loader(odd, handover_for(KELVATRA_ALGO_ID_AES_128)), std::runtime_error);

  EXPECT_EQ(first_difference(contents(), plain), kSectors);
  std::vector<std::uint8_t> other(kSectors * 512);
  odd.read(0, other);
  EXPECT_EQ(first_difference(other, plain), kSectors);
  EXPECT_EQ(vector80(), 0u);
}

TEST_F(LoaderTest, StatesWithoutWorkLeaveTheDiskAsItIs) {
  struct Case {
    bool table;
    std::uint8_t state;
    std::size_t lines;
  };
  for (const Case& c : {Case{false, 0, 0}, Case{true, KELVATRA_HD_PLAIN, 0}, Case{true, KELVATRA_HD_CRYPTED, 0},
                        Case{true, 9, 1}}) {
    SCOPED_TRACE(std::to_string(c.table) + "/" + std::to_string(c.state));
    std::vector<std::uint8_t> image = plain;
    if (c.table) put_table(image, c.state);
    load(image);
    std::vector<std::string> lines;
    auto result = sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_128),
                                          [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(first_difference(contents(), image), kSectors);
    EXPECT_EQ(result.table_found, c.table);
    EXPECT_EQ(result.state_after, c.state);
    EXPECT_EQ(result.sectors_converted, 0u);
    EXPECT_EQ(lines.size(), c.lines);
    EXPECT_EQ(vector80(), 0x9E000000u) << "the hand-over block is written all the same";
    std::memset(sim::low_memory().data() + 0x200, 0, 4);
  }
}

// A power cut at any moment of a conversion, in either direction, and another one
// while the next boot goes on with it: the boot after that finishes the job and the
// disk is exactly the disk converted once.  Between the cuts the table tells the
// running system the truth: below the border converted, from it on not.
TEST_F(LoaderTest, PowerCutsAtAnyPointOfAConversionLeaveEverySectorConvertedExactlyOnce) {
  constexpr std::uint8_t kAlg = KELVATRA_ALGO_ID_AES_256;
  const std::vector<std::uint8_t> encrypted = converted(plain, kAlg, true);
  struct Direction {
    const char* name;
    std::uint8_t request, in_progress, done;
    const std::vector<std::uint8_t>& from;
    const std::vector<std::uint8_t>& to;
  };
  const Direction directions[] = {
      {"encryption", KELVATRA_HD_ENCRYPTION_REQUESTED, KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS,
       KELVATRA_HD_CRYPTED, plain, encrypted},
      {"decryption", KELVATRA_HD_DECRYPTION_REQUESTED, KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS,
       KELVATRA_HD_PLAIN, encrypted, plain},
  };
  // Sectors written before the cut: the first table write, either side of the table
  // writes around a run, in the middle of runs, and a second cut later on.
  const std::uint64_t first_cuts[] = {0, 1, 2, 3, 64, 129, 130, 131, 132, 200, 1000, 2047, 2500, 3333, 4100};
  for (const Direction& d : directions) {
    for (std::uint64_t first_cut : first_cuts) {
      for (std::uint64_t second_cut : {std::uint64_t{0}, std::uint64_t{77}, std::uint64_t{1300}}) {
        SCOPED_TRACE(std::string(d.name) + ", cut after " + std::to_string(first_cut) + " and " +
                     std::to_string(second_cut) + " sectors");
        std::vector<std::uint8_t> image = d.from;
        put_table(image, d.request);
        load(image);
        const auto handover = handover_for(kAlg);
        for (std::uint64_t budget : {first_cut, second_cut}) {
          CutDisk cut(*disk, budget);
          try {
            sim::loader::run_loader(cut, handover);
          } catch (const PowerCut&) {
          }
          if (!cut.cut()) break;  // the conversion ended before the cut
          Sector s1;
          disk->read(1, s1);
          const KELVATRA_MBR_TABLE t = sim::loader::table_of(s1);
          if (t.hd_encryption_status == d.request) continue;  // cut before the first table write
          ASSERT_EQ(t.hd_encryption_status, d.in_progress);
          // What the running system would make of the disk now: every sector below
          // the border converted, every sector from the one after the run on not.
          const std::vector<std::uint8_t> now = contents();
          const std::uint64_t border = t.next_sector_to_crypt;
          std::uint32_t run_start;
          std::uint16_t run_length;
          std::memcpy(&run_start, s1.data() + 102, 4);  // the journal, read by its offsets
          std::memcpy(&run_length, s1.data() + 106, 2);
          ASSERT_EQ(s1[101], d.in_progress);
          ASSERT_EQ(run_start, border);
          ASSERT_GT(run_length, 0u);
          for (std::uint64_t s = kTrack; s < kSectors; ++s) {
            if (s == 1 || s == 3 || (s >= border && s < border + run_length)) continue;
            const std::vector<std::uint8_t>& want = s < border ? d.to : d.from;
            ASSERT_EQ(std::memcmp(now.data() + s * 512, want.data() + s * 512, 512), 0) << "sector " << s;
          }
        }
        std::vector<std::string> lines;
        const auto result =
            sim::loader::run_loader(*disk, handover, [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(result.state_after, d.done);
        // The count the first line names is the one the last line gives, a replayed run
        // too (no lines when the conversion ended before the last cut).
        if (!lines.empty()) {
          const std::string named = lines.front().substr(lines.front().find("ing ") + 4);
          const std::string counted = lines.back().substr(lines.back().find(", ") + 2);
          EXPECT_EQ(named.substr(0, named.find(' ')), counted.substr(0, counted.find(' ')));
        }
        std::vector<std::uint8_t> expected = d.to;
        put_table(expected, d.done);  // no border and no run left in the table
        EXPECT_EQ(first_difference(contents(), expected), kSectors);
      }
    }
  }
}

// A run cut off in the middle and then met with another key matches no state the cut
// could have left: the loader stops there instead of converting it wrongly.
TEST_F(LoaderTest, AnInterruptedRunMetWithAnotherKeyIsNotTouched) {
  put_table(plain, KELVATRA_HD_ENCRYPTION_REQUESTED);
  load(plain);
  CutDisk cut(*disk, 700);
  EXPECT_THROW(sim::loader::run_loader(cut, handover_for(KELVATRA_ALGO_ID_AES_256)), PowerCut);
  const std::vector<std::uint8_t> before = contents();
  auto other = handover_for(KELVATRA_ALGO_ID_AES_256);
  other.hd.key[0] ^= 1;
  try {
    sim::loader::run_loader(*disk, other);
    ADD_FAILURE() << "converted with another key";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in no state the interrupted conversion could have left"), std::string::npos)
        << e.what();
  }
  std::vector<std::uint8_t> after = contents();
  std::memcpy(after.data() + 512, before.data() + 512, 512);
  std::memcpy(after.data() + 3 * 512, before.data() + 3 * 512, 512);
  EXPECT_EQ(first_difference(after, before), kSectors);

  sim::loader::run_loader(*disk, handover_for(KELVATRA_ALGO_ID_AES_256));
  std::vector<std::uint8_t> expected = converted(plain, KELVATRA_ALGO_ID_AES_256, true);
  put_table(expected, KELVATRA_HD_CRYPTED);
  EXPECT_EQ(first_difference(contents(), expected), kSectors);
}

// Every hard disk whose table asks for a conversion is converted at boot, not only
// the boot disk, and the hand-over block carries each disk's new state.  A second
// disk that cannot be converted is reported and left as its table says; the system
// starts all the same.
TEST_F(LoaderTest, EveryHardDiskWhoseTableAsksIsConverted) {
  constexpr std::uint8_t kAlg = KELVATRA_ALGO_ID_AES_128;
  sim::Disk& second = add(kvat_test::block::memory_disk(sim::Bus::Ide, "hdb", kSectors));
  put_table(plain, KELVATRA_HD_PLAIN);
  load(plain);
  std::vector<std::uint8_t> data(kSectors * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 512);
  kvat_test::block::fill_table(std::span<std::uint8_t, 512>(data.data(), 512), {{0x83, kTrack, kSectors - kTrack}});
  put_table(data, KELVATRA_HD_ENCRYPTION_REQUESTED, false);
  second.write(0, data);

  sim::loader::FirmwareDisk boot(*disk), other(second);
  sim::loader::BootDisk* const disks[] = {&boot, &other};
  std::vector<std::string> lines;
  const auto result = sim::loader::run_loader(disks, handover_for(kAlg),
                                              [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(result.disks.size(), 2u);
  EXPECT_EQ(result.disks[1].state_after, KELVATRA_HD_CRYPTED);
  EXPECT_EQ(lines.back(), "loader: hdb: encrypted, 4033 sectors converted");
  std::vector<std::uint8_t> expected = converted(data, kAlg, true, false);
  put_table(expected, KELVATRA_HD_CRYPTED, false);
  std::vector<std::uint8_t> now(kSectors * 512);
  second.read(0, now);
  EXPECT_EQ(first_difference(now, expected), kSectors);
  // hd_encryption_status of the base-info record: one byte per BIOS disk.
  ASSERT_TRUE(result.handover.base_info);
  const std::uint8_t* states = sim::low_memory().data() + *result.handover.base_info + 103;
  EXPECT_EQ(states[0], KELVATRA_HD_PLAIN);
  EXPECT_EQ(states[1], KELVATRA_HD_CRYPTED);

  // An algorithm without a sector cipher: hdb keeps its request, the boot disk (with
  // nothing to do) starts.
  std::memset(sim::low_memory().data() + 0x200, 0, 4);
  put_table(data, KELVATRA_HD_ENCRYPTION_REQUESTED, false);
  second.write(0, data);
  auto unknown = handover_for(kAlg);
  unknown.hd.algorithm_id = 0x7E;
  lines.clear();
  const auto refused =
      sim::loader::run_loader(disks, unknown, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(refused.disks[1].state_after, KELVATRA_HD_ENCRYPTION_REQUESTED);
  EXPECT_NE(refused.disks[1].error.find("hdb: cannot convert the disk"), std::string::npos) << refused.disks[1].error;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), refused.disks[1].error);
  second.read(0, now);
  EXPECT_EQ(first_difference(now, data), kSectors);
  EXPECT_EQ(vector80(), 0x9E000000u);

  // Without a first partition the running system would not decrypt hdb: the loader
  // does not encrypt it and says why.
  std::memset(data.data() + 446, 0, 16);
  second.write(0, data);
  lines.clear();
  const auto unpartitioned =
      sim::loader::run_loader(disks, handover_for(kAlg), [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(unpartitioned.disks[1].state_after, KELVATRA_HD_ENCRYPTION_REQUESTED);
  EXPECT_EQ(lines, std::vector<std::string>{"loader: hdb: not encrypted: the running system decrypts only a disk "
                                            "with a first partition, and this one has none; the request stays in "
                                            "its product table"});
  second.read(0, now);
  EXPECT_EQ(first_difference(now, data), kSectors);
}

}  // namespace
