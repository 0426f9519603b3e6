// CBC over several independent chains at once.  A sector's CBC encryption is one
// serial chain: every block waits for the previous one's last round, so a single
// chain keeps AES-NI's pipeline a fraction busy.  Sectors are independent chains, and
// interleaving the blocks of eight of them fills the pipeline.  Decryption needs no
// second chain: the blocks of one chain decrypt independently.
//
// On a CPU with VAES and AVX-512 the wide code here holds four blocks per register:
// four chains side by side for encryption, four consecutive blocks of one chain for
// decryption.  Without them the interleaved SSE code serves; where libIPSec_MB is built
// in, its jobs are a road of their own.  Contexts served by libcrypto take one block
// call after the other.
#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/kernel/aes_backend.h"

#ifdef KVAT_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>

#include <memory>
#endif

namespace {

using u8 = std::uint8_t;

#define KVAT_AESNI __attribute__((target("aes,sse2")))

KVAT_AESNI inline __m128i load(const u8* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

KVAT_AESNI inline void store(u8* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

bool served_by_aesni(const aes_context* ctx) {
  return ctx->backend == static_cast<std::uint32_t>(aes_backend::aesni);
}

// ---- one block call after the other --------------------------------------------

void single_block_encrypt(const aes_context* ctx, const u8* src, u8* dest, const u8* iv,
                          unsigned blocks) {
  u8 chain[16], block[16];
  std::memcpy(chain, iv, 16);
  for (unsigned i = 0; i < blocks; i++) {
    std::memcpy(block, src + 16 * i, 16);
    for (int j = 0; j < 16; j++) block[j] ^= chain[j];
    aes_encrypt(ctx, block, chain);
    std::memcpy(dest + 16 * i, chain, 16);
  }
}

// From the last block to the first, so that in place the ciphertext block a later
// one chains on is still there.
void single_block_decrypt(const aes_context* ctx, const u8* src, u8* dest, const u8* iv,
                          unsigned blocks) {
  u8 block[16];
  for (unsigned i = blocks; i-- > 0;) {
    aes_decrypt(ctx, src + 16 * i, block);
    const u8* chain = i > 0 ? src + 16 * (i - 1) : iv;
    for (int j = 0; j < 16; j++) block[j] ^= chain[j];
    std::memcpy(dest + 16 * i, block, 16);
  }
}

// ---- interleaved AES-NI ----------------------------------------------------------

// Lanes chains side by side: each round key is loaded once for all of them.  Each
// lane reads its source block before it writes the destination block of the same
// index, so a lane may run in place.
template <int Rounds, int Lanes>
KVAT_AESNI void encrypt_lanes(const u8* keys, const u8* const src[], u8* const dest[],
                              const u8 (*iv)[16], unsigned blocks) {
  __m128i state[Lanes];
#pragma GCC unroll 8
  for (int l = 0; l < Lanes; l++) state[l] = load(iv[l]);
  for (unsigned i = 0; i < blocks; i++) {
    const __m128i first = load(keys);
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; l++) {
      state[l] = _mm_xor_si128(state[l], _mm_xor_si128(load(src[l] + 16 * i), first));
    }
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; r++) {
      const __m128i key = load(keys + 16 * r);
#pragma GCC unroll 8
      for (int l = 0; l < Lanes; l++) state[l] = _mm_aesenc_si128(state[l], key);
    }
    const __m128i last = load(keys + 16 * Rounds);
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; l++) {
      state[l] = _mm_aesenclast_si128(state[l], last);
      store(dest[l] + 16 * i, state[l]);
    }
  }
}

template <int Rounds>
void encrypt_interleaved(const aes_context* ctx, const u8* const src[], u8* const dest[],
                         const u8 (*iv)[16], unsigned chains, unsigned blocks) {
  const u8* keys = ctx->enc_schedule;
  unsigned k = 0;
  for (; k + 8 <= chains; k += 8) encrypt_lanes<Rounds, 8>(keys, src + k, dest + k, iv + k, blocks);
  switch (chains - k) {
    case 7: encrypt_lanes<Rounds, 7>(keys, src + k, dest + k, iv + k, blocks); break;
    case 6: encrypt_lanes<Rounds, 6>(keys, src + k, dest + k, iv + k, blocks); break;
    case 5: encrypt_lanes<Rounds, 5>(keys, src + k, dest + k, iv + k, blocks); break;
    case 4: encrypt_lanes<Rounds, 4>(keys, src + k, dest + k, iv + k, blocks); break;
    case 3: encrypt_lanes<Rounds, 3>(keys, src + k, dest + k, iv + k, blocks); break;
    case 2: encrypt_lanes<Rounds, 2>(keys, src + k, dest + k, iv + k, blocks); break;
    case 1: encrypt_lanes<Rounds, 1>(keys, src + k, dest + k, iv + k, blocks); break;
    default: break;
  }
}

