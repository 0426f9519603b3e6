#include "lib/update_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "abi/sector.h"
#include "abi/user_file.h"
#include "lib/config.h"
#include "lib/single_user_file.h"
#include "lib/user_file.h"
#include "lib/user_file_dumps.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr std::size_t kHeader = sizeof(_TAG_LENGTH_HEADER);
constexpr std::size_t kCommandHeader = 4;  // tag and n; the version counts in n
constexpr std::uint8_t kTvKey0 = kvat_tagLow(KVAT_TAG_TREVOMI_KEY);
constexpr std::uint8_t kTagHigh = kvat_tagHigh(KVAT_TAG_USER);

std::size_t recordSize(const std::uint8_t* record) { return kHeader + kvat_getU16(record + 2); }

bool knownKind(std::uint8_t tag0, std::uint8_t tag1) {
  return (tag0 == kvat_tagLow(KVAT_TAG_USER) || tag0 == kvat_tagLow(KVAT_TAG_PASSWORD_RESET)) &&
         tag1 == kTagHigh;
}

// The first record of the kind at or behind `from`; false when there is none.
bool findFrom(const kvat_user_table& table, std::size_t from, std::uint8_t tag0,
              std::uint8_t tag1, std::size_t* at) {
  if (from >= table.size()) return false;
  std::size_t found = 0;
  if (kvat_findTag(table.data() + from, table.size() - from, tag0, tag1, &found) != 0) {
    return false;
  }
  *at = from + found;
  return true;
}

// Appends a whole record behind the used part, inside the TBS.
int appendRecord(kvat_user_table& table, const std::uint8_t* record, std::size_t size) {
  try {
    table.insert(table.end(), record, record + size);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  kvat_adjustTbsLength(table.data(), table.size(), static_cast<std::int32_t>(size));
  return 0;
}

bool loud(const kvat_config* config) { return !kvat_quietBelow(config, 2); }

// Every record of the kind with the OWF at or behind `from`.  A central file may name a
// user twice, and the loader logs the user on by any record that opens: a deletion or a
// new password that left one of them would leave the user an old way in.
int removeUserRecordsFrom(kvat_user_table& table, std::size_t from, const std::uint8_t* owf,
                          std::uint8_t tag0, std::uint8_t tag1) {
  std::size_t at = 0;
  while (from < table.size()) {
    const int found = kvat_findUserRecord(table.data() + from, table.size() - from, owf, tag0, tag1, &at);
    // A record too short to be a user's ends the walk: what lies behind it is not known
    // to be gone, and the command must not say so.
    if (found == -15) return found;
    if (found != 0) break;
    from += at;
    if (const int rc = kvat_removeTlv(table, from); rc != 0) return rc;
  }
  return 0;
}

// A TBS longer than the sectors read is a table rewritten longer in place by a run cut
// before the product table listed its new length: the loader reads the listed sectors
// only, and the record they end in is cut.  The records that lie whole in them are the
// table; a record appended behind a cut one would be one the loader never reaches.
void keepWholeRecords(kvat_user_table& table) {
  if (table.size() < sizeof(kvat_tbs_header) || kvat_getU16(table.data()) != KVAT_TAG_TBS) return;
  if (sizeof(kvat_tbs_header) + std::uint64_t{kvat_getU32(table.data() + 2)} <= table.size()) return;
  std::size_t end = sizeof(kvat_tbs_header);
  while (table.size() - end >= kHeader && recordSize(table.data() + end) <= table.size() - end) {
    end += recordSize(table.data() + end);
  }
  table.resize(end);
  kvat_putU32(table.data() + 2, static_cast<std::uint32_t>(end - sizeof(kvat_tbs_header)));
}

}  // namespace

