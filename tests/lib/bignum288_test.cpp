// 288-bit arithmetic against OpenSSL's BIGNUM.
#include "lib/bignum288.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <vector>

#include "crypto_reference.h"

namespace {

using namespace kvat_test::crypto_reference;

// Every TEST_P of the Modular suite runs once for each of these moduli.
const char* const kModuli[] = {
    // the built-in curve's prime and order (258 bits)
    "284A6836CD6DF87452AA9D17A4DB8E2A88E9BC68249E7BDFB51713FE4745C7DDB",
    "284A6836CD6DF87452AA9D17A4DB8E2A9EEFD4AC60E95452A96AF081D206096C9",
    // P-256's prime: lowest word all ones
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
    // a 264-bit prime, the widest modulus the point arithmetic allows
    "FF00000000000000000000000000000000000000000000000000000000000000E5",
    // a 288-bit prime: products of reduced operands carry out of the top word
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF59",
};

// The generator fills every word at random, then clears the bits at and above `bits`. For bits =
// 40: word 0 stays whole, word 1 is masked with (1 << 8) - 1 = 0xFF, and words 2 and up become
// zero. The shift is only taken when fewer than 32 bits remain, so it stays below 32.
kvat_mp_number randomNumber(int bits) {
  kvat_mp_number x;
  RAND_bytes(reinterpret_cast<unsigned char*>(x.data()), sizeof x);
  for (int i = 0; i < KVAT_MP_WORDS; ++i) {
    const int low = 32 * i;
    if (low >= bits) x[i] = 0;
    else if (bits - low < 32) x[i] &= (std::uint32_t{1} << (bits - low)) - 1;
  }
  return x;
}

kvat_mp_number filled(std::uint32_t word) {
  kvat_mp_number x;
  x.fill(word);
  return x;
}

// Edge operands first, then random ones of random width.
std::vector<kvat_mp_number> operands() {
  // Only bit 31 of word 8 is set, which is the highest bit of the number.
  kvat_mp_number top{};
  top[8] = 0x80000000;
  // All ones except the top word, so adding 1 carries through eight words.
  kvat_mp_number carries = filled(0xFFFFFFFF);
  carries[8] = 0;
  // The edge operands are zero, one, all ones, the top bit alone, the carry chain, and 0x80000000
  // in every word.
  std::vector<kvat_mp_number> out = {{}, kvat_mp_one, filled(0xFFFFFFFF), top, carries, filled(0x80000000)};
  for (int i = 0; i < 60; ++i) {
    unsigned char width;
    RAND_bytes(&width, 1);
    out.push_back(randomNumber(1 + width % KVAT_MP_BITS));
  }
  return out;
}

// 2^bits as a BIGNUM; with KVAT_MP_BITS it is R, which serves both as the wrap-around of plain
// arithmetic and as the Montgomery radix.
Bn twoTo(int bits) {
  Bn b = newBn();
  BN_set_bit(b.get(), bits);
  return b;
}

// Every ordered pair of operands is checked, so each edge operand meets every other and itself.
TEST(Bignum288, AddSubAndMulWordMatchBigNumbers) {
  BnCtx ctx(BN_CTX_new());
  const Bn r = twoTo(KVAT_MP_BITS);
  const auto values = operands();
  for (const auto& a : values)
    for (const auto& b : values) {
      const Bn A = toBn(a), B = toBn(b);
      kvat_mp_number out;

      Bn sum = newBn();
      BN_add(sum.get(), A.get(), B.get());
      const std::uint32_t carry = kvat_mpAdd(a, b, out);
      EXPECT_EQ(out, fromBn(sum.get()));
      // The returned carry must equal bit KVAT_MP_BITS of the exact sum.
      EXPECT_EQ(carry, BN_is_bit_set(sum.get(), KVAT_MP_BITS) ? 1u : 0u);

      Bn diff = newBn();
      BN_sub(diff.get(), A.get(), B.get());
      const bool below = BN_is_negative(diff.get());
      // A negative difference is wrapped by adding R, and the borrow returned must be 1. For
      // example, 0 - 1 gives all ones with a borrow of 1.
      if (below) BN_add(diff.get(), diff.get(), r.get());
      EXPECT_EQ(kvat_mpSub(a, b, out), below ? 1u : 0u);
      EXPECT_EQ(out, fromBn(diff.get()));

      // The multiplier mixes the lowest and the highest word of b, so it ranges over zero, small
      // values and full 32-bit values.
      const std::uint32_t w = b[0] ^ b[8];
      Bn product = newBn();
      BN_copy(product.get(), A.get());
      BN_mul_word(product.get(), w);
      const std::uint32_t high = kvat_mpMulWord(w, a, out);
      EXPECT_EQ(out, fromBn(product.get()));
      // After the shift, only the part above the low KVAT_MP_BITS bits is left; it fits in one
      // word because w < 2^32.
      BN_rshift(product.get(), product.get(), KVAT_MP_BITS);
      EXPECT_EQ(high, BN_get_word(product.get()));
    }

  // The exact 320-bit product of all-ones operands.
  kvat_mp_number out;
  // (2^288 - 1)(2^32 - 1) = (2^32 - 2) * 2^288 + (2^288 - 2^32 + 1). So the high word is
  // 0xFFFFFFFE, and the low part has word 0 equal to 1 and every other word all ones.
  EXPECT_EQ(kvat_mpMulWord(0xFFFFFFFF, filled(0xFFFFFFFF), out), 0xFFFFFFFEu);
  kvat_mp_number expect{};
  expect[0] = 1;
  for (int i = 1; i < KVAT_MP_WORDS; ++i) expect[i] = 0xFFFFFFFF;
  EXPECT_EQ(out, expect);
}

TEST(Bignum288, IncrementCarriesAndWraps) {
  kvat_mp_number x{};
  x[0] = 0xFFFFFFFF;
  x[1] = 0xFFFFFFFF;
  // The two all-ones low words carry into word 2, and nothing carries out of the top, so the
  // result is 0.
  EXPECT_EQ(kvat_mpIncrement(x), 0);
  EXPECT_EQ(x, (kvat_mp_number{0, 0, 1}));
  EXPECT_FALSE(kvat_mpIsZero(x));

  x = filled(0xFFFFFFFF);
  // All ones wraps to zero and reports the carry out of the top.
  EXPECT_EQ(kvat_mpIncrement(x), 1);
  EXPECT_TRUE(kvat_mpIsZero(x));
}

// SetUp keeps m both as a BIGNUM and as the library's modulus record; kvat_mpInitModulus must
// succeed before the record is used.
class Modular : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    m = bnFromHex(GetParam());
    mod.m = fromBn(m.get());
    ASSERT_EQ(kvat_mpInitModulus(mod), 0);
    R = twoTo(KVAT_MP_BITS);
  }

  // A random number below bound * m.
  kvat_mp_number below(unsigned bound) {
    Bn limit = newBn(), x = newBn();
    BN_copy(limit.get(), m.get());
    BN_mul_word(limit.get(), bound);
    BN_rand_range(x.get(), limit.get());
    return fromBn(x.get());
  }

  // x R mod m, the Montgomery form of x.
  kvat_mp_number montgomery(const BIGNUM* x) {
    Bn y = newBn();
    BN_mod_mul(y.get(), x, R.get(), m.get(), ctx.get());
    return fromBn(y.get());
  }

  BnCtx ctx{BN_CTX_new()};
  Bn m, R;
  kvat_mp_modulus mod{};
};

