#include "lib/bignum288.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr int kWords = KVAT_MP_WORDS;

int highestBit(const kvat_mp_number& x) {
  for (int i = kWords - 1; i >= 0; --i)
    if (x[i] != 0) return 32 * i + 31 - __builtin_clz(x[i]);
  return -1;
}

// a >= b
bool notBelow(const kvat_mp_number& a, const kvat_mp_number& b) {
  for (int i = kWords - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

const kvat_mp_number kvat_mp_one = {1};

int kvat_mpIsZero(const kvat_mp_number& x) {
  for (u32 w : x)
    if (w != 0) return 0;
  return 1;
}

int kvat_mpIncrement(kvat_mp_number& x) {
  for (u32& w : x)
    if (++w != 0) return 0;
  return 1;
}

u32 kvat_mpAdd(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r) {
  u64 carry = 0;
  for (int i = 0; i < kWords; ++i) {
    carry += u64{a[i]} + b[i];
    r[i] = static_cast<u32>(carry);
    carry >>= 32;
  }
  return static_cast<u32>(carry);
}

u32 kvat_mpSub(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r) {
  // a + ~b + 1: the carry out is set exactly when no borrow occurred.
  u64 carry = 1;
  for (int i = 0; i < kWords; ++i) {
    carry += u64{a[i]} + static_cast<u32>(~b[i]);
    r[i] = static_cast<u32>(carry);
    carry >>= 32;
  }
  return carry ? 0 : 1;
}

void kvat_mpSubMod(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r,
                   const kvat_mp_number& m) {
  if (kvat_mpSub(a, b, r)) kvat_mpAdd(r, m, r);
}

u32 kvat_mpMulWord(u32 w, const kvat_mp_number& a, kvat_mp_number& r) {
  u64 carry = 0;
  for (int i = 0; i < kWords; ++i) {
    carry += u64{a[i]} * w;
    r[i] = static_cast<u32>(carry);
    carry >>= 32;
  }
  return static_cast<u32>(carry);
}

void kvat_mpMontMul(const kvat_mp_number& a, const kvat_mp_number& b, kvat_mp_number& r,
                    const kvat_mp_modulus& modulus) {
  u32 t[2 * kWords] = {};

  // Schoolbook product: row i adds a * b[i] at word i; word i + 9 is still untouched.
  for (int i = 0; i < kWords; ++i) {
    u64 carry = 0;
    for (int j = 0; j < kWords; ++j) {
      carry += u64{a[j]} * b[i] + t[i + j];
      t[i + j] = static_cast<u32>(carry);
      carry >>= 32;
    }
    t[i + kWords] = static_cast<u32>(carry);
  }

  // Reduction: each step clears word i by adding a multiple of m; the carries of the
  // upper half chain through `top`, the bit above word 17.
  const kvat_mp_number& m = modulus.m;
  u32 top = 0;
  for (int i = 0; i < kWords; ++i) {
    const u32 u = t[i] * modulus.m_prime;
    u64 carry = 0;
    for (int j = 0; j < kWords; ++j) {
      carry += u64{u} * m[j] + t[i + j];
      t[i + j] = static_cast<u32>(carry);
      carry >>= 32;
    }
    carry += u64{t[i + kWords]} + top;
    t[i + kWords] = static_cast<u32>(carry);
    top = static_cast<u32>(carry >> 32);
  }

  kvat_mp_number result;
  for (int i = 0; i < kWords; ++i) result[i] = t[kWords + i];
  if (top || notBelow(result, m)) kvat_mpSub(result, m, result);
  r = result;
}

void kvat_mpModInverse(const kvat_mp_number& x, kvat_mp_number& r, const kvat_mp_modulus& modulus) {
  kvat_mp_number e = modulus.m;
  e[0] -= 2;  // kvat_mpInitModulus guarantees the lowest word is at least 2
  kvat_mp_number result = kvat_mp_one;
  kvat_mp_number power = x;
  for (int bit = 0; bit < KVAT_MP_BITS; ++bit) {
    if ((e[bit / 32] >> (bit % 32)) & 1) kvat_mpMontMul(result, power, result, modulus);
    kvat_mpMontMul(power, power, power, modulus);
  }
  r = result;
}

int kvat_mpToNaf(const kvat_mp_number& k, kvat_naf_digits& digits) {
  // Standard recoding: an odd remainder takes the digit 2 - (x mod 4), which leaves an
  // even remainder; one extra word holds the carry of a trailing run of ones.
  std::array<u32, kWords + 1> x{};
  for (int i = 0; i < kWords; ++i) x[i] = k[i];

  int top = -1;
  for (int i = 0; i <= KVAT_MP_BITS; ++i) {
    int digit = 0;
    if (x[0] & 1) {
      digit = (x[0] & 2) ? -1 : 1;
      if (digit < 0) {
        for (u32& w : x)
          if (++w != 0) break;
      } else {
        x[0] &= ~u32{1};
      }
      top = i;
    }
    digits[i] = digit;
    for (int w = 0; w < kWords; ++w) x[w] = (x[w] >> 1) | (x[w + 1] << 31);
    x[kWords] >>= 1;
  }
  return top;
}

void kvat_mpFromHex(std::string_view text, kvat_mp_number& x) {
  x = {};
  for (int w = 0; w < kWords && !text.empty(); ++w) {
    const std::size_t take = text.size() > 8 ? 8 : text.size();
    u32 value = 0;
    for (char c : text.substr(text.size() - take)) value = (value << 4) | hexDigit(c);
    x[w] = value;
    text.remove_suffix(take);
  }
}

int kvat_mpInitModulus(kvat_mp_modulus& modulus) {
  const kvat_mp_number& m = modulus.m;
  if ((m[0] & 1) == 0) return 1;
  if (m[0] < 2) return 99;

  const int n = highestBit(m);
  modulus.byte_length = static_cast<u32>(n / 8 + 1);

  // 2^576 mod m by doubling 2^n; the value stays below m, so one subtraction after each
  // doubling suffices.
  kvat_mp_number v{};
  v[n / 32] = u32{1} << (n % 32);
  for (int i = 0; i < 2 * KVAT_MP_BITS - n; ++i) {
    const u32 carry = kvat_mpAdd(v, v, v);
    if (carry || notBelow(v, m)) kvat_mpSub(v, m, v);
  }
  modulus.r2 = v;

  // Newton's iteration for the inverse modulo 2^32: each step doubles the correct bits,
  // starting from 3 correct bits for any odd number.
  u32 inverse = m[0];
  for (int i = 0; i < 4; ++i) inverse *= 2 - m[0] * inverse;
  modulus.m_prime = 0u - inverse;
  return 0;
}
