// The sector ciphers against independent references: libcrypto's AES-CBC and a CBC
// chain built from single extended-DES blocks, with the IV of each sector.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kvat/handover.h"
#include "kvat/sector_cipher.h"

namespace {

using Bytes = std::vector<u8>;

// Wraps kv_sectorIv in a std::array so whole 16-byte IVs can be compared with EXPECT_EQ and
// returned by value.
std::array<u8, 16> iv_of(sector_t sector) {
  std::array<u8, 16> iv;
  kv_sectorIv(iv.data(), sector);
  return iv;
}

// Sector 258 is 0x102, so its low 32 bits in little-endian order are 02 01 00 00, and that group
// fills the IV four times.
TEST(SectorIv, LowThirtyTwoBitsLittleEndianFourTimes) {
  const std::array<u8, 16> expected = {2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0};
  EXPECT_EQ(iv_of(258), expected);
  // Bits 32 and above are dropped, so sector 2^32 + 5 yields the same IV as sector 5.
  EXPECT_EQ(iv_of((sector_t{1} << 32) + 5), iv_of(5));
  const std::array<u8, 16> high = {0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12,
                                   0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  // Of 0xABCD12345678 only 0x12345678 remains, stored as 78 56 34 12 in each of the four groups.
  EXPECT_EQ(iv_of(0xABCD12345678ULL), high);
}

// Each byte is the low byte of one generator output; fixed seeds make every run of the tests see
// the same data.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<u8>(rng());
  return b;
}

// Reference AES-CBC from libcrypto: a 16-byte key selects AES-128 and any other length AES-256.
// With padding off, the output is as long as the input, and the input must be whole 16-byte
// blocks. Update has then written every block, so no Final call is needed.
Bytes openssl_cbc(const Bytes& key, const u8* iv, const Bytes& in, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int len = 0;
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Reference CBC over 8-byte blocks, chained by hand around single des_ecb_encrypt calls that use
// both key schedules of the context. Only the first 8 IV bytes seed the chain. The input must be a
// multiple of 8 bytes, since each step reads eight bytes from i.
Bytes ext_des_cbc(const extended_des_kontext& ctx, const u8* iv, const Bytes& in, bool encrypt) {
  Bytes out(in.size());
  des_cblock chain, block;
  memcpy(chain, iv, 8);
  for (size_t i = 0; i < in.size(); i += 8) {
    if (encrypt) {
      for (int k = 0; k < 8; k++) block[k] = in[i + k] ^ chain[k];
      des_ecb_encrypt(&block, reinterpret_cast<des_cblock*>(&out[i]), ctx.key0, ctx.key1, 1);
      // Encryption chains on the ciphertext just produced, so block i+1 is XORed with the output
      // of block i.
      memcpy(chain, &out[i], 8);
    } else {
      des_ecb_encrypt(reinterpret_cast<const des_cblock*>(&in[i]), &block, ctx.key0, ctx.key1, 0);
      for (int k = 0; k < 8; k++) out[i + k] = block[k] ^ chain[k];
      // Decryption chains on the input ciphertext, which stays intact because out is a separate
      // buffer.
      memcpy(chain, &in[i], 8);
    }
  }
  return out;
}

// Sectors 0xFFFFFFFF, 2^32 + 5 and 0x123456789 exercise the 32-bit cut of the IV; the last two
// share their IVs with sectors 5 and 0x23456789.
constexpr sector_t kSectors[] = {0, 1, 63, 258, 0xFFFFFFFFULL, (sector_t{1} << 32) + 5,
                                 0x123456789ULL};

TEST(AesSectorCipher, AgreesWithLibcryptoSectorBySectorInAndOutOfPlace) {
  std::mt19937 rng(7);
  for (size_t key_bytes : {16u, 32u}) {
    SCOPED_TRACE(key_bytes);
    const Bytes key = random_bytes(rng, key_bytes);
    aes_context ctx{};
    // The key length in bits is 128 or 256, and the test requires a return of 0 before using the
    // context.
    ASSERT_EQ(aes_set_key(&ctx, key.data(), static_cast<int>(key_bytes * 8), 0), 0);
    for (sector_t sector : kSectors) {
      SCOPED_TRACE(sector);
      const auto iv = iv_of(sector);
      const Bytes plain = random_bytes(rng, 512);
      const Bytes expected = openssl_cbc(key, iv.data(), plain, true);

      Bytes out(512);
      kv_aesCryptSectorCbc(plain.data(), out.data(), 512, iv.data(), &ctx, KVAT_CRYPT_ENCRYPT);
      EXPECT_EQ(out, expected);
      Bytes in_place = plain;
      kv_aesCryptSectorCbc(in_place.data(), in_place.data(), 512, iv.data(), &ctx,
                           KVAT_CRYPT_ENCRYPT);
      EXPECT_EQ(in_place, expected);

      Bytes back(512);
      kv_aesCryptSectorCbc(expected.data(), back.data(), 512, iv.data(), &ctx, KVAT_CRYPT_DECRYPT);
      EXPECT_EQ(back, plain);
      // The mode value 7 is expected to decrypt, just like KVAT_CRYPT_DECRYPT.
      kv_aesCryptSectorCbc(in_place.data(), in_place.data(), 512, iv.data(), &ctx, 7);
      EXPECT_EQ(in_place, plain);
    }
  }
}

// 520 bytes are 32 AES blocks plus 8 bytes. The 32 blocks must match libcrypto in both directions,
// and the 8-byte tail must keep its 0xEE fill. A 15-byte call holds no whole block and must write
// nothing.
TEST(AesSectorCipher, OnlyWholeBlocksAreWritten) {
  std::mt19937 rng(8);
  const Bytes key = random_bytes(rng, 16);
  aes_context ctx{};
  aes_set_key(&ctx, key.data(), 128, 0);
  const auto iv = iv_of(9);
  const Bytes plain = random_bytes(rng, 520);
  Bytes out(520, 0xEE);
  kv_aesCryptSectorCbc(plain.data(), out.data(), 520, iv.data(), &ctx, KVAT_CRYPT_ENCRYPT);

  const Bytes expected = openssl_cbc(key, iv.data(), Bytes(plain.begin(), plain.begin() + 512), true);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
  EXPECT_EQ(Bytes(out.begin() + 512, out.end()), Bytes(8, 0xEE));

  Bytes back(520, 0xEE);
  kv_aesCryptSectorCbc(out.data(), back.data(), 520, iv.data(), &ctx, KVAT_CRYPT_DECRYPT);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 512, back.begin()));
  EXPECT_EQ(Bytes(back.begin() + 512, back.end()), Bytes(8, 0xEE));

