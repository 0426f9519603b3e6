#include "lib/des_modes.h"

#include <cstring>

#include "lib/memory_wipe.h"

const unsigned char kvat_zero_iv[8] = {};

namespace {

constexpr unsigned kBlock = 8;

// des_ecb_encrypt on byte runs that need not be aligned: the block travels through
// a local des_cblock.
void cryptBlock(const unsigned char* in, unsigned char* out, const des_key_schedule ks0,
                const des_key_schedule ks1, int encrypt) {
  des_cblock block;
  std::memcpy(block, in, kBlock);
  des_ecb_encrypt(&block, &block, ks0, ks1, encrypt);
  std::memcpy(out, block, kBlock);
  kvat_wipe(block, sizeof block);
}

}  // namespace

void kvat_cryptEcb(kvat_crypt_mode mode, unsigned count, const unsigned char* input,
                   unsigned char* output, const unsigned char* key,
                   const kvat_des_schedules* schedules) {
  kvat_des_schedules own;
  const kvat_des_schedules* pair = schedules;
  if (pair == nullptr) {
    des_cblock half;
    std::memcpy(half, key, kBlock);
    des_set_key(&half, own.ks0);
    if (mode & KVAT_CRYPT_EXT_KEY) {
      std::memcpy(half, key + kBlock, kBlock);
      des_set_key(&half, own.ks1);
    } else {
      std::memcpy(own.ks1, own.ks0, sizeof own.ks1);
    }
    kvat_wipe(half, sizeof half);
    pair = &own;
  }

  const int encrypt = (mode & KVAT_CRYPT_DECRYPT) ? 0 : 1;
  for (unsigned i = 0; i < count; ++i)
    cryptBlock(input + i * kBlock, output + i * kBlock, pair->ks0, pair->ks1, encrypt);

  if (pair == &own) kvat_wipe(&own, sizeof own);
}

void kvat_cryptCbcWithSchedules(int encrypt, unsigned count, const unsigned char* input,
                                unsigned char* output, const des_key_schedule ks0,
                                const des_key_schedule ks1, const unsigned char iv[8]) {
  if (count == 0) return;
  unsigned char block[kBlock];

  if (encrypt) {
    // Forward: the chaining value is the ciphertext just written, and each input block
    // is read before its output block is written, so the run may be encrypted in place.
    const unsigned char* chain = iv;
    for (unsigned i = 0; i < count; ++i) {
      kvat_xorBytes(block, input + i * kBlock, chain, kBlock);
      cryptBlock(block, output + i * kBlock, ks0, ks1, 1);
      chain = output + i * kBlock;
    }
  } else {
    // Backward: block i-1 of the input is still intact when block i of the output is
    // written, which is what allows decryption in place.
    for (unsigned i = count; i-- > 0;) {
      cryptBlock(input + i * kBlock, block, ks0, ks1, 0);
      kvat_xorBytes(output + i * kBlock, block, i > 0 ? input + (i - 1) * kBlock : iv, kBlock);
    }
  }
  kvat_wipe(block, sizeof block);
}

void kvat_xorBytes(unsigned char* output, const unsigned char* a, const unsigned char* b,
                   int length) {
  for (int i = 0; i < length; ++i) output[i] = a[i] ^ b[i];
}
