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

// Both directions through the kernel's chain call: encryption keeps the round keys in
// registers for the whole chain, decryption runs the chain's independent blocks in
// parallel lanes.
void kv_aesCryptSectorCbc(const u8* src, u8* dest, u32 length, const u8* iv, void* parameter,
                          int mode) {
  const aes_context* ctx = static_cast<const aes_context*>(parameter);
  const auto* chain_iv = reinterpret_cast<const u8(*)[16]>(iv);
  if (mode == KVAT_CRYPT_ENCRYPT) {
    aes_cbc_encrypt_chains(ctx, &src, &dest, chain_iv, 1, length);
  } else {
    aes_cbc_decrypt_chains(ctx, &src, &dest, chain_iv, 1, length);
  }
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

static void kv_aes128SetKey(void* context, const u8* key) {
  aes_set_key(static_cast<aes_context*>(context), key, 128, 0);
}

static void kv_aes256SetKey(void* context, const u8* key) {
  aes_set_key(static_cast<aes_context*>(context), key, 256, 0);
}

// Key bytes 0-7 and 8-15 give the two schedules.
static void kv_extDesSetKey(void* context, const u8* key) {
  extended_des_kontext* des = static_cast<extended_des_kontext*>(context);
  des_set_key(reinterpret_cast<const des_cblock*>(key), des->key0);
  des_set_key(reinterpret_cast<const des_cblock*>(key + 8), des->key1);
}

static const kvat_cipher kv_ciphers[] = {
    {KELVATRA_ALGO_ID_NONE, "KELVATRA_ALGO_ID_NONE", nullptr, nullptr, 0},
    {KELVATRA_ALGO_ID_EXT_DES, "KELVATRA_ALGO_ID_EXT_DES", kv_extDesSetKey, kv_desCryptSectorCbc, 16},
    {KELVATRA_ALGO_ID_3_DES_2_KEYS, "KELVATRA_ALGO_ID_3_DES_2_KEYS", nullptr, nullptr, 0},
    {KELVATRA_ALGO_ID_3_DES_3_KEYS, "KELVATRA_ALGO_ID_3_DES_3_KEYS", nullptr, nullptr, 0},
    {KELVATRA_ALGO_ID_SCA, "KELVATRA_ALGO_ID_SCA", nullptr, nullptr, 0},
    {KELVATRA_ALGO_ID_AES_128, "KELVATRA_ALGO_ID_AES_128", kv_aes128SetKey, kv_aesCryptSectorCbc, 16},
    {KELVATRA_ALGO_ID_AES_256, "KELVATRA_ALGO_ID_AES_256", kv_aes256SetKey, kv_aesCryptSectorCbc, 32},
};

const kvat_cipher* kv_cipherOf(u8 algorithm_id) {
  for (const kvat_cipher& cipher : kv_ciphers) {
    if (cipher.algorithm_id == algorithm_id) return &cipher;
  }
  return nullptr;
}
