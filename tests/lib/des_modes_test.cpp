// DES modes against the FIPS 81 examples and OpenSSL's DES.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib/des_modes.h"

#include "crypto_reference.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using kvat_test::crypto_reference::hexBytes;

// OpenSSL's const block type is an array of const bytes, which C++ casts handle badly.
const_DES_cblock* osslBlock(const unsigned char* p) { return (const_DES_cblock*)p; }

// Fills n bytes from OpenSSL's generator; the tests only need varied inputs.
Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// Builds the pair of schedules from the two 8-byte halves of a 16-byte key, ks0 from the first
// half.
kvat_des_schedules schedulesOf(const unsigned char* key16) {
  kvat_des_schedules pair;
  des_set_key(reinterpret_cast<const des_cblock*>(key16), pair.ks0);
  des_set_key(reinterpret_cast<const des_cblock*>(key16 + 8), pair.ks1);
  return pair;
}

// Repeats an 8-byte key to 16 bytes; the tests expect equal halves to give the same result as the
// single 8-byte key.
Bytes doubled(const Bytes& key8) {
  Bytes key(key8);
  key.insert(key.end(), key8.begin(), key8.end());
  return key;
}

// FIPS 81, appendix B: "Now is the time for all " under 0123456789abcdef.
const Bytes kFipsKey = hexBytes("0123456789abcdef");
const Bytes kFipsIv = hexBytes("1234567890abcdef");
const Bytes kFipsPlain = hexBytes("4e6f772069732074 68652074696d6520 666f7220616c6c20");
const Bytes kFipsEcb = hexBytes("3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53");
const Bytes kFipsCbc = hexBytes("e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6");

TEST(DesModes, EcbReproducesFipsExampleWithEveryKeyForm) {
  const Bytes key16 = doubled(kFipsKey);
  const kvat_des_schedules pair = schedulesOf(key16.data());
  // Each form gives kvat_cryptEcb the same key in another way. Ready schedules come with a null
  // key and must be used whatever the key bit says. 0xF2 adds mode bits that must not change the
  // result.
  struct Form {
    const char* name;
    kvat_crypt_mode mode;
    const unsigned char* key;
    const kvat_des_schedules* schedules;
  } forms[] = {
      {"8-byte key", 0, kFipsKey.data(), nullptr},
      {"16-byte key, equal halves", KVAT_CRYPT_EXT_KEY, key16.data(), nullptr},
      {"ready schedules, key not read", KVAT_CRYPT_EXT_KEY, nullptr, &pair},
      {"ready schedules win over the key bit", 0, nullptr, &pair},
      {"unknown mode bits ignored", 0xF2, kFipsKey.data(), nullptr},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    Bytes out(kFipsPlain.size());
    // Three 8-byte blocks are encrypted and must equal the reference cipher text.
    kvat_cryptEcb(f.mode, 3, kFipsPlain.data(), out.data(), f.key, f.schedules);
    EXPECT_EQ(out, kFipsEcb);
    // Decryption writes over its own input, so in-place use is covered too.
    kvat_cryptEcb(f.mode | KVAT_CRYPT_DECRYPT, 3, out.data(), out.data(), f.key, f.schedules);
    EXPECT_EQ(out, kFipsPlain);
  }
}

TEST(DesModes, CbcReproducesFipsExampleInPlace) {
  const kvat_des_schedules pair = schedulesOf(doubled(kFipsKey).data());
  Bytes run = kFipsPlain;
  // Mode 1 encrypts and 0 decrypts; both run in place with the same IV.
  kvat_cryptCbcWithSchedules(1, 3, run.data(), run.data(), pair.ks0, pair.ks1, kFipsIv.data());
  EXPECT_EQ(run, kFipsCbc);
  kvat_cryptCbcWithSchedules(0, 3, run.data(), run.data(), pair.ks0, pair.ks1, kFipsIv.data());
  EXPECT_EQ(run, kFipsPlain);
}

TEST(DesModes, AgreeWithOpenSslForEqualKeyHalves) {
  // Counts from 1 to 9 cover a single block and several, with a fresh random key, IV and data each
  // time.
  for (unsigned count = 1; count <= 9; ++count) {
    SCOPED_TRACE(count);
    const Bytes key = randomBytes(8), iv = randomBytes(8), plain = randomBytes(8 * count);
    DES_key_schedule ossl;
    // The unchecked setter accepts any random key, whatever its parity bits.
    DES_set_key_unchecked(osslBlock(key.data()), &ossl);

    Bytes expectEcb(plain.size());
    // OpenSSL's ECB call handles one block, so the reference is built block by block.
    for (unsigned i = 0; i < count; ++i)
      DES_ecb_encrypt(osslBlock(plain.data() + 8 * i),
                      reinterpret_cast<DES_cblock*>(expectEcb.data() + 8 * i), &ossl, DES_ENCRYPT);
    Bytes ecb(plain.size());
    kvat_cryptEcb(0, count, plain.data(), ecb.data(), key.data(), nullptr);
    EXPECT_EQ(ecb, expectEcb);

    Bytes expectCbc(plain.size());
    DES_cblock ivec;
    // DES_ncbc_encrypt advances the IV it is given, so it gets a copy and iv stays intact for the
    // kvat calls.
    std::memcpy(ivec, iv.data(), 8);
    DES_ncbc_encrypt(plain.data(), expectCbc.data(), static_cast<long>(plain.size()), &ossl, &ivec,
                     DES_ENCRYPT);
    // kvat's CBC takes two schedules; equal halves make it comparable with OpenSSL's single-key
    // DES.
    const kvat_des_schedules pair = schedulesOf(doubled(key).data());
    Bytes cbc(plain.size());
    kvat_cryptCbcWithSchedules(1, count, plain.data(), cbc.data(), pair.ks0, pair.ks1, iv.data());
    EXPECT_EQ(cbc, expectCbc);
    Bytes back(plain.size());
    kvat_cryptCbcWithSchedules(0, count, cbc.data(), back.data(), pair.ks0, pair.ks1, iv.data());
    EXPECT_EQ(back, plain);
  }
}

