// Throughput of the sector ciphers: every byte a managed disk reads or writes passes
// through one of them in the crypt tasklet.
#include <chrono>
#include <cstdio>
#include <vector>

#include "kvat/handover.h"
#include "kvat/sector_cipher.h"

namespace {

// 2048 sectors × 512 bytes = 1,048,576 bytes.
constexpr std::size_t kSectors = 2048;  // 1 MiB per pass
constexpr int kPasses = 64;

double megabytes_per_second(kvat_crypt_function cipher, void* context, int mode) {
  // Each cipher call writes back into its own sector, so the buffer keeps changing from pass to
  // pass; the benchmark never checks its contents.
  std::vector<u8> data(kSectors * 512, 0x5a);
  u8 iv[KVAT_IV_LENGTH];
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < kPasses; pass++) {
    for (std::size_t s = 0; s < kSectors; s++) {
      // The IV depends only on the sector index, so every pass reuses the same 2048 IVs.
      kv_sectorIv(iv, s);
      u8* sector = data.data() + s * 512;
      cipher(sector, sector, 512, iv, context, mode);
    }
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  // Counts MB as 10^6 bytes: 64 passes × 1,048,576 bytes taking 0.5 s gives about 134.2 MB/s.
  return static_cast<double>(kPasses) * static_cast<double>(data.size()) / seconds.count() / 1e6;
}

void report(const char* name, kvat_crypt_function cipher, void* context) {
  std::printf("%-22s encrypt %8.1f MB/s   decrypt %8.1f MB/s\n", name,
              megabytes_per_second(cipher, context, KVAT_CRYPT_ENCRYPT),
              megabytes_per_second(cipher, context, KVAT_CRYPT_DECRYPT));
}

}  // namespace

int main() {
  u8 key[32];
  // A fixed pattern (1, 8, 15, …) so that every run times the same key schedule.
  for (int i = 0; i < 32; i++) key[i] = static_cast<u8>(i * 7 + 1);

  aes_context aes128{};
  aes_context aes256{};
  aes_set_key(&aes128, key, 128, 0);
  aes_set_key(&aes256, key, 256, 0);
  extended_des_kontext des{};
  // The two DES keys come from key bytes 0–7 and 8–15.
  des_set_key(reinterpret_cast<const des_cblock*>(key), des.key0);
  des_set_key(reinterpret_cast<const des_cblock*>(key + 8), des.key1);

  report("AES-128-CBC sector", kv_aesCryptSectorCbc, &aes128);
  report("AES-256-CBC sector", kv_aesCryptSectorCbc, &aes256);
  report("ext. DES-CBC sector", kv_desCryptSectorCbc, &des);
  return 0;
}
