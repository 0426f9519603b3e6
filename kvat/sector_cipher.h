// Sector ciphers: CBC within one sector, with an IV made from the sector's number.
#pragma once

#include <kernel/types.h>

#include <cstring>

#include "abi/ids.h"

#define KVAT_IV_LENGTH 16

// The sector cipher of a device: `length` / block-size whole blocks from src into
// dest (which may be the same memory) under the key context `parameter`; `mode` 0
// encrypts, anything else decrypts.  Bytes of dest beyond the last whole block are
// not written.
typedef void (*kvat_crypt_function)(const u8* src, u8* dest, u32 length, const u8* iv,
                                    void* parameter, int mode);

void kv_aesCryptSectorCbc(const u8* src, u8* dest, u32 length, const u8* iv, void* parameter,
                          int mode);
// Several units of one segment at once, as the AES sector cipher: unit k from src[k]
// into dest[k] under iv[k], `length` bytes each.  The same bytes as one
// kv_aesCryptSectorCbc call per unit, several times faster for encryption.
typedef void (*kvat_crypt_units_function)(const u8* const src[], u8* const dest[],
                                          const u8 (*iv)[KVAT_IV_LENGTH], u32 units, u32 length,
                                          void* parameter, int mode);
void kv_aesCryptSectorsCbc(const u8* const src[], u8* const dest[], const u8 (*iv)[KVAT_IV_LENGTH],
                           u32 units, u32 length, void* parameter, int mode);
// Units the sector walk gathers for one call of a several-unit form: 16 KiB of
// sectors, two rounds of sixteen lanes, one kilobyte of the tasklet's stack.
#define KVAT_CRYPT_BATCH_UNITS 32
// The several-unit form of a sector cipher, or null for one that has none.
kvat_crypt_units_function kv_unitsCipherOf(kvat_crypt_function function);

// Extended DES with 8-byte blocks and the first 8 IV bytes.
void kv_desCryptSectorCbc(const u8* src, u8* dest, u32 length, const u8* iv, void* parameter,
                          int mode);

// What the driver knows of an algorithm id: its name in the status texts and, for the
// ids it encrypts with, how a key context is set up and which sector cipher runs under
// it.  The cipher is chosen once, when a key context is built or bound to a device;
// the I/O path then calls the bound function without asking again.
struct kvat_cipher {
  u8 algorithm_id;
  const char* name;
  // Both null for an id the driver does not encrypt with.
  void (*set_key)(void* context, const u8* key);
  kvat_crypt_function function;
  u8 key_bytes;  // how many of the 32 key bytes set_key uses
};

// The entry of an id, or null for an id without one.
const kvat_cipher* kv_cipherOf(u8 algorithm_id);
// The entry of an id the driver encrypts with, or null.
static inline const kvat_cipher* kv_sectorCipherOf(u8 algorithm_id) {
  const kvat_cipher* cipher = kv_cipherOf(algorithm_id);
  return cipher && cipher->function ? cipher : nullptr;
}

// The IV of a sector: the low 32 bits of its absolute number, little-endian, four times.
// Copied whole word by word, the compiler writes it with one store; byte by byte, it
// assembled the IV on the stack and read it back before the earlier stores had landed,
// which stalled every sector.
static inline void kv_sectorIv(u8 iv[KVAT_IV_LENGTH], sector_t sector) {
  const u32 low = static_cast<u32>(sector);
  const u8 word[4] = {static_cast<u8>(low), static_cast<u8>(low >> 8), static_cast<u8>(low >> 16),
                      static_cast<u8>(low >> 24)};
  for (int i = 0; i < KVAT_IV_LENGTH; i += 4) std::memcpy(iv + i, word, sizeof word);
}
