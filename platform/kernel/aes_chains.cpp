// CBC over several independent chains at once.  A sector's CBC encryption is one
// serial chain: every block waits for the previous one's last round, so a single
// chain keeps AES-NI's pipeline a fraction busy.  Sectors are independent chains, and
// interleaving the blocks of eight of them fills the pipeline.  Decryption needs no
// second chain: the blocks of one chain decrypt independently.
//
// Where libIPSec_MB is built in, its jobs decrypt for AES-NI contexts: its code uses
// the widest instructions the CPU has (VAES and AVX-512), which this file's SSE code
// cannot.  Encryption, and decryption without the library, take the interleaved SSE
// code here; contexts served by libcrypto take one block call after the other.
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
// AVX-512, over the sector walk's batches of 32 sectors.  For encryption the eight
// SSE lanes here keep up with libIPSec_MB's sixteen, whose every burst ends in a
// flush of part-filled lanes (AES-128 about 7.0 against 6.8 GB/s, AES-256 within the
// noise of each other), and they need no library.  Decryption needs no lanes, and
// there the library's wide code wins (about 11 against 7 to 9 GB/s).
static aes_chain_road aes_decrypt_road() {
  static const aes_chain_road road = aes_chain_road_available(aes_chain_road::ipsec_mb)
                                         ? aes_chain_road::ipsec_mb
                                         : aes_chain_road::interleaved;
  return road;
}

void aes_cbc_encrypt_chains(const aes_context* ctx, const u8* const src[], u8* const dest[],
                            const u8 (*iv)[16], unsigned chains, unsigned length) {
  aes_cbc_chains_with(aes_chain_road::interleaved, true, ctx, src, dest, iv, chains, length);
}

void aes_cbc_decrypt_chains(const aes_context* ctx, const u8* const src[], u8* const dest[],
                            const u8 (*iv)[16], unsigned chains, unsigned length) {
  aes_cbc_chains_with(aes_decrypt_road(), false, ctx, src, dest, iv, chains, length);
}