// Checks the record's fields: r2 must be R^2 mod m, and m_prime * m[0] must wrap to all ones. For
// a 258-bit modulus, byte_length is ceil(258 / 8) = 33.
TEST_P(Modular, ModulusRecordMatchesBigNumbers) {
  Bn r2 = newBn();
  BN_mod_sqr(r2.get(), R.get(), m.get(), ctx.get());
  EXPECT_EQ(mod.r2, fromBn(r2.get()));
  EXPECT_EQ(mod.m_prime * mod.m[0], 0xFFFFFFFFu);  // m' = -m^-1 mod 2^32
  EXPECT_EQ(mod.byte_length, static_cast<std::uint32_t>(BN_num_bytes(m.get())));
}

// The expected value a * b * R^-1 mod m is computed in two BIGNUM steps.
TEST_P(Modular, MontgomeryProductsMatchBigNumbersAndAreReduced) {
  Bn rInverse(BN_mod_inverse(nullptr, R.get(), m.get(), ctx.get()));
  std::vector<std::pair<kvat_mp_number, kvat_mp_number>> pairs;
  const kvat_mp_number mMinus1 = [&] {
    kvat_mp_number x;
    kvat_mpSub(mod.m, kvat_mp_one, x);
    return x;
  }();
  // The edge pairs are the largest reduced operand squared, zero times m - 1, and one times one,
  // which gives R^-1 mod m.
  pairs.push_back({mMinus1, mMinus1});
  pairs.push_back({{}, mMinus1});
  pairs.push_back({kvat_mp_one, kvat_mp_one});
  for (int i = 0; i < 200; ++i) pairs.push_back({below(1), below(1)});
  // The point arithmetic feeds unreduced small multiples (below 12m) into products.
  if (BN_num_bits(m.get()) <= 264)
    for (int i = 0; i < 200; ++i) pairs.push_back({below(12), below(12)});

  for (const auto& [a, b] : pairs) {
    Bn expect = newBn();
    BN_mod_mul(expect.get(), toBn(a).get(), toBn(b).get(), m.get(), ctx.get());
    BN_mod_mul(expect.get(), expect.get(), rInverse.get(), m.get(), ctx.get());
    kvat_mp_number r;
    kvat_mpMontMul(a, b, r, mod);
    EXPECT_EQ(r, fromBn(expect.get()));

    // The output is the same object as both inputs, so the product must not overwrite an operand
    // before it has read it.
    kvat_mp_number aliased = a;
    kvat_mpMontMul(aliased, aliased, aliased, mod);
    kvat_mp_number squared;
    kvat_mpMontMul(a, a, squared, mod);
    EXPECT_EQ(aliased, squared);
  }

  // Into and out of Montgomery form.
  const kvat_mp_number x = below(1);
  kvat_mp_number xr;
  // Multiplying by r2 gives x * R^2 * R^-1 = xR; multiplying that by one gives xR * R^-1 = x
  // again.
  kvat_mpMontMul(x, mod.r2, xr, mod);
  EXPECT_EQ(xr, montgomery(toBn(x).get()));
  kvat_mp_number back;
  kvat_mpMontMul(xr, kvat_mp_one, back, mod);
  EXPECT_EQ(back, x);
}

