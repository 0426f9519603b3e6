// AES and extended-DES sector ciphers.  Every sector is its own CBC chain, so any
// sector can be read or written alone.  Both run in place: encryption reads each
// plaintext block before its ciphertext block is written, and decryption keeps every
// ciphertext block a later one chains on intact until it is used (extended DES by
// walking from the last block to the first; AES through the kernel's chain call, which
// promises in-place operation).  The AES cipher also ciphers several sectors per call,
// interleaved, with the same bytes as one sector after the other.
#include "kvat/sector_cipher.h"

#include <kernel/aes.h>

#include "kvat/des.h"
#include "kvat/handover.h"

template <unsigned BlockSize>
static inline void kv_xorBlock(u8* out, const u8* a, const u8* b) {
  for (unsigned i = 0; i < BlockSize; i++) out[i] = a[i] ^ b[i];
}

void kv_aesCryptSectorCbc(const u8* src, u8* dest, u32 length, const u8* iv, void* parameter,
                          int mode) {
  const aes_context* ctx = static_cast<const aes_context*>(parameter);
  const u32 blocks = length / 16;
  if (blocks == 0) return;
  u8 block[16];

  if (mode == KVAT_CRYPT_ENCRYPT) {
    const u8* chain = iv;
    for (u32 i = 0; i < blocks; i++) {
      kv_xorBlock<16>(block, src + 16 * i, chain);
      aes_encrypt(ctx, block, dest + 16 * i);
      chain = dest + 16 * i;
    }
    return;
  }

  // The blocks of one chain decrypt independently: the chain call pipelines them.
  aes_cbc_decrypt_chains(ctx, &src, &dest, reinterpret_cast<const u8(*)[16]>(iv), 1, length);
}

void kv_aesCryptSectorsCbc(const u8* const src[], u8* const dest[], const u8 (*iv)[KVAT_IV_LENGTH],
                           u32 units, u32 length, void* parameter, int mode) {
  const aes_context* ctx = static_cast<const aes_context*>(parameter);
  if (mode == KVAT_CRYPT_ENCRYPT) {
    aes_cbc_encrypt_chains(ctx, src, dest, iv, units, length);
  } else {
    aes_cbc_decrypt_chains(ctx, src, dest, iv, units, length);
  }
}

kvat_crypt_units_function kv_unitsCipherOf(kvat_crypt_function function) {
  return function == kv_aesCryptSectorCbc ? kv_aesCryptSectorsCbc : nullptr;
}

void kv_desCryptSectorCbc(const u8* src, u8* dest, u32 length, const u8* iv, void* parameter,
                          int mode) {
  const extended_des_kontext* ctx = static_cast<const extended_des_kontext*>(parameter);
  const u32 blocks = length / 8;
  if (blocks == 0) return;
  des_cblock block;

  if (mode == KVAT_CRYPT_ENCRYPT) {
    const u8* chain = iv;
    for (u32 i = 0; i < blocks; i++) {
      kv_xorBlock<8>(block, src + 8 * i, chain);
      des_ecb_encrypt(&block, reinterpret_cast<des_cblock*>(dest + 8 * i), ctx->key0, ctx->key1,
                      1);
      chain = dest + 8 * i;
    }
    return;
  }

  for (u32 i = blocks - 1; i > 0; i--) {
    des_ecb_encrypt(reinterpret_cast<const des_cblock*>(src + 8 * i), &block, ctx->key0,
                    ctx->key1, 0);
    kv_xorBlock<8>(dest + 8 * i, block, src + 8 * (i - 1));
  }
  des_ecb_encrypt(reinterpret_cast<const des_cblock*>(src), &block, ctx->key0, ctx->key1, 0);
  kv_xorBlock<8>(dest, block, iv);
}