// Eight blocks of one chain per pass, from the first to the last.  In place the pass
// overwrites ciphertext blocks, so the one the next pass chains on is kept in a
// register.  The chaining XOR is folded into the last round's key.
template <int Rounds>
KVAT_AESNI void decrypt_chain(const u8* keys, const u8* src, u8* dest, const u8* iv,
                              unsigned blocks) {
  __m128i previous = load(iv);
  const __m128i first = load(keys);
  const __m128i last = load(keys + 16 * Rounds);
  unsigned i = 0;
  for (; i + 8 <= blocks; i += 8) {
    __m128i cipher[8], state[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      cipher[j] = load(src + 16 * (i + j));
      state[j] = _mm_xor_si128(cipher[j], first);
    }
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; r++) {
      const __m128i key = load(keys + 16 * r);
#pragma GCC unroll 8
      for (int j = 0; j < 8; j++) state[j] = _mm_aesdec_si128(state[j], key);
    }
    store(dest + 16 * i, _mm_aesdeclast_si128(state[0], _mm_xor_si128(last, previous)));
#pragma GCC unroll 8
    for (int j = 1; j < 8; j++) {
      store(dest + 16 * (i + j), _mm_aesdeclast_si128(state[j], _mm_xor_si128(last, cipher[j - 1])));
    }
    previous = cipher[7];
  }
  for (; i < blocks; i++) {
    const __m128i cipher = load(src + 16 * i);
    __m128i state = _mm_xor_si128(cipher, first);
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; r++) state = _mm_aesdec_si128(state, load(keys + 16 * r));
    store(dest + 16 * i, _mm_aesdeclast_si128(state, _mm_xor_si128(last, previous)));
    previous = cipher;
  }
}

void decrypt_interleaved(const aes_context* ctx, const u8* const src[], u8* const dest[],
                         const u8 (*iv)[16], unsigned chains, unsigned blocks) {
  for (unsigned k = 0; k < chains; k++) {
    if (ctx->rounds == 10) {
      decrypt_chain<10>(ctx->dec_schedule, src[k], dest[k], iv[k], blocks);
    } else {
      decrypt_chain<14>(ctx->dec_schedule, src[k], dest[k], iv[k], blocks);
    }
  }
}

// ---- wide: VAES over AVX-512 registers of four blocks -----------------------------

#define KVAT_VAES __attribute__((target("vaes,avx512f,aes,sse2")))

// GCC's AVX-512 intrinsics start some results from a deliberately undefined register,
// which its own uninitialised-use warnings take for a fault.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// VAES and AVX-512F, and an operating system that saves the AVX-512 registers (XCR0
// bits 1, 2 and 5 to 7).
bool detect_wide_aes() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ebx & bit_AVX512F) || !(ecx & bit_VAES)) return false;
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & 0xE6) == 0xE6;
}

bool cpu_has_wide_aes() {
  static const bool has = detect_wide_aes();
  return has;
}

template <int Rounds>
KVAT_VAES inline void broadcast_keys(const u8* keys, __m512i (&round_keys)[Rounds + 1]) {
#pragma GCC unroll 15
  for (int r = 0; r <= Rounds; r++) round_keys[r] = _mm512_broadcast_i32x4(load(keys + 16 * r));
}

// Block i of four chains in one register, one chain per 128-bit lane.
KVAT_VAES inline __m512i gather(const u8* const p[4], unsigned offset) {
  __m512i v = _mm512_castsi128_si512(load(p[0] + offset));
  v = _mm512_inserti32x4(v, load(p[1] + offset), 1);
  v = _mm512_inserti32x4(v, load(p[2] + offset), 2);
  return _mm512_inserti32x4(v, load(p[3] + offset), 3);
}

KVAT_VAES inline void scatter(u8* const p[4], unsigned offset, __m512i v) {
  store(p[0] + offset, _mm512_castsi512_si128(v));
  store(p[1] + offset, _mm512_extracti32x4_epi32(v, 1));
  store(p[2] + offset, _mm512_extracti32x4_epi32(v, 2));
  store(p[3] + offset, _mm512_extracti32x4_epi32(v, 3));
}