TEST_P(Modular, SubModStaysBelowTheModulus) {
  for (int i = 0; i < 200; ++i) {
    // In the first round b equals a, so the result must be exactly zero.
    const kvat_mp_number a = below(1), b = i == 0 ? a : below(1);
    Bn expect = newBn();
    BN_mod_sub(expect.get(), toBn(a).get(), toBn(b).get(), m.get(), ctx.get());
    kvat_mp_number r;
    kvat_mpSubMod(a, b, r, mod.m);
    EXPECT_EQ(r, fromBn(expect.get()));
  }
}

TEST_P(Modular, InverseOfMontgomeryFormIsPlainInverse) {
  // Fermat inversion is valid only for a prime modulus; zero has no inverse and is skipped.
  ASSERT_EQ(BN_check_prime(m.get(), ctx.get(), nullptr), 1);  // inversion by Fermat
  for (int i = 0; i < 20; ++i) {
    Bn x = toBn(below(1));
    if (BN_is_zero(x.get())) continue;
    Bn expect(BN_mod_inverse(nullptr, x.get(), m.get(), ctx.get()));
    kvat_mp_number r;
    // The input is in Montgomery form, but the result must be the plain inverse of x.
    kvat_mpModInverse(montgomery(x.get()), r, mod);
    EXPECT_EQ(r, fromBn(expect.get()));
  }
}

INSTANTIATE_TEST_SUITE_P(Moduli, Modular, ::testing::ValuesIn(kModuli));

