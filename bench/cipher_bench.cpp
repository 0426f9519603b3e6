// Sector-cipher throughput: CBC over 512-byte sectors with the sector-number IV,
// one sector per call of the driver's AES sector cipher (extended DES: one block call
// per cipher block, as the driver's makes them), against libcrypto's EVP CBC over the
// same sectors, also one sector per call.  Prints MB/s (10^6 bytes) for both and
// one "ratio <case> <ours/openssl>" line per case.
//
// The request cases cipher 64 KiB requests (128 sectors in 4 KiB segments) the way
// the driver's sector walk does, several sectors of a segment per call, against
// libcrypto's EVP CBC sector by sector and, where it is installed, against
// libIPSec_MB's multi-buffer CBC with all 128 sectors of a request in one burst.

// The low-level DES routines are deprecated in OpenSSL 3 but remain the fallback
// when the legacy provider is missing; the macro must precede every OpenSSL header.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "abi/sector.h"
#include "kernel/aes.h"
#include "kvat/des.h"
#include "platform/kernel/aes_backend.h"
#include "kvat/sector_cipher.h"

#ifdef KVAT_HAVE_IPSEC_MB
#include "bench/ipsec_mb_reference.h"
#endif

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// Cache-resident, as the pages of a bio are when the driver ciphers them: with
// buffers far beyond the caches the descending block order of CBC decryption
// measures the hardware prefetcher rather than the cipher.
constexpr std::size_t kBufferSize = 4u << 20;
constexpr std::size_t kSectors = kBufferSize / KVAT_SECTOR_SIZE;
constexpr std::uint64_t kFirstSector = 2048;
// Best of so many passes per side; the short AES passes can afford more, which
// matters on a shared machine.
constexpr int kAesRepetitions = 40;
constexpr int kDesRepetitions = 10;

// Low 32 bits of the absolute sector number, little-endian, four times.  Built as
// words and copied in one piece: sixteen byte stores followed by the cipher's 16-byte
// load cannot be forwarded and stall every sector (a fifth of AES-128's
// throughput here).
static_assert(std::endian::native == std::endian::little, "the IV words are stored as they are");
void sector_iv(std::uint64_t sector, u8 iv[16]) {
  const u32 low = static_cast<u32>(sector);
  const u32 words[4] = {low, low, low, low};
  std::memcpy(iv, words, 16);
}

// ---- ours, in the shape of the driver's sector ciphers ---------------------------

struct extended_des_key {
  des_key_schedule key0, key1;
};

void des_sector_cbc(const u8* src, u8* dest, std::size_t length, const u8* iv,
                    const extended_des_key* key, int mode) {
  const std::size_t n = length / 8;
  des_cblock block, chain;
  if (mode == 0) {
    std::memcpy(chain, iv, 8);
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(block, src + 8 * i, 8);
      for (int j = 0; j < 8; ++j) block[j] ^= chain[j];
      des_ecb_encrypt(&block, &chain, key->key0, key->key1, 1);
      std::memcpy(dest + 8 * i, chain, 8);
    }
  } else {
    for (std::size_t i = n; i-- > 0;) {
      std::memcpy(block, src + 8 * i, 8);
      des_ecb_encrypt(&block, &block, key->key0, key->key1, 0);
      std::memcpy(chain, i > 0 ? src + 8 * (i - 1) : iv, 8);
      for (int j = 0; j < 8; ++j) block[j] ^= chain[j];
      std::memcpy(dest + 8 * i, block, 8);
    }
  }
}

// ---- libcrypto ----------------------------------------------------------------------

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "cipher_bench: %s\n", what.c_str());
  std::abort();
}

