/*
 * Encrypts and decrypts single sectors in place with CBC, under extended DES, AES-128 or AES-256.
 * The constructor looks up the algorithm's Ops entry by id and builds its key schedules once, into
 * a heap Schedules. Each encrypt or decrypt call derives the IV from the sector number and runs
 * the entry's chain over the sector, in 16-byte blocks for AES and 8-byte blocks for DES. The
 * schedules are wiped when the object goes.
 */
#include "platform/machine/loader/sector_cipher.h"

#include <string.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "kernel/aes.h"
#include "kvat/des.h"
#include "abi/ids.h"

namespace sim::loader {

struct SectorCipher::Schedules {
  aes_context aes;
  des_key_schedule des0;  // from key bytes 0-7
  des_key_schedule des1;  // from key bytes 8-15
};

namespace {

// Only the low 32 bits count: sector 258 (0x102) gives 02 01 00 00 four times over, and the DES
// chain reads the first 8 of those bytes.
std::array<std::uint8_t, 16> iv_of(std::uint64_t sector) {
  const auto low = static_cast<std::uint32_t>(sector);
  std::array<std::uint8_t, 16> iv;
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(low >> (8 * (i % 4)));
  return iv;
}

template <std::size_t Block>
void xor_into(std::uint8_t* dst, const std::uint8_t* src) {
  for (std::size_t i = 0; i < Block; ++i) dst[i] ^= src[i];
}

// CBC over one sector in place.  `cipher(in, out)` transforms one block the way the caller chose.
template <std::size_t Block, typename Cipher>
void cbc_encrypt(std::uint8_t* data, const std::uint8_t* iv, Cipher cipher) {
  // Each block is XORed with the previous ciphertext, which already sits in data, so a pointer to
  // it is enough; 512 bytes make 32 AES or 64 DES blocks.
  const std::uint8_t* previous = iv;
  for (std::size_t at = 0; at < KVAT_SECTOR_SIZE; at += Block) {
    xor_into<Block>(data + at, previous);
    cipher(data + at, data + at);
    previous = data + at;
  }
}

template <std::size_t Block, typename Cipher>
void cbc_decrypt(std::uint8_t* data, const std::uint8_t* iv, Cipher cipher) {
  std::uint8_t previous[Block], current[Block];
  std::memcpy(previous, iv, Block);
  for (std::size_t at = 0; at < KVAT_SECTOR_SIZE; at += Block) {
    // The ciphertext block is saved before it is deciphered in place, because the next block needs
    // it for its XOR.
    std::memcpy(current, data + at, Block);
    cipher(data + at, data + at);
    xor_into<Block>(data + at, previous);
    std::memcpy(previous, current, Block);
  }
}

void aes_key(SectorCipher::Schedules& s, std::span<const std::uint8_t, 32> key, int bits) {
  if (aes_set_key(&s.aes, key.data(), bits, 0) != 0) throw std::runtime_error("AES key setup failed");
}

void des_block(const SectorCipher::Schedules& s, const std::uint8_t* in, std::uint8_t* out, int encrypt) {
  des_ecb_encrypt(reinterpret_cast<const des_cblock*>(in), reinterpret_cast<des_cblock*>(out), s.des0, s.des1,
                  encrypt);
}

}  // namespace

// One entry per algorithm; the constructor picks one, and every later call goes through its
// pointers.
struct SectorCipher::Ops {
  std::uint8_t algorithm_id;
  void (*set_key)(Schedules& s, std::span<const std::uint8_t, 32> key);
  void (*encrypt)(const Schedules& s, const std::uint8_t* iv, std::uint8_t* data);
  void (*decrypt)(const Schedules& s, const std::uint8_t* iv, std::uint8_t* data);
};

namespace {

const SectorCipher::Ops kAes128{
    KELVATRA_ALGO_ID_AES_128,
    [](SectorCipher::Schedules& s, std::span<const std::uint8_t, 32> key) { aes_key(s, key, 128); },
    [](const SectorCipher::Schedules& s, const std::uint8_t* iv, std::uint8_t* data) {
      cbc_encrypt<16>(data, iv, [&s](const std::uint8_t* in, std::uint8_t* out) { aes_encrypt(&s.aes, in, out); });
    },
    [](const SectorCipher::Schedules& s, const std::uint8_t* iv, std::uint8_t* data) {
      cbc_decrypt<16>(data, iv, [&s](const std::uint8_t* in, std::uint8_t* out) { aes_decrypt(&s.aes, in, out); });
    },
};

// Differs from kAes128 only in the key length; its chain functions are copied from kAes128, so it
// must stay defined after it.
const SectorCipher::Ops kAes256{
    KELVATRA_ALGO_ID_AES_256,
    [](SectorCipher::Schedules& s, std::span<const std::uint8_t, 32> key) { aes_key(s, key, 256); },
    kAes128.encrypt,
    kAes128.decrypt,
};

// Key bytes 0-7 and 8-15 give the two schedules.
const SectorCipher::Ops kExtendedDes{
    KELVATRA_ALGO_ID_EXT_DES,
    [](SectorCipher::Schedules& s, std::span<const std::uint8_t, 32> key) {
      des_cblock half;
      // Each key half passes through a local buffer that is wiped once both schedules are built.
      std::memcpy(half, key.data(), sizeof half);
      des_set_key(&half, s.des0);
      std::memcpy(half, key.data() + 8, sizeof half);
      des_set_key(&half, s.des1);
      explicit_bzero(half, sizeof half);
    },
    [](const SectorCipher::Schedules& s, const std::uint8_t* iv, std::uint8_t* data) {
      cbc_encrypt<8>(data, iv, [&s](const std::uint8_t* in, std::uint8_t* out) { des_block(s, in, out, 1); });
    },
    [](const SectorCipher::Schedules& s, const std::uint8_t* iv, std::uint8_t* data) {
      cbc_decrypt<8>(data, iv, [&s](const std::uint8_t* in, std::uint8_t* out) { des_block(s, in, out, 0); });
    },
};

// ops_of searches this list; an id not listed yields nullptr.
const SectorCipher::Ops* const kCiphers[] = {&kExtendedDes, &kAes128, &kAes256};

const SectorCipher::Ops* ops_of(std::uint8_t algorithm_id) {
  for (const SectorCipher::Ops* ops : kCiphers) {
    if (ops->algorithm_id == algorithm_id) return ops;
  }
  return nullptr;
}

}  // namespace

bool SectorCipher::supports(std::uint8_t algorithm_id) { return ops_of(algorithm_id) != nullptr; }

SectorCipher::SectorCipher(std::uint8_t algorithm_id, std::span<const std::uint8_t, 32> key)
    : ops_(ops_of(algorithm_id)), schedules_(std::make_unique<Schedules>()) {
  if (!ops_) throw std::invalid_argument("no sector cipher for algorithm id " + std::to_string(algorithm_id));
  ops_->set_key(*schedules_, key);
}

// Copying is deleted and the declared destructor suppresses implicit moves, so schedules_ is
// always set here.
SectorCipher::~SectorCipher() { explicit_bzero(schedules_.get(), sizeof *schedules_); }

// Decrypt must be given the same absolute sector number, since it alone sets the IV.
void SectorCipher::encrypt(std::uint64_t sector, std::span<std::uint8_t, KVAT_SECTOR_SIZE> data) const {
  ops_->encrypt(*schedules_, iv_of(sector).data(), data.data());
}

void SectorCipher::decrypt(std::uint64_t sector, std::span<std::uint8_t, KVAT_SECTOR_SIZE> data) const {
  ops_->decrypt(*schedules_, iv_of(sector).data(), data.data());
}

}  // namespace sim::loader
