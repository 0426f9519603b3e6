// Points of a curve y^2 = x^3 + a x + b over a prime p in homogeneous projective
// coordinates, with Montgomery arithmetic modulo p, scalar multiplication by the
// non-adjacent form, and the textual curve parameters.
#pragma once

#include <string_view>

#include "lib/bignum288.h"

// (X : Y : Z) is the affine point (X/Z, Y/Z); Z = 0 is the point at infinity, stored
// as (0 : 1 : 0).  Inside the arithmetic the coordinates are in Montgomery form, but a
// point given in plain affine form (x : y : 1) is the same projective point and is
// used as it is.
struct kvat_ec_point {
  kvat_mp_number x;
  kvat_mp_number y;
  kvat_mp_number z;
};
static_assert(sizeof(kvat_ec_point) == 108);

struct kvat_ec_curve {
  kvat_mp_modulus* p;  // the prime
  kvat_mp_number a;    // plain
  kvat_mp_number b;    // plain; carried, not used by the arithmetic
  kvat_ec_point g;     // base point, plain affine
  kvat_mp_modulus* n;  // order of g
  kvat_mp_number a_mont;  // a R mod p
  kvat_mp_number b_mont;  // b R mod p
};

struct kvat_ec_key {
  const kvat_ec_curve* curve;
  kvat_ec_point q;  // public point, plain affine
};

extern const kvat_ec_point kvat_ec_infinity;

// out := 2P.
void kvat_ecDouble(const kvat_ec_point& p, kvat_ec_point& out, const kvat_ec_curve& curve);

// out := P1 + P2.  Returns 1 and leaves out unchanged when P1 and P2 are the same finite
// point (the formula does not double); otherwise 0.
int kvat_ecAdd(const kvat_ec_point& p1, const kvat_ec_point& p2, kvat_ec_point& out,
               const kvat_ec_curve& curve);

// out := k P.  0; 1 (or 2) when an addition of P (of -P) met equal points, which cannot
// happen for a point of prime order n and k < n - 1.
int kvat_ecScalarMul(const kvat_mp_number& k, const kvat_ec_point& p, kvat_ec_point& out,
                     const kvat_ec_curve& curve);

// P := (X/Z : Y/Z : 1) in plain affine coordinates; infinity becomes (0 : 1 : 0).
void kvat_ecNormalize(kvat_ec_point& p, const kvat_ec_curve& curve);

// Fills p, a, b, G.X, G.Y and n from a trusted text: a five-character field, a blank,
// then the six numbers in hexadecimal, each followed by a blank.  Returns 0.
int kvat_ecParseParameters(std::string_view text, kvat_ec_curve& curve);

// Completes both modulus records and the Montgomery forms of a and b; sets G.Z := 1.
// 0; 1 when the order is even; 2 when the prime is unusable.
int kvat_ecPrepareCurve(kvat_ec_curve& curve);
