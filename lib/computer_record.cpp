/*
 * Takes this computer's record out of a user file. The host name is folded into a user ID, and
 * with the computer ID it gives an OWF and a record key. kvat_swUpdateUserFile scans the file's
 * TBS value for a user tag that opens with that OWF. kvat_swCheckOwnUserTag deciphers the record
 * and copies its hard-disk key into the global key record. kvat_swRebuildPrfFile then writes the
 * value, without that record and without later records carrying the same OWF, into a temporary
 * file that replaces the open one.
 */
#include "lib/computer_record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "lib/config.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "lib/single_user_file.h"
#include "lib/user_file.h"
#include "lib/user_file_checks.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// The folded name's buffer: characters past this many are dropped, and the XOR folding never reads
// beyond it.
constexpr std::size_t kFoldWidth = 64;

// False with errno set on failure; a short write to a regular file is a full file system.
bool writeAll(int fd, const std::uint8_t* data, std::size_t length) {
  if (length == 0) return true;
  // One write call only: a partial write is not retried but counts as a failure.
  auto written = sys::write(fd, std::as_bytes(std::span(data, length)));
  if (written && *written == length) return true;
  // A write that succeeded but came up short has no errno of its own, so ENOSPC stands for it.
  errno = written ? ENOSPC : written.error();
  return false;
}

bool recordInside(std::size_t length, std::size_t recordOffset, std::size_t recordLength) {
  // Tested as a subtraction so that offset plus length cannot overflow: length 100 takes offset 10
  // with record 90 but refuses offset 10 with record 91.
  return recordOffset <= length && recordLength <= length - recordOffset;
}

}  // namespace

void kvat_swFoldHostname(const char* hostname, std::uint8_t folded[16]) {
  std::uint8_t name[kFoldWidth];
  std::memset(name, ' ', sizeof name);
  const std::size_t length = std::strlen(hostname);
  std::memcpy(name, hostname, length < kFoldWidth ? length : kFoldWidth);
  for (std::uint8_t& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
  }
  // Names of at most 16 characters are only padded and lowered. For a 20-character name, bytes 4
  // to 19 go onto bytes 0 to 15. Each step reads a higher index that is not yet changed, so the
  // original bytes are folded.
  if (length > 16 && length <= 32) {
    for (std::size_t i = 0; i < 16; ++i) name[i] ^= name[length - 16 + i];
  } else if (length > 32) {
    // Each further 16-byte block that starts inside the name is XORed in, blanks past its end
    // included: 40 characters fold blocks 16..31 and 32..47.
    for (std::size_t k = 16; k < kFoldWidth && k < length; k += 16) {
      for (std::size_t i = 0; i < 16; ++i) name[i] ^= name[k + i];
    }
  }
  std::memcpy(folded, name, 16);
}

int kvat_swCalculateMachineKeys(const kvat_config* config, std::uint8_t owf[16],
                                std::uint8_t key[16]) {
  if (config == nullptr || owf == nullptr || key == nullptr || config->hostname == nullptr ||
      config->computer_id == nullptr) {
    return -10;
  }
  // The folded name is the user ID as a text: a zero byte made by the folding ends it.
  char userId[17] = {};
  // The fold writes 16 bytes, so userId's 17th byte stays its terminator.
  kvat_swFoldHostname(config->hostname, reinterpret_cast<std::uint8_t*>(userId));
  return kvat_swCalculateKeysFromPassword(userId, config->computer_id, owf, key);
}

