/*
 * Walks, measures and reads user-file bytes, builds policy bytes and enciphers user parts.
 * kvat_findTag searches one nesting level and, failing that, descends into the last TBS of that
 * level; kvat_adjustTbsLength uses it to patch a TBS length in place. kvat_getTbsData reads a file
 * in two passes: a 256-byte probe from offset 0 finds the TBS header and its declared length, then
 * the value is read from just past that header into a zero-filled buffer. Buffers holding file
 * bytes or DES key schedules are wiped before release.
 */
#include "lib/user_file.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "kvat/des.h"
#include "lib/config.h"
#include "lib/des_modes.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr std::uint8_t kTbs0 = kvat_tagLow(KVAT_TAG_TBS);
constexpr std::uint8_t kTbs1 = kvat_tagHigh(KVAT_TAG_TBS);
constexpr std::size_t kTbsHeader = sizeof(kvat_tbs_header);
// A TBS record has two tag bytes followed by a 32-bit length; every other record has a 16-bit
// length after its tags.
constexpr std::size_t kHeader = sizeof(_TAG_LENGTH_HEADER);

// Reads two bytes, so the caller must already have checked that a record header fits at this
// offset.
bool isTbs(const std::uint8_t* record) { return record[0] == kTbs0 && record[1] == kTbs1; }

}  // namespace

int kvat_findTag(const std::uint8_t* buffer, std::size_t length, std::uint8_t tag0,
                 std::uint8_t tag1, std::size_t* offset) {
  // One pass per nesting level: a record not found at a level is looked for inside the
  // last TBS of that level.  Each level is at least 6 bytes shorter than the one above,
  // so the descent ends.
  std::uint64_t base = 0;
  std::uint64_t span = length;
  for (;;) {
    if (span <= 3) return -10;
    const std::uint8_t* level = buffer + base;
    bool tbsSeen = false;
    std::uint64_t tbsOffset = 0;
    std::uint64_t tbsLength = 0;
    // The offsets are 64-bit, so adding a hostile 32-bit length cannot wrap. Any record that
    // claims to run past the span simply ends the loop.
    for (std::uint64_t at = 0; at <= span - kHeader;) {
      if (level[at] == tag0 && level[at + 1] == tag1) {
        if (offset != nullptr) *offset = static_cast<std::size_t>(base + at);
        return 0;
      }
      if (isTbs(level + at)) {
        if (at + kTbsHeader > span) break;  // its length field runs out of the range
        tbsSeen = true;
        tbsOffset = at;
        // Each TBS overwrites these values, so the descent below uses the last TBS seen on this
        // level.
        tbsLength = kvat_getU32(level + at + 2);
        at += kTbsHeader + tbsLength;
      } else {
        at += kHeader + kvat_getU16(level + at + 2);
      }
    }
    if (!tbsSeen || tbsLength == 0 || tbsOffset + kTbsHeader >= span) return -20;
    const std::uint64_t rest = span - tbsOffset - kTbsHeader;
    base += tbsOffset + kTbsHeader;
    // The declared length is clamped to the level's end. For example, a TBS at offset 10 of a
    // 100-byte level that declares 500 bytes is searched only from its value's start up to byte
    // 100.
    span = tbsLength < rest ? tbsLength : rest;
  }
}

int kvat_findTag(const std::uint8_t* buffer, std::size_t length, std::uint16_t tag,
                 std::size_t* offset) {
  return kvat_findTag(buffer, length, kvat_tagLow(tag), kvat_tagHigh(tag), offset);
}

int kvat_getTlvDataLength(const std::uint8_t* buffer, std::size_t size, std::size_t* used) {
  if (buffer == nullptr || used == nullptr || size <= 3) return -10;
  std::uint64_t at = 0;
  while (at <= size - kHeader) {
    const std::uint8_t* record = buffer + at;
    // A zero tag marks the filler behind the table, so the used length stops there.
    if (record[0] == 0 && record[1] == 0) break;
    if (isTbs(record)) {
      // If the TBS length field is cut off by the size, the whole size counts as used.
      if (at + kTbsHeader > size) {
        at = size;
        break;
      }
      at += kTbsHeader + kvat_getU32(record + 2);
    } else {
      at += kHeader + kvat_getU16(record + 2);
    }
  }
  *used = at > size ? size : static_cast<std::size_t>(at);
  return 0;
}

