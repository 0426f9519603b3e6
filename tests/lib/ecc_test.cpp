// Curve arithmetic against OpenSSL's EC on the built-in curve and on P-256.
#include "lib/ecc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_reference.h"

namespace {

using namespace kvat_test::crypto_reference;

// The curves under test, by name: the built-in one and P-256.
std::string curveTextNamed(const std::string& name) {
  // Any name other than "BuiltIn" selects P-256.
  return name == "BuiltIn" ? std::string(kBuiltInCurveText) : curveText(p256());
}

// Each parameter's curve text is parsed twice, once for OpenSSL and once by the library, so every
// result can be checked against OpenSSL. The curve holds pointers to the fixture's own p and n,
// which the parse fills.
class Curve : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    text = curveTextNamed(GetParam());
    ref = parseCurveText(text);
    group = openSslGroup(ref);
    curve.p = &p;
    curve.n = &n;
    // Preparation must follow parsing. It computes values such as a_mont from the parsed numbers.
    ASSERT_EQ(kvat_ecParseParameters(text, curve), 0);
    ASSERT_EQ(kvat_ecPrepareCurve(curve), 0);
  }

  // BN_rand_range gives a uniform value in [0, n), so 0 is possible.
  kvat_mp_number randomScalar() {
    Bn k = newBn();
    BN_rand_range(k.get(), ref.n.get());
    return fromBn(k.get());
  }

  // k G by OpenSSL, in plain affine form.
  kvat_ec_point reference(const kvat_mp_number& k) {
    Point r(EC_POINT_new(group.get()));
    EC_POINT_mul(group.get(), r.get(), toBn(k).get(), nullptr, nullptr, ctx.get());
    if (EC_POINT_is_at_infinity(group.get(), r.get())) return kvat_ec_infinity;
    Bn x = newBn(), y = newBn();
    EC_POINT_get_affine_coordinates(group.get(), r.get(), x.get(), y.get(), ctx.get());
    return {fromBn(x.get()), fromBn(y.get()), kvat_mp_one};
  }

  // k P, projective as the scalar multiplication leaves it.
  kvat_ec_point times(const kvat_mp_number& k, const kvat_ec_point& point) {
    kvat_ec_point out;
    EXPECT_EQ(kvat_ecScalarMul(k, point, out, curve), 0);
    return out;
  }

  // The point is taken by value, so the caller's projective point stays as it was.
  kvat_ec_point normalized(kvat_ec_point point) {
    kvat_ecNormalize(point, curve);
    return point;
  }

  // BN_nnmod gives a remainder in [0, n), so sums and doubled scalars fed to the reference stay
  // below the order.
  kvat_mp_number modN(const BIGNUM* x) {
    Bn r = newBn();
    BN_nnmod(r.get(), x, ref.n.get(), ctx.get());
    return fromBn(r.get());
  }

  BnCtx ctx{BN_CTX_new()};
  std::string text;
  CurveNumbers ref;
  Group group;
  // The curve points to these moduli, so they live as long as the fixture.
  kvat_mp_modulus p{}, n{};
  kvat_ec_curve curve{};
};

// All three coordinates must match, so both points need the same form: normalized, or infinity.
void expectSamePoint(const kvat_ec_point& a, const kvat_ec_point& b) {
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.z, b.z);
}

TEST_P(Curve, ParametersAreParsedAndPrepared) {
  EXPECT_EQ(p.m, fromBn(ref.p.get()));
  EXPECT_EQ(curve.a, fromBn(ref.a.get()));
  EXPECT_EQ(curve.b, fromBn(ref.b.get()));
  EXPECT_EQ(curve.g.x, fromBn(ref.gx.get()));
  EXPECT_EQ(curve.g.y, fromBn(ref.gy.get()));
  EXPECT_EQ(curve.g.z, kvat_mp_one);
  EXPECT_EQ(n.m, fromBn(ref.n.get()));
  kvat_mp_number a;
  // A Montgomery product with one removes the factor R: (a·R)·1·R⁻¹ = a, which should give back
  // the parsed a.
  kvat_mpMontMul(curve.a_mont, kvat_mp_one, a, p);
  EXPECT_EQ(a, curve.a);
}