int kvat_swCheckOwnUserTag(const kvat_config* config, std::uint8_t part[KVAT_USER_PART_LENGTH],
                           const std::uint8_t owf[16], const std::uint8_t key[16]) {
  kvat_global_data* keys = kvat_getGlobalData();
  if (config == nullptr || part == nullptr || owf == nullptr || key == nullptr ||
      keys == nullptr) {
    return -10;
  }
  // Deciphered in place, so the caller's buffer holds the deciphered bytes from here on.
  kvat_cryptUserPart(0, part, key);
  // Two checks on the deciphered bytes decide that the record is this computer's: the inner tag,
  // then the OWF stored inside against the one computed.
  const std::uint16_t innerTag = kvat_getU16(part + offsetof(kvat_prf_user_data, inner_tag));
  if (innerTag != KVAT_TAG_MACHINE) {
    if (!kvat_quietBelow(config, 2)) {
      kvat_logMessage("kvat_swCheckOwnUserTag(): wrong tag in encrypted part (0x%04X)\n",
                      innerTag);
    }
    return -20;
  }
  const std::uint8_t* userOwf = part + offsetof(kvat_prf_user_data, user_owf);
  if (std::memcmp(userOwf, owf, KVAT_OWF_LENGTH) != 0) {
    if (!kvat_quietBelow(config, 2)) {
      kvat_logMessage(
          "kvat_swUpdateUserFile(): wrong OWF(user ID) in encrypted part (%02X %02X %02X "
          "...)\n",
          userOwf[0], userOwf[1], userOwf[2]);
    }
    return -20;
  }
  // Only the hard-disk entry of the global key record is set.
  std::memcpy(keys->entries[KVAT_ENTRY_HARD_DISK].key,
              part + offsetof(kvat_prf_user_data, hd_key), KVAT_KEY_LENGTH);
  // The deciphered part held all the computer's keys.
  kvat_wipe(part, KVAT_USER_PART_LENGTH);
  return 0;
}

int kvat_swWriteRebuiltPrfFile(const kvat_config* config, int fd, const std::uint8_t* value,
                               std::size_t length, std::size_t recordOffset,
                               std::size_t recordLength) {
  if (fd < 0 || config == nullptr || value == nullptr ||
      !recordInside(length, recordOffset, recordLength)) {
    return -10;
  }
  std::uint8_t header[sizeof(kvat_tbs_header)];
  kvat_putU16(header, KVAT_TAG_TBS);
  // The header's length is the value less the left-out record. Length 100 with a 30-byte record at
  // offset 10 gives 70, and the writes take bytes 0..9, then 40..99, then the seven zeros.
  kvat_putU32(header + 2, static_cast<std::uint32_t>(length - recordLength));
  static constexpr std::uint8_t kClosing[7] = {};
  const std::size_t after = recordOffset + recordLength;
  if (!sys::lseek(fd, 0, sys::Whence::Set) || !writeAll(fd, header, sizeof header) ||
      !writeAll(fd, value, recordOffset) || !writeAll(fd, value + after, length - after) ||
      !writeAll(fd, kClosing, sizeof kClosing)) {
    return -16;
  }
  return 0;
}

int kvat_swRebuildPrfFile(kvat_config* config, int* fd, const std::uint8_t* value,
                          std::size_t length, std::size_t recordOffset, std::size_t recordLength) {
  if (config == nullptr || fd == nullptr || *fd < 0 || value == nullptr ||
      !recordInside(length, recordOffset, recordLength)) {
    return -10;
  }
  std::string path;
  int created = -1;
  if (const int rc = kvat_swCreateTempfile("kvat_swRebuildPrfFile", path, &created); rc != 0) return rc;
  sys::UniqueFd rebuilt(created);
  if (const int rc = kvat_swWriteRebuiltPrfFile(config, rebuilt.get(), value, length,
                                                recordOffset, recordLength);
      rc != 0) {
    // errno is saved before the close and unlink, which may change it, so the message names the
    // write's own reason.
    const int error = errno;
    rebuilt.reset();
    (void)sys::unlink(path);
    return rc == -16 ? kvat_swTempfileFailed("kvat_swRebuildPrfFile", "write", path, error) : rc;
  }
  // release hands the descriptor to the adopt call so that UniqueFd does not close it.
  kvat_swAdoptTempfile(config, fd, rebuilt.release(), path);
  return 0;
}