void kvat_adjustTbsLength(std::uint8_t* buffer, std::size_t length, std::int32_t delta) {
  std::size_t at = 0;
  // The TBS matches on the top level before any descent, so this finds the first top-level TBS.
  if (buffer == nullptr || kvat_findTag(buffer, length, kTbs0, kTbs1, &at) != 0) return;
  if (at + kTbsHeader > length) return;
  // The signed delta is added modulo 2^32, so a negative delta shrinks the length. For example,
  // 404 with a delta of -404 becomes 0.
  kvat_putU32(buffer + at + 2, kvat_getU32(buffer + at + 2) + static_cast<std::uint32_t>(delta));
}

int kvat_getTbsData(int fd, std::uint8_t** data, std::size_t* size, std::size_t* readLength) {
  if (fd < 0 || data == nullptr || size == nullptr) return -10;

  constexpr std::size_t kProbe = 256;
  auto* head = static_cast<std::uint8_t*>(std::calloc(1, kProbe));
  if (head == nullptr) {
    kvat_logMessage("kvat_getTbsData(): malloc(1) failed\n");
    return -3;
  }
  std::size_t got = 0;
  // The probe read runs only if the seek to offset 0 succeeds; otherwise got stays 0 and the call
  // fails with -16.
  if (sys::lseek(fd, 0, sys::Whence::Set)) {
    auto n = sys::read(fd, std::as_writable_bytes(std::span(head, kProbe)));
    if (n) got = *n;
  }
  if (got < kTbsHeader) {
    kvat_wipeFree(head);
    kvat_logMessage("kvat_getTbsData(): unable to read from fd %d\n", fd);
    return -16;
  }
  std::size_t at = 0;
  int result = kvat_findTag(head, got - 2, kTbs0, kTbs1, &at);
  // A header found in the last bytes may have its length field cut off.
  if (result == 0 && at + kTbsHeader > got) result = -20;
  if (result != 0) {
    kvat_wipeFree(head);
    kvat_logMessage("kvat_getTbsData(): no TBS tag found in first %d bytes of prf-file.\n",
                    static_cast<int>(got - 4));
    return result;
  }
  const std::uint32_t declared = kvat_getU32(head + at + 2);
  kvat_wipeFree(head);
  // The cap is checked before allocating, so a hostile length cannot request a huge buffer.
  if (declared > KVAT_MAX_TBS_LENGTH) {
    kvat_logMessage("kvat_getTbsData(): TBS length %u too large.\n", declared);
    return -20;
  }

  // Allocating at least 1 byte keeps the result non-null. A declared length of 0 reads nothing and
  // then fails with -16 below.
  auto* value = static_cast<std::uint8_t*>(std::calloc(1, declared != 0 ? declared : 1));
  if (value == nullptr) {
    kvat_logMessage("kvat_getTbsData(): malloc(2) failed\n");
    return -3;
  }
  // The probe was read from offset 0, so the TBS offset in the probe is also its offset in the
  // file.
  const std::int64_t start = static_cast<std::int64_t>(at + kTbsHeader);
  auto seek = sys::lseek(fd, start, sys::Whence::Set);
  if (!seek || *seek != start) {
    kvat_wipeFree(value);
    kvat_logMessage("kvat_getTbsData(): unable to seek to start of TBS data (0x%lX)\n",
                    static_cast<unsigned long>(start));
    return -16;
  }
  // A file may deliver its bytes in several reads; a short file leaves zeros behind.
  std::size_t total = 0;
  while (total < declared) {
    auto n = sys::read(fd, std::as_writable_bytes(std::span(value + total, declared - total)));
    if (!n || *n == 0) break;
    total += *n;
  }
  // A short read is accepted and leaves zeros behind; only reading no byte at all fails.
  if (total == 0) {
    kvat_wipeFree(value);
    kvat_logMessage("kvat_getTbsData(): unable to read from fd %d\n", fd);
    return -16;
  }
  *data = value;
  *size = declared;
  if (readLength != nullptr) *readLength = total;
  return 0;
}

