// The wrapped key block: its layout, and recovery of the keys with the private key of the
// built-in public point (done here with OpenSSL, as the recovering party would).
#include "lib/key_wrap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crypto_reference.h"
#include "lib/keys.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;
using kvat_test::ScriptedSystem;
using namespace kvat_test::crypto_reference;

namespace {

using Bytes = std::vector<unsigned char>;

// Fixture with a fresh global record whose entry keys hold bytes 16*e+i+1, cut to 8 bits, and a
// scripted system supplying the random source.
class KeyWrap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvat_initGlobalData(), 0);
    // Every slot distinct, so that a wrong entry shows.
    kvat_global_data* record = kvat_getGlobalData();
    for (int e = 0; e < KVAT_KEY_ENTRIES; ++e)
      for (int i = 0; i < KVAT_KEY_LENGTH; ++i)
        record->entries[e].key[i] = static_cast<std::uint8_t>(16 * e + i + 1);
  }
  void TearDown() override { kvat_freeGlobalData(); }

  // Builds what unwrapping must give: the keys of the hard-disk, floppy, media and wrapped-only
  // entries in that order, zero-padded to KVAT_WRAPPED_PLAINTEXT_LENGTH.
  static Bytes expectedPlaintext() {
    Bytes plain;
    for (int e : {KVAT_ENTRY_HARD_DISK, KVAT_ENTRY_FLOPPY, KVAT_ENTRY_MEDIA, KVAT_ENTRY_WRAPPED_ONLY}) {
      const std::uint8_t* key = kvat_getGlobalData()->entries[e].key;
      plain.insert(plain.end(), key, key + KVAT_KEY_LENGTH);
    }
    plain.resize(KVAT_WRAPPED_PLAINTEXT_LENGTH, 0);
    return plain;
  }

  // A code file's data: every byte 0xC5.
  static Bytes codeFile(std::size_t size) { return Bytes(size, 0xC5); }

  ScriptedSystem process;
  sys::ScopedSystem scope{process};
};

// Multiplies the generator by the recovery private key in OpenSSL and requires the built-in point
// to equal the result in affine form, with z equal to one.
TEST_F(KeyWrap, BuiltInPublicPointBelongsToTheRecoveryKey) {
  const CurveNumbers c = parseCurveText(kBuiltInCurveText);
  const Group group = openSslGroup(c);
  Point q(EC_POINT_new(group.get()));
  EC_POINT_mul(group.get(), q.get(), bnFromHex(kBuiltInPrivateKey).get(), nullptr, nullptr, nullptr);
  Bn x = newBn(), y = newBn();
  EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), nullptr);
  EXPECT_EQ(kvat_ecc_public_point.x, fromBn(x.get()));
  EXPECT_EQ(kvat_ecc_public_point.y, fromBn(y.get()));
  EXPECT_EQ(kvat_ecc_public_point.z, kvat_mp_one);
}

TEST_F(KeyWrap, BlockHasItsLayoutAndUnwrapsToTheKeys) {
  // Wrapping writes only the first KVAT_WRAPPED_KEY_AREA bytes. The block starts with the
  // plaintext length as four little-endian bytes, its zero field stays zero, and every byte after
  // the area still holds 0xC5.
  Bytes file = codeFile(4096);
  ASSERT_EQ(kvat_wrapKeys(file.data(), static_cast<unsigned>(file.size())), 0);

  kvat_wrapped_key_block block;
  std::memcpy(&block, file.data(), sizeof block);
  EXPECT_EQ(block.plaintext_length, KVAT_WRAPPED_PLAINTEXT_LENGTH);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x88, 0, 0, 0}));
  EXPECT_EQ(Bytes(std::begin(block.zero), std::end(block.zero)), Bytes(sizeof block.zero, 0));
  EXPECT_EQ(Bytes(file.begin() + KVAT_WRAPPED_KEY_AREA, file.end()),
            codeFile(file.size() - KVAT_WRAPPED_KEY_AREA));

  EXPECT_EQ(unwrapKeyBlock(file.data()), expectedPlaintext());
}