TEST_P(Curve, ScalarMultiplicationMatchesOpenSsl) {
  // 2^256 - 1 is the largest ephemeral scalar of the key wrapping.
  const kvat_mp_number top = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 0};
  std::vector<kvat_mp_number> scalars = {kvat_mp_one, {2}, {3}, top};
  for (int i = 0; i < 8; ++i) scalars.push_back(randomScalar());
  for (const auto& k : scalars) expectSamePoint(normalized(times(k, curve.g)), reference(k));

  // Another base point, given in plain affine form with Z = 1.
  const kvat_mp_number seven{7};
  // For base point 7G, k·(7G) = (7k mod n)·G, and that is the value the reference computes.
  const kvat_ec_point p7 = reference(seven);
  const kvat_mp_number k = randomScalar();
  Bn k7 = toBn(k);
  BN_mul_word(k7.get(), 7);
  expectSamePoint(normalized(times(k, p7)), reference(modN(k7.get())));
}

// The checks are kG + mG = ((k+m) mod n)·G and 2·kG = (2k mod n)·G. Both n·G and 0·G should give
// infinity.
TEST_P(Curve, GroupLawsHold) {
  for (int i = 0; i < 4; ++i) {
    const kvat_mp_number k = randomScalar(), m = randomScalar();
    Bn sum = newBn();
    BN_add(sum.get(), toBn(k).get(), toBn(m).get());
    const kvat_ec_point kG = times(k, curve.g), mG = times(m, curve.g);

    kvat_ec_point added;
    ASSERT_EQ(kvat_ecAdd(kG, mG, added, curve), 0);
    expectSamePoint(normalized(added), normalized(times(modN(sum.get()), curve.g)));

    kvat_ec_point doubled;
    kvat_ecDouble(kG, doubled, curve);
    Bn twice = newBn();
    BN_lshift1(twice.get(), toBn(k).get());
    expectSamePoint(normalized(doubled), normalized(times(modN(twice.get()), curve.g)));
  }
  expectSamePoint(normalized(times(n.m, curve.g)), kvat_ec_infinity);
  expectSamePoint(normalized(times({}, curve.g)), kvat_ec_infinity);
}

TEST_P(Curve, AdditionHandlesEqualOppositeAndInfinitePoints) {
  const kvat_ec_point P = times(randomScalar(), curve.g);

  kvat_ec_point out = kvat_ec_infinity;
  // Adding a point to itself returns 1 and leaves out as it was, so the sentinel shows that
  // nothing was written.
  EXPECT_EQ(kvat_ecAdd(P, P, out, curve), 1);
  expectSamePoint(out, kvat_ec_infinity);  // left unchanged
  EXPECT_EQ(kvat_ecAdd(P, normalized(P), out, curve), 1);  // equal as projective points

  kvat_ec_point minus = normalized(P);
  // Computing 0 − y mod p gives the point's negative. Adding it to P should give Z = 0.
  kvat_mpSubMod(kvat_mp_number{}, minus.y, minus.y, p.m);
  ASSERT_EQ(kvat_ecAdd(P, minus, out, curve), 0);
  EXPECT_TRUE(kvat_mpIsZero(out.z));
  expectSamePoint(normalized(out), kvat_ec_infinity);

  // With infinity on either side, the sum is the other point, coordinate for coordinate.
  ASSERT_EQ(kvat_ecAdd(kvat_ec_infinity, P, out, curve), 0);
  expectSamePoint(out, P);
  ASSERT_EQ(kvat_ecAdd(P, kvat_ec_infinity, out, curve), 0);
  expectSamePoint(out, P);
  kvat_ecDouble(kvat_ec_infinity, out, curve);
  EXPECT_TRUE(kvat_mpIsZero(out.z));
}