  Bytes untouched(16, 0xEE);
  kv_aesCryptSectorCbc(plain.data(), untouched.data(), 15, iv.data(), &ctx, KVAT_CRYPT_ENCRYPT);
  EXPECT_EQ(untouched, Bytes(16, 0xEE));
}

TEST(DesSectorCipher, AgreesWithAChainOfExtendedDesBlocksInAndOutOfPlace) {
  std::mt19937 rng(9);
  // The second pass copies the first key half over the second, so both schedules come from the
  // same 8 bytes.
  for (bool equal_halves : {false, true}) {
    SCOPED_TRACE(equal_halves);
    Bytes key = random_bytes(rng, 16);
    if (equal_halves) memcpy(key.data() + 8, key.data(), 8);
    extended_des_kontext ctx{};
    des_set_key(reinterpret_cast<const des_cblock*>(key.data()), ctx.key0);
    des_set_key(reinterpret_cast<const des_cblock*>(key.data() + 8), ctx.key1);
    for (sector_t sector : kSectors) {
      SCOPED_TRACE(sector);
      const auto iv = iv_of(sector);
      const Bytes plain = random_bytes(rng, 512);
      const Bytes expected = ext_des_cbc(ctx, iv.data(), plain, true);
      // The hand-built reference must round-trip before it can judge the driver's cipher.
      ASSERT_EQ(ext_des_cbc(ctx, iv.data(), expected, false), plain);

      Bytes out(512);
      kv_desCryptSectorCbc(plain.data(), out.data(), 512, iv.data(), &ctx, KVAT_CRYPT_ENCRYPT);
      EXPECT_EQ(out, expected);
      Bytes in_place = plain;
      kv_desCryptSectorCbc(in_place.data(), in_place.data(), 512, iv.data(), &ctx,
                           KVAT_CRYPT_ENCRYPT);
      EXPECT_EQ(in_place, expected);

      Bytes back(512);
      kv_desCryptSectorCbc(expected.data(), back.data(), 512, iv.data(), &ctx, KVAT_CRYPT_DECRYPT);
      EXPECT_EQ(back, plain);
      kv_desCryptSectorCbc(in_place.data(), in_place.data(), 512, iv.data(), &ctx,
                           KVAT_CRYPT_DECRYPT);
      EXPECT_EQ(in_place, plain);
    }
  }
}

// The two IVs differ only in bytes 8 to 15. Equal ciphertexts over three 8-byte blocks show that
// the DES cipher reads just the first eight IV bytes.
TEST(DesSectorCipher, UsesTheFirstEightIvBytes) {
  extended_des_kontext ctx{};
  const des_cblock k0 = {1, 2, 3, 4, 5, 6, 7, 8}, k1 = {8, 7, 6, 5, 4, 3, 2, 1};
  des_set_key(&k0, ctx.key0);
  des_set_key(&k1, ctx.key1);
  u8 iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  u8 other_iv[16];
  memcpy(other_iv, iv, 8);
  memset(other_iv + 8, 0xFF, 8);
  const Bytes plain(24, 0x42);
  Bytes a(24), b(24);
  kv_desCryptSectorCbc(plain.data(), a.data(), 24, iv, &ctx, KVAT_CRYPT_ENCRYPT);
  kv_desCryptSectorCbc(plain.data(), b.data(), 24, other_iv, &ctx, KVAT_CRYPT_ENCRYPT);
  EXPECT_EQ(a, b);
}

}  // namespace
