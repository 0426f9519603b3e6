/*
 * Produces a process's random bytes by running AES-256 in counter mode over a zeroed buffer, so
 * what comes out is the raw keystream. seed() or seedFrom() sets the key and resets the block
 * counter. Each fill() then starts at the current counter and moves it past the blocks it used, so
 * two fills never share keystream. Keys are wiped when the object dies, and temporary keys are
 * wiped once copied.
 */
#include "platform/pc/process_random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::pc {

ProcessRandom::~ProcessRandom() { OPENSSL_cleanse(key_.data(), key_.size()); }

void ProcessRandom::setKey(std::span<const std::uint8_t, 32> key) {
  std::memcpy(key_.data(), key.data(), key_.size());
  counter_ = 0;
}

// With a seed, the key is the SHA-256 of the seed's 8 bytes followed by the pid's 4 bytes, in host
// byte order, so the same seed and pid always give the same stream.
void ProcessRandom::seed(std::optional<std::uint64_t> machineSeed, int pid) {
  std::array<std::uint8_t, 32> key{};
  if (machineSeed) {
    std::uint8_t input[12];
    std::memcpy(input, &*machineSeed, 8);
    std::memcpy(input + 8, &pid, 4);
    unsigned length = 0;
    if (EVP_Digest(input, sizeof input, key.data(), &length, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
  } else {
    std::size_t done = 0;
    while (done < key.size()) {
      const ssize_t n = ::getrandom(key.data() + done, key.size() - done, 0);
      // A getrandom call that returns zero or an error is simply retried until all 32 bytes are
      // filled.
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }
  setKey(key);
  OPENSSL_cleanse(key.data(), key.size());
}

void ProcessRandom::seedFrom(ProcessRandom& parent) {
  std::array<std::uint8_t, 32> key{};
  // Taking the child's key uses 32 bytes, two blocks, of the parent's stream, so the parent's
  // counter moves on by 2.
  parent.fill(std::as_writable_bytes(std::span(key)));
  setKey(key);
  OPENSSL_cleanse(key.data(), key.size());
}

void ProcessRandom::fill(std::span<std::byte> out) {
  if (out.empty()) return;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The block counter, big-endian, as counter mode increments it.
  std::uint8_t iv[16] = {};
  // The counter fills the low 8 bytes of the IV; for example, counter 3 gives iv[15] = 3 with
  // every other byte 0.
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  int n = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key_.data(), iv) == 1;
  // Encrypting zeros in place leaves exactly the keystream in out.
  std::memset(out.data(), 0, out.size());
  for (std::size_t done = 0; ok && done < out.size();) {
    // Chunks are capped at 1 MiB so each length fits the int that EVP_EncryptUpdate takes.
    const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 20));
    auto* p = reinterpret_cast<unsigned char*>(out.data() + done);
    ok = EVP_EncryptUpdate(ctx, p, &n, p, chunk) == 1;
    done += static_cast<std::size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES-CTR failed");
  // Rounds up to whole blocks: a 20-byte fill uses 2 blocks, and the 12 unused bytes of the second
  // block are never handed out.
  counter_ += (out.size() + 15) / 16;  // fresh blocks next time
}

}  // namespace sim::pc
