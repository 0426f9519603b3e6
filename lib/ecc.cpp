#include "lib/ecc.h"

namespace {

using Number = kvat_mp_number;

// Field operations modulo the curve's prime, on Montgomery representatives.
struct Field {
  const kvat_mp_modulus& p;

  Number mul(const Number& a, const Number& b) const {
    Number r;
    kvat_mpMontMul(a, b, r, p);
    return r;
  }
  Number sub(const Number& a, const Number& b) const {
    Number r;
    kvat_mpSubMod(a, b, r, p.m);
    return r;
  }
  // Small multiples stay unreduced (below 8p); they only ever feed a product.
  static Number times(std::uint32_t w, const Number& a) {
    Number r;
    kvat_mpMulWord(w, a, r);
    return r;
  }
  static Number add(const Number& a, const Number& b) {
    Number r;
    kvat_mpAdd(a, b, r);
    return r;
  }
};

}  // namespace

const kvat_ec_point kvat_ec_infinity = {{}, {1}, {}};

void kvat_ecDouble(const kvat_ec_point& p, kvat_ec_point& out, const kvat_ec_curve& curve) {
  if (kvat_mpIsZero(p.z)) {
    out = p;
    return;
  }
  const Field f{*curve.p};
  // w = 3X^2 + aZ^2, s = YZ, B = XYs, h = w^2 - 8B;
  // X' = 2hs, Y' = w(4B - h) - 8Y^2s^2, Z' = 8s^3.
  // The multiples are applied to product operands so that every difference is taken
  // between fully reduced values.
  const Number w = Field::add(Field::times(3, f.mul(p.x, p.x)), f.mul(curve.a_mont, f.mul(p.z, p.z)));
  const Number s = f.mul(p.y, p.z);
  const Number xy = f.mul(p.x, p.y);
  const Number b8 = f.mul(Field::times(8, xy), s);
  const Number b4 = f.mul(Field::times(4, xy), s);
  const Number h = f.sub(f.mul(w, w), b8);
  const Number ys = f.mul(p.y, s);
  const Number ss = f.mul(s, s);

  out.x = f.mul(Field::times(2, h), s);
  out.y = f.sub(f.mul(w, f.sub(b4, h)), f.mul(Field::times(8, ys), ys));
  out.z = f.mul(Field::times(8, s), ss);
}

int kvat_ecAdd(const kvat_ec_point& p1, const kvat_ec_point& p2, kvat_ec_point& out,
               const kvat_ec_curve& curve) {
  if (kvat_mpIsZero(p1.z)) {
    out = p2;
    return 0;
  }
  if (kvat_mpIsZero(p2.z)) {
    out = p1;
    return 0;
  }
  const Field f{*curve.p};
  const Number u1 = f.mul(p2.x, p1.z);
  const Number u2 = f.mul(p1.x, p2.z);
  const Number s1 = f.mul(p2.y, p1.z);
  const Number s2 = f.mul(p1.y, p2.z);
  const Number zz = f.mul(p1.z, p2.z);
  const Number w = f.sub(u1, u2);
  const Number r = f.sub(s1, s2);
  if (kvat_mpIsZero(w) && kvat_mpIsZero(r)) return 1;

  // V = R^2 ZZ - W^2 (U1 + U2); X3 = W V; Y3 = R (U2 W^2 - V) - S2 W^3; Z3 = W^3 ZZ.
  // For P1 = -P2, W = 0 and Z3 = 0: the point at infinity.
  const Number ww = f.mul(w, w);
  const Number www = f.mul(ww, w);
  const Number v = f.sub(f.mul(f.mul(r, r), zz), f.mul(ww, Field::add(u1, u2)));
  out.x = f.mul(w, v);
  out.y = f.sub(f.mul(r, f.sub(f.mul(u2, ww), v)), f.mul(s2, www));
  out.z = f.mul(www, zz);
  return 0;
}

int kvat_ecScalarMul(const kvat_mp_number& k, const kvat_ec_point& p, kvat_ec_point& out,
                     const kvat_ec_curve& curve) {
  const kvat_ec_point plus = p;
  kvat_ec_point minus = p;
  kvat_mpSubMod(kvat_mp_number{}, p.y, minus.y, curve.p->m);

  kvat_naf_digits digits;
  const int top = kvat_mpToNaf(k, digits);
  kvat_ec_point acc = kvat_ec_infinity;
  for (int i = top; i >= 0; --i) {
    kvat_ecDouble(acc, acc, curve);
    if (digits[i] > 0 && kvat_ecAdd(acc, plus, acc, curve)) return 1;
    if (digits[i] < 0 && kvat_ecAdd(acc, minus, acc, curve)) return 2;
  }
  out = acc;
  return 0;
}

void kvat_ecNormalize(kvat_ec_point& p, const kvat_ec_curve& curve) {
  if (kvat_mpIsZero(p.z)) {
    p = kvat_ec_infinity;
    return;
  }
  // Z holds Z' R for the field value Z', so the inverse below is the plain 1/Z' and a
  // Montgomery product with it turns X = X' R into the plain X'/Z'.
  kvat_mp_number zInverse;
  kvat_mpModInverse(p.z, zInverse, *curve.p);
  kvat_mpMontMul(p.x, zInverse, p.x, *curve.p);
  kvat_mpMontMul(p.y, zInverse, p.y, *curve.p);
  p.z = kvat_mp_one;
}

int kvat_ecParseParameters(std::string_view text, kvat_ec_curve& curve) {
  kvat_mp_number* const fields[] = {&curve.p->m, &curve.a,   &curve.b,
                                    &curve.g.x,  &curve.g.y, &curve.n->m};
  text.remove_prefix(text.size() < 6 ? text.size() : 6);
  for (kvat_mp_number* field : fields) {
    const std::size_t end = text.find(' ');
    kvat_mpFromHex(text.substr(0, end), *field);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return 0;
}

int kvat_ecPrepareCurve(kvat_ec_curve& curve) {
  if (kvat_mpInitModulus(*curve.n) == 1) return 1;
  if (kvat_mpInitModulus(*curve.p) != 0) return 2;
  kvat_mpMontMul(curve.a, curve.p->r2, curve.a_mont, *curve.p);
  kvat_mpMontMul(curve.b, curve.p->r2, curve.b_mont, *curve.p);
  curve.g.z = kvat_mp_one;
  return 0;
}
