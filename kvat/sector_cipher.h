// Sector ciphers: CBC within one sector, with an IV made from the sector's number.
#pragma once

#include <kernel/types.h>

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
// Extended DES with 8-byte blocks and the first 8 IV bytes.
void kv_desCryptSectorCbc(const u8* src, u8* dest, u32 length, const u8* iv, void* parameter,
                          int mode);

// The IV of a sector: the low 32 bits of its absolute number, little-endian, four times.
static inline void kv_sectorIv(u8 iv[KVAT_IV_LENGTH], sector_t sector) {
  const u32 low = static_cast<u32>(sector);
  for (int i = 0; i < KVAT_IV_LENGTH; i += 4) {
    iv[i] = static_cast<u8>(low);
    iv[i + 1] = static_cast<u8>(low >> 8);
    iv[i + 2] = static_cast<u8>(low >> 16);
    iv[i + 3] = static_cast<u8>(low >> 24);
  }
}
