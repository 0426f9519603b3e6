// AES (FIPS-197), one 16-byte block per call, one context for both directions.
// Backed by AES-NI where the CPU has it, else by OpenSSL's libcrypto.
#pragma once

#include "kernel/types.h"

struct aes_context {
  alignas(16) u8 enc_schedule[15 * 16];
  alignas(16) u8 dec_schedule[15 * 16];
  int rounds;   // 10 or 14
  int backend;  // which implementation serves this context
};

// key_bits is 128 or 256; returns 0, or -1 for another length.
int aes_set_key(struct aes_context* ctx, const u8* key, int key_bits, int flags);
void aes_encrypt(const struct aes_context* ctx, const u8 in[16], u8 out[16]);
void aes_decrypt(const struct aes_context* ctx, const u8 in[16], u8 out[16]);
