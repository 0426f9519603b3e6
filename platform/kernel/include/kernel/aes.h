// AES (FIPS-197), one 16-byte block per call, one context for both directions.
// Backed by AES-NI where the CPU has it, else by OpenSSL's libcrypto.
#pragma once

// Deliberately free of kernel/types.h: the provider and its tests are compiled
// together with host headers, with which the kernel's type names collide.
#include <cstdint>

// The schedules hold the round keys in whatever form the serving implementation
// reads them; nothing outside aes.cpp interprets them.  The context is plain
// memory: its owner allocates, copies and wipes it, and no copy of the key lives
// anywhere else.  No alignment beyond the natural one is required.
struct aes_context {
  std::uint8_t enc_schedule[256];
  std::uint8_t dec_schedule[256];
  std::uint32_t rounds;   // 10 or 14
  std::uint32_t backend;  // which implementation serves this context
};

// key_bits is 128 or 256; flags is unused (callers pass 0).  Returns 0, or -1 for
// another length.
int aes_set_key(struct aes_context* ctx, const std::uint8_t* key, int key_bits, int flags);
// in and out may be the same block.
void aes_encrypt(const struct aes_context* ctx, const std::uint8_t in[16], std::uint8_t out[16]);
void aes_decrypt(const struct aes_context* ctx, const std::uint8_t in[16], std::uint8_t out[16]);

// CBC over several independent chains at once: chain k runs from src[k] into dest[k]
// under iv[k], `length` / 16 whole blocks each (bytes past the last whole block are
// not written).  The results are those of one chain after the other, but the chains'
// blocks pass the cipher interleaved, which is several times faster than one chain's
// serial encryption.  src[k] may be dest[k]; different chains must not overlap.
void aes_cbc_encrypt_chains(const struct aes_context* ctx, const std::uint8_t* const src[],
                            std::uint8_t* const dest[], const std::uint8_t (*iv)[16],
                            unsigned chains, unsigned length);
void aes_cbc_decrypt_chains(const struct aes_context* ctx, const std::uint8_t* const src[],
                            std::uint8_t* const dest[], const std::uint8_t (*iv)[16],
                            unsigned chains, unsigned length);
