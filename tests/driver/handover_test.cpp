// The loader's hand-over block: checks and status bits, the bounded record walk, the
// key wipe, and the key contexts built from the block.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver_test.h"
#include "kvat/device.h"
#include "kvat/handover.h"
#include "kvat/kelvatra.h"
#include "kvat/sector_cipher.h"

namespace {

using Bytes = std::vector<u8>;

// ---------------------------------------------------------------------------------
// Writing blocks into low memory, as the loader would.  The bytes are built here from
// the loader's layout, not from the shared definitions, so a wrong shared layout fails.

void put16(Bytes& b, u16 v) {
  // Little-endian, low byte first, as the loader lays out its fields.
  b.push_back(static_cast<u8>(v));
  b.push_back(static_cast<u8>(v >> 8));
}
void put32(Bytes& b, u32 v) {
  put16(b, static_cast<u16>(v));
  put16(b, static_cast<u16>(v >> 16));
}

// The optional length lets a record declare a length other than its value's size, used for records
// that run past the extent.
Bytes record(u16 tag, const Bytes& value, std::optional<u16> length = std::nullopt) {
  Bytes r;
  put16(r, tag);
  put16(r, length.value_or(static_cast<u16>(value.size())));
  r.insert(r.end(), value.begin(), value.end());
  return r;
}

constexpr u8 kHdKeyByte = 0x11, kFdKeyByte = 0x22, kRdKeyByte = 0x33;

// Three 32-byte keys (hard disk, diskette, removable media), then their three algorithm bytes,
// then eight more bytes: 107 bytes, so a base-info record is 111 with its header.
Bytes base_info_value(u8 hd_algorithm, u8 fd_algorithm, u8 rd_algorithm) {
  Bytes v;
  v.insert(v.end(), 32, kHdKeyByte);
  v.insert(v.end(), 32, kFdKeyByte);
  v.insert(v.end(), 32, kRdKeyByte);
  v.push_back(hd_algorithm);
  v.push_back(fd_algorithm);
  v.push_back(rd_algorithm);
  v.insert(v.end(), {3, 3, 0, 0, 0, 0, 0, 0});
  return v;
}

// Defaults 5, 6, 1 pass the hard-disk algorithm check in the outcome table.
Bytes base_info(u8 hd = 5, u8 fd = 6, u8 rd = 1) {
  return record(0x70CE, base_info_value(hd, fd, rd));
}

// An 8-byte value whose first byte carries the policy bits; the record is 12 bytes.
Bytes policy(u8 bits) { return record(0x6CCE, {bits, 0, 0, 0, 0, 0, 0, 0}); }

struct Block {
  bool signature = true;
  u16 tag = 0x00CE;
  std::vector<Bytes> records;
  std::optional<u16> length;  // tl_all.length; default: exactly the records

  static Block of(std::vector<Bytes> records) {
    Block b;
    b.records = std::move(records);
    return b;
  }
  Block& without_signature() {
    signature = false;
    return *this;
  }
  Block& with_tag(u16 t) {
    tag = t;
    return *this;
  }
  Block& with_length(size_t l) {
    length = static_cast<u16>(l);
    return *this;
  }