// Each case checks the code returned for one modulus: the first two are even and give 1, zero also
// gives 1, an odd modulus whose low word is 1 gives 99, and the small odd modulus 7 is accepted.
TEST(Bignum288, InitModulusRefusesEvenModuliAndTinyLowWords) {
  struct Case {
    const char* hex;
    int result;
  } cases[] = {
      {"284A6836CD6DF87452AA9D17A4DB8E2A88E9BC68249E7BDFB51713FE4745C7DDA", 1},
      {"10000000000000000000000000000000000000000000000000000000000000000", 1},
      {"10000000000000000000000000000000000000000000000000000000000000001", 99},
      {"0", 1},
      {"7", 0},
  };
  for (const Case& c : cases) {
    kvat_mp_modulus mod{};
    mod.m = numberFromHex(c.hex);
    EXPECT_EQ(kvat_mpInitModulus(mod), c.result) << c.hex;
  }
}

TEST(Bignum288, NafDigitsReproduceTheNumberWithoutAdjacentNonZeros) {
  kvat_naf_digits digits;
  // Zero has no non-zero digit and gives -1.
  EXPECT_EQ(kvat_mpToNaf({}, digits), -1);

  // 2^288 - 1 = 2^288 - 2^0, so digit 0 is -1 and digit KVAT_MP_BITS is +1. The digit array
  // therefore holds KVAT_MP_BITS + 1 entries, and the highest index used is returned.
  EXPECT_EQ(kvat_mpToNaf(filled(0xFFFFFFFF), digits), KVAT_MP_BITS);
  EXPECT_EQ(digits[0], -1);
  EXPECT_EQ(digits[KVAT_MP_BITS], 1);
  for (int i = 1; i < KVAT_MP_BITS; ++i) ASSERT_EQ(digits[i], 0) << i;

  BnCtx ctx(BN_CTX_new());
  for (const kvat_mp_number& k : operands()) {
    if (kvat_mpIsZero(k)) continue;
    const int top = kvat_mpToNaf(k, digits);
    ASSERT_GE(top, 0);
    EXPECT_NE(digits[top], 0);
    Bn value = newBn();
    // From the top digit down, the value is doubled and the digit added (Horner's rule), so the
    // walk must rebuild k exactly; along the way it checks the digit range, the zeros above the
    // top, and that no two non-zero digits are adjacent.
    for (int i = KVAT_MP_BITS; i >= 0; --i) {
      ASSERT_TRUE(digits[i] >= -1 && digits[i] <= 1);
      if (i > top) {
        ASSERT_EQ(digits[i], 0);
      }
      if (i < KVAT_MP_BITS && digits[i] != 0) {
        ASSERT_EQ(digits[i + 1], 0) << "adjacent at " << i;
      }
      BN_lshift1(value.get(), value.get());
      if (digits[i] > 0) BN_add_word(value.get(), 1);
      if (digits[i] < 0) BN_sub_word(value.get(), 1);
    }
    EXPECT_EQ(BN_cmp(value.get(), toBn(k).get()), 0);
  }
}

// Each test value is first filled with a non-zero pattern, so each case shows that every word is
// overwritten, with zeros where the text is short or empty. Words are filled from the last hex
// digit backwards, eight digits per word: in "123456789", the last eight digits make word 0 =
// 0x23456789, and the leading 1 goes to word 1. Upper and lower case are both accepted.
TEST(Bignum288, HexTextFillsWordsFromTheEnd) {
  struct Case {
    const char* text;
    kvat_mp_number expect;
  } cases[] = {
      // 65 digits: eight groups of 8 and the leading digit in word 8
      {"A0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF",
       {0x89ABCDEF, 0x01234567, 0x89abcdef, 0x01234567, 0x89ABCDEF, 0x01234567, 0x89abcdef, 0x01234567, 0xA}},
      {"3", {3}},
      {"123456789", {0x23456789, 1}},
      // digits before the last 72 are ignored
      {"FFFF111111112222222233333333444444445555555566666666777777778888888899999999",
       {0x99999999, 0x88888888, 0x77777777, 0x66666666, 0x55555555, 0x44444444, 0x33333333, 0x22222222, 0x11111111}},
      {"", {}},
  };
  for (const Case& c : cases) {
    kvat_mp_number x = filled(0xDEADBEEF);
    kvat_mpFromHex(c.text, x);
    EXPECT_EQ(x, c.expect) << c.text;
  }
}

}  // namespace