int kvat_checkAccessControlHeader(const kvat_config* config, const std::uint8_t* value,
                                  std::size_t length, std::uint16_t* version) {
  if (value == nullptr || length <= 13) return -10;
  std::size_t at = 0;
  if (kvat_findTag(value, length - 14, KVAT_TAG_ACCESS_CONTROL_HEADER, &at) != 0) {
    if (!kvat_quietBelow(config, 2)) {
      kvat_logMessage("kvat_checkAccessControlHeader(): no Access Control Header found.\n");
    }
    return -20;
  }
  const std::uint8_t* header = value + at + kHeader;
  if (std::memcmp(header, KVAT_TABLE_ID, sizeof KVAT_TABLE_ID) != 0) {
    if (!kvat_quietBelow(config, 2)) {
      kvat_logMessage(
          "kvat_checkAccessControlHeader(): invalid table ID in Access Control Header!\n");
    }
    return -20;
  }
  // The version is a little-endian 16-bit field at byte 8 of the header value, after the table ID.
  if (version != nullptr) *version = kvat_getU16(header + 8);
  return 0;
}

int kvat_setPolicy(const kvat_config* config, std::uint8_t* buffer, std::size_t length) {
  if (config == nullptr || buffer == nullptr || length < 2) return -10;
  // Bytes 2 and 3 stay zero. With a length of 2 or 3, only the bytes that fit are cleared.
  std::memset(buffer, 0, length < 4 ? length : 4);
  const std::uint8_t a = config->flags_a;
  const std::uint8_t b = config->flags_b;
  const std::uint8_t c = config->flags_c;
  std::uint8_t byte0 = 0;
  if (a & KVAT_CFG_UNINSTALLATION_ALLOWED) byte0 |= 0x01;
  if (a & KVAT_CFG_ALLOW_CHANGE_FLOPPY_MODE) byte0 |= 0x02;
  if (a & KVAT_CFG_DEFAULT_FLOPPY_MODE_ENCRYPTED) byte0 |= 0x04;
  if (a & KVAT_CFG_ALLOW_CHANGE_MEDIA_MODE) byte0 |= 0x08;
  if (a & KVAT_CFG_DEFAULT_MEDIA_MODE_ENCRYPTED) byte0 |= 0x10;
  // This and the byte-1 bits are inverted: a set bit marks a feature that is not activated.
  if (!(b & KVAT_CFG_ACTIVATE_TREVOMI)) byte0 |= 0x20;
  if (b & KVAT_CFG_CERTIFICATE_LOGON) {
    byte0 |= 0x80;  // certificate logon wins over single sign-on
  } else if (b & KVAT_CFG_ACTIVATE_SINGLE_SIGNON) {
    byte0 |= 0x40;
  }
  std::uint8_t byte1 = 0;
  if (!(c & KVAT_CFG_ACTIVATE_QUENREL)) byte1 |= 0x04;
  if (!(b & KVAT_CFG_ACTIVATE_SECURE_MAIL)) byte1 |= 0x08;
  if (!(b & KVAT_CFG_ACTIVATE_VELISTROM)) byte1 |= 0x10;
  if (!(b & KVAT_CFG_ACTIVATE_ORSOLAN_MAIL)) byte1 |= 0x20;
  if (!(b & KVAT_CFG_ACTIVATE_ORSOLAN_WEB)) byte1 |= 0x40;
  if (!(b & KVAT_CFG_ACTIVATE_HD_ENCRYPTION)) byte1 |= 0x80;
  buffer[0] = byte0;
  buffer[1] = byte1;
  return 0;
}

void kvat_cryptUserPart(int encrypt, std::uint8_t part[KVAT_USER_PART_LENGTH],
                        const std::uint8_t key[16]) {
  kvat_des_schedules schedules;
  // Each 8-byte half of the 16-byte key gets its own schedule for the two-key CBC.
  des_set_key(reinterpret_cast<const des_cblock*>(key), schedules.ks0);
  des_set_key(reinterpret_cast<const des_cblock*>(key + 8), schedules.ks1);
  // The part is processed in place as whole 8-byte blocks with a zero IV.
  kvat_cryptCbcWithSchedules(encrypt, KVAT_USER_PART_LENGTH / 8, part, part, schedules.ks0,
                             schedules.ks1, kvat_zero_iv);
  // The key schedules are derived from the record key, so they are wiped before leaving the
  // function.
  kvat_wipe(&schedules, sizeof schedules);
}

void kvat_freeTbsData(std::uint8_t* value, std::size_t readLength) {
  if (value == nullptr) return;
  // Only the bytes actually read are wiped; the rest of the buffer is still zero from calloc.
  kvat_wipe(value, readLength);
  std::free(value);
}

bool kvat_quietBelow(const kvat_config* config, int verbosity) {
  // A null config, or a config outside daemon mode, never suppresses a message.
  return config != nullptr && (config->flags_a & KVAT_CFG_DAEMON_MODE) != 0 &&
         config->verbose < verbosity;
}
