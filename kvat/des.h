// The extended DES: DES whose sixteen rounds take their subkeys alternately from the
// schedules of the two 8-byte halves of a 16-byte key (odd rounds from the second
// half, even rounds from the first).  With equal halves it is plain DES.  One source
// serves the kernel module and the user-space programs.
#pragma once

#include <cstdint>

typedef unsigned char des_cblock[8];

struct des_ks_struct {
  union {
    des_cblock _;
    std::uint32_t pad[2];
  } ks;
};

typedef des_ks_struct des_key_schedule[16];

// Two S-box sets of 64 four-byte entries each, in the order FIPS 46 prints them.
typedef unsigned char sboxes_type[2][256];

// Standard DES key schedule; parity bits are ignored and every key is accepted.
void des_set_key(const des_cblock* key, des_key_schedule schedule);

// One block with the schedule pair (ks0 from key bytes 0..7, ks1 from bytes 8..15);
// `encrypt` non-zero encrypts, 0 decrypts.  input and output may be the same block.
// Always returns 0.
int des_ecb_encrypt(const des_cblock* input, des_cblock* output, const des_key_schedule ks0,
                    const des_key_schedule ks1, int encrypt);

// Rebuilds both S-box table sets; must not run while any encryption is in progress.
void set_sboxes(const sboxes_type* sboxes);