// Scalars congruent to 2 and -2 modulo n make the last step of the multiplication add P
// to P (code 1) or -P to -P (code 2); which multiple of n gets there depends on n mod 4,
// because the last non-adjacent-form digit is +1 for k = 1 and -1 for k = 3 (mod 4).
TEST_P(Curve, ScalarMulTellsWhichAdditionMetEqualPoints) {
  const bool nIsOneModFour = BN_mod_word(ref.n.get(), 4) == 1;
  // The lambda builds times·n + delta. Because n is odd, n mod 4 is 1 or 3. With n ≡ 1: 3n+2 ≡ 1
  // and n−2 ≡ 3 (mod 4). With n ≡ 3: n+2 ≡ 1 and 3n−2 ≡ 3. Either way the scalars are ≡ 2 and ≡ −2
  // mod n.
  auto multipleOfNPlus = [&](BN_ULONG times, long delta) {
    Bn k = newBn();
    BN_copy(k.get(), ref.n.get());
    BN_mul_word(k.get(), times);
    if (delta > 0) BN_add_word(k.get(), delta);
    if (delta < 0) BN_sub_word(k.get(), -delta);
    return fromBn(k.get());
  };
  kvat_ec_point out;
  EXPECT_EQ(kvat_ecScalarMul(multipleOfNPlus(nIsOneModFour ? 3 : 1, 2), curve.g, out, curve), 1);
  EXPECT_EQ(kvat_ecScalarMul(multipleOfNPlus(nIsOneModFour ? 1 : 3, -2), curve.g, out, curve), 2);
}

INSTANTIATE_TEST_SUITE_P(Curves, Curve, ::testing::Values("BuiltIn", "P256"));

// Both p and n must be probable primes with 257 to 260 bits, and n must fit in exactly 33 bytes.
TEST(BuiltInCurve, IsAPrimeOrderCurveOfTheRequiredSize) {
  ASSERT_EQ(std::strlen(kBuiltInCurveText), 338u);
  BnCtx ctx(BN_CTX_new());
  const CurveNumbers c = parseCurveText(kBuiltInCurveText);
  EXPECT_EQ(BN_check_prime(c.p.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_check_prime(c.n.get(), ctx.get(), nullptr), 1);
  for (const Bn* x : {&c.p, &c.n}) {
    EXPECT_GE(BN_num_bits(x->get()), 257);
    EXPECT_LE(BN_num_bits(x->get()), 260);
  }
  EXPECT_EQ(BN_num_bytes(c.n.get()), 33);
  EXPECT_GE(BN_get_word(c.p.get()) & 0xFFFFFFFF, 2u);
  // G on the curve, order n, non-singular.
  Group group = openSslGroup(c);
  EXPECT_EQ(EC_GROUP_check(group.get(), ctx.get()), 1);
}

TEST(BuiltInCurve, PreparationRefusesAnEvenOrderOrAnUnusablePrime) {
  struct Case {
    const char* name;
    int field;  // 0: p, 5: n
    const char* value;
    int result;
  } cases[] = {
      {"even order", 5, "284A6836CD6DF87452AA9D17A4DB8E2A9EEFD4AC60E95452A96AF081D206096C8", 1},
      {"prime with lowest word 1", 0, "10000000000000000000000000000000000000000000000000000000000000001", 2},
      {"even prime", 0, "284A6836CD6DF87452AA9D17A4DB8E2A88E9BC68249E7BDFB51713FE4745C7DDC", 2},
  };
  for (const Case& c : cases) {
    kvat_mp_modulus p{}, n{};
    kvat_ec_curve curve{};
    curve.p = &p;
    curve.n = &n;
    // The parse result is ignored here. One modulus is then overwritten, and preparation reports 1
    // for a bad order or 2 for a bad prime.
    kvat_ecParseParameters(kBuiltInCurveText, curve);
    kvat_mpFromHex(c.value, c.field == 0 ? p.m : n.m);
    EXPECT_EQ(kvat_ecPrepareCurve(curve), c.result) << c.name;
  }
}

}  // namespace
