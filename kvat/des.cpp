// Extended DES, table-driven.
//
// Bit arrangement.  A block is held as two little-endian words (word 0 = bytes 0-3).
// Five masked exchanges turn them into the two DES halves with half bit k (FIPS
// numbering, 1 = most significant) in word bit k-1; rotating each half left by one
// then puts half bit k in word bit k mod 32.  In that form the six expansion bits of
// S-boxes 1, 3, 5, 7 are word bits 0-5, 8-13, 16-21, 24-29, and those of S-boxes 2, 4,
// 6, 8 are the same bit ranges of the word rotated right by four, index bit 0 being
// the first (most significant) input bit of the S-box.  A round therefore needs no
// expansion: it XORs the subkey into the half and makes eight table lookups.
//
// A subkey is stored in the same form: word 0 holds the key bits of S-boxes 1, 3, 5,
// 7 at the windows of the unrotated half, word 1 those of S-boxes 2, 4, 6, 8 placed
// so that rotating (half XOR word 1) right by four brings them to the windows.
//
// All tables are computed at compile time from the FIPS 46 definitions below.

#include "des.h"

#include <array>
#include <bit>
#include <cstddef>

namespace {

using u32 = std::uint32_t;
using sp_table_set = std::array<std::array<u32, 64>, 8>;

// ---- FIPS 46 definitions ------------------------------------------------------------

// S1 to S8, each 4 rows of 16 columns.
constexpr unsigned char fips_sbox[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11},
};

// P: output bit i+1 is input bit fips_p[i].
constexpr unsigned char fips_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                                      2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

// PC-1: C is key bits fips_pc1[0..27], D is key bits fips_pc1[28..55].
constexpr unsigned char fips_pc1[56] = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
                                        10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
                                        63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
                                        14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};

// PC-2: subkey bit i+1 is bit fips_pc2[i] of C followed by D.
constexpr unsigned char fips_pc2[48] = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
                                        23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
                                        41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                        44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Per round: 0 where C and D rotate by one position, 1 where by two.
constexpr unsigned char shifts2[16] = {0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0};

// ---- round tables ----------------------------------------------------------------

// Word position of the subkey bit that meets expansion bit `k` (0-5) of S-box `s`
// (0-7): in subkey word 0 for S-boxes 1, 3, 5, 7 and, counted in the right-rotated
// form, in word 1 for the others.
constexpr int window_bit(int s, int k) { return 8 * (s / 2) + k; }

// Word position (in the rotated half) of bit `i` (1-32) of the round function's
// output after P.
constexpr int p_output_position(int input_bit) {
  for (int i = 0; i < 32; ++i)
    if (fips_p[i] == input_bit) return (i + 1) % 32;
  return -1;
}

// One table set from a 256-byte description block: 64 entries of 4 bytes in FIPS
// print order (entry 16 x row + column), byte b holding S-box 2b+1 in its low and
// S-box 2b+2 in its high nibble.
constexpr sp_table_set build_sp_set(const unsigned char* block) {
  sp_table_set set{};
  for (int s = 0; s < 8; ++s) {
    for (int index = 0; index < 64; ++index) {
      auto bit = [index](int k) { return (index >> k) & 1; };  // k = 0 is input bit 1
      const int row = 2 * bit(0) + bit(5);
      const int column = 8 * bit(1) + 4 * bit(2) + 2 * bit(3) + bit(4);
      const unsigned char packed = block[4 * (16 * row + column) + s / 2];
      const int value = s % 2 == 0 ? packed & 0x0f : packed >> 4;
      u32 word = 0;
      for (int q = 0; q < 4; ++q)
        if ((value >> (3 - q)) & 1) word |= u32{1} << p_output_position(4 * s + q + 1);
      set[s][index] = word;
    }
  }
  return set;
}

constexpr std::array<unsigned char, 256> fips_sbox_description() {
  std::array<unsigned char, 256> block{};
  for (int entry = 0; entry < 64; ++entry)
    for (int b = 0; b < 4; ++b)
      block[4 * entry + b] =
          static_cast<unsigned char>(fips_sbox[2 * b][entry] | (fips_sbox[2 * b + 1][entry] << 4));
  return block;
}

