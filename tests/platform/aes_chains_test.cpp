// Several CBC chains at once: every road gives, byte for byte, libcrypto's CBC over
// each chain alone, for the lengths, chain counts and placements a sector walk hands
// it (in place and not, at any offset), and writes nothing past a chain's last whole
// block.

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

// Which call serves the chains, and how the context is keyed.
enum class Road { automatic, single_block, interleaved, wide, ipsec_mb, libcrypto_context };

// The returned names label each parameter instance in test output. The return after the switch
// only covers values outside the enumeration.
std::string road_name(const testing::TestParamInfo<Road>& info) {
  switch (info.param) {
    case Road::automatic: return "Automatic";
    case Road::single_block: return "SingleBlock";
    case Road::interleaved: return "Interleaved";
    case Road::wide: return "Wide";
    case Road::ipsec_mb: return "IpsecMb";
    case Road::libcrypto_context: return "LibcryptoContext";
  }
  return "Unknown";
}

// length is counted in bytes per chain. A length that is not a multiple of 16 (520, 1000, 15) is
// expected to be processed only up to its last whole block.
struct Case {
  int bits;
  unsigned chains;
  unsigned length;
  bool in_place;
  unsigned src_offset;   // of every chain from its slot's start
  unsigned dest_offset;  // ignored in place
};

// Slots of a page-sized 512 bytes and more apart, as a segment's sectors lie, plus
// odd placements and counts beyond one burst of the multi-buffer manager.
const Case kCases[] = {
    {128, 1, 512, true, 0, 0},     {128, 8, 512, false, 0, 0},   {256, 8, 512, true, 0, 0},
    {128, 7, 512, false, 0, 0},    {256, 5, 512, false, 0, 0},   {128, 3, 512, true, 0, 0},
    {128, 2, 2048, false, 0, 0},   {256, 1, 4096, true, 0, 0},   {128, 8, 520, false, 0, 0},
    {256, 4, 1000, true, 0, 0},    {128, 9, 16, false, 0, 0},    {128, 128, 512, false, 0, 0},
    {256, 65, 512, true, 0, 0},    {128, 8, 512, false, 1, 3},   {256, 6, 512, true, 7, 0},
    {128, 16, 4096, false, 8, 24}, {128, 0, 512, false, 0, 0},   {256, 8, 15, true, 0, 0},
    {128, 32, 512, true, 0, 0},    {256, 32, 512, false, 4, 12}, {128, 61, 512, false, 0, 0},
    {256, 1, 512, true, 0, 0},     {128, 1, 1008, false, 4, 0},  {256, 2, 528, true, 0, 0},
};

std::string describe(const Case& c) {
  return "AES-" + std::to_string(c.bits) + " " + std::to_string(c.chains) + " x " +
         std::to_string(c.length) + (c.in_place ? " in place" : " apart") + " offsets " +
         std::to_string(c.src_offset) + "/" + std::to_string(c.dest_offset);
}

// Reference CBC over one chain. The output is rounded down to whole blocks, so 520 gives 512 and
// 15 gives 0. Padding is off, so Update emits exactly those blocks. Update is skipped when there
// is no whole block.
std::vector<u8> openssl_cbc(int bits, const u8* key, const u8* iv, const u8* in, unsigned length,
                            bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<u8> out(length / 16 * 16);
  int len = 0;
  EXPECT_EQ(EVP_CipherInit_ex(c.get(), bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                              key, iv, encrypt ? 1 : 0),
            1);
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  if (!out.empty()) {
    EXPECT_EQ(EVP_CipherUpdate(c.get(), out.data(), &len, in, static_cast<int>(out.size())), 1);
  }
  return out;
}

class AesChainsTest : public testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    const Road road = GetParam();
    // The single-block and interleaved roads need AES-NI. The wide and ipsec_mb roads ask the
    // backend whether they can run. Whatever cannot run is skipped, not failed.
    if (road == Road::single_block || road == Road::interleaved) {
      if (!aes_cpu_has_aesni()) GTEST_SKIP() << "CPU without AES-NI";
    }
    if (road == Road::wide && !aes_chain_road_available(aes_chain_road::wide)) {
      GTEST_SKIP() << "CPU without VAES and AVX-512";
    }
    if (road == Road::ipsec_mb && !aes_chain_road_available(aes_chain_road::ipsec_mb)) {
      GTEST_SKIP() << "built without libIPSec_MB or CPU without AES-NI";
    }
  }

  // libcrypto_context always keys with the OpenSSL backend. Every other road keys with AES-NI
  // where the CPU has it, so on a CPU without it the automatic road runs over an OpenSSL-keyed
  // context.
  void key(aes_context* ctx, const u8* bytes, int bits) {
    const aes_backend backend = GetParam() == Road::libcrypto_context || !aes_cpu_has_aesni()
                                    ? aes_backend::openssl
                                    : aes_backend::aesni;
    ASSERT_EQ(aes_set_key_with(ctx, bytes, bits, backend), 0);
  }

  // automatic and libcrypto_context go through the public encrypt and decrypt entry points. Every
  // other road forces its named path through aes_cbc_chains_with.
  void run(bool encrypt, const aes_context* ctx, const u8* const src[], u8* const dest[],
           const u8 (*iv)[16], unsigned chains, unsigned length) {
    switch (GetParam()) {
      case Road::automatic:
      case Road::libcrypto_context:
        if (encrypt) {
          aes_cbc_encrypt_chains(ctx, src, dest, iv, chains, length);
        } else {
          aes_cbc_decrypt_chains(ctx, src, dest, iv, chains, length);
        }
        return;
      case Road::single_block:
        return aes_cbc_chains_with(aes_chain_road::single_block, encrypt, ctx, src, dest, iv, chains, length);
      case Road::interleaved:
        return aes_cbc_chains_with(aes_chain_road::interleaved, encrypt, ctx, src, dest, iv, chains, length);
      case Road::wide:
        return aes_cbc_chains_with(aes_chain_road::wide, encrypt, ctx, src, dest, iv, chains, length);
      case Road::ipsec_mb:
        return aes_cbc_chains_with(aes_chain_road::ipsec_mb, encrypt, ctx, src, dest, iv, chains, length);
    }
  }
};