class EvpCbc {
 public:
  EvpCbc(const EVP_CIPHER* cipher, const u8* key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
      fail("EVP cipher setup failed");
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~EvpCbc() { EVP_CIPHER_CTX_free(ctx_); }
  EvpCbc(const EvpCbc&) = delete;
  EvpCbc& operator=(const EvpCbc&) = delete;

  void sectors(const u8* src, u8* dest) {
    u8 iv[16];
    for (std::size_t s = 0; s < kSectors; ++s) {
      sector_iv(kFirstSector + s, iv);
      int len = 0;
      if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1) != 1 ||
          EVP_CipherUpdate(ctx_, dest + s * KVAT_SECTOR_SIZE, &len, src + s * KVAT_SECTOR_SIZE,
                           static_cast<int>(KVAT_SECTOR_SIZE)) != 1)
        fail("EVP CBC failed");
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// ---- measurement ----------------------------------------------------------------

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Result {
  std::string name;
  double ours_mbs;
  double openssl_mbs;
};

// Best of `repetitions` passes, the two sides alternating so that both see the
// same conditions.
Result measure(const std::string& name, int repetitions, const std::function<void()>& ours,
               const std::function<void()>& openssl) {
  double best_ours = 1e9, best_openssl = 1e9;
  for (int r = 0; r < repetitions; ++r) {
    best_ours = std::min(best_ours, seconds(ours));
    best_openssl = std::min(best_openssl, seconds(openssl));
  }
  return {name, kBufferSize / best_ours / 1e6, kBufferSize / best_openssl / 1e6};
}

void expect_equal(const std::vector<u8>& a, const std::vector<u8>& b, const std::string& what) {
  if (a != b) fail(what + ": results differ from libcrypto");
}

template <typename Key, typename SectorCipher>
void run_ours(SectorCipher cipher, const Key* key, const u8* src, u8* dest, int mode) {
  u8 iv[16];
  for (std::size_t s = 0; s < kSectors; ++s) {
    sector_iv(kFirstSector + s, iv);
    cipher(src + s * KVAT_SECTOR_SIZE, dest + s * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE, iv, key, mode);
  }
}

std::vector<u8> random_key(int bits, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<u8> key(bits / 8);
  for (auto& b : key) b = static_cast<u8>(rng());
  return key;
}

// A random key as our context and as libcrypto's CBC in both directions.
struct AesKeys {
  AesKeys(int bits, unsigned seed)
      : key(random_key(bits, seed)),
        enc(bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), key.data(), true),
        dec(bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), key.data(), false) {
    if (aes_set_key(&ctx, key.data(), bits, 0) != 0) fail("aes_set_key failed");
  }
  std::vector<u8> key;
  EvpCbc enc, dec;
  aes_context ctx;
};

void bench_aes(int bits, const std::vector<u8>& plain, std::vector<Result>& results) {
  AesKeys keys(bits, static_cast<unsigned>(bits));
  const aes_context& ctx = keys.ctx;
  EvpCbc& enc = keys.enc;
  EvpCbc& dec = keys.dec;

  std::vector<u8> c_ours(kBufferSize), c_ssl(kBufferSize), p_ours(kBufferSize), p_ssl(kBufferSize);
  // The driver's own sector cipher, one sector per call.
  auto sector_cbc = [](const u8* src, u8* dest, std::size_t length, const u8* iv,
                       const aes_context* key, int mode) {
    kv_aesCryptSectorCbc(src, dest, static_cast<u32>(length), iv,
                         const_cast<aes_context*>(key), mode);
  };
  auto ours_enc = [&] { run_ours(sector_cbc, &ctx, plain.data(), c_ours.data(), 0); };
  auto ssl_enc = [&] { enc.sectors(plain.data(), c_ssl.data()); };
  auto ours_dec = [&] { run_ours(sector_cbc, &ctx, c_ours.data(), p_ours.data(), 1); };
  auto ssl_dec = [&] { dec.sectors(c_ssl.data(), p_ssl.data()); };

  ours_enc();
  ssl_enc();
  expect_equal(c_ours, c_ssl, "AES-" + std::to_string(bits) + " encryption");
  ours_dec();
  ssl_dec();
  expect_equal(p_ours, plain, "AES-" + std::to_string(bits) + " decryption");
  expect_equal(p_ssl, plain, "AES-" + std::to_string(bits) + " decryption (libcrypto)");

  const std::string name = "aes" + std::to_string(bits);
  results.push_back(measure(name + "-enc", kAesRepetitions, ours_enc, ssl_enc));
  results.push_back(measure(name + "-dec", kAesRepetitions, ours_dec, ssl_dec));
}

