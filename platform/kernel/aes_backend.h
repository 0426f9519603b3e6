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