  // Two signature words, then the info tag and its length; records start 12 bytes into the block.
  Bytes bytes() const {
    Bytes b;
    put32(b, signature ? 0xB16920C3 : 0x12345678);
    put32(b, 0x87F32A55);
    size_t area = 0;
    for (const auto& r : records) area += r.size();
    put16(b, tag);
    // The default length is 4 plus the records, the 4 being the info tag and length fields
    // themselves.
    put16(b, length.value_or(static_cast<u16>(4 + area)));
    for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
  }
};

constexpr u16 kSegment = 0x9F00, kOffset = 0x0010;
// Segment times 16 plus offset: 0x9F00:0x0010 is 0x9F010.
constexpr size_t kBlockAddress = kSegment * 16 + kOffset;

// Stores the far pointer at low memory 0x200, offset first, then segment, each little-endian.
void point_vector(u16 segment, u16 offset) {
  auto low = sim::low_memory();
  low[0x200] = static_cast<u8>(offset);
  low[0x201] = static_cast<u8>(offset >> 8);
  low[0x202] = static_cast<u8>(segment);
  low[0x203] = static_cast<u8>(segment >> 8);
}

void place(const Bytes& bytes, size_t address) {
  auto low = sim::low_memory();
  ASSERT_LE(address + bytes.size(), low.size());
  std::copy(bytes.begin(), bytes.end(), low.begin() + static_cast<std::ptrdiff_t>(address));
}

void install(const Block& block) {
  point_vector(kSegment, kOffset);
  place(block.bytes(), kBlockAddress);
}

// Offsets in low memory of the three key fields of a base-info record at `record`.
// What a wipe changes: the record's tag and its 96 key bytes.
std::vector<size_t> wiped_offsets(size_t record) {
  // Record bytes 0 and 1 are the tag and 4 to 99 the three keys; the length bytes and the
  // algorithm bytes from offset 100 are not in the list.
  std::vector<size_t> offsets{record, record + 1};
  for (size_t i = 4; i < 100; i++) offsets.push_back(record + i);
  return offsets;
}

class Handover : public kvat_test::DriverTest {};

// ---------------------------------------------------------------------------------
// Outcomes of the checks

struct Outcome {
  // status and argument are the expected kvat_generic.driver_status and status_argument after one
  // kv_readInitData.
  const char* name;
  std::function<Block()> block;
  u32 status;
  u32 argument;
  bool found;  // a base-info record is returned and the policy copied
};

const Outcome kOutcomes[] = {
    {"complete", [] { return Block::of({base_info(), policy(0x3F)}); }, 0, 0, true},
    {"records in any order, others skipped",
     [] { return Block::of({record(0x1234, {1, 2, 3}), policy(0x3F), record(0x4321, {}),
                             base_info()}); },
     0, 0, true},
    {"missing signature", [] { return Block::of({base_info(), policy(1)}).without_signature(); },
     KVAT_STATUS_MISSING_SIGNATURE, 0, false},
    {"wrong tag", [] { return Block::of({base_info(), policy(1)}).with_tag(0x00CF); },
     KVAT_STATUS_TAG_MISMATCH, 0, false},
    {"no base info", [] { return Block::of({policy(1)}); }, KVAT_STATUS_NO_BASE_INFO, 0, false},
    {"hd algorithm 4", [] { return Block::of({base_info(4), policy(1)}); },
     KVAT_STATUS_ALGORITHM_NOT_SUPPORTED, 4, false},
    {"hd algorithm 0", [] { return Block::of({base_info(0), policy(1)}); },
     KVAT_STATUS_ALGORITHM_NOT_SUPPORTED, 0, false},
    {"hd algorithm 7", [] { return Block::of({base_info(7), policy(1)}); },
     KVAT_STATUS_ALGORITHM_NOT_SUPPORTED, 7, false},
    {"fd and rd algorithms are not checked here",
     [] { return Block::of({base_info(1, 2, 4), policy(1)}); }, 0, 0, true},
    {"no policy", [] { return Block::of({base_info()}); }, KVAT_STATUS_NO_POLICY, 0, false},
    {"base info starts at the end of the extent",
     [] {
       // The extent ends exactly where the base-info tag begins.
       Block b = Block::of({policy(1), base_info()});
       b.with_length(4 + policy(1).size());
       return b;
     },
     KVAT_STATUS_NO_BASE_INFO, 0, false},
    {"base info runs past the extent",
     [] {
       Block b = Block::of({policy(1), base_info()});
       // One byte short of holding the whole base-info record.
       b.with_length(4 + policy(1).size() + base_info().size() - 1);
       return b;
     },
     KVAT_STATUS_NO_BASE_INFO, 0, false},
    {"policy runs past the extent",
     [] {
       Block b = Block::of({base_info(), policy(1)});
       // The 12-byte policy record is one byte short of fitting.
       b.with_length(4 + base_info().size() + 11);
       return b;
     },
     KVAT_STATUS_NO_POLICY, 0, false},
    {"base info shorter than its layout",
     [] {
       Bytes shortened = base_info_value(5, 5, 5);
       // 99 value bytes against the 107 of the layout.
       shortened.resize(99);
       return Block::of({record(0x70CE, shortened), policy(1)});
     },
     KVAT_STATUS_NO_BASE_INFO, 0, false},
    {"zero-length records before the base info",
     [] { return Block::of({record(0, {}), record(0, {}), base_info(), policy(1)}); }, 0, 0,
     true},
};

TEST_F(Handover, ChecksEndInTheirStatusBits) {
  for (const Outcome& c : kOutcomes) {
    SCOPED_TRACE(c.name);
    // Each outcome starts from zeroed driver state and no kv_info, so status bits from earlier
    // cases do not pile up.
    memset(&kvat_generic, 0, sizeof(kvat_generic));
    kv_info = nullptr;
    // Preset to show that the policy write leaves these two flags as they are.
    kvat_generic.flags.usb_controller_ohci = 1;
    kvat_generic.flags.deinstallation_allowed = 1;
    install(c.block());

    _KELVATRA_TLV_BASE_INFO* found = kv_readInitData();

    EXPECT_EQ(kvat_generic.driver_status, c.status);
    EXPECT_EQ(kvat_generic.status_argument, c.argument);
    EXPECT_EQ(found != nullptr, c.found);
    // Policy 0x3F or 1 sets bits 0..5 or bit 0 only; bit 7 is kept either way.
    EXPECT_EQ(kvat_generic.flags.usb_controller_ohci, 1u);
    EXPECT_EQ(kvat_generic.flags.deinstallation_allowed, 1u);
    if (c.found) {
      EXPECT_EQ(found->tl.tag, KELVATRA_TAG_BASE_INFO);
      EXPECT_EQ(found->hd_key[0], kHdKeyByte);
    } else {
      // When no base info is found, no policy flag is applied either.
      EXPECT_EQ(kvat_generic.flags.trevomi_disabled, 0u);
    }
    // kv_info is set whenever the signature matched, even when a later check fails.
    EXPECT_EQ(kv_info != nullptr, c.status != KVAT_STATUS_MISSING_SIGNATURE);
  }
}

TEST_F(Handover, PolicyBitsOverwriteTheirFlagsAndKeepTheOthers) {
  kvat_generic.flags.deinstallation_allowed = 1;
  kvat_generic.flags.usb_controller_uhci = 1;
  kvat_generic.flags.usb_buslist_detected = 1;
  // Bits 1, 3, 5 set; bits 6 and 7 of the policy byte are not read.
  install(Block::of({base_info(), policy(0xEA)}));

  ASSERT_NE(kv_readInitData(), nullptr);

  // 0x2A is 0xEA without bits 6 and 7; the other bits of the word come from flags set before the
  // call, outside the six the policy writes.
  EXPECT_EQ(kv_genericFlagsWord(&kvat_generic.flags), 0x2Au | 0x40u | 0x1000u);
  EXPECT_EQ(kvat_generic.flags.change_diskette_encryption_allowed, 1u);
  EXPECT_EQ(kvat_generic.flags.change_removable_media_encryption_allowed, 1u);
  EXPECT_EQ(kvat_generic.flags.trevomi_disabled, 1u);
}

TEST_F(Handover, StatusBitsAccumulateOverCalls) {
  install(Block::of({base_info(3), policy(1)}));
  // Hard-disk algorithm 3 is refused and leaves 3 in status_argument.
  EXPECT_EQ(kv_readInitData(), nullptr);
  install(Block::of({base_info()}));
  EXPECT_EQ(kv_readInitData(), nullptr);
  // The bits are ORed in: the second call adds NO_POLICY and leaves the argument of the first.
  EXPECT_EQ(kvat_generic.driver_status, KVAT_STATUS_ALGORITHM_NOT_SUPPORTED | KVAT_STATUS_NO_POLICY);
  EXPECT_EQ(kvat_generic.status_argument, 3u);
}

// ---------------------------------------------------------------------------------
// Key wipe

TEST_F(Handover, WipeZeroesTheKeysAndRetagsTheRecordSoThatNoLaterLoadTakesIt) {
  // A 6-byte record in front puts the base info at an offset the wipe must find by walking, not
  // assume.
  install(Block::of({record(0x0101, {9, 9}), base_info(), policy(1)}));
  _KELVATRA_TLV_BASE_INFO* base = kv_readInitData();
  ASSERT_NE(base, nullptr);
  sim::snapshot_low_memory();

  kv_cleanTlvKeyData(base);

  // 12 is the signature words and the info tag header, 6 the record in front.
  const size_t record_at = kBlockAddress + 12 + 6;
  EXPECT_EQ(sim::changed_low_memory(), wiped_offsets(record_at));
  auto low = sim::low_memory();
  // Offset 100 is the hard-disk algorithm byte, still the default 5.
  EXPECT_EQ(low[record_at + 100], 5);  // the algorithm ids stay
  // A second load (after a forced unload) finds no keys to take.
  kvat_generic.driver_status = 0;
  // The wipe changed the record's tag, so a second read finds no base info and reports only
  // NO_BASE_INFO.
  EXPECT_EQ(kv_readInitData(), nullptr);
  EXPECT_EQ(kvat_generic.driver_status, KVAT_STATUS_NO_BASE_INFO);
}

// Tests that kv_prepareCrypt refuses a key whose bytes used by the algorithm are all zero, as the
// wipe leaves them.
TEST_F(Handover, NoKeyContextFromAWipedKey) {
  const u8 zero[32] = {};
  u8 half_zero[32] = {};
  half_zero[20] = 1;  // beyond the bytes AES-128 and the extended DES use
  for (u8 algorithm : {KELVATRA_ALGO_ID_AES_128, KELVATRA_ALGO_ID_AES_256, KELVATRA_ALGO_ID_EXT_DES}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    EXPECT_EQ(kv_prepareCrypt(zero, algorithm), nullptr);
  }
  EXPECT_EQ(kv_prepareCrypt(half_zero, KELVATRA_ALGO_ID_AES_128), nullptr);
  EXPECT_EQ(kv_prepareCrypt(half_zero, KELVATRA_ALGO_ID_EXT_DES), nullptr);
  void* context = kv_prepareCrypt(half_zero, KELVATRA_ALGO_ID_AES_256);
  EXPECT_NE(context, nullptr);
  kv_freeCryptParameter(context);
}

TEST_F(Handover, WipeWithoutRecordLooksItUpEvenAfterAWrongTag) {
  // The wrong info tag makes kv_readInitData fail, yet the later wipe still walks the records.
  install(Block::of({policy(1), base_info()}).with_tag(0x00CF));
  EXPECT_EQ(kv_readInitData(), nullptr);
  sim::snapshot_low_memory();

  kv_cleanTlvKeyData(nullptr);

  // The base info follows the 12-byte policy record.
  EXPECT_EQ(sim::changed_low_memory(), wiped_offsets(kBlockAddress + 12 + 12));
}

TEST_F(Handover, NoSignatureMeansNoLookupAndNoWipe) {
  install(Block::of({base_info(), policy(1)}).without_signature());
  EXPECT_EQ(kv_readInitData(), nullptr);
  sim::snapshot_low_memory();

  // No signature, so not even the lookup walks the block.
  EXPECT_EQ(kv_getTlvPointer(KELVATRA_TAG_BASE_INFO), nullptr);
  kv_cleanTlvKeyData(nullptr);

  EXPECT_TRUE(sim::changed_low_memory().empty());
}

TEST_F(Handover, ABaseInfoTagBeyondTheExtentIsNeitherFoundNorWiped) {
  // The declared extent ends after the policy record; a complete base-info record
  // follows it in memory.
  Block b = Block::of({policy(1), base_info()});
  // 4 plus the 12-byte policy record: the extent ends before the base-info record.
  b.with_length(4 + 12);
  install(b);
  EXPECT_EQ(kv_readInitData(), nullptr);
  sim::snapshot_low_memory();

  kv_cleanTlvKeyData(nullptr);

  EXPECT_TRUE(sim::changed_low_memory().empty());
}

// ---------------------------------------------------------------------------------
// Malformed blocks never take the driver outside low memory

struct Malformed {
  const char* name;
  u16 segment, offset;
  // placed at segment:offset, the pointer set up to point there.
  std::function<Bytes()> block;  // placed at segment:offset, signature included
};

// Built from the shared constants, unlike Block, so these cases test the walk rather than the
// layout.
Bytes header(u16 length) {
  Bytes b;
  put32(b, KELVATRA_INFO_SIGNATURE_0);
  put32(b, KELVATRA_INFO_SIGNATURE_1);
  put16(b, KELVATRA_TAG_INFO);
  put16(b, length);
  return b;
}

Bytes filled(u16 length, u8 byte) {
  Bytes b = header(length);
  // The length counts the 4-byte info tag header, so length minus 4 bytes of records follow.
  b.insert(b.end(), length - 4u, byte);
  return b;
}

const Malformed kMalformed[] = {
    {"all zero records over the largest extent", 0x9000, 0, [] { return filled(0xFFFF, 0); }},
    {"records of 0xFFFF bytes", 0x9000, 0, [] { return filled(0xFFFF, 0xFF); }},
    {"vector at the top, largest extent, zero records", 0xFFFF, 0xFFFF,
     [] { return filled(0xFFFF, 0); }},
    {"vector at the top, records run past the block", 0xFFFF, 0xFFFF,
     [] { return filled(0xFFFF, 0xFF); }},
    {"vector at the top, base-info record running past the block", 0xFFFF, 0xFFFF,
     [] {
       Bytes b = header(0xFFFF);
       // A declared 0xFFFC value bytes, while only 0xFFFB remain in the extent after the info
       // header.
       Bytes r = record(KELVATRA_TAG_BASE_INFO, {}, 0xFFFC);
       b.insert(b.end(), r.begin(), r.end());
       b.resize(8 + 0xFFFF, 0);
       return b;
     }},
    {"vector at the top, short base-info record at the very end", 0xFFFF, 0xFFFF,
     [] {
       // Zero-length records lead the walk to the last seven bytes of the extent,
       // where a base-info header with three value bytes ends exactly at its end.
       Bytes b = filled(0xFFFF, 0);
       // Zero records are 4 bytes from offset 12, and 65536 minus 12 is a multiple of 4, so the
       // walk lands here; 0xCE, 0x70 is the base-info tag, and 3 value bytes are far fewer than
       // its 107.
       const size_t at = 8 + 0xFFFF - 7;
       b[at] = 0xCE;
       b[at + 1] = 0x70;
       b[at + 2] = 3;
       b[at + 3] = 0;
       return b;
     }},
    {"extent shorter than one header", 0x9000, 0, [] {
       // An extent of 3 is less than the 4 of the info header itself, so the complete base info
       // behind it must not be read.
       Bytes b = header(3);
       Bytes r = base_info();
       b.insert(b.end(), r.begin(), r.end());
       return b;
     }},
    {"extent of zero", 0xFFFF, 0xFFFF, [] { return header(0); }},
};

TEST_F(Handover, MalformedBlocksStayInsideTheirExtent) {
  for (const Malformed& c : kMalformed) {
    SCOPED_TRACE(c.name);
    memset(&kvat_generic, 0, sizeof(kvat_generic));
    kv_info = nullptr;
    // 0xFFFF:0xFFFF gives 0x10FFEF, above the first megabyte, so the block is cut at the end of
    // low memory.
    const size_t address = size_t{c.segment} * 16 + c.offset;
    Bytes block = c.block();
    // Whatever of the block does not fit into low memory is not there.
    block.resize(std::min(block.size(), sim::kLowMemorySize - address));
    point_vector(c.segment, c.offset);
    place(block, address);
    sim::snapshot_low_memory();

    EXPECT_EQ(kv_readInitData(), nullptr);
    EXPECT_EQ(kv_getTlvPointer(KELVATRA_TAG_POLICY_INFORMATION), nullptr);
    kv_cleanTlvKeyData(nullptr);

    // Every malformed block ends in NO_BASE_INFO alone, and the snapshot shows that the wipe wrote
    // nothing.
    EXPECT_EQ(kvat_generic.driver_status, KVAT_STATUS_NO_BASE_INFO);
    EXPECT_TRUE(sim::changed_low_memory().empty());
  }
}

TEST_F(Handover, ABlockAtTheTopOfLowMemoryIsReadAndWiped) {
  // 0xFFFF:0xFFFF is 0x10FFEF; the largest extent ends 9 bytes below the top.
  Bytes block = header(0xFFFF);
  // 0xFFFF minus the info header, the filler's own header, the 111-byte base info and the 12-byte
  // policy: the records fill the extent exactly, the base info ending on its last byte.
  Bytes filler = record(0x0707, Bytes(0xFFFF - 4 - 4 - 111 - 12, 0xAB));
  block.insert(block.end(), filler.begin(), filler.end());
  Bytes p = policy(1), b = base_info(6, 6, 6);
  block.insert(block.end(), p.begin(), p.end());
  block.insert(block.end(), b.begin(), b.end());
  ASSERT_EQ(block.size(), 8u + 0xFFFF);
  const size_t address = 0x10FFEF;
  point_vector(0xFFFF, 0xFFFF);
  place(block, address);

  _KELVATRA_TLV_BASE_INFO* base = kv_readInitData();
  ASSERT_NE(base, nullptr);
  sim::snapshot_low_memory();
  kv_cleanTlvKeyData(base);

  // The base info is the last 111 bytes of the block.
  EXPECT_EQ(sim::changed_low_memory(), wiped_offsets(address + block.size() - 111));
}

// ---------------------------------------------------------------------------------
// Key contexts

std::array<u8, 32> test_key() {
  std::array<u8, 32> key;
  // Bytes 0xA0 to 0xBF, all distinct, so a wrong byte range changes the result.
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<u8>(0xA0 + i);
  return key;
}

// OpenSSL's single-block ECB encryption without padding is the reference for the driver's AES
// contexts.
std::array<u8, 16> openssl_aes_block(const u8* key, int bits, const u8* in) {
  std::array<u8, 16> out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, bits == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key,
                     nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One block through the context with IV zero (sector 0): plain ECB of the block.
std::array<u8, 16> context_block(void* context, kvat_crypt_function cipher, const u8* in,
                                 u32 length = 16) {
  std::array<u8, 16> out{};
  // With a zero IV the single block is XORed with zero before encryption, so the result equals ECB
  // and openssl_aes_block can check it.
  const u8 iv[KVAT_IV_LENGTH] = {};
  cipher(in, out.data(), length, iv, context, KVAT_CRYPT_ENCRYPT);
  return out;
}

TEST_F(Handover, AesContextsUseSixteenOrThirtyTwoKeyBytes) {
  const u8 plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (int algorithm : {KELVATRA_ALGO_ID_AES_128, KELVATRA_ALGO_ID_AES_256}) {
    SCOPED_TRACE(algorithm);
    const int bits = algorithm == KELVATRA_ALGO_ID_AES_128 ? 128 : 256;
    auto key = test_key();
    void* context = kv_prepareCrypt(key.data(), static_cast<u8>(algorithm));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context_block(context, kv_aesCryptSectorCbc, plain),
              openssl_aes_block(key.data(), bits, plain));

    // A change in byte 20 matters only to AES-256.
    key[20] ^= 0xFF;
    void* changed = kv_prepareCrypt(key.data(), static_cast<u8>(algorithm));
    EXPECT_EQ(context_block(changed, kv_aesCryptSectorCbc, plain) ==
                  context_block(context, kv_aesCryptSectorCbc, plain),
              bits == 128);
    kv_freeCryptParameter(context);
    kv_freeCryptParameter(changed);
  }
}

TEST_F(Handover, AesContextGivesTheFipsAnswer) {
  // FIPS-197 appendix C.1, through the sector cipher of sector 0 (IV zero).
  u8 key[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  const u8 plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::array<u8, 16> cipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                     0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  void* context = kv_prepareCrypt(key, KELVATRA_ALGO_ID_AES_128);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context_block(context, kv_aesCryptSectorCbc, plain), cipher);
  kv_freeCryptParameter(context);
}

TEST_F(Handover, ExtendedDesContextTakesEightBytesPerHalf) {
  auto key = test_key();
  void* context = kv_prepareCrypt(key.data(), KELVATRA_ALGO_ID_EXT_DES);
  ASSERT_NE(context, nullptr);
  // The context is read as extended_des_kontext to compare its two schedules with ones built here
  // from bytes 0 to 7 and 8 to 15.
  const auto* des = static_cast<const extended_des_kontext*>(context);
  des_key_schedule k0, k1;
  des_set_key(reinterpret_cast<const des_cblock*>(key.data()), k0);
  des_set_key(reinterpret_cast<const des_cblock*>(key.data() + 8), k1);
  EXPECT_EQ(memcmp(des->key0, k0, sizeof(k0)), 0);
  EXPECT_EQ(memcmp(des->key1, k1, sizeof(k1)), 0);

  const u8 plain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Bytes 16 and 31 lie outside both halves, so the output stays the same.
  key[16] ^= 0xFF;
  key[31] ^= 0xFF;
  void* same = kv_prepareCrypt(key.data(), KELVATRA_ALGO_ID_EXT_DES);
  EXPECT_EQ(context_block(same, kv_desCryptSectorCbc, plain),
            context_block(context, kv_desCryptSectorCbc, plain));
  // The high bit is flipped because the low bit of each DES key byte is parity and would not
  // change the key.
  key[15] ^= 0x80;
  void* other = kv_prepareCrypt(key.data(), KELVATRA_ALGO_ID_EXT_DES);
  EXPECT_NE(context_block(other, kv_desCryptSectorCbc, plain),
            context_block(context, kv_desCryptSectorCbc, plain));
  kv_freeCryptParameter(context);
  kv_freeCryptParameter(same);
  kv_freeCryptParameter(other);
}

TEST_F(Handover, UnsupportedAlgorithmsAndMemoryShortageGiveNoContext) {
  const auto key = test_key();
  // For each refused id the status bit is set and status_argument holds that id.
  for (u8 algorithm : {0, 2, 3, 4, 7, 255}) {
    SCOPED_TRACE(int{algorithm});
    kvat_generic.driver_status = 0;
    EXPECT_EQ(kv_prepareCrypt(key.data(), algorithm), nullptr);
    EXPECT_EQ(kvat_generic.driver_status, KVAT_STATUS_ALGORITHM_NOT_SUPPORTED);
    EXPECT_EQ(kvat_generic.status_argument, algorithm);
  }

  kvat_generic.driver_status = 0;
  // When allocation fails, NO_MEMORY is set rather than the algorithm bit.
  kvat_test::fail_allocations(sim::AllocKind::Kmalloc);
  EXPECT_EQ(kv_prepareCrypt(key.data(), KELVATRA_ALGO_ID_AES_256), nullptr);
  EXPECT_EQ(kvat_generic.driver_status, KVAT_STATUS_NO_MEMORY);
}

struct KeySetup {
  const char* name;
  u8 hd, fd, rd;
  int result;
  std::vector<std::string> messages;
  bool hd_built, fd_built, rd_built;
  u32 driver_status, status_argument;
};

// The status word's algorithm bit is the hard disks': an unknown diskette or
// removable-media algorithm refuses that class alone and leaves the word alone.
const KeySetup kKeySetups[] = {
    {"all supported", 5, 1, 6, 0, {}, true, true, true, 0, 0},
    {"hard disk unsupported", 2, 1, 6, 1, {"Kelvatra: unsupported HD algorithm!"}, false, true, true,
     KVAT_STATUS_ALGORITHM_NOT_SUPPORTED, 2},
    // The hard-disk context stays whatever becomes of the other two.
    {"diskette unsupported", 5, 2, 6, 1, {"Kelvatra: unsupported FD algorithm!"}, true, false, true, 0, 0},
    {"removable media unsupported", 5, 1, 0, 1, {"Kelvatra: unsupported RD algorithm!"}, true,
     true, false, 0, 0},
    {"all unsupported", 4, 3, 2, 3,
     {"Kelvatra: unsupported HD algorithm!", "Kelvatra: unsupported FD algorithm!",
      "Kelvatra: unsupported RD algorithm!"},
     false, false, false, KVAT_STATUS_ALGORITHM_NOT_SUPPORTED, 4},
};

TEST_F(Handover, KeyParameterBuildsFreesAndReports) {
  for (const KeySetup& c : kKeySetups) {
    SCOPED_TRACE(c.name);
    sim::take_klog();
    const size_t before = sim::outstanding().size();
    Bytes value = base_info_value(c.hd, c.fd, c.rd);
    Bytes rec = record(KELVATRA_TAG_BASE_INFO, value);
    auto* base = reinterpret_cast<_KELVATRA_TLV_BASE_INFO*>(rec.data());
    void *hd = nullptr, *fd = nullptr, *rd = nullptr;
    kvat_generic.driver_status = 0;
    kvat_generic.status_argument = 0;

    // The result counts the contexts refused: 0, 1 or 3.
    EXPECT_EQ(kv_setKeyParameter(&hd, &fd, &rd, base), c.result);

    EXPECT_EQ(kvat_test::klog_texts(), c.messages);
    EXPECT_EQ(kvat_generic.driver_status, c.driver_status);
    EXPECT_EQ(kvat_generic.status_argument, c.status_argument);
    EXPECT_EQ(hd != nullptr, c.hd_built);
    EXPECT_EQ(fd != nullptr, c.fd_built);
    EXPECT_EQ(rd != nullptr, c.rd_built);
    // Only the contexts handed out are still allocated.
    EXPECT_EQ(sim::outstanding().size(), before + c.hd_built + c.fd_built + c.rd_built);
    kv_freeCryptParameter(hd);
    kv_freeCryptParameter(fd);
    kv_freeCryptParameter(rd);
    EXPECT_EQ(sim::outstanding().size(), before);
  }
}

TEST_F(Handover, KeyParameterRefusesNullArguments) {
  Bytes rec = base_info();
  auto* base = reinterpret_cast<_KELVATRA_TLV_BASE_INFO*>(rec.data());
  void *hd = nullptr, *fd = nullptr, *rd = nullptr;
  // Any null pointer gives -1 before anything is allocated.
  EXPECT_EQ(kv_setKeyParameter(nullptr, &fd, &rd, base), -1);
  EXPECT_EQ(kv_setKeyParameter(&hd, nullptr, &rd, base), -1);
  EXPECT_EQ(kv_setKeyParameter(&hd, &fd, nullptr, base), -1);
  EXPECT_EQ(kv_setKeyParameter(&hd, &fd, &rd, nullptr), -1);
  EXPECT_TRUE(sim::outstanding().empty());
}

TEST_F(Handover, KeyParameterOutOfMemoryReportsAndSetsTheBit) {
  Bytes rec = base_info(5, 5, 5);
  auto* base = reinterpret_cast<_KELVATRA_TLV_BASE_INFO*>(rec.data());
  void *hd = nullptr, *fd = nullptr, *rd = nullptr;
  // One Kmalloc fails after one succeeds, so the hard-disk context is built and the diskette one
  // is not.
  kvat_test::fail_allocations(sim::AllocKind::Kmalloc, {}, 1, 1);

  EXPECT_EQ(kv_setKeyParameter(&hd, &fd, &rd, base), 1);

  // A failed allocation is logged with the same message as an unsupported algorithm, but the
  // status word gets NO_MEMORY.
  EXPECT_EQ(kvat_test::klog_texts(), std::vector<std::string>{"Kelvatra: unsupported FD algorithm!"});
  EXPECT_EQ(kvat_generic.driver_status, KVAT_STATUS_NO_MEMORY);
  EXPECT_NE(hd, nullptr);
  EXPECT_EQ(fd, nullptr);
  EXPECT_NE(rd, nullptr);
  kv_freeCryptParameter(hd);
  kv_freeCryptParameter(rd);
}

TEST_F(Handover, CryptParameterBindsTheCipherOfTheAlgorithm) {
  kvat_device* cdev = kv_allocCryptDevice();
  ASSERT_NE(cdev, nullptr);
  // Only its address is stored as the context; the cipher never runs here.
  int context = 0;

  EXPECT_EQ(kv_setCryptParameter(cdev, KELVATRA_ALGO_ID_EXT_DES, &context), 0);
  EXPECT_EQ(cdev->crypt.function, &kv_desCryptSectorCbc);
  EXPECT_EQ(kv_setCryptParameter(cdev, KELVATRA_ALGO_ID_AES_128, &context), 0);
  EXPECT_EQ(cdev->crypt.function, &kv_aesCryptSectorCbc);
  EXPECT_EQ(kv_setCryptParameter(cdev, KELVATRA_ALGO_ID_AES_256, &context), 0);
  EXPECT_EQ(cdev->crypt.function, &kv_aesCryptSectorCbc);

  // An id without cipher is stored with its context, and the cipher stays.
  EXPECT_EQ(kv_setCryptParameter(cdev, KELVATRA_ALGO_ID_NONE, nullptr), 1);
  EXPECT_EQ(cdev->crypt.algorithm_id, KELVATRA_ALGO_ID_NONE);
  EXPECT_EQ(cdev->crypt.parameter, nullptr);
  EXPECT_EQ(cdev->crypt.function, &kv_aesCryptSectorCbc);
  kv_freeDevice(cdev);
}

}  // namespace
