// The hand-over block the stand-in loader leaves in low memory for the running system:
// a 64-bit marker, then tag/length records holding the three disk keys, their
// algorithm ids and the user's policy bits.  Real-mode interrupt vector 0x80 points at
// it.  These are the loader's own definitions of the layout; the module has its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::loader {

inline constexpr std::uint32_t kHandoverSignatureLow = 0xB16920C3;
inline constexpr std::uint32_t kHandoverSignatureHigh = 0x87F32A55;
inline constexpr std::uint16_t kTagInfo = 0x00CE;
inline constexpr std::uint16_t kTagBaseInfo = 0x70CE;
inline constexpr std::uint16_t kTagPolicy = 0x6CCE;

// Interrupt vector 0x80 in the real-mode vector table: offset word, then segment word.
inline constexpr std::uint32_t kVector80Offset = 0x200;
inline constexpr std::uint32_t kVector80Segment = 0x202;

struct RecordHeader {
  std::uint16_t tag;
  std::uint16_t length;  // value bytes behind this 4-byte header
} __attribute__((packed));

// Start of the block.  tl_all.length is the extent of the record area counted from
// tl_all itself, so the walk over the records ends at offset 8 + tl_all.length.
struct HandoverHeader {
  std::uint32_t signature_low;
  std::uint32_t signature_high;
  RecordHeader tl_all;
} __attribute__((packed));

struct BaseInfoRecord {
  RecordHeader tl;
  std::uint8_t hd_key[32];
  std::uint8_t fd_key[32];
  std::uint8_t rd_key[32];
  std::uint8_t hd_algorithm_id;
  std::uint8_t fd_algorithm_id;
  std::uint8_t rd_algorithm_id;
  std::uint8_t hd_encryption_status[8];  // per BIOS hard disk 0x80.., the boot disk first
} __attribute__((packed));

struct PolicyRecord {
  RecordHeader tl;
  std::uint8_t policy[8];  // bits 0-5 of the first byte; the rest is zero
} __attribute__((packed));

static_assert(sizeof(RecordHeader) == 4);
static_assert(sizeof(HandoverHeader) == 12);
static_assert(offsetof(HandoverHeader, signature_high) == 4);
static_assert(offsetof(HandoverHeader, tl_all) == 8);
static_assert(sizeof(BaseInfoRecord) == 111);
static_assert(offsetof(BaseInfoRecord, hd_key) == 4);
static_assert(offsetof(BaseInfoRecord, fd_key) == 36);
static_assert(offsetof(BaseInfoRecord, rd_key) == 68);
static_assert(offsetof(BaseInfoRecord, hd_algorithm_id) == 100);
static_assert(offsetof(BaseInfoRecord, fd_algorithm_id) == 101);
static_assert(offsetof(BaseInfoRecord, rd_algorithm_id) == 102);
static_assert(offsetof(BaseInfoRecord, hd_encryption_status) == 103);
static_assert(sizeof(PolicyRecord) == 12);
static_assert(offsetof(PolicyRecord, policy) == 4);

// Policy bits of the first policy byte.
enum PolicyBit : std::uint8_t {
  kPolicyDeinstallationAllowed = 1 << 0,
  kPolicyChangeDisketteEncryptionAllowed = 1 << 1,
  kPolicyDisketteEncryptedAtBoot = 1 << 2,
  kPolicyChangeRemovableMediaEncryptionAllowed = 1 << 3,
  kPolicyRemovableMediaEncryptedAtBoot = 1 << 4,
  kPolicyTrevomiDisabled = 1 << 5,
};
inline constexpr std::uint8_t kPolicyBitsMask = 0x3F;

// One disk class's key.  Wiped when it goes.
struct HandoverKey {
  std::uint8_t algorithm_id = 0;
  std::array<std::uint8_t, 32> key{};

  HandoverKey() = default;
  HandoverKey(const HandoverKey&) = default;
  HandoverKey& operator=(const HandoverKey&) = default;
  ~HandoverKey();
};

// What the loader hands over.
struct Handover {
  HandoverKey hd, fd, rd;
  std::uint8_t policy = 0;
  std::array<std::uint8_t, 8> hd_encryption_status{};
};

// A record of a kind the module does not look up.
struct RawRecord {
  std::uint16_t tag = 0;
  std::vector<std::uint8_t> value;
};

// Where the block goes and, for tests of the module's checks, how it may be spoilt.
// The defaults give the block the loader writes.
struct HandoverLayout {
  std::uint16_t segment = 0x9E00;  // the block starts at segment * 16 + offset
  std::uint16_t offset = 0;

  bool signature = true;            // false: both marker words are zero
  std::uint16_t info_tag = kTagInfo;
  std::vector<RawRecord> leading;   // records written before the two the module wants
  bool base_info = true;
  bool policy = true;
  bool policy_first = false;        // the policy record ahead of the base-info record
  std::optional<std::uint16_t> tl_all_length;  // default: the extent of all records
};

struct HandoverPlace {
  std::uint32_t address = 0;            // physical address of the block
  std::size_t size = 0;                 // bytes written there
  std::optional<std::uint32_t> base_info;  // physical address of the base-info record
  std::optional<std::uint32_t> policy;     // and of the policy record
};

// Writes the block into simulated low memory and points interrupt vector 0x80 at it.
// Throws std::invalid_argument when the block would not fit below the end of
// low memory or would overlap the vector itself.
HandoverPlace write_handover_block(const Handover& handover, const HandoverLayout& layout = {});

}  // namespace sim::loader