// Extended DES with equal halves is DES, so libcrypto's DES-CBC is the reference.
// EVP serves DES only through the legacy provider; without it the low-level CBC
// routine stands in.
void bench_des(const std::vector<u8>& plain, std::vector<Result>& results) {
  des_cblock half = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  extended_des_key key;
  des_set_key(&half, key.key0);
  des_set_key(&half, key.key1);

  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* deflt = legacy ? OSSL_PROVIDER_load(nullptr, "default") : nullptr;
  EVP_CIPHER* cipher = legacy ? EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr) : nullptr;

  DES_cblock ssl_half;
  std::memcpy(ssl_half, half, 8);
  DES_key_schedule ssl_key;
  DES_set_key_unchecked(&ssl_half, &ssl_key);
  auto low_level = [&](const u8* src, u8* dest, int enc) {
    u8 iv[16];
    for (std::size_t s = 0; s < kSectors; ++s) {
      sector_iv(kFirstSector + s, iv);
      DES_cblock ivec;
      std::memcpy(ivec, iv, 8);
      DES_ncbc_encrypt(src + s * KVAT_SECTOR_SIZE, dest + s * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE, &ssl_key, &ivec, enc);
    }
  };

  std::vector<u8> c_ours(kBufferSize), c_ssl(kBufferSize), p_ours(kBufferSize), p_ssl(kBufferSize);
  {
    EvpCbc* enc = cipher ? new EvpCbc(cipher, ssl_half, true) : nullptr;
    EvpCbc* dec = cipher ? new EvpCbc(cipher, ssl_half, false) : nullptr;
    auto ours_enc = [&] { run_ours(des_sector_cbc, &key, plain.data(), c_ours.data(), 0); };
    auto ours_dec = [&] { run_ours(des_sector_cbc, &key, c_ours.data(), p_ours.data(), 1); };
    auto ssl_enc = [&] {
      if (enc) enc->sectors(plain.data(), c_ssl.data());
      else low_level(plain.data(), c_ssl.data(), DES_ENCRYPT);
    };
    auto ssl_dec = [&] {
      if (dec) dec->sectors(c_ssl.data(), p_ssl.data());
      else low_level(c_ssl.data(), p_ssl.data(), DES_DECRYPT);
    };

    ours_enc();
    ssl_enc();
    expect_equal(c_ours, c_ssl, "extended DES encryption");
    ours_dec();
    ssl_dec();
    expect_equal(p_ours, plain, "extended DES decryption");
    expect_equal(p_ssl, plain, "DES decryption (libcrypto)");

    results.push_back(measure("xdes-enc", kDesRepetitions, ours_enc, ssl_enc));
    results.push_back(measure("xdes-dec", kDesRepetitions, ours_dec, ssl_dec));
    delete enc;
    delete dec;
  }
  std::printf("DES reference: %s\n", cipher ? "EVP DES-CBC (legacy provider)" : "DES_ncbc_encrypt");
  EVP_CIPHER_free(cipher);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  if (legacy) OSSL_PROVIDER_unload(legacy);
}


// ---- whole requests ----------------------------------------------------------------

constexpr std::size_t kRequestBytes = 64 * 1024;

// The sector walk's use of the driver's cipher: the IVs of as many sectors as it
// gathers, then one call for all of them.
void driver_requests(void* context, const u8* src, u8* dest, int mode) {
  constexpr std::size_t kBatch = KVAT_CRYPT_BATCH_UNITS;
  static_assert(kRequestBytes / KVAT_SECTOR_SIZE % kBatch == 0);
  const u8* from[kBatch];
  u8* to[kBatch];
  u8 iv[kBatch][KVAT_IV_LENGTH];
  for (std::size_t first = 0; first < kSectors; first += kBatch) {
    for (std::size_t k = 0; k < kBatch; ++k) {
      kv_sectorIv(iv[k], kFirstSector + first + k);
      from[k] = src + (first + k) * KVAT_SECTOR_SIZE;
      to[k] = dest + (first + k) * KVAT_SECTOR_SIZE;
    }
    kv_aesCryptSectorsCbc(from, to, iv, kBatch, KVAT_SECTOR_SIZE, context, mode);
  }
}

// Each road of the chain call over the same requests, in the walk's batches: the
// measurement behind the road the public calls take.
void compare_roads(int bits, const aes_context& ctx, const std::vector<u8>& plain) {
  constexpr std::size_t kBatch = KVAT_CRYPT_BATCH_UNITS;
  std::vector<u8> out(kBufferSize);
  const u8* from[kBatch];
  u8* to[kBatch];
  u8 iv[kBatch][16];
  struct Road {
    const char* name;
    aes_chain_road road;
  };
  for (bool encrypt : {true, false}) {
    std::printf("AES-%d %s, %zu sectors per call:", bits, encrypt ? "encrypt" : "decrypt", kBatch);
    for (const Road& road : {Road{"single-block", aes_chain_road::single_block},
                             Road{"interleaved", aes_chain_road::interleaved},
                             Road{"wide", aes_chain_road::wide},
                             Road{"libIPSec_MB", aes_chain_road::ipsec_mb}}) {
      if (!aes_chain_road_available(road.road)) continue;
      double best = 1e9;
      for (int r = 0; r < kAesRepetitions / 2; ++r) {
        best = std::min(best, seconds([&] {
          for (std::size_t first = 0; first < kSectors; first += kBatch) {
            for (std::size_t k = 0; k < kBatch; ++k) {
              sector_iv(kFirstSector + first + k, iv[k]);
              from[k] = plain.data() + (first + k) * KVAT_SECTOR_SIZE;
              to[k] = out.data() + (first + k) * KVAT_SECTOR_SIZE;
            }
            aes_cbc_chains_with(road.road, encrypt, &ctx, from, to, iv, kBatch, KVAT_SECTOR_SIZE);
          }
        }));
      }
      std::printf("  %s %.1f MB/s", road.name, kBufferSize / best / 1e6);
    }
    std::printf("\n");
  }
}

