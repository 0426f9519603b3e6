// AES provider: FIPS-197 known answers and agreement with libcrypto, for each
// implementation behind aes_context.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/aes.h"
#include "platform/kernel/aes_backend.h"

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using Block = std::array<u8, 16>;

// Two hex digits per byte. A trailing odd digit is dropped.
std::vector<u8> hex(const std::string& s) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The copy takes 16 bytes, so the string must hold at least 32 hex digits. Every known-answer
// string here does.
Block block(const std::string& s) {
  Block b{};
  auto v = hex(s);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// How the context under test is keyed: through the public entry point (which
// picks the implementation itself) or with a given implementation.
enum class Keying { automatic, aesni, openssl };

std::string keying_name(const testing::TestParamInfo<Keying>& info) {
  switch (info.param) {
    case Keying::automatic: return "Automatic";
    case Keying::aesni: return "AesNi";
    case Keying::openssl: return "OpenSsl";
  }
  return "Unknown";
}

class AesTest : public testing::TestWithParam<Keying> {
 protected:
  void SetUp() override {
    // Only the AES-NI keying needs the CPU feature. The automatic and OpenSSL keyings run on any
    // CPU.
    if (GetParam() == Keying::aesni && !aes_cpu_has_aesni()) GTEST_SKIP() << "CPU without AES-NI";
  }

  // The automatic keying goes through aes_set_key, which picks the implementation itself. The
  // others force one through aes_set_key_with.
  int set_key(aes_context* ctx, const u8* key, int bits) {
    switch (GetParam()) {
      case Keying::automatic: return aes_set_key(ctx, key, bits, 0);
      case Keying::aesni: return aes_set_key_with(ctx, key, bits, aes_backend::aesni);
      case Keying::openssl: return aes_set_key_with(ctx, key, bits, aes_backend::openssl);
    }
    return -1;
  }
};

struct KnownAnswer {
  const char* name;
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendix B and appendix C.1 / C.3.
const KnownAnswer kKnownAnswers[] = {
    {"B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST_P(AesTest, Fips197KnownAnswersBothDirectionsAndInPlace) {
  for (const auto& v : kKnownAnswers) {
    SCOPED_TRACE(v.name);
    const auto key = hex(v.key);
    const Block plain = block(v.plain), cipher = block(v.cipher);
    aes_context ctx;
    // The key's byte count times 8 gives the bits, so 16 bytes are keyed as 128 and 32 bytes as
    // 256.
    ASSERT_EQ(set_key(&ctx, key.data(), static_cast<int>(key.size() * 8)), 0);

    Block out{};
    aes_encrypt(&ctx, plain.data(), out.data());
    EXPECT_EQ(out, cipher);
    aes_decrypt(&ctx, cipher.data(), out.data());
    EXPECT_EQ(out, plain);

    // Passing the same buffer as input and output checks that each block is read in full before it
    // is overwritten.
    Block buf = plain;
    aes_encrypt(&ctx, buf.data(), buf.data());
    EXPECT_EQ(buf, cipher);
    aes_decrypt(&ctx, buf.data(), buf.data());
    EXPECT_EQ(buf, plain);
  }
}

TEST_P(AesTest, RejectsKeyLengthsOtherThan128And256) {
  // The 64-byte key is long enough for the largest length tried (512 bits). 192-bit keys are among
  // those refused with -1.
  const std::vector<u8> key(64, 0x5a);
  aes_context ctx;
  for (int bits : {0, 64, 192, 255, 257, 512}) EXPECT_EQ(set_key(&ctx, key.data(), bits), -1) << bits;
}

// The owner allocates the context with its own allocator and may move it with
// memcpy; only the context's natural alignment may be assumed.
TEST_P(AesTest, ContextWorksAtAnyNaturallyAlignedAddressAndAfterACopy) {
  const auto key = hex(kKnownAnswers[2].key);
  const Block plain = block(kKnownAnswers[2].plain), cipher = block(kKnownAnswers[2].cipher);
  aes_context original;
  ASSERT_EQ(set_key(&original, key.data(), 256), 0);

  alignas(64) unsigned char storage[sizeof(aes_context) + 64];
  // Offsets run from the context's alignment in steps of 16 below 64. With an alignment of 16 that
  // is 16, 32 and 48. The 64 spare bytes in the storage hold the context at every such offset.
  for (size_t offset = alignof(aes_context); offset < 64; offset += 16) {
    auto* moved = reinterpret_cast<aes_context*>(storage + offset);
    std::memcpy(static_cast<void*>(moved), &original, sizeof original);
    Block out{};
    aes_encrypt(moved, plain.data(), out.data());
    EXPECT_EQ(out, cipher) << offset;
    aes_decrypt(moved, cipher.data(), out.data());
    EXPECT_EQ(out, plain) << offset;
  }
}

// Reference single-block ECB without an IV or padding. The output length must come back as exactly
// 16.
Block openssl_ecb(const EVP_CIPHER* cipher, const std::vector<u8>& key, const Block& in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Block out{};
  int len = 0;
  EXPECT_EQ(EVP_CipherInit_ex(c.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(c.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(len, 16);
  return out;
}

// 2 key sizes × 50 keys × 20 blocks compare 2000 random blocks in each direction. Decryption is
// tried directly on random input, not on our own ciphertext.
TEST_P(AesTest, AgreesWithLibcryptoOnRandomKeysAndBlocks) {
  std::mt19937 rng(197);
  auto byte = [&] { return static_cast<u8>(rng()); };
  for (int bits : {128, 256}) {
    const EVP_CIPHER* cipher = bits == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    for (int k = 0; k < 50; ++k) {
      std::vector<u8> key(bits / 8);
      for (auto& b : key) b = byte();
      aes_context ctx;
      ASSERT_EQ(set_key(&ctx, key.data(), bits), 0);
      for (int n = 0; n < 20; ++n) {
        Block in;
        for (auto& b : in) b = byte();
        Block ours{};
        aes_encrypt(&ctx, in.data(), ours.data());
        ASSERT_EQ(ours, openssl_ecb(cipher, key, in, true)) << bits << " key " << k;
        aes_decrypt(&ctx, in.data(), ours.data());
        ASSERT_EQ(ours, openssl_ecb(cipher, key, in, false)) << bits << " key " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Implementations, AesTest,
                         testing::Values(Keying::automatic, Keying::aesni, Keying::openssl), keying_name);

// The backend field records the implementation chosen at key setup, stored as a u32.
TEST(AesSelection, PublicKeySetupUsesAesNiWhenTheCpuHasIt) {
  const std::vector<u8> key(16, 1);
  aes_context ctx;
  ASSERT_EQ(aes_set_key(&ctx, key.data(), 128, 0), 0);
  const auto expected = aes_cpu_has_aesni() ? aes_backend::aesni : aes_backend::openssl;
  EXPECT_EQ(ctx.backend, static_cast<u32>(expected));
}

}  // namespace
