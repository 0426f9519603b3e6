#include "lib/user_file_checks.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "abi/control.h"
#include "abi/ids.h"
#include "lib/config.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "lib/user_file.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

bool activeDriver(const kvat_config* config) {
  return config->driver_info_valid != 0 &&
         (config->driver_info.state & KVAT_STATUS_OK) != 0;
}

const char* fileName(const kvat_config* config) { return config->user_file != nullptr ? config->user_file : ""; }

// A file cut short on its way here (a copy still running, a full disk) would go onto the
// boot disk with users or reset records missing, and be consumed.  Such a refusal is
// written at every verbosity: the daemon's standard error is its log.
int refuseCut(const kvat_config* config, std::size_t present, std::size_t declared) {
  std::fprintf(sys::err(), "Error: the user file \"%s\" is truncated: it holds %zu of its %zu bytes!\n",
               fileName(config), present, declared);
  return -20;
}

// An update file holds its 4-byte header and the command block its header declares.
int checkUpdateFileWhole(const kvat_config* config, int fd) {
  std::uint8_t header[4] = {};
  auto got = sys::read(fd, std::as_writable_bytes(std::span(header)));
  auto st = sys::fstat(fd);
  if (!got || !st) return -16;
  const std::size_t declared = sizeof header + kvat_getU16(header + 2);
  const auto present = static_cast<std::size_t>(st->size);
  return present < declared ? refuseCut(config, present, declared) : 0;
}

// Where the walk over the records of a TBS value leaves it inside a record; `length`
// when every record lies whole within it.  Fewer than 4 bytes behind the last record
// (no header fits) may only be zero padding.
std::size_t cutRecordOffset(const std::uint8_t* value, std::size_t length) {
  std::size_t at = 0;
  while (length - at >= sizeof(_TAG_LENGTH_HEADER)) {
    const std::uint8_t* record = value + at;
    std::uint64_t size = sizeof(_TAG_LENGTH_HEADER) + std::uint64_t{kvat_getU16(record + 2)};
    if (kvat_getU16(record) == KVAT_TAG_TBS) {
      if (length - at < sizeof(kvat_tbs_header)) return at;
      size = sizeof(kvat_tbs_header) + std::uint64_t{kvat_getU32(record + 2)};
    }
    if (size > length - at) return at;
    at += static_cast<std::size_t>(size);
  }
  for (std::size_t i = at; i < length; ++i) {
    if (value[i] != 0) return at;
  }
  return length;
}

// Where a user or password-reset record too short to be one lies among the records of
// a TBS value; `length` when there is none.  The table's lookups stop at such a record,
// and a deletion or a new password would pass over the records behind it.
std::size_t shortUserRecordOffset(const std::uint8_t* value, std::size_t length) {
  for (std::size_t at = 0; length - at >= sizeof(_TAG_LENGTH_HEADER);) {
    const std::uint16_t tag = kvat_getU16(value + at);
    const std::size_t valueLength = kvat_getU16(value + at + 2);
    if ((tag == KVAT_TAG_USER || tag == KVAT_TAG_PASSWORD_RESET) && valueLength < KVAT_USER_RECORD_VALUE) return at;
    if (tag == KVAT_TAG_TBS) break;  // none nested: a central file's records lie side by side
    at += sizeof(_TAG_LENGTH_HEADER) + valueLength;
  }
  return length;
}

}  // namespace

int kvat_swCheckForUpdateFile(const kvat_config*, int fd) {
  std::uint8_t magic[2] = {};
  if (!sys::lseek(fd, 0, sys::Whence::Set)) return -16;
  auto got = sys::read(fd, std::as_writable_bytes(std::span(magic)));
  if (!got || *got != sizeof magic) return -16;
  if (!sys::lseek(fd, 0, sys::Whence::Set)) return -16;
  return std::memcmp(magic, KVAT_UPDATE_MAGIC, sizeof magic) == 0 ? 1 : 0;
}

