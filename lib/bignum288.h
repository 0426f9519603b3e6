// Fixed-width 288-bit unsigned arithmetic with Montgomery products modulo an odd
// number, for the elliptic-curve key wrapping.  Nothing here allocates; every
// operation accepts an output that is one of its inputs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr int KVAT_MP_WORDS = 9;
inline constexpr int KVAT_MP_BITS = 32 * KVAT_MP_WORDS;

// Nine 32-bit words, least significant first: word i holds bits 32i..32i+31.
using kvat_mp_number = std::array<std::uint32_t, KVAT_MP_WORDS>;

// A modulus m with what Montgomery products modulo m need (R = 2^288).
struct kvat_mp_modulus {
  kvat_mp_number m;
  std::uint32_t m_prime;       // -m^-1 mod 2^32 (of m's lowest word)
  kvat_mp_number r2;           // R^2 mod m
  std::uint32_t byte_length;   // index of m's highest set bit / 8 + 1
};
static_assert(sizeof(kvat_mp_modulus) == 20 * 4);

// The NAF digits of a 288-bit number, least significant first; the extra digit holds
// the carry out of the top bit.
using kvat_naf_digits = std::array<int, KVAT_MP_BITS + 1>;

extern const kvat_mp_number kvat_mp_one;

int kvat_mpIsZero(const kvat_mp_number& x);

// x := x + 1; 1 when x wrapped to 0.
int kvat_mpIncrement(kvat_mp_number& x);

// r := (a + b) mod 2^288; returns the carry out of bit 287.
std::uint32_t kvat_mpAdd(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r);

// r := (a - b) mod 2^288; returns 1 when a < b.
std::uint32_t kvat_mpSub(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r);

// r := a - b, plus m when the subtraction borrowed (for a, b below m: a - b mod m).
void kvat_mpSubMod(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r,
                   const kvat_mp_number& m);

// r := low 288 bits of a * w; returns the high 32 bits of the 320-bit product.
std::uint32_t kvat_mpMulWord(std::uint32_t w, const kvat_mp_number& a, kvat_mp_number& r);

// r := a * b * R^-1 mod m, fully reduced for operands below about 2^262 and a modulus
// of 257 to 264 bits (what the point arithmetic feeds it).
void kvat_mpMontMul(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r,
                    const kvat_mp_modulus& modulus);

// r := x^(m-2) by Montgomery products from plain 1: for x = X R mod m (X in Montgomery
// form) and a prime m this is the plain X^-1 mod m.
void kvat_mpModInverse(const kvat_mp_number& x, kvat_mp_number& r, const kvat_mp_modulus& modulus);

// Non-adjacent form of k; returns the index of the most significant non-zero digit,
// -1 for k = 0.
int kvat_mpToNaf(const kvat_mp_number& k, kvat_naf_digits& digits);

// Reads hexadecimal digits (either case) from the end of the text, 8 per word from
// word 0 up; digits before the last 72 are ignored.  The text is trusted to hold only
// digits.
void kvat_mpFromHex(std::string_view text, kvat_mp_number& x);

// Completes a modulus record whose m is set: byte length, R^2 mod m, m'.  0; 1 when m
// is even; 99 when m's lowest word is below 2.
int kvat_mpInitModulus(kvat_mp_modulus& modulus);