TEST_P(AesChainsTest, EveryChainEqualsLibcryptoCbcAndNothingPastItIsWritten) {
  // A fixed seed keeps keys, data and IVs the same on every run.
  std::mt19937 rng(512);
  auto byte = [&] { return static_cast<u8>(rng()); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe(c));
    u8 key_bytes[32];
    for (u8& b : key_bytes) b = byte();
    // The context is plain memory at whatever address its owner gives it.
    alignas(64) u8 context_storage[sizeof(aes_context) + 8];
    // Odd chain counts place the context 4 bytes past the 64-byte-aligned start, even counts right
    // at it. The 8 spare bytes in the storage keep it inside.
    auto* ctx = reinterpret_cast<aes_context*>(context_storage + (c.chains % 2 ? 4 : 0));
    key(ctx, key_bytes, c.bits);

    // A slot is the chain length plus 31, rounded down to a multiple of 512, plus one further 512.
    // For example, length 512 gives 1024, length 4096 gives 4608 and length 15 gives 512. Each
    // slot holds its chain at the largest offset used (24) with bytes to spare, and the spare
    // bytes must stay unchanged.
    const unsigned slot = (c.length + 31) / 512 * 512 + 512;
    std::vector<u8> plain(slot * c.chains + 64), src(plain.size()), dest(plain.size());
    for (u8& b : plain) b = byte();
    // The extra 16 bytes of IVs and the extra pointer below keep every array non-empty when chains
    // is 0.
    std::vector<u8> ivs(16 * c.chains + 16);
    for (u8& b : ivs) b = byte();
    const auto* iv = reinterpret_cast<const u8(*)[16]>(ivs.data());

    std::vector<const u8*> from(c.chains + 1);
    std::vector<u8*> to(c.chains + 1);
    // Chains in descending memory order, so that no road can rely on their order.
    for (unsigned k = 0; k < c.chains; k++) {
      // Chain k goes in slot chains-1-k, so chain 0 lies highest in memory.
      const std::size_t base = slot * (c.chains - 1 - k);
      from[k] = src.data() + base + c.src_offset;
      to[k] = c.in_place ? src.data() + base + c.src_offset : dest.data() + base + c.dest_offset;
    }

    for (bool encrypt : {true, false}) {
      SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
      // Both directions start from the same random data. Decryption is checked on that data, not
      // on the encryption output, since the reference is also computed from src_before.
      src = plain;
      // dest is filled with 0xEE so that any byte the run writes outside a chain's whole blocks
      // shows up as a difference.
      std::fill(dest.begin(), dest.end(), 0xEE);
      const std::vector<u8> dest_before = dest, src_before = src;
      run(encrypt, ctx, from.data(), to.data(), iv, c.chains, c.length);

      // The expectation starts from the untouched before-image and overlays only each chain's
      // reference blocks. Gaps, offset bytes and tail bytes must therefore match exactly.
      std::vector<u8> expected_dest = c.in_place ? src_before : dest_before;
      for (unsigned k = 0; k < c.chains; k++) {
        const std::size_t base = slot * (c.chains - 1 - k);
        const std::size_t in_at = base + c.src_offset;
        const std::size_t out_at = base + (c.in_place ? c.src_offset : c.dest_offset);
        const auto want = openssl_cbc(c.bits, key_bytes, iv[k], src_before.data() + in_at, c.length, encrypt);
        std::copy(want.begin(), want.end(), expected_dest.begin() + static_cast<std::ptrdiff_t>(out_at));
      }
      if (c.in_place) {
        ASSERT_EQ(src, expected_dest);
      } else {
        ASSERT_EQ(dest, expected_dest);
        // An out-of-place run must also leave every source chain unchanged.
        ASSERT_EQ(src, src_before);
      }
    }
  }
}

// Each road runs the whole case table. A road skipped in SetUp reports as skipped.
INSTANTIATE_TEST_SUITE_P(Roads, AesChainsTest,
                         testing::Values(Road::automatic, Road::single_block, Road::interleaved,
                                         Road::wide, Road::ipsec_mb, Road::libcrypto_context),
                         road_name);

}  // namespace
