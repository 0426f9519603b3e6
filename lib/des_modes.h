// Block modes over the extended DES: ECB for the one-way functions and CBC with a
// ready schedule pair for the encrypted part of user-file records.
#pragma once

#include <cstdint>

#include "abi/ids.h"
#include "kvat/des.h"

// Flags of kvat_cryptEcb; all other bits are ignored.
using kvat_crypt_mode = std::uint8_t;
// Bit 0 is the direction, KVAT_CRYPT_DECRYPT or KVAT_CRYPT_ENCRYPT.
inline constexpr kvat_crypt_mode KVAT_CRYPT_EXT_KEY = 0x04;  // 16-byte key; clear: 8-byte key

// A ready key: the schedule of key bytes 0..7 (ks0) followed by that of bytes 8..15
// (ks1).  An 8-byte key uses its one schedule twice, which is single DES.
struct kvat_des_schedules {
  des_key_schedule ks0;
  des_key_schedule ks1;
};

// Eight zero bytes, the IV of the user-file records.
extern const unsigned char kvat_zero_iv[8];

// Encrypts or decrypts `count` independent 8-byte blocks from `input` into `output`
// (which may be the same run).  With `schedules` given it is used as is and `key` is
// not read; otherwise the schedules are made from `key` (8 or 16 bytes, per
// KVAT_CRYPT_EXT_KEY) for this call only.
void kvat_cryptEcb(kvat_crypt_mode mode, unsigned count, const unsigned char* input,
                   unsigned char* output, const unsigned char* key,
                   const kvat_des_schedules* schedules);

// Cipher-block chaining over `count` 8-byte blocks under the pair (ks0, ks1);
// `encrypt` non-zero encrypts.  Input and output may be the same run; `iv` is only read.
void kvat_cryptCbcWithSchedules(int encrypt, unsigned count, const unsigned char* input,
                                unsigned char* output, const des_key_schedule ks0,
                                const des_key_schedule ks1, const unsigned char iv[8]);

// output[i] = a[i] ^ b[i] for i < length; nothing for length <= 0.
void kvat_xorBytes(unsigned char* output, const unsigned char* a, const unsigned char* b,
                   int length);