// The recovering party needs only x(kG); the top bit of each block's x field carries the
// parity of y(kG).  With a counting random source the scalars are known: they are drawn
// block by block, 32 bytes each, least significant byte first, and the last block's 24
// padding bytes are drawn before its scalar.
TEST_F(KeyWrap, EphemeralFieldCarriesXAndTheParityOfY) {
  process.useCountingRandom(1);
  Bytes file = codeFile(1024);
  ASSERT_EQ(kvat_wrapKeys(file.data(), 1024), 0);

  const CurveNumbers c = parseCurveText(kBuiltInCurveText);
  const Group group = openSslGroup(c);
  // Counting from 1, block b's scalar is bytes 1+offset to 32+offset. The first four blocks take
  // 32 bytes each, and the fifth starts at 152 because its 24 padding bytes are drawn first (128 +
  // 24).
  const unsigned scalarOffsets[] = {0, 32, 64, 96, 152};
  for (unsigned b = 0; b < 5; ++b) {
    unsigned char k[32];
    for (unsigned i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(1 + scalarOffsets[b] + i);
    // BN_lebin2bn reads k least significant byte first, which is the order the bytes were drawn.
    Bn scalar(BN_lebin2bn(k, sizeof k, nullptr));
    Point ephemeral(EC_POINT_new(group.get()));
    EC_POINT_mul(group.get(), ephemeral.get(), scalar.get(), nullptr, nullptr, nullptr);
    Bn x = newBn(), y = newBn();
    EC_POINT_get_affine_coordinates(group.get(), ephemeral.get(), x.get(), y.get(), nullptr);

    kvat_mp_number field;
    // Each block's x field starts after the 4-byte length, and the fields are
    // KVAT_WRAPPED_CIPHER_BLOCK bytes apart.
    std::memcpy(field.data(), file.data() + 4 + KVAT_WRAPPED_CIPHER_BLOCK * b, sizeof field);
    EXPECT_EQ(field[8] >> 31, BN_is_odd(y.get()) ? 1u : 0u) << "block " << b;
    // Clearing the parity bit in the top word leaves only x to compare.
    field[8] &= 0x7FFFFFFF;
    EXPECT_EQ(field, fromBn(x.get())) << "block " << b;
  }
}

TEST_F(KeyWrap, EveryWrapDrawsFreshRandomValues) {
  // Without a counting source, each wrap draws different values, so the five ciphertext blocks
  // differ while both wraps unwrap to the same keys.
  Bytes first = codeFile(1024), second = codeFile(1024);
  ASSERT_EQ(kvat_wrapKeys(first.data(), 1024), 0);
  ASSERT_EQ(kvat_wrapKeys(second.data(), 1024), 0);
  for (unsigned b = 0; b < 5; ++b) {
    const auto at = 4 + KVAT_WRAPPED_CIPHER_BLOCK * b;
    EXPECT_FALSE(std::equal(first.begin() + at, first.begin() + at + KVAT_WRAPPED_CIPHER_BLOCK,
                            second.begin() + at))
        << "block " << b;
  }
  EXPECT_EQ(unwrapKeyBlock(first.data()), unwrapKeyBlock(second.data()));
  // The scalars (32 bytes for each of five blocks) and the last block's padding (24 bytes)
  // come from the system's random source.
  EXPECT_EQ(process.randomBytesDrawn(), 2 * (5 * 32 + 24));
}

TEST_F(KeyWrap, RefusalsLeaveTheBufferUntouched) {
  Bytes file = codeFile(1024);
  // A length of 1023 is refused, as are a null buffer and a call after the global data is freed;
  // none of these writes to the buffer.
  EXPECT_EQ(kvat_wrapKeys(file.data(), 1023), -1);
  EXPECT_EQ(kvat_wrapKeys(nullptr, 1024), -1);
  kvat_freeGlobalData();
  EXPECT_EQ(kvat_wrapKeys(file.data(), 1024), -1);
  EXPECT_EQ(file, codeFile(1024));
}

TEST_F(KeyWrap, FailingRandomSourceLeavesNoKeyInTheBuffer) {
  process.failRandom(EIO);
  Bytes file = codeFile(1024);
  // With the random source failing, the call returns non-zero and the key area is zeroed, while
  // the rest of the buffer is untouched.
  EXPECT_NE(kvat_wrapKeys(file.data(), 1024), 0);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + KVAT_WRAPPED_KEY_AREA), Bytes(KVAT_WRAPPED_KEY_AREA, 0));
  EXPECT_EQ(Bytes(file.begin() + KVAT_WRAPPED_KEY_AREA, file.end()), codeFile(1024 - KVAT_WRAPPED_KEY_AREA));
}

TEST_F(KeyWrap, BlocksAreReadFirstByteHighestWithRandomPaddingBelowAShortOne) {
  // kvat_ecReadBlock takes 32 bytes per call and puts the first byte in the most significant
  // position. The second call finds only 8 bytes, places them on top, and fills the low 24 bytes
  // from the random source, which here counts from 0xA0.
  process.useCountingRandom(0xA0);
  Bytes data(40);
  for (unsigned i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  kvat_ec_input input{data.data(), 0, static_cast<unsigned>(data.size())};
  auto byteOf = [](const kvat_mp_number& x, int i) {
    return static_cast<unsigned char>(x[i / 4] >> (8 * (i % 4)));
  };

  kvat_mp_number number;
  ASSERT_EQ(kvat_ecReadBlock(32, input, number), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(byteOf(number, 31 - i), data[i]);
  EXPECT_EQ(number[8], 0u);

  ASSERT_EQ(kvat_ecReadBlock(32, input, number), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(byteOf(number, 31 - i), data[32 + i]);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(byteOf(number, i), 0xA0 + i);
  EXPECT_EQ(number[8], 0u);
  EXPECT_EQ(input.consumed, 40u);

  // With all 40 bytes consumed, the next read returns 1.
  EXPECT_EQ(kvat_ecReadBlock(32, input, number), 1);

  kvat_ec_input empty{data.data(), 0, 0};
  kvat_ec_output output{nullptr, 0};
  ASSERT_EQ(kvat_eccInitCurve(), 0);
  // Encrypting empty input returns 1; the curve is initialised first and freed afterwards.
  EXPECT_EQ(kvat_ecEncryptBuffer(empty, output), 1);
  kvat_eccFreeCurve();
}

}  // namespace