TEST(DesModes, ExtendedKeyTakesKs0FromItsFirstHalf) {
  const Bytes key = randomBytes(16), plain = randomBytes(8);
  kvat_des_schedules pair = schedulesOf(key.data());
  des_cblock expect;
  // The reference comes from des_ecb_encrypt with both schedules of the 16-byte key.
  des_ecb_encrypt(reinterpret_cast<const des_cblock*>(plain.data()), &expect, pair.ks0, pair.ks1, 1);

  Bytes out(8);
  kvat_cryptEcb(KVAT_CRYPT_EXT_KEY, 1, plain.data(), out.data(), key.data(), nullptr);
  EXPECT_EQ(0, std::memcmp(out.data(), expect, 8));

  // Swapping the halves gives another result, so the order counts and ks0 must come from the first
  // half.
  Bytes swapped(key.begin() + 8, key.end());
  swapped.insert(swapped.end(), key.begin(), key.begin() + 8);
  Bytes other(8);
  kvat_cryptEcb(KVAT_CRYPT_EXT_KEY, 1, plain.data(), other.data(), swapped.data(), nullptr);
  EXPECT_NE(out, other);
}

TEST(DesModes, CbcWithDistinctHalvesRoundTripsAndChains) {
  const Bytes key = randomBytes(16), plain = randomBytes(64);
  const kvat_des_schedules pair = schedulesOf(key.data());

  Bytes separate(plain.size());
  // Eight blocks are encrypted under a zero IV, once into a separate buffer and once in place, and
  // the two must agree.
  kvat_cryptCbcWithSchedules(1, 8, plain.data(), separate.data(), pair.ks0, pair.ks1, kvat_zero_iv);
  Bytes inPlace = plain;
  kvat_cryptCbcWithSchedules(1, 8, inPlace.data(), inPlace.data(), pair.ks0, pair.ks1, kvat_zero_iv);
  EXPECT_EQ(inPlace, separate);

  // With a zero IV the first block is plain ECB.
  Bytes first(8);
  kvat_cryptEcb(KVAT_CRYPT_EXT_KEY, 1, plain.data(), first.data(), key.data(), nullptr);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), separate.begin()));

  // Changing one plain block changes that and every later cipher block only.
  Bytes changed = plain;
  // Flips one bit in block 5, which is bytes 40 to 47.
  changed[8 * 5] ^= 1;
  Bytes changedCipher(plain.size());
  kvat_cryptCbcWithSchedules(1, 8, changed.data(), changedCipher.data(), pair.ks0, pair.ks1, kvat_zero_iv);
  // Blocks 0 to 4 must be unchanged and blocks 5 to 7 must differ, because CBC feeds each cipher
  // block into the next.
  for (int block = 0; block < 8; ++block)
    EXPECT_EQ(block < 5, std::equal(separate.begin() + 8 * block, separate.begin() + 8 * block + 8,
                                    changedCipher.begin() + 8 * block))
        << block;

  // Both the in-place and the separate cipher text must decrypt back to the plain text.
  kvat_cryptCbcWithSchedules(0, 8, inPlace.data(), inPlace.data(), pair.ks0, pair.ks1, kvat_zero_iv);
  EXPECT_EQ(inPlace, plain);
  Bytes back(plain.size());
  kvat_cryptCbcWithSchedules(0, 8, separate.data(), back.data(), pair.ks0, pair.ks1, kvat_zero_iv);
  EXPECT_EQ(back, plain);
}

TEST(DesModes, EmptyRunsWriteNothing) {
  const Bytes key = randomBytes(16);
  const kvat_des_schedules pair = schedulesOf(key.data());
  Bytes in = randomBytes(8), out(8, 0xAA);
  // A count of 0 must leave out untouched, in both modes.
  kvat_cryptEcb(0, 0, in.data(), out.data(), key.data(), nullptr);
  kvat_cryptCbcWithSchedules(1, 0, in.data(), out.data(), pair.ks0, pair.ks1, kvat_zero_iv);
  kvat_xorBytes(out.data(), in.data(), in.data(), 0);
  // A negative length writes nothing either.
  kvat_xorBytes(out.data(), in.data(), in.data(), -5);
  EXPECT_EQ(out, Bytes(8, 0xAA));

  // With out also as the first input, each byte becomes its old value XOR in, that is 0xAA ^
  // in[i].
  kvat_xorBytes(out.data(), out.data(), in.data(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0xAA ^ in[i]);
}

}  // namespace
