/*
 * Builds the hand-over block in a private buffer, copies it into simulated low memory and stores a
 * segment:offset pointer to it in interrupt vector 0x80. The buffer gets the header, the layout's
 * leading raw records, then the base-info and policy records in the order the layout asks for. The
 * header's overall length is patched in last, once the extent is known. Every check throws before
 * low memory is written, so a rejected layout leaves it untouched.
 */
#include "platform/machine/loader/handover_block.h"

#include <string.h>

#include <cstring>
#include <stdexcept>

#include "sim/kernel.h"

namespace sim::loader {

// Copies are defaulted, so each copy wipes its own key bytes when it is destroyed.
HandoverKey::~HandoverKey() { explicit_bzero(key.data(), key.size()); }

namespace {

// A buffer that held keys: wiped before its memory goes back.
struct BlockBuffer {
  std::vector<std::uint8_t> bytes;
  ~BlockBuffer() { explicit_bzero(bytes.data(), bytes.size()); }

  // Returns the offset within the block at which the bytes begin; the caller later adds the
  // block's address to it.
  std::uint32_t append(const void* data, std::size_t size) {
    std::uint32_t at = static_cast<std::uint32_t>(bytes.size());
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return at;
  }
};

_KELVATRA_TLV_BASE_INFO base_info_of(const Handover& h) {
  _KELVATRA_TLV_BASE_INFO r{};
  r.tl = {KELVATRA_TAG_BASE_INFO, sizeof r - sizeof r.tl};
  std::memcpy(r.hd_key, h.hd.key.data(), sizeof r.hd_key);
  std::memcpy(r.fd_key, h.fd.key.data(), sizeof r.fd_key);
  std::memcpy(r.rd_key, h.rd.key.data(), sizeof r.rd_key);
  r.hd_algorithm_id = h.hd.algorithm_id;
  r.fd_algorithm_id = h.fd.algorithm_id;
  r.rd_algorithm_id = h.rd.algorithm_id;
  std::memcpy(r.hd_encryption_status, h.hd_encryption_status.data(), sizeof r.hd_encryption_status);
  return r;
}

}  // namespace

HandoverPlace write_handover_block(const Handover& handover, const HandoverLayout& layout) {
  BlockBuffer block;
  std::size_t size = KELVATRA_INFO_HEADER_SIZE + sizeof(_KELVATRA_TLV_BASE_INFO) +
                     sizeof(_KELVATRA_TLV_POLICY_INFO);
  for (const RawRecord& record : layout.leading) size += sizeof(_TAG_LENGTH_HEADER) + record.value.size();
  // The size counts both fixed records even when the layout leaves one out, so it is an upper
  // bound.
  block.bytes.reserve(size);  // no reallocation may leave a copy of the keys behind

  _KELVATRA_INFO header{};
  if (layout.signature) {
    header.signature[0] = KELVATRA_INFO_SIGNATURE_0;
    header.signature[1] = KELVATRA_INFO_SIGNATURE_1;
  }
  header.tl_all.tag = layout.info_tag;
  block.append(&header, KELVATRA_INFO_HEADER_SIZE);

  for (const RawRecord& record : layout.leading) {
    if (record.value.size() > 0xFFFF) throw std::invalid_argument("hand-over record longer than 65535 bytes");
    _TAG_LENGTH_HEADER tl{record.tag, static_cast<std::uint16_t>(record.value.size())};
    block.append(&tl, sizeof tl);
    block.append(record.value.data(), record.value.size());
  }

  std::optional<std::uint32_t> base_at, policy_at;
  auto put_base = [&] {
    if (!layout.base_info) return;
    _KELVATRA_TLV_BASE_INFO base = base_info_of(handover);
    base_at = block.append(&base, sizeof base);
    // The local record held the keys on the stack; once this runs, only the buffer's copy remains.
    explicit_bzero(&base, sizeof base);
  };
  auto put_policy = [&] {
    if (!layout.policy) return;
    _KELVATRA_TLV_POLICY_INFO policy{};
    policy.tl = {KELVATRA_TAG_POLICY_INFORMATION, sizeof policy - sizeof policy.tl};
    policy.policy_string[0] = handover.policy;
    policy_at = block.append(&policy, sizeof policy);
  };
  if (layout.policy_first) {
    put_policy();
    put_base();
  } else {
    put_base();
    put_policy();
  }

  // The length covers everything from the tl_all header onward, that header included.
  std::size_t extent = block.bytes.size() - offsetof(_KELVATRA_INFO, tl_all);
  // An explicit tl_all_length skips this limit and is written exactly as given.
  if (!layout.tl_all_length && extent > 0xFFFF) throw std::invalid_argument("hand-over block longer than 64 KiB");
  std::uint16_t tl_all_length = layout.tl_all_length.value_or(static_cast<std::uint16_t>(extent));
  std::memcpy(block.bytes.data() + offsetof(_KELVATRA_INFO, tl_all) + offsetof(_TAG_LENGTH_HEADER, length),
              &tl_all_length, sizeof tl_all_length);

  // Real-mode addressing: the default segment 0x9E00 with offset 0 gives address 0x9E000.
  const std::uint32_t address = std::uint32_t{layout.segment} * 16 + layout.offset;
  const std::size_t end = address + block.bytes.size();
  if (end > sim::kLowMemorySize) throw std::invalid_argument("hand-over block does not fit into low memory");
  // The vector is written after the block, so an overlapping block would have part of it
  // overwritten by the vector's bytes.
  if (address < KVAT_HANDOVER_VECTOR_SEGMENT + 2 && end > KVAT_HANDOVER_VECTOR) {
    throw std::invalid_argument("hand-over block would overlap interrupt vector 0x80");
  }

  std::span<std::uint8_t> memory = sim::low_memory();
  std::memcpy(memory.data() + address, block.bytes.data(), block.bytes.size());
  // Offset first, then segment, as a real-mode far pointer is stored in a vector entry.
  const std::uint16_t vector[2] = {layout.offset, layout.segment};
  std::memcpy(memory.data() + KVAT_HANDOVER_VECTOR, vector, sizeof vector);

  HandoverPlace place;
  place.address = address;
  place.size = block.bytes.size();
  if (base_at) place.base_info = address + *base_at;
  if (policy_at) place.policy = address + *policy_at;
  return place;
}

}  // namespace sim::loader