// 4 * Registers chains side by side.  As in the SSE lanes, each lane reads its source
// block before it writes the destination block of the same index.
template <int Rounds, int Registers>
KVAT_VAES void encrypt_wide_lanes(const u8* keys, const u8* const src[], u8* const dest[],
                                  const u8 (*iv)[16], unsigned blocks) {
  __m512i round_keys[Rounds + 1];
  broadcast_keys<Rounds>(keys, round_keys);
  __m512i state[Registers];
#pragma GCC unroll 8
  for (int w = 0; w < Registers; w++) {
    const u8* ivs[4] = {iv[4 * w], iv[4 * w + 1], iv[4 * w + 2], iv[4 * w + 3]};
    state[w] = gather(ivs, 0);
  }
  for (unsigned i = 0; i < blocks; i++) {
#pragma GCC unroll 8
    for (int w = 0; w < Registers; w++) {
      state[w] = _mm512_xor_si512(state[w], _mm512_xor_si512(gather(src + 4 * w, 16 * i), round_keys[0]));
    }
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; r++) {
#pragma GCC unroll 8
      for (int w = 0; w < Registers; w++) state[w] = _mm512_aesenc_epi128(state[w], round_keys[r]);
    }
#pragma GCC unroll 8
    for (int w = 0; w < Registers; w++) {
      state[w] = _mm512_aesenclast_epi128(state[w], round_keys[Rounds]);
      scatter(dest + 4 * w, 16 * i, state[w]);
    }
  }
}

template <int Rounds>
void encrypt_wide(const aes_context* ctx, const u8* const src[], u8* const dest[],
                  const u8 (*iv)[16], unsigned chains, unsigned blocks) {
  const u8* keys = ctx->enc_schedule;
  unsigned k = 0;
  for (; k + 32 <= chains; k += 32) encrypt_wide_lanes<Rounds, 8>(keys, src + k, dest + k, iv + k, blocks);
  if (k + 16 <= chains) {
    encrypt_wide_lanes<Rounds, 4>(keys, src + k, dest + k, iv + k, blocks);
    k += 16;
  }
  if (k + 8 <= chains) {
    encrypt_wide_lanes<Rounds, 2>(keys, src + k, dest + k, iv + k, blocks);
    k += 8;
  }
  if (k + 4 <= chains) {
    encrypt_wide_lanes<Rounds, 1>(keys, src + k, dest + k, iv + k, blocks);
    k += 4;
  }
  if (k < chains) encrypt_interleaved<Rounds>(ctx, src + k, dest + k, iv + k, chains - k, blocks);
}

// Thirty-two blocks of one chain per pass, in eight registers of four.  The block
// each one chains on is its register shifted by one lane, the lane shifted in coming
// from the register before (for the first, from the pass before or the IV): in place
// the pass overwrites its ciphertext only after it has read all of it.
template <int Rounds>
KVAT_VAES void decrypt_chain_wide(const u8* keys, const u8* src, u8* dest, const u8* iv,
                                  unsigned blocks) {
  constexpr int kRegisters = 8;
  __m512i round_keys[Rounds + 1];
  broadcast_keys<Rounds>(keys, round_keys);
  __m512i previous = _mm512_broadcast_i32x4(load(iv));
  unsigned i = 0;
  for (; i + 4 * kRegisters <= blocks; i += 4 * kRegisters) {
    __m512i cipher[kRegisters], state[kRegisters];
#pragma GCC unroll 8
    for (int w = 0; w < kRegisters; w++) {
      cipher[w] = _mm512_loadu_si512(src + 16 * (i + 4 * w));
      state[w] = _mm512_xor_si512(cipher[w], round_keys[0]);
    }
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; r++) {
#pragma GCC unroll 8
      for (int w = 0; w < kRegisters; w++) state[w] = _mm512_aesdec_epi128(state[w], round_keys[r]);
    }
#pragma GCC unroll 8
    for (int w = 0; w < kRegisters; w++) {
      const __m512i chain = _mm512_alignr_epi64(cipher[w], w == 0 ? previous : cipher[w - 1], 6);
      state[w] = _mm512_aesdeclast_epi128(state[w], _mm512_xor_si512(round_keys[Rounds], chain));
      _mm512_storeu_si512(dest + 16 * (i + 4 * w), state[w]);
    }
    previous = cipher[kRegisters - 1];
  }
  if (i < blocks) {
    u8 chain[16];
    store(chain, _mm512_extracti32x4_epi32(previous, 3));
    decrypt_chain<Rounds>(keys, src + 16 * i, dest + 16 * i, chain, blocks - i);
  }
}

