// AES provider of the simulated kernel.  AES-NI serves every context when the CPU
// has it; otherwise libcrypto's portable AES does.  The choice is made per context
// at key setup, so the per-block calls take one predictable branch and nothing
// else beyond the rounds themselves.

#include "platform/kernel/aes_backend.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <new>

// The low-level AES_KEY interface is the only one of libcrypto that encrypts a
// single block into caller-owned key memory without allocations of its own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>

static_assert(sizeof(AES_KEY) <= sizeof(aes_context::enc_schedule));
static_assert(alignof(AES_KEY) <= alignof(aes_context));
static_assert(offsetof(aes_context, enc_schedule) % alignof(AES_KEY) == 0);
static_assert(offsetof(aes_context, dec_schedule) % alignof(AES_KEY) == 0);
static_assert(15 * 16 <= sizeof(aes_context::enc_schedule));

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

constexpr u32 kAesNi = static_cast<u32>(aes_backend::aesni);
constexpr u32 kOpenSsl = static_cast<u32>(aes_backend::openssl);

bool detect_aesni() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0 && (edx & bit_SSE2) != 0;
}

// ---- AES-NI ---------------------------------------------------------------------
// The context carries no alignment promise (the owner's allocator decides), so
// every access is an unaligned load or store.

#define KVAT_AESNI __attribute__((target("aes,sse2")))

KVAT_AESNI inline __m128i load(const u8* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

KVAT_AESNI inline void store(u8* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

KVAT_AESNI inline __m128i put(u8* p, __m128i v) {
  store(p, v);
  return v;
}

// One step of the key expansion: prev XOR its three left-shifted copies XOR the
// broadcast word from aeskeygenassist.
KVAT_AESNI inline __m128i expand_step(__m128i prev, __m128i word) {
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  return _mm_xor_si128(prev, word);
}

template <int rcon>
KVAT_AESNI inline __m128i next128(__m128i prev) {
  return expand_step(prev, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, rcon), 0xff));
}

// AES-256 alternates a step with the round constant (RotWord+SubWord of the
// previous key's last word) and one with SubWord alone.
template <int rcon>
KVAT_AESNI inline __m128i next256_even(__m128i prev2, __m128i prev) {
  return expand_step(prev2, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, rcon), 0xff));
}

KVAT_AESNI inline __m128i next256_odd(__m128i prev2, __m128i prev) {
  return expand_step(prev2, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev, 0), 0xaa));
}

// The round keys go straight into the context as they are made, so that no copy
// of them is left behind in this function's frame.
KVAT_AESNI void aesni_set_key(aes_context* ctx, const u8* key, int key_bits) {
  u8* enc = ctx->enc_schedule;
  int rounds;
  if (key_bits == 128) {
    rounds = 10;
    __m128i k = put(enc, load(key));
    k = put(enc + 16 * 1, next128<0x01>(k));
    k = put(enc + 16 * 2, next128<0x02>(k));
    k = put(enc + 16 * 3, next128<0x04>(k));
    k = put(enc + 16 * 4, next128<0x08>(k));
    k = put(enc + 16 * 5, next128<0x10>(k));
    k = put(enc + 16 * 6, next128<0x20>(k));
    k = put(enc + 16 * 7, next128<0x40>(k));
    k = put(enc + 16 * 8, next128<0x80>(k));
    k = put(enc + 16 * 9, next128<0x1b>(k));
    k = put(enc + 16 * 10, next128<0x36>(k));
  } else {
    rounds = 14;
    __m128i even = put(enc, load(key));
    __m128i odd = put(enc + 16 * 1, load(key + 16));
    even = put(enc + 16 * 2, next256_even<0x01>(even, odd));
    odd = put(enc + 16 * 3, next256_odd(odd, even));
    even = put(enc + 16 * 4, next256_even<0x02>(even, odd));
    odd = put(enc + 16 * 5, next256_odd(odd, even));
    even = put(enc + 16 * 6, next256_even<0x04>(even, odd));
    odd = put(enc + 16 * 7, next256_odd(odd, even));
    even = put(enc + 16 * 8, next256_even<0x08>(even, odd));
    odd = put(enc + 16 * 9, next256_odd(odd, even));
    even = put(enc + 16 * 10, next256_even<0x10>(even, odd));
    odd = put(enc + 16 * 11, next256_odd(odd, even));
    even = put(enc + 16 * 12, next256_even<0x20>(even, odd));
    odd = put(enc + 16 * 13, next256_odd(odd, even));
    even = put(enc + 16 * 14, next256_even<0x40>(even, odd));
  }
  // Decryption uses the equivalent inverse cipher: the round keys in reverse
  // order, the inner ones passed through InvMixColumns.
  u8* dec = ctx->dec_schedule;
  store(dec, load(enc + 16 * rounds));
  for (int i = 1; i < rounds; ++i) store(dec + 16 * i, _mm_aesimc_si128(load(enc + 16 * (rounds - i))));
  store(dec + 16 * rounds, load(enc));
  ctx->rounds = static_cast<u32>(rounds);
}