int kvat_swUpdateUserFile(kvat_config* config, int* fd) {
  if (config == nullptr || fd == nullptr) return -10;
  const bool loud = !kvat_quietBelow(config, 2);
  kvat_tbs_value tbs;
  (void)sys::lseek(*fd, 0, sys::Whence::Set);
  // The seek to 0 just before makes the read start at the file's beginning wherever fd was left.
  if (const int rc = kvat_readTbsValue(*fd, tbs); rc != 0) {
    if (loud) kvat_logMessage("kvat_swUpdateUserFile(): kvat_getTbsData() failed, returncode %d.\n", rc);
    return rc;
  }
  std::uint8_t* const value = tbs.data;
  std::size_t length = tbs.size;
  std::size_t got = tbs.read;

  std::uint8_t owf[16];
  std::uint8_t key[16];
  // Wipes the OWF and record key on every return below, failures included.
  struct WipeKeys {
    std::uint8_t* owf;
    std::uint8_t* key;
    ~WipeKeys() {
      kvat_wipe(owf, 16);
      kvat_wipe(key, 16);
    }
  } wipeKeys{owf, key};
  if (const int rc = kvat_swCalculateMachineKeys(config, owf, key); rc != 0) {
    if (loud) {
      kvat_logMessage(
          "kvat_swUpdateUserFile(): kvat_swCalculateMachineKeys() failed (returncode %i)\n", rc);
    }
    return rc;
  }

  // Records lie in the bytes read; past them the value is zeros.
  std::size_t from = 0;
  int search = -20;
  for (;;) {
    std::size_t found = 0;
    // Only got - from bytes are searched, never the zero bytes past what was read.
    search = kvat_findTag(value + from, got - from, KVAT_TAG_USER, &found);
    if (search != 0) break;
    const std::size_t at = from + found;
    // The 16-bit value length sits two bytes after the tag, and the OWF starts at at + 4.
    const std::size_t valueLength = kvat_getU16(value + at + 2);
    const std::size_t end = at + sizeof(_TAG_LENGTH_HEADER) + valueLength;
    // A match must be long enough for a user record, lie wholly inside the bytes read and open
    // with this computer's OWF. Any other user tag is stepped over.
    if (valueLength >= KVAT_USER_RECORD_VALUE && end <= got &&
        std::memcmp(value + at + 4, owf, KVAT_OWF_LENGTH) == 0) {
      if (const int rc = kvat_swCheckOwnUserTag(config, value + at + 4 + KVAT_OWF_LENGTH, owf, key);
          rc != 0) {
        return rc;
      }
      // A computer record named twice would leave the later copy in the table the loader
      // reads, the disk's key in it behind no more than host name and computer ID.
      for (std::size_t next = end; next < got;) {
        std::size_t more = 0;
        if (kvat_findTag(value + next, got - next, KVAT_TAG_USER, &more) != 0) break;
        const std::size_t other = next + more;
        // A later record needs only a matching OWF to be dropped. One too short to hold an OWF is
        // kept. One running past the bytes read ends the scan.
        const std::size_t size = sizeof(_TAG_LENGTH_HEADER) + kvat_getU16(value + other + 2);
        if (size > got - other) break;
        if (size >= sizeof(_TAG_LENGTH_HEADER) + KVAT_OWF_LENGTH &&
            std::memcmp(value + other + 4, owf, KVAT_OWF_LENGTH) == 0) {
          // The rest slides down over the duplicate, and the tail it vacated is wiped. got and
          // length both shrink by its size.
          std::memmove(value + other, value + other + size, got - other - size);
          kvat_wipe(value + got - size, size);
          got -= size;
          length -= size;
          // next stays put so that the record moved into the gap is examined too.
          next = other;
        } else {
          next = other + size;
        }
      }
      // The matched record's range [at, end) is left out by the rebuild rather than removed from
      // value.
      const int rc = kvat_swRebuildPrfFile(config, fd, value, length, at, end - at);
      if (rc != 0 && loud) {
        kvat_logMessage("kvat_swUpdateUserFile(): kvat_swRebuildPrfFile() failed (returncode %i)\n",
                        rc);
      }
      return rc;
    }
    // An end beyond got is clamped, so the next search is given no bytes.
    from = end < got ? end : got;
  }
  // The computer ID protects the record's key: it stays out of the log.
  if (loud) {
    kvat_logMessage("kvat_swUpdateUserFile(): no matching user tag found (hostname=%s)\n",
                    config->hostname);
  }
  // The result of the search that found no further user tag.
  return search;
}

bool kvat_swSayNoComputerRecord(const kvat_config* config, int rc) {
  // Any other code prints nothing. A missing user file or host name prints as an empty string.
  if (config == nullptr || (rc != -10 && rc != -20)) return false;
  std::fprintf(sys::err(),
               "Unable to handle software version user file \"%s\": no computer record in it opens with the host "
               "name \"%s\" and the computer ID given!\n",
               config->user_file != nullptr ? config->user_file : "",
               config->hostname != nullptr ? config->hostname : "");
  return true;
}