void decrypt_wide(const aes_context* ctx, const u8* const src[], u8* const dest[],
                  const u8 (*iv)[16], unsigned chains, unsigned blocks) {
  for (unsigned k = 0; k < chains; k++) {
    if (ctx->rounds == 10) {
      decrypt_chain_wide<10>(ctx->dec_schedule, src[k], dest[k], iv[k], blocks);
    } else {
      decrypt_chain_wide<14>(ctx->dec_schedule, src[k], dest[k], iv[k], blocks);
    }
  }
}

#pragma GCC diagnostic pop

// ---- libIPSec_MB -------------------------------------------------------------------

#ifdef KVAT_HAVE_IPSEC_MB

// A manager keeps the lanes of jobs in flight and is not to be shared between
// threads: every thread that ciphers gets its own, with room for one burst of jobs.
struct IpsecMb {
  static constexpr unsigned kBurst = 64;
  struct Free {
    void operator()(IMB_MGR* manager) const { free_mb_mgr(manager); }
  };
  std::unique_ptr<IMB_MGR, Free> mgr;
  IMB_JOB jobs[kBurst]{};

  IpsecMb() : mgr(alloc_mb_mgr(0)) {
    if (mgr) init_mb_mgr_auto(mgr.get(), nullptr);
    if (mgr && imb_get_errno(mgr.get()) != 0) mgr.reset();
  }
};

IpsecMb* ipsec_mb() {
  thread_local IpsecMb state;
  return state.mgr ? &state : nullptr;
}

bool ipsec_mb_works() {
  static const bool works = [] {
    IpsecMb probe;
    return probe.mgr != nullptr;
  }();
  return works;
}

// The manager's code loads the round keys aligned.  The context promises no
// alignment, so a misplaced schedule is copied for the call and wiped after it.
struct alignas(16) AlignedSchedule {
  u8 bytes[sizeof(aes_context::enc_schedule)];
  ~AlignedSchedule() { explicit_bzero(bytes, sizeof bytes); }
};

const u8* aligned(const u8* schedule, AlignedSchedule& copy) {
  if (reinterpret_cast<std::uintptr_t>(schedule) % 16 == 0) return schedule;
  std::memcpy(copy.bytes, schedule, sizeof copy.bytes);
  return copy.bytes;
}

// The AES-NI schedules are those the manager's own key expansion makes: the round
// keys in order for encryption, reversed and passed through InvMixColumns for
// decryption.  At most one burst of chains; false when the manager refused the
// burst, which it checks whole before it ciphers any of it.
bool ipsec_mb_burst(IpsecMb& state, bool encrypt, const aes_context* ctx, const u8* keys,
                    const u8* const src[], u8* const dest[], const u8 (*iv)[16], unsigned chains,
                    unsigned length) {
  const IMB_KEY_SIZE_BYTES key_size = ctx->rounds == 10 ? IMB_KEY_128_BYTES : IMB_KEY_256_BYTES;
  for (unsigned k = 0; k < chains; k++) {
    IMB_JOB& job = state.jobs[k];
    job.enc_keys = keys;
    job.dec_keys = keys;
    job.key_len_in_bytes = key_size;
    job.src = src[k];
    job.dst = dest[k];
    job.cipher_start_src_offset_in_bytes = 0;
    job.msg_len_to_cipher_in_bytes = length;
    job.iv = iv[k];
    job.iv_len_in_bytes = 16;
  }
  return IMB_SUBMIT_CIPHER_BURST(state.mgr.get(), state.jobs, chains, IMB_CIPHER_CBC,
                                 encrypt ? IMB_DIR_ENCRYPT : IMB_DIR_DECRYPT, key_size) == chains;
}

#endif

}  // namespace

bool aes_chain_road_available(aes_chain_road road) {
  switch (road) {
    case aes_chain_road::single_block:
      return true;
    case aes_chain_road::interleaved:
      return aes_cpu_has_aesni();
    case aes_chain_road::wide:
      return aes_cpu_has_aesni() && cpu_has_wide_aes();
    case aes_chain_road::ipsec_mb:
#ifdef KVAT_HAVE_IPSEC_MB
      return aes_cpu_has_aesni() && ipsec_mb_works();
#else
      return false;
#endif
  }
  return false;
}