int kvat_readUpdateData(int fd, kvat_wiped_bytes* block) {
  // Descriptor 0 is a file like any other: a daemon started with its input closed gets it.
  if (fd < 0 || block == nullptr) return -10;
  std::uint8_t header[sizeof(kvat_update_file_header)];
  if (!sys::lseek(fd, 0, sys::Whence::Set)) return -16;
  auto got = sys::read(fd, std::as_writable_bytes(std::span(header)));
  if (!got || *got < sizeof header) return -16;
  if (header[0] != KVAT_UPDATE_MAGIC[0] || header[1] != KVAT_UPDATE_MAGIC[1]) return -20;
  const std::size_t length = kvat_getU16(header + 2);
  kvat_wiped_bytes bytes;
  try {
    bytes.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  auto at = sys::lseek(fd, sizeof header, sys::Whence::Set);
  if (!at || *at != static_cast<std::int64_t>(sizeof header)) return -16;
  // One read, as far as the file holds the block; a declared length of 0 reads nothing.
  auto read = sys::read(fd, std::as_writable_bytes(std::span(bytes)));
  if (!read || *read == 0) return -16;
  bytes.resize(*read);
  *block = std::move(bytes);
  return 0;
}

int kvat_findUserRecord(const std::uint8_t* table, std::size_t length, const std::uint8_t owf[16],
                        std::uint8_t tag0, std::uint8_t tag1, std::size_t* offset) {
  if (table == nullptr || owf == nullptr || offset == nullptr || !knownKind(tag0, tag1)) {
    return -10;
  }
  std::size_t from = 0;
  while (from < length) {
    std::size_t found = 0;
    if (kvat_findTag(table + from, length - from, tag0, tag1, &found) != 0) break;
    const std::size_t at = from + found;
    const std::size_t valueLength = kvat_getU16(table + at + 2);
    if (valueLength < KVAT_OWF_LENGTH) return -15;
    if (at + kHeader + KVAT_OWF_LENGTH > length) break;  // its OWF lies past the table
    if (std::memcmp(table + at + kHeader, owf, KVAT_OWF_LENGTH) == 0) {
      *offset = at;
      return 0;
    }
    from = at + kHeader + valueLength;
  }
  return -20;
}

int kvat_removeTlv(kvat_user_table& table, std::size_t offset) {
  if (offset > table.size() || table.size() - offset < kHeader) return -20;
  const std::size_t size = recordSize(table.data() + offset);
  if (size > table.size() - offset) return -20;
  table.erase(table.begin() + static_cast<std::ptrdiff_t>(offset),
              table.begin() + static_cast<std::ptrdiff_t>(offset + size));
  kvat_adjustTbsLength(table.data(), table.size(), -static_cast<std::int32_t>(size));
  return 0;
}

int kvat_addUserRecord(const kvat_config* config, std::uint16_t /*version*/,
                       kvat_user_table& table, const std::uint8_t* area, std::size_t length,
                       std::uint8_t tag0, std::uint8_t tag1) {
  if (config == nullptr || area == nullptr || !knownKind(tag0, tag1)) return -10;
  std::size_t at = 0;
  if (kvat_findTag(area, length, tag0, tag1, &at) != 0) return -20;
  const std::uint8_t* record = area + at;
  const std::size_t size = recordSize(record);
  if (size - kHeader < KVAT_USER_RECORD_VALUE || size > length - at) return -20;

  // The whole record moves, whatever its length: a record is replaced in place only by one
  // of the same length, so no neighbour is overwritten or cut.
  std::size_t old = 0;
  const int found = table.size() >= kHeader
                        ? kvat_findUserRecord(table.data(), table.size(), record + kHeader, tag0, tag1, &old)
                        : -20;
  // Past a record too short to be a user's, an old record of the user would stay and
  // still open with the old password.
  if (found == -15) return found;
  if (found == 0) {
    if (const int rc = removeUserRecordsFrom(table, old + recordSize(table.data() + old), record + kHeader, tag0,
                                             tag1);
        rc != 0) {
      return rc;
    }
    if (recordSize(table.data() + old) == size && size <= table.size() - old) {
      std::memcpy(table.data() + old, record, size);
      return 0;
    }
    if (const int rc = kvat_removeTlv(table, old); rc != 0) return rc;
  }
  return appendRecord(table, record, size);
}

int kvat_deleteRecordsExcept(const kvat_config* config, std::uint16_t /*version*/,
                             kvat_user_table& table, const std::uint8_t* owfs, std::size_t count,
                             std::uint8_t tag0, std::uint8_t tag1) {
  if (config == nullptr || (owfs == nullptr && count != 0) || !knownKind(tag0, tag1)) return -10;
  std::size_t from = 0;
  std::size_t at = 0;
  while (findFrom(table, from, tag0, tag1, &at)) {
    const std::size_t valueLength = kvat_getU16(table.data() + at + 2);
    if (valueLength < KVAT_OWF_LENGTH || at + kHeader + KVAT_OWF_LENGTH > table.size()) return -15;
    bool listed = false;
    for (std::size_t i = 0; i < count && !listed; ++i) {
      listed = std::memcmp(table.data() + at + kHeader, owfs + i * KVAT_OWF_LENGTH,
                           KVAT_OWF_LENGTH) == 0;
    }
    if (listed) {
      from = at + kHeader + valueLength;
    } else {
      if (const int rc = kvat_removeTlv(table, at); rc != 0) return rc;
      from = at;
    }
  }
  return 0;
}

int kvat_appendKeyRecord(const kvat_config* config, kvat_user_table& table,
                         const std::uint8_t* key, std::size_t length) {
  if (config == nullptr || (key == nullptr && length != 0) || length > 0xFFFF) return -10;
  kvat_wiped_bytes record;
  try {
    record.resize(kHeader + length);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  kvat_putU16(record.data(), KVAT_TAG_TREVOMI_KEY);
  kvat_putU16(record.data() + 2, static_cast<std::uint16_t>(length));
  if (length != 0) std::memcpy(record.data() + kHeader, key, length);
  return appendRecord(table, record.data(), record.size());
}

int kvat_cmdAddUser(const kvat_config* config, std::uint16_t version, kvat_user_table& table,
                    const std::uint8_t* payload, std::size_t length) {
  for (const std::uint16_t kind : {KVAT_TAG_USER, KVAT_TAG_PASSWORD_RESET}) {
    const int rc = kvat_addUserRecord(config, version, table, payload, length, kvat_tagLow(kind),
                                      kvat_tagHigh(kind));
    if (rc != 0) return rc;
  }
  return 0;
}

int kvat_cmdDeleteUser(const kvat_config* /*config*/, std::uint16_t /*version*/,
                       kvat_user_table& table, const std::uint8_t* payload, std::size_t length) {
  if (payload == nullptr || length < KVAT_OWF_LENGTH) return -20;
  // A user who is not there is deleted already.
  for (const std::uint16_t kind : {KVAT_TAG_USER, KVAT_TAG_PASSWORD_RESET}) {
    if (const int rc = removeUserRecordsFrom(table, 0, payload, kvat_tagLow(kind), kvat_tagHigh(kind)); rc != 0) {
      return rc;
    }
  }
  return 0;
}

int kvat_cmdDeleteAllExcept(const kvat_config* config, std::uint16_t version,
                            kvat_user_table& table, const std::uint8_t* payload,
                            std::size_t length) {
  if (payload == nullptr || length < 2) return -20;
  const std::size_t count = kvat_getU16(payload);
  if (count == 0) return 0;
  if (length < 2 + KVAT_OWF_LENGTH * count) return -20;
  for (const std::uint16_t kind : {KVAT_TAG_USER, KVAT_TAG_PASSWORD_RESET}) {
    const int rc = kvat_deleteRecordsExcept(config, version, table, payload + 2, count,
                                            kvat_tagLow(kind), kvat_tagHigh(kind));
    if (rc != 0) return rc;
  }
  return 0;
}

int kvat_cmdAddTrevomiKey(const kvat_config* config, std::uint16_t /*version*/,
                          kvat_user_table& table, const std::uint8_t* payload,
                          std::size_t length) {
  std::size_t at = 0;
  if (!findFrom(table, 0, kTvKey0, kTagHigh, &at)) {
    return kvat_appendKeyRecord(config, table, payload, length);
  }
  const std::size_t size = recordSize(table.data() + at);
  if (size > table.size() - at) return -20;
  if (size - kHeader == length) {
    if (length != 0) std::memcpy(table.data() + at + kHeader, payload, length);
    return 0;
  }
  // Built on a copy: running out of memory leaves the old key record in place.
  kvat_user_table changed;
  try {
    changed = table;
  } catch (const std::bad_alloc&) {
    return -3;
  }
  if (const int rc = kvat_removeTlv(changed, at); rc != 0) return rc;
  if (const int rc = kvat_appendKeyRecord(config, changed, payload, length); rc != 0) return rc;
  table.swap(changed);
  return 0;
}

int kvat_executeUpdateCommand(const kvat_config* config, std::uint16_t tag, std::uint16_t version,
                              kvat_user_table& table, const std::uint8_t* payload,
                              std::size_t length) {
  switch (tag) {
    case KVAT_UPDATE_ADD:
      // The OWF in front of the records is not used: each record brings its own.
      if (length <= KVAT_OWF_LENGTH) return -20;
      return kvat_cmdAddUser(config, version, table, payload + KVAT_OWF_LENGTH,
                             length - KVAT_OWF_LENGTH);
    case KVAT_UPDATE_DEL:
      return kvat_cmdDeleteUser(config, version, table, payload, length);
    case KVAT_UPDATE_DEL_ALL_EXCEPT:
      return kvat_cmdDeleteAllExcept(config, version, table, payload, length);
    case KVAT_UPDATE_ADD_TV_KEY:
      // A key the table cannot take is not a reason to drop the file's user changes.
      (void)kvat_cmdAddTrevomiKey(config, version, table, payload, length);
      return 0;
    default:
      if (loud(config)) std::fprintf(sys::err(), "Invalid update data tag (0x%04X)\n", tag);
      return -20;
  }
}

int kvat_applyUpdateData(const kvat_config* config, kvat_user_table& table,
                         const std::uint8_t* block, std::size_t length) {
  if (block == nullptr) length = 0;
  kvat_user_table changed;
  try {
    changed = table;
  } catch (const std::bad_alloc&) {
    return -3;
  }
  std::size_t at = 0;
  int executed = 0;
  while (length - at >= kCommandHeader && block[at + 1] == kvat_tagHigh(KVAT_UPDATE_ADD)) {
    const std::uint8_t* command = block + at;
    const std::size_t n = kvat_getU16(command + 2);
    if (n < 2 || n > length - at - kCommandHeader) {
      if (loud(config)) std::fputs("Invalid update data\n", sys::err());
      return -20;
    }
    ++executed;
    const std::uint16_t tag = kvat_getU16(command);
    const int rc = kvat_executeUpdateCommand(config, tag, kvat_getU16(command + 4), changed,
                                             command + 6, n - 2);
    if (rc != 0) {
      if (loud(config)) {
        std::fprintf(sys::err(), "Unable to execute update command 0x%02X\n", tag & 0xFF);
      }
      return -20;
    }
    at += kCommandHeader + n;
  }
  if (executed == 0) {
    if (loud(config)) std::fputs("Invalid update data\n", sys::err());
    return -20;
  }
  table.swap(changed);
  return 0;
}

int kvat_getUsedTableLength(const std::uint8_t* sectors, std::size_t size, std::size_t* used) {
  if (sectors == nullptr || used == nullptr) return -10;
  // A table rewritten shorter in place may be followed by its predecessor's tail: behind
  // the TBS nothing belongs to the table.
  if (size >= sizeof(kvat_tbs_header) && kvat_getU16(sectors) == KVAT_TAG_TBS) {
    const std::uint64_t end = sizeof(kvat_tbs_header) + std::uint64_t{kvat_getU32(sectors + 2)};
    *used = static_cast<std::size_t>(std::min<std::uint64_t>(end, size));
    return 0;
  }
  return kvat_getTlvDataLength(sectors, size, used);
}

int kvat_updateUserTable(kvat_config* config, const char* disk, std::uint32_t first,
                         std::uint32_t /*firstHigh*/, std::uint32_t count, int* fd) {
  if (config == nullptr || disk == nullptr || fd == nullptr) return -10;
  if (count == 0) {
    if (loud(config)) std::fprintf(sys::err(), "The product table on %s names no user table!\n", disk);
    return -15;
  }
  kvat_user_table table;
  try {
    table.resize(std::size_t{count} * KVAT_SECTOR_SIZE);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  if (const int rc = kvat_readSectors(disk, first, count, table.data()); rc != 0) {
    if (loud(config)) std::fputs("Unable to restore current user table\n", sys::err());
    return rc;
  }
  std::size_t used = 0;
  if (const int rc = kvat_getUsedTableLength(table.data(), table.size(), &used); rc != 0) {
    // The table on the disk is at fault, not the update file.
    if (loud(config)) std::fprintf(sys::err(), "The user table on %s holds no table records!\n", disk);
    return -15;
  }
  table.resize(used);
  keepWholeRecords(table);

  kvat_wiped_bytes block;
  if (const int rc = kvat_readUpdateData(*fd, &block); rc != 0) {
    if (loud(config)) {
      std::fprintf(sys::err(), "Unable to read update data from file (errorcode %i)\n", rc);
    }
    return rc;
  }
  if (const int rc = kvat_applyUpdateData(config, table, block.data(), block.size()); rc != 0) {
    return rc;
  }

  std::string path;
  int created = -1;
  if (const int rc = kvat_swCreateTempfile("kvat_updateUserTable", path, &created); rc != 0) {
    return rc;
  }
  sys::UniqueFd file(created);
  auto written = sys::write(file.get(), std::as_bytes(std::span(table)));
  if (!written || *written != table.size()) {
    file.reset();
    (void)sys::unlink(path);
    // A short write to a regular file is a full file system.
    return kvat_swTempfileFailed("kvat_updateUserTable", "write", path, written ? ENOSPC : written.error());
  }
  kvat_swAdoptTempfile(config, fd, file.release(), path);
  return 0;
}
