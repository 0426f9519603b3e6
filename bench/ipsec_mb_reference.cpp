/*
 * Encrypts disk requests with the library's multi-buffer AES-CBC. The constructor allocates and
 * auto-initialises a manager, then expands the key into encryption and decryption schedules kept
 * in State. encrypt_request fills one job per 512-byte sector and submits all of them as one
 * burst. The destructor frees the manager and wipes both schedules. State sits behind a pointer,
 * so the header never names library types.
 */
#include "bench/ipsec_mb_reference.h"

#include <intel-ipsec-mb.h>

#include <cstring>
#include <stdexcept>

struct IpsecMbCbc::State {
  IMB_MGR* mgr = nullptr;
  IMB_KEY_SIZE_BYTES key_size = IMB_KEY_128_BYTES;
  // 15 round keys of 16 bytes each, enough for AES-256's 14 rounds plus the initial key; AES-128
  // uses only the first 11.
  alignas(16) std::uint8_t enc[16 * 15];
  alignas(16) std::uint8_t dec[16 * 15];
  // One IV slot per job, because each job's iv points into this array.
  alignas(16) std::uint8_t ivs[IMB_MAX_BURST_SIZE][16];
  IMB_JOB jobs[IMB_MAX_BURST_SIZE]{};
};

IpsecMbCbc::IpsecMbCbc(int bits, const std::uint8_t* key) : state_(std::make_unique<State>()) {
  state_->mgr = alloc_mb_mgr(0);
  if (!state_->mgr) throw std::runtime_error("alloc_mb_mgr failed");
  init_mb_mgr_auto(state_->mgr, nullptr);
  // Any size other than 128 takes the 256-bit path.
  if (bits == 128) {
    IMB_AES_KEYEXP_128(state_->mgr, key, state_->enc, state_->dec);
  } else {
    state_->key_size = IMB_KEY_256_BYTES;
    IMB_AES_KEYEXP_256(state_->mgr, key, state_->enc, state_->dec);
  }
}

IpsecMbCbc::~IpsecMbCbc() {
  free_mb_mgr(state_->mgr);
  explicit_bzero(state_->enc, sizeof state_->enc);
  explicit_bzero(state_->dec, sizeof state_->dec);
}

bool IpsecMbCbc::encrypt_request(const std::uint8_t* src, std::uint8_t* dest, std::size_t sectors,
                                 std::uint64_t first_sector) {
  if (sectors > IMB_MAX_BURST_SIZE) return false;
  State& s = *state_;
  for (std::size_t k = 0; k < sectors; ++k) {
    // Only the low 32 bits of the sector number go into the IV, repeated in all four words in host
    // byte order; sector 0x100000005 gives the words 5, 5, 5, 5.
    const std::uint32_t low = static_cast<std::uint32_t>(first_sector + k);
    const std::uint32_t words[4] = {low, low, low, low};
    std::memcpy(s.ivs[k], words, 16);
    IMB_JOB& job = s.jobs[k];
    job.enc_keys = s.enc;
    job.dec_keys = s.dec;
    job.key_len_in_bytes = s.key_size;
    job.src = src + k * 512;
    job.dst = dest + k * 512;
    job.cipher_start_src_offset_in_bytes = 0;
    job.msg_len_to_cipher_in_bytes = 512;
    job.iv = s.ivs[k];
    job.iv_len_in_bytes = 16;
  }
  const auto n = static_cast<std::uint32_t>(sectors);
  // Succeeds only when the burst reports all n jobs done; zero sectors submit an empty burst.
  return IMB_SUBMIT_CIPHER_BURST(s.mgr, s.jobs, n, IMB_CIPHER_CBC, IMB_DIR_ENCRYPT, s.key_size) == n;
}