static void aes_cbc_chains_without_library(aes_chain_road road, bool encrypt, const aes_context* ctx,
                                           const u8* const src[], u8* const dest[],
                                           const u8 (*iv)[16], unsigned chains, unsigned blocks) {
  if (road == aes_chain_road::wide && aes_cpu_has_aesni() && cpu_has_wide_aes()) {
    if (!encrypt) {
      decrypt_wide(ctx, src, dest, iv, chains, blocks);
    } else if (ctx->rounds == 10) {
      encrypt_wide<10>(ctx, src, dest, iv, chains, blocks);
    } else {
      encrypt_wide<14>(ctx, src, dest, iv, chains, blocks);
    }
    return;
  }
  if (road != aes_chain_road::single_block && aes_cpu_has_aesni()) {
    if (!encrypt) {
      decrypt_interleaved(ctx, src, dest, iv, chains, blocks);
    } else if (ctx->rounds == 10) {
      encrypt_interleaved<10>(ctx, src, dest, iv, chains, blocks);
    } else {
      encrypt_interleaved<14>(ctx, src, dest, iv, chains, blocks);
    }
    return;
  }
  for (unsigned k = 0; k < chains; k++) {
    if (encrypt) {
      single_block_encrypt(ctx, src[k], dest[k], iv[k], blocks);
    } else {
      single_block_decrypt(ctx, src[k], dest[k], iv[k], blocks);
    }
  }
}

void aes_cbc_chains_with(aes_chain_road road, bool encrypt, const aes_context* ctx,
                         const u8* const src[], u8* const dest[], const u8 (*iv)[16],
                         unsigned chains, unsigned length) {
  const unsigned blocks = length / 16;
  if (blocks == 0 || chains == 0) return;
  if (!served_by_aesni(ctx)) road = aes_chain_road::single_block;
#ifdef KVAT_HAVE_IPSEC_MB
  if (road == aes_chain_road::ipsec_mb) {
    if (IpsecMb* state = ipsec_mb()) {
      AlignedSchedule copy;
      const u8* keys = aligned(encrypt ? ctx->enc_schedule : ctx->dec_schedule, copy);
      for (unsigned k = 0; k < chains; k += IpsecMb::kBurst) {
        const unsigned n = chains - k < IpsecMb::kBurst ? chains - k : IpsecMb::kBurst;
        // A refused burst takes the interleaved road; the manager wrote none of it.
        if (!ipsec_mb_burst(*state, encrypt, ctx, keys, src + k, dest + k, iv + k, n, blocks * 16)) {
          aes_cbc_chains_without_library(aes_chain_road::interleaved, encrypt, ctx, src + k,
                                         dest + k, iv + k, n, blocks);
        }
      }
      return;
    }
  }
#endif
  aes_cbc_chains_without_library(road, encrypt, ctx, src, dest, iv, chains, blocks);
}

// Chosen by the cipher benchmark (its per-road lines) on a machine with VAES and
// AVX-512, over the sector walk's batches of 32 sectors and over single sectors.
// There the wide code beats the rest both ways: encryption about 19 against 8 GB/s
// (AES-128; AES-256 16 against 6) of the SSE lanes and 4 to 8 of libIPSec_MB, whose
// every burst ends in a flush of part-filled lanes; decryption 24 to 31 against 20 to
// 27 of the library and 7 to 10 of the SSE code.  Without the wide instructions the
// library's decryption and the SSE lanes' encryption are the best left.
static aes_chain_road aes_encrypt_road() {
  static const aes_chain_road road = aes_chain_road_available(aes_chain_road::wide)
                                         ? aes_chain_road::wide
                                         : aes_chain_road::interleaved;
  return road;
}

static aes_chain_road aes_decrypt_road() {
  static const aes_chain_road road =
      aes_chain_road_available(aes_chain_road::wide)       ? aes_chain_road::wide
      : aes_chain_road_available(aes_chain_road::ipsec_mb) ? aes_chain_road::ipsec_mb
                                                           : aes_chain_road::interleaved;
  return road;
}

void aes_cbc_encrypt_chains(const aes_context* ctx, const u8* const src[], u8* const dest[],
                            const u8 (*iv)[16], unsigned chains, unsigned length) {
  aes_cbc_chains_with(aes_encrypt_road(), true, ctx, src, dest, iv, chains, length);
}

void aes_cbc_decrypt_chains(const aes_context* ctx, const u8* const src[], u8* const dest[],
                            const u8 (*iv)[16], unsigned chains, unsigned length) {
  aes_cbc_chains_with(aes_decrypt_road(), false, ctx, src, dest, iv, chains, length);
}
