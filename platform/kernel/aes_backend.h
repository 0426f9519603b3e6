// Platform-internal view of the AES provider: which implementation serves a
// context.  aes_set_key picks AES-NI when the CPU has it; tests use this header to
// exercise the libcrypto path as well.
#pragma once

#include "kernel/aes.h"

enum class aes_backend : std::uint32_t {
  aesni = 1,
  openssl = 2,
};

bool aes_cpu_has_aesni();

// aes_set_key with the implementation chosen by the caller.  Returns -1 for a key
// length other than 128 or 256 bits, or for AES-NI on a CPU without it.
int aes_set_key_with(aes_context* ctx, const std::uint8_t* key, int key_bits, aes_backend backend);

// How aes_cbc_*_chains serves an AES-NI context.  The public calls pick the fastest
// road the machine offers; tests run each road against libcrypto.
enum class aes_chain_road {
  single_block,  // one block call after the other, chain after chain
  interleaved,   // eight chains (encryption) or eight blocks (decryption) per AES-NI pass
  ipsec_mb,      // libIPSec_MB's multi-buffer jobs
  wide,          // VAES on AVX-512 registers: four chains (encryption) or four blocks of
                 // one chain (decryption) per register
};

// Whether the road can serve an AES-NI context on this machine and build.
bool aes_chain_road_available(aes_chain_road road);
// aes_cbc_*_chains through the given road; a road that is not available, or a
// context that is not served by AES-NI, takes the single-block road.
void aes_cbc_chains_with(aes_chain_road road, bool encrypt, const aes_context* ctx,
                         const std::uint8_t* const src[], std::uint8_t* const dest[],
                         const std::uint8_t (*iv)[16], unsigned chains, unsigned length);