void bench_requests(int bits, const std::vector<u8>& plain, std::vector<Result>& results) {
  AesKeys keys(bits, static_cast<unsigned>(bits) + 1);
  aes_context& ctx = keys.ctx;
  EvpCbc& enc = keys.enc;
  EvpCbc& dec = keys.dec;

  std::vector<u8> c_ours(kBufferSize), c_ssl(kBufferSize), p_ours(kBufferSize);
  auto ours_enc = [&] { driver_requests(&ctx, plain.data(), c_ours.data(), KVAT_CRYPT_ENCRYPT); };
  auto ssl_enc = [&] { enc.sectors(plain.data(), c_ssl.data()); };
  auto ours_dec = [&] { driver_requests(&ctx, c_ours.data(), p_ours.data(), KVAT_CRYPT_DECRYPT); };
  auto ssl_dec = [&] { dec.sectors(c_ssl.data(), p_ours.data()); };

  const std::string what = "AES-" + std::to_string(bits) + " requests";
  ours_enc();
  ssl_enc();
  expect_equal(c_ours, c_ssl, what + " encryption");
  ours_dec();
  expect_equal(p_ours, plain, what + " decryption");

  const std::string name = "aes" + std::to_string(bits);
  results.push_back(measure(name + "-enc-request", kAesRepetitions, ours_enc, ssl_enc));
  results.push_back(measure(name + "-dec-request", kAesRepetitions, ours_dec, ssl_dec));
  compare_roads(bits, ctx, plain);

#ifdef KVAT_HAVE_IPSEC_MB
  IpsecMbCbc mb(bits, keys.key.data());
  std::vector<u8> c_mb(kBufferSize);
  auto mb_enc = [&] {
    for (std::size_t at = 0; at < kBufferSize; at += kRequestBytes) {
      if (!mb.encrypt_request(plain.data() + at, c_mb.data() + at, kRequestBytes / KVAT_SECTOR_SIZE,
                              kFirstSector + at / KVAT_SECTOR_SIZE))
        fail("libIPSec_MB burst failed");
    }
  };
  mb_enc();
  expect_equal(c_mb, c_ssl, what + " encryption (libIPSec_MB)");
  results.push_back(measure(name + "-enc-request-vs-ipsecmb", kAesRepetitions, ours_enc, mb_enc));
#else
  (void)bits;
#endif
}

}  // namespace

int main() {
  std::vector<u8> plain(kBufferSize);
  std::mt19937_64 rng(512);
  for (std::size_t i = 0; i < kBufferSize; i += 8) {
    const auto v = rng();
    std::memcpy(plain.data() + i, &v, 8);
  }

  std::printf("cipher_bench: %zu MiB in %zu-byte sectors, CBC with the sector-number IV, "
              "best of %d (AES) and %d (DES) passes\n",
              kBufferSize >> 20, std::size_t{KVAT_SECTOR_SIZE}, kAesRepetitions, kDesRepetitions);
  std::vector<Result> results;
  bench_aes(128, plain, results);
  bench_aes(256, plain, results);
  bench_requests(128, plain, results);
  bench_requests(256, plain, results);
  bench_des(plain, results);

  std::printf("%-32s %12s %14s\n", "case", "ours MB/s", "reference MB/s");
  for (const auto& r : results) std::printf("%-32s %12.1f %14.1f\n", r.name.c_str(), r.ours_mbs, r.openssl_mbs);
  for (const auto& r : results) std::printf("ratio %s %.3f\n", r.name.c_str(), r.ours_mbs / r.openssl_mbs);
  return 0;
}