constexpr sp_table_set fips_sp_set = build_sp_set(fips_sbox_description().data());

// Set 0 serves the odd rounds, set 1 the even rounds.  Only set_sboxes writes them.
constinit std::array<sp_table_set, 2> des_SPtrans = {fips_sp_set, fips_sp_set};

// ---- key schedule tables ---------------------------------------------------------

// The 28-bit registers hold C (and D) with bit k+1 in register bit k.  PC-2 ignores
// four positions of each; the other 24 fall into four 6-bit groups, taken in
// ascending order, that index the tables below.
struct group_positions {
  int pos[8][6];  // register bit of index bit m of group g; groups 0-3 in C, 4-7 in D
};

constexpr group_positions pc2_groups() {
  group_positions g{};
  for (int reg = 0; reg < 2; ++reg) {
    int n = 0;
    for (int bit = 1; bit <= 28; ++bit) {
      bool used = false;
      for (int i = 0; i < 48; ++i) used = used || fips_pc2[i] == 28 * reg + bit;
      if (used) {
        g.pos[4 * reg + n / 6][n % 6] = bit - 1;
        ++n;
      }
    }
  }
  return g;
}

constexpr group_positions skb_groups = pc2_groups();

// The table entries are laid out for the assembly in des_set_key: from C groups the
// bits of S-boxes 1 and 3 land in the low half (as in subkey word 0) and those of
// S-boxes 2 and 4 in the high half (as in the rotated word 1); from D groups the same
// for S-boxes 5, 7 and 6, 8, each 16 bits below their final place in word 0.
constexpr int skb_entry_bit(int subkey_bit) {
  const int s = subkey_bit / 6, k = subkey_bit % 6;
  return (s % 2 ? 16 : 0) + window_bit(s % 4, k);
}

constexpr std::array<std::array<u32, 64>, 8> build_skb() {
  std::array<std::array<u32, 64>, 8> skb{};
  for (int g = 0; g < 8; ++g) {
    for (int index = 0; index < 64; ++index) {
      u32 word = 0;
      for (int m = 0; m < 6; ++m) {
        if (!((index >> m) & 1)) continue;
        const int cd_bit = 28 * (g / 4) + skb_groups.pos[g][m] + 1;
        for (int i = 0; i < 48; ++i)
          if (fips_pc2[i] == cd_bit) word |= u32{1} << skb_entry_bit(i);
      }
      skb[g][index] = word;
    }
  }
  return skb;
}

constexpr std::array<std::array<u32, 64>, 8> des_skb = build_skb();

// The six bits of each group gathered from a register by shifts and masks.
constexpr u32 skb_index(int g, u32 r) {
  switch (g) {
    case 0: return r & 0x3f;
    case 1: return ((r >> 6) & 0x03) | ((r >> 7) & 0x3c);
    case 2: return ((r >> 13) & 0x0f) | ((r >> 14) & 0x30);
    case 3: return ((r >> 20) & 0x01) | ((r >> 21) & 0x06) | ((r >> 22) & 0x38);
    case 4: return r & 0x3f;
    case 5: return ((r >> 7) & 0x03) | ((r >> 8) & 0x3c);
    case 6: return (r >> 15) & 0x3f;
    default: return ((r >> 21) & 0x0f) | ((r >> 22) & 0x30);
  }
}

constexpr bool gathers_match_groups() {
  for (int g = 0; g < 8; ++g)
    for (int m = 0; m < 6; ++m)
      if (skb_index(g, u32{1} << skb_groups.pos[g][m]) != u32{1} << m) return false;
  return true;
}
static_assert(gathers_match_groups(), "skb_index must gather the PC-2 groups");

// ---- block function --------------------------------------------------------------

