// Extended DES: published DES answers with equal key halves, and agreement with
// libcrypto's DES for any pair of halves (libcrypto run on a schedule whose odd
// rounds come from the second half and even rounds from the first).

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <array>
#include <cstring>
#include <random>
#include <string>

#include "kvat/des.h"

namespace {

using Block = std::array<unsigned char, 8>;

// Parses the first 16 hex digits into 8 bytes, two digits per byte in order; "0123456789abcdef"
// gives b[0] = 0x01, b[1] = 0x23 and so on up to b[7] = 0xef. std::stoul throws when a pair is not
// hex.
Block block(const char* hex) {
  Block b{};
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

// Holds one schedule per key half. des_set_key builds ks0 from k0 and ks1 from k1, and ours hands
// them to des_ecb_encrypt in that order, so swapping the constructor arguments swaps the halves.
struct ExtendedKey {
  des_key_schedule ks0, ks1;
  ExtendedKey(const Block& k0, const Block& k1) {
    des_cblock c0, c1;
    // des_set_key takes a des_cblock, so the key bytes are copied out of the std::array first.
    std::memcpy(c0, k0.data(), 8);
    std::memcpy(c1, k1.data(), 8);
    des_set_key(&c0, ks0);
    des_set_key(&c1, ks1);
  }
};

// Runs one block through the driver's des_ecb_encrypt, encrypting when encrypt is 1 and decrypting
// when it is 0. A nonzero return is recorded as a non-fatal failure and the output is still
// returned. The input is copied into its own buffer, so the caller's block is never written.
Block ours(const ExtendedKey& key, const Block& in, int encrypt) {
  des_cblock buf;
  std::memcpy(buf, in.data(), 8);
  des_cblock out;
  EXPECT_EQ(des_ecb_encrypt(&buf, &out, key.ks0, key.ks1, encrypt), 0);
  Block b;
  std::memcpy(b.data(), out, 8);
  return b;
}

// libcrypto's DES with round n keyed from k1 for odd n and from k0 for even n.
Block reference(const Block& k0, const Block& k1, const Block& in, int encrypt) {
  DES_cblock c0, c1;
  std::memcpy(c0, k0.data(), 8);
  std::memcpy(c1, k1.data(), 8);
  DES_key_schedule s0, s1, mixed;
  // The unchecked call skips the parity and weak-key checks, so the reference accepts every key
  // the driver does, including the weak key used further down.
  DES_set_key_unchecked(&c0, &s0);
  DES_set_key_unchecked(&c1, &s1);
  // Index i is zero-based, so an even i is an odd round: i = 0 (round 1) takes s1.ks[0] from k1,
  // and i = 1 (round 2) takes s0.ks[1] from k0. Only the round keys are mixed; libcrypto then runs
  // its usual 16 rounds over them.
  for (int i = 0; i < 16; ++i) mixed.ks[i] = i % 2 == 0 ? s1.ks[i] : s0.ks[i];
  DES_cblock src, dst;
  std::memcpy(src, in.data(), 8);
  // Decryption walks the same mixed schedule in reverse, so one schedule serves both directions.
  DES_ecb_encrypt(&src, &dst, &mixed, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  Block b;
  std::memcpy(b.data(), dst, 8);
  return b;
}

// Each field is 16 hex digits that block turns into 8 bytes.
struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 81 appendix B (ECB example) and the NBS variable-plaintext and
// variable-key tests, plus the worked single-block example with key 133457799BBCDFF1.
const KnownAnswer kKnownAnswers[] = {
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
    {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
};

// With the same key as both halves the extended cipher must reduce to plain DES, so every
// published answer is checked in both directions. Each answer is then repeated with one schedule
// and an aliased buffer.
TEST(ExtendedDes, EqualHalvesGiveThePublishedDesAnswersBothDirectionsAndInPlace) {
  for (const auto& v : kKnownAnswers) {
    SCOPED_TRACE(v.key + std::string("/") + v.plain);
    const Block key = block(v.key), plain = block(v.plain), cipher = block(v.cipher);
    const ExtendedKey ek(key, key);
    EXPECT_EQ(ours(ek, plain, 1), cipher);
    EXPECT_EQ(ours(ek, cipher, 0), plain);

    // One schedule passed as both halves, input and output the same block.
    des_cblock buf;
    std::memcpy(buf, plain.data(), 8);
    // Input and output are the same buffer, so the expected ciphertext only appears if the call
    // reads the whole block before it writes any of the result.
    des_ecb_encrypt(&buf, &buf, ek.ks0, ek.ks0, 1);
    EXPECT_EQ(0, std::memcmp(buf, cipher.data(), 8));
    des_ecb_encrypt(&buf, &buf, ek.ks0, ek.ks0, 0);
    EXPECT_EQ(0, std::memcmp(buf, plain.data(), 8));
  }
}

// The generator has a fixed seed, so every run draws the same keys and blocks. random_block copies
// one 64-bit draw into 8 bytes in host byte order.
class RandomBlocks : public testing::Test {
 protected:
  std::mt19937_64 rng{46};
  Block random_block() {
    Block b;
    const auto v = rng();
    std::memcpy(b.data(), &v, 8);
    return b;
  }
};

// Uses 200 keys with 10 blocks each, in both directions. ASSERT stops at the first mismatch and
// reports the key index, which can be replayed because the seed is fixed.
TEST_F(RandomBlocks, AgreesWithLibcryptoForEqualAndDifferentHalves) {
  for (int k = 0; k < 200; ++k) {
    const Block k0 = random_block();
    // For k = 0, 4, 8 and so on, the second half equals the first, so equal halves are mixed in
    // with different ones.
    const Block k1 = k % 4 == 0 ? k0 : random_block();
    const ExtendedKey ek(k0, k1);
    for (int n = 0; n < 10; ++n) {
      const Block in = random_block();
      ASSERT_EQ(ours(ek, in, 1), reference(k0, k1, in, 1)) << "key " << k;
      ASSERT_EQ(ours(ek, in, 0), reference(k0, k1, in, 0)) << "key " << k;
    }
  }
}

// Decrypting must undo encrypting under the same two halves. Exchanging the halves must change the
// ciphertext. An in-place call with distinct schedules must match the out-of-place result.
TEST_F(RandomBlocks, DifferentHalvesRoundTripAndTheirOrderMatters) {
  for (int k = 0; k < 50; ++k) {
    const Block k0 = random_block(), k1 = random_block();
    const ExtendedKey ek(k0, k1), swapped(k1, k0);
    const Block in = random_block();
    const Block c = ours(ek, in, 1);
    EXPECT_EQ(ours(ek, c, 0), in);
    EXPECT_NE(ours(swapped, in, 1), c);

    des_cblock buf;
    std::memcpy(buf, in.data(), 8);
    des_ecb_encrypt(&buf, &buf, ek.ks0, ek.ks1, 1);
    EXPECT_EQ(0, std::memcmp(buf, c.data(), 8));
  }
}

// DES uses the low bit of each key byte only as parity. Flipping those bits must leave the whole
// schedule unchanged, byte for byte.
TEST_F(RandomBlocks, ParityBitsAreIgnoredAndWeakKeysAccepted) {
  for (int k = 0; k < 20; ++k) {
    const Block key = random_block();
    Block flipped = key;
    for (size_t i = 0; i < 8; ++i)
      if ((rng() & 1) || i == 0) flipped[i] ^= 1;
    des_key_schedule a, b;
    des_cblock ca, cb;
    std::memcpy(ca, key.data(), 8);
    std::memcpy(cb, flipped.data(), 8);
    des_set_key(&ca, a);
    des_set_key(&cb, b);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  }
  // With a weak key DES is an involution; the schedule is built all the same.
  const Block weak = block("fefefefefefefefe");
  const ExtendedKey ek(weak, weak);
  const Block in = random_block();
  // Encrypting twice under the weak key must return the input, and libcrypto's unchecked schedule
  // must agree on a single encryption.
  EXPECT_EQ(ours(ek, ours(ek, in, 1), 1), in);
  EXPECT_EQ(ours(ek, in, 1), reference(weak, weak, in, 1));
}

// ---- set_sboxes -------------------------------------------------------------------

// S1 to S8 of FIPS 46, rows of 16.
constexpr unsigned char kSbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// Both sets as FIPS 46 prints them: entry 16 x row + column, byte b holding S-box
// 2b+1 in its low and S-box 2b+2 in its high nibble.
struct Description {
  // Two sets, as fips_description fills them: bytes 4e through 4e+3 of a set hold entry e, for e
  // from 0 to 63.
  sboxes_type d;
};

// Packs kSbox[2b] into the low nibble and kSbox[2b+1] into the high nibble of byte 4e+b, and
// writes the same contents into both sets. For e = 0, b = 0 that is 14 | 15 << 4 = 0xFE. Entries
// never exceed 15, so the two nibbles never overlap.
Description fips_description() {
  Description r;
  for (int set = 0; set < 2; ++set)
    for (int e = 0; e < 64; ++e)
      for (int b = 0; b < 4; ++b)
        r.d[set][4 * e + b] = static_cast<unsigned char>(kSbox[2 * b][e] | kSbox[2 * b + 1][e] << 4);
  return r;
}

// Derives from RandomBlocks for its seeded generator.
class SetSboxes : public RandomBlocks {
 protected:
  // The tables are process-wide: leave the standard ones behind whatever happens.
  void TearDown() override {
    // The other suites compare against libcrypto's fixed S-boxes, so a table changed here and not
    // restored would make them fail.
    const Description fips = fips_description();
    set_sboxes(&fips.d);
  }
};

// Loading the standard tables explicitly must still give the published answers and libcrypto's
// results. This only holds if the packing in fips_description matches the layout set_sboxes reads.
TEST_F(SetSboxes, TwoCopiesOfTheFipsSboxesChangeNothing) {
  const Description fips = fips_description();
  set_sboxes(&fips.d);
  for (const auto& v : kKnownAnswers) {
    const Block key = block(v.key);
    EXPECT_EQ(ours(ExtendedKey(key, key), block(v.plain), 1), block(v.cipher));
  }
  for (int k = 0; k < 50; ++k) {
    const Block k0 = random_block(), k1 = random_block(), in = random_block();
    ASSERT_EQ(ours(ExtendedKey(k0, k1), in, 1), reference(k0, k1, in, 1));
  }
}

// Each pass starts again from the standard description and changes one set only. The result must
// differ from standard DES and still decrypt under the same tables. The final inequality shows the
// two sets act separately.
TEST_F(SetSboxes, EachSetTakesEffectAndStaysInvertible) {
  const Block k0 = random_block(), k1 = random_block(), in = random_block();
  const ExtendedKey ek(k0, k1);
  const Block standard = ours(ek, in, 1);
  Block per_set[2];
  for (int set = 0; set < 2; ++set) {
    Description changed = fips_description();
    // 0x5a has nonzero bits in both nibbles, so every entry of both S-boxes packed in each byte
    // changes. For example 14 becomes 14 ^ 0xa = 4, and every value stays within 0..15.
    for (auto& byte : changed.d[set]) byte ^= 0x5a;  // new outputs for every S-box of the set
    set_sboxes(&changed.d);
    per_set[set] = ours(ek, in, 1);
    EXPECT_NE(per_set[set], standard) << set;
    EXPECT_EQ(ours(ek, per_set[set], 0), in) << set;
  }
  EXPECT_NE(per_set[0], per_set[1]);
}

}  // namespace