int kvat_checkPrfFile(kvat_config* config, const char* computerId, std::uint16_t* version, int fd) {
  if (config == nullptr) return -10;
  if (fd < 0) return -10;
  config->flags_c &= static_cast<std::uint8_t>(~KVAT_CFG_UPDATE_FILE);
  const bool loud = !kvat_quietBelow(config, 2);

  const int update = kvat_swCheckForUpdateFile(config, fd);
  if (update < 0) {
    if (loud) {
      kvat_logMessage("kvat_checkPrfFile(): (kvat_swCheckForUpdateFile) failed, returncode %d.\n",
                      update);
    }
    return update;
  }
  if (update == 1) {
    if (activeDriver(config) && config->driver_info.product_type != KELVATRA_PRODUCT_TYPE_SOFTWARE) {
      if (loud) {
        kvat_logMessage(
            "kvat_checkPrfFile(): product type NOT \"software\", but update file is for "
            "\"software\"-version\n");
      }
      return -20;
    }
    if (const int rc = checkUpdateFileWhole(config, fd); rc != 0) return rc;
    config->flags_c |= KVAT_CFG_UPDATE_FILE;
    return 0;
  }

  kvat_tbs_value tbs;
  if (const int rc = kvat_readTbsValue(fd, tbs); rc != 0) {
    if (loud) kvat_logMessage("kvat_checkPrfFile(): kvat_getTbsData() failed, returncode %d.\n", rc);
    return rc;
  }
  const std::uint8_t* const value = tbs.data;
  const std::size_t got = tbs.read;
  if (got < tbs.size) return refuseCut(config, got, tbs.size);
  if (const std::size_t cut = cutRecordOffset(value, got); cut != got) {
    std::fprintf(sys::err(),
                 "Error: the user file \"%s\" is damaged: its record at byte %zu of its table runs past the end!\n",
                 fileName(config), cut);
    return -20;
  }
  if (const std::size_t bad = shortUserRecordOffset(value, got); bad != got) {
    std::fprintf(sys::err(), "Error: the user file \"%s\" is damaged: its user record at byte %zu is too short!\n",
                 fileName(config), bad);
    return -20;
  }

  if (const int rc = kvat_checkAccessControlHeader(config, value, got, version); rc != 0) {
    if (loud) {
      kvat_logMessage("kvat_checkPrfFile(): kvat_checkAccessControlHeader() failed, returncode %d.\n",
                      rc);
    }
    return rc;
  }

  std::size_t at = 0;
  std::uint8_t kind = 0;
  if (kvat_findTag(value, got, KVAT_TAG_USER, &at) == 0) {
    kind = KELVATRA_PRODUCT_TYPE_SOFTWARE;
  } else if (kvat_findTag(value, got, KVAT_TAG_TOKEN_USER, &at) == 0) {
    kind = KELVATRA_PRODUCT_TYPE_HARDWARE;
  } else {
    if (loud) {
      kvat_logMessage("kvat_checkPrfFile(): no user data tag found in prf-file (%s).\n",
                      config->user_file != nullptr ? config->user_file : "");
    }
    return -20;
  }
  if (activeDriver(config) && config->driver_info.product_type != kind) {
    if (loud) {
      kvat_logMessage("kvat_checkPrfFile(): wrong prf-file: it probably belongs to a Kelvatra %s version.\n",
                      kind == KELVATRA_PRODUCT_TYPE_SOFTWARE ? "software" : "hardware");
    }
    return -20;
  }

  if (computerId != nullptr) {
    if (got < 12 || kvat_findTag(value, got - 12, KVAT_TAG_COMPUTER_ID, &at) != 0) {
      if (loud) kvat_logMessage("kvat_checkPrfFile(): no computer ID tag found in prf-file.\n");
      return -20;
    }
    // The configured ID is padded with zero bytes to 8 (kvat_padComputerId).
    if (std::memcmp(value + at + sizeof(_TAG_LENGTH_HEADER), computerId, 8) != 0) {
      if (!kvat_quietBelow(config, 3)) {
        kvat_logMessage("kvat_checkPrfFile(): wrong computer ID in prf-file.\n");
      }
      return -19;
    }
  }
  return 0;
}

int kvat_stampUserFile(const kvat_config* config, const char* path) {
  if (config == nullptr || path == nullptr) return -10;
  auto fd = sys::open(path, sys::kWriteOnly | sys::kNoFollow | sys::kCloseOnExec);
  if (!fd) return -16;
  sys::UniqueFd file(*fd);

  std::uint8_t stamp[26];
  kvat_putU16(stamp, 0);
  kvat_putU16(stamp + 2, 22);
  std::memset(stamp + 4, ' ', 8);
  if (config->computer_id != nullptr) {
    const std::size_t n = strnlen(config->computer_id, 8);
    std::memcpy(stamp + 4, config->computer_id, n);
  }
  const sys::BrokenDownTime t = sys::localtime(sys::time());
  char digits[15];
  std::snprintf(digits, sizeof digits, "%04u%02u%02u%02u%02u%02u", static_cast<unsigned>(t.year) % 10000u,
                static_cast<unsigned>(t.month) % 100u, static_cast<unsigned>(t.day) % 100u,
                static_cast<unsigned>(t.hour) % 100u, static_cast<unsigned>(t.minute) % 100u,
                static_cast<unsigned>(t.second) % 100u);
  std::memcpy(stamp + 12, digits, 14);
  auto written = sys::write(file.get(), std::as_bytes(std::span(stamp)));
  return written && *written == sizeof stamp ? 0 : -16;
}