// Swaps the bits of b selected by m with the bits of a selected by m << n.
inline void exchange(u32& a, u32& b, int n, u32 m) {
  const u32 t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

inline u32 round_f(u32 half, const des_ks_struct& k, const sp_table_set& sp) {
  const u32 u = half ^ k.ks.pad[0];
  const u32 t = std::rotr(half ^ k.ks.pad[1], 4);
  return sp[0][u & 0x3f] | sp[2][(u >> 8) & 0x3f] | sp[4][(u >> 16) & 0x3f] |
         sp[6][(u >> 24) & 0x3f] | sp[1][t & 0x3f] | sp[3][(t >> 8) & 0x3f] |
         sp[5][(t >> 16) & 0x3f] | sp[7][(t >> 24) & 0x3f];
}

// The block as two words (word 0 = bytes 0-3, little-endian).  Round n takes its
// subkey from ks1 when n is odd, from ks0 when n is even.
void des_encrypt(u32 data[2], const des_ks_struct* ks0, const des_ks_struct* ks1, int encrypt) {
  u32 a = data[0], b = data[1];

  // IP: afterwards a holds R0 and b holds L0.
  exchange(b, a, 4, 0x0f0f0f0f);
  exchange(a, b, 16, 0x0000ffff);
  exchange(b, a, 2, 0x33333333);
  exchange(a, b, 8, 0x00ff00ff);
  exchange(b, a, 1, 0x55555555);

  u32 r = std::rotl(a, 1), l = std::rotl(b, 1);
  const sp_table_set& odd = des_SPtrans[0];
  const sp_table_set& even = des_SPtrans[1];
  if (encrypt) {
    for (int i = 0; i < 16; i += 2) {
      l ^= round_f(r, ks1[i], odd);       // round i+1
      r ^= round_f(l, ks0[i + 1], even);  // round i+2
    }
  } else {
    for (int i = 15; i > 0; i -= 2) {
      l ^= round_f(r, ks0[i], even);     // round i+1
      r ^= round_f(l, ks1[i - 1], odd);  // round i
    }
  }

  // FP of R16 L16: the exchanges of IP undone in reverse order.
  a = std::rotr(l, 1);
  b = std::rotr(r, 1);
  exchange(b, a, 1, 0x55555555);
  exchange(a, b, 8, 0x00ff00ff);
  exchange(b, a, 2, 0x33333333);
  exchange(a, b, 16, 0x0000ffff);
  exchange(b, a, 4, 0x0f0f0f0f);
  data[0] = a;
  data[1] = b;
}

inline u32 load_le(const unsigned char* p) {
  return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}

inline void store_le(unsigned char* p, u32 v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

void des_set_key(const des_cblock* key, des_key_schedule schedule) {
  // PC-1 (it never selects the parity bits, the last bit of each byte).
  auto key_bit = [key](int n) { return u32{((*key)[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1u}; };
  u32 c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    c |= key_bit(fips_pc1[i]) << i;
    d |= key_bit(fips_pc1[28 + i]) << i;
  }

  for (int round = 0; round < 16; ++round) {
    // A left rotation of C and D moves each bit to a lower register position.
    const int n = shifts2[round] ? 2 : 1;
    c = ((c >> n) | (c << (28 - n))) & 0x0fffffff;
    d = ((d >> n) | (d << (28 - n))) & 0x0fffffff;

    const u32 s = des_skb[0][skb_index(0, c)] | des_skb[1][skb_index(1, c)] |
                  des_skb[2][skb_index(2, c)] | des_skb[3][skb_index(3, c)];
    const u32 t = des_skb[4][skb_index(4, d)] | des_skb[5][skb_index(5, d)] |
                  des_skb[6][skb_index(6, d)] | des_skb[7][skb_index(7, d)];
    schedule[round].ks.pad[0] = (s & 0x0000ffff) | (t << 16);
    schedule[round].ks.pad[1] = std::rotl((s >> 16) | (t & 0xffff0000), 4);
  }
}

int des_ecb_encrypt(const des_cblock* input, des_cblock* output, const des_key_schedule ks0,
                    const des_key_schedule ks1, int encrypt) {
  u32 data[2] = {load_le(*input), load_le(*input + 4)};
  des_encrypt(data, ks0, ks1, encrypt);
  store_le(*output, data[0]);
  store_le(*output + 4, data[1]);
  return 0;
}

void set_sboxes(const sboxes_type* sboxes) {
  des_SPtrans[0] = build_sp_set((*sboxes)[0]);
  des_SPtrans[1] = build_sp_set((*sboxes)[1]);
}