// ---- libcrypto --------------------------------------------------------------------

AES_KEY* openssl_key(u8* schedule) { return new (schedule) AES_KEY; }

const AES_KEY* openssl_key(const u8* schedule) {
  return std::launder(reinterpret_cast<const AES_KEY*>(schedule));
}

void openssl_set_key(aes_context* ctx, const u8* key, int key_bits) {
  // Neither call can fail for a valid length and non-null pointers.
  AES_set_encrypt_key(key, key_bits, openssl_key(ctx->enc_schedule));
  AES_set_decrypt_key(key, key_bits, openssl_key(ctx->dec_schedule));
  ctx->rounds = key_bits == 128 ? 10 : 14;
}

}  // namespace

bool aes_cpu_has_aesni() {
  static const bool has = detect_aesni();
  return has;
}

int aes_set_key_with(aes_context* ctx, const u8* key, int key_bits, aes_backend backend) {
  if (key_bits != 128 && key_bits != 256) return -1;
  switch (backend) {
    case aes_backend::aesni:
      if (!aes_cpu_has_aesni()) return -1;
      aesni_set_key(ctx, key, key_bits);
      ctx->backend = kAesNi;
      return 0;
    case aes_backend::openssl:
      openssl_set_key(ctx, key, key_bits);
      ctx->backend = kOpenSsl;
      return 0;
  }
  return -1;
}

int aes_set_key(aes_context* ctx, const u8* key, int key_bits, int /*flags*/) {
  return aes_set_key_with(ctx, key, key_bits,
                          aes_cpu_has_aesni() ? aes_backend::aesni : aes_backend::openssl);
}

// The AES-NI instructions below run only for contexts that aes_set_key_with gave
// to AES-NI, which it does only after cpuid reported the extension.

KVAT_AESNI void aes_encrypt(const aes_context* ctx, const u8 in[16], u8 out[16]) {
  if (ctx->backend == kAesNi) [[likely]] {
    const u8* k = ctx->enc_schedule;
    __m128i b = _mm_xor_si128(load(in), load(k));
    b = _mm_aesenc_si128(b, load(k + 16 * 1));
    b = _mm_aesenc_si128(b, load(k + 16 * 2));
    b = _mm_aesenc_si128(b, load(k + 16 * 3));
    b = _mm_aesenc_si128(b, load(k + 16 * 4));
    b = _mm_aesenc_si128(b, load(k + 16 * 5));
    b = _mm_aesenc_si128(b, load(k + 16 * 6));
    b = _mm_aesenc_si128(b, load(k + 16 * 7));
    b = _mm_aesenc_si128(b, load(k + 16 * 8));
    b = _mm_aesenc_si128(b, load(k + 16 * 9));
    if (ctx->rounds > 10) {
      b = _mm_aesenc_si128(b, load(k + 16 * 10));
      b = _mm_aesenc_si128(b, load(k + 16 * 11));
      b = _mm_aesenc_si128(b, load(k + 16 * 12));
      b = _mm_aesenc_si128(b, load(k + 16 * 13));
    }
    store(out, _mm_aesenclast_si128(b, load(k + 16 * ctx->rounds)));
    return;
  }
  AES_encrypt(in, out, openssl_key(ctx->enc_schedule));
}

KVAT_AESNI void aes_decrypt(const aes_context* ctx, const u8 in[16], u8 out[16]) {
  if (ctx->backend == kAesNi) [[likely]] {
    const u8* k = ctx->dec_schedule;
    __m128i b = _mm_xor_si128(load(in), load(k));
    b = _mm_aesdec_si128(b, load(k + 16 * 1));
    b = _mm_aesdec_si128(b, load(k + 16 * 2));
    b = _mm_aesdec_si128(b, load(k + 16 * 3));
    b = _mm_aesdec_si128(b, load(k + 16 * 4));
    b = _mm_aesdec_si128(b, load(k + 16 * 5));
    b = _mm_aesdec_si128(b, load(k + 16 * 6));
    b = _mm_aesdec_si128(b, load(k + 16 * 7));
    b = _mm_aesdec_si128(b, load(k + 16 * 8));
    b = _mm_aesdec_si128(b, load(k + 16 * 9));
    if (ctx->rounds > 10) {
      b = _mm_aesdec_si128(b, load(k + 16 * 10));
      b = _mm_aesdec_si128(b, load(k + 16 * 11));
      b = _mm_aesdec_si128(b, load(k + 16 * 12));
      b = _mm_aesdec_si128(b, load(k + 16 * 13));
    }
    store(out, _mm_aesdeclast_si128(b, load(k + 16 * ctx->rounds)));
    return;
  }
  AES_decrypt(in, out, openssl_key(ctx->dec_schedule));
}
