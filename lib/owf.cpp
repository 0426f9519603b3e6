#include "lib/owf.h"

#include <cstring>

#include "lib/des_modes.h"
#include "lib/memory_wipe.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

using Key = std::array<unsigned char, 16>;

// K1..K4 drive kvat_owf128 and are shared with the pre-boot loader: changing them makes
// every user file unreadable to it.  K5..K8 only advance the generator.
constexpr std::array<Key, 8> kOwfKeys = {{
    {0x65, 0xde, 0xb1, 0x14, 0x5f, 0xa1, 0x57, 0x2d, 0x89, 0x7e, 0x5b, 0x13, 0x82, 0x79, 0x4e, 0xce},
    {0x19, 0x9f, 0x79, 0x99, 0x36, 0xc2, 0xc4, 0x94, 0x41, 0x76, 0x2d, 0xe6, 0xc5, 0x3d, 0xd8, 0x19},
    {0x5f, 0xd9, 0xb0, 0xf6, 0x1e, 0xbd, 0x0a, 0x80, 0xe2, 0x22, 0x37, 0x80, 0xcb, 0xcb, 0x4f, 0x42},
    {0xcf, 0x1d, 0x2d, 0x9a, 0xe9, 0x3b, 0x45, 0x6b, 0x87, 0x4a, 0x4f, 0x5b, 0x5c, 0x14, 0xeb, 0xf9},
    {0x32, 0x51, 0x91, 0xdd, 0xe9, 0x11, 0x80, 0x04, 0xd0, 0x76, 0xb3, 0x6a, 0x5d, 0xb9, 0xea, 0x49},
    {0x04, 0x73, 0x82, 0xcd, 0x69, 0xaf, 0x27, 0x71, 0xde, 0x4b, 0x79, 0x42, 0x07, 0x25, 0xfd, 0xd9},
    {0x7c, 0x2e, 0x8d, 0x4a, 0x45, 0x34, 0xb4, 0x80, 0xd5, 0x8d, 0x59, 0x41, 0x33, 0x64, 0x10, 0x4e},
    {0x62, 0xc3, 0x10, 0x3c, 0x81, 0x10, 0x4c, 0xd9, 0x7c, 0x4b, 0x75, 0xe8, 0x40, 0x80, 0x5d, 0xa5},
}};

constexpr kvat_random_state kInitialState = {0x7c, 0x53, 0x49, 0xa1, 0xbb, 0xa9, 0x04, 0xde,
                                             0x9e, 0x53, 0x9b, 0x0e, 0xba, 0x0b, 0x7e, 0xe3};

thread_local kvat_random_state randomState = kInitialState;

// The low bytes of the wall-clock and processor time that each generator step mixes in.
unsigned char timeByte() { return static_cast<unsigned char>(sys::time()); }
unsigned char clockByte() { return static_cast<unsigned char>(sys::clock()); }

void encrypt(const Key& key, const unsigned char* in, unsigned char* out) {
  kvat_cryptEcb(KVAT_CRYPT_EXT_KEY, 1, in, out, key.data(), nullptr);
}

// Two 8-byte blocks A and B are encrypted separately, their halves crossed into two
// new blocks X and Y, and those encrypted again; each output word mixes one word of
// the first layer with one of the second.
void owf(const Key* keys, unsigned char output[16], const unsigned char input[16]) {
  unsigned char a[8], b[8], x[8], y[8], g[8], h[8];
  encrypt(keys[0], input, a);
  encrypt(keys[1], input + 8, b);
  std::memcpy(x, a + 4, 4);
  std::memcpy(x + 4, b, 4);
  std::memcpy(y, b + 4, 4);
  std::memcpy(y + 4, a, 4);
  encrypt(keys[2], x, g);
  encrypt(keys[3], y, h);
  kvat_xorBytes(output, a, h + 4, 4);
  kvat_xorBytes(output + 4, a + 4, g, 4);
  kvat_xorBytes(output + 8, g + 4, b, 4);
  kvat_xorBytes(output + 12, b + 4, h, 4);
  kvat_wipe(a, sizeof a);
  kvat_wipe(b, sizeof b);
  kvat_wipe(x, sizeof x);
  kvat_wipe(y, sizeof y);
  kvat_wipe(g, sizeof g);
  kvat_wipe(h, sizeof h);
}

}  // namespace

void kvat_owf128(unsigned char output[16], const unsigned char input[16]) {
  owf(&kOwfKeys[0], output, input);
}

void kvat_owf128Step(unsigned char output[16], const unsigned char input[16]) {
  owf(&kOwfKeys[4], output, input);
}

int kvat_randomNextBlock(unsigned char output[16]) {
  randomState[11] ^= timeByte();
  randomState[4] ^= clockByte();
  kvat_owf128(output, randomState.data());
  kvat_owf128Step(randomState.data(), randomState.data());
  return 0;
}

int kvat_randomBytes(int length, unsigned char* output) {
  unsigned char block[16];
  for (int i = 0; i < length; ++i) {
    if (i % 16 == 0) kvat_randomNextBlock(block);
    output[i] = block[i % 16];
  }
  kvat_wipe(block, sizeof block);
  return 0;
}

kvat_random_state& kvat_randomState() { return randomState; }

void kvat_randomReset() { randomState = kInitialState; }
