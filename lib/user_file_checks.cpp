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
  std::snprintf(digits, sizeof digits, "%04u%02u%02u%02u%02u%02u", static_cast<unsigned>(t.year) % 10000u, static_cast<unsigned>(t.month) % 100u,
                static_cast<unsigned>(t.day) % 100u, static_cast<unsigned>(t.hour) % 100u, static_cast<unsigned>(t.minute) % 100u, static_cast<unsigned>(t.second) % 100u);
  std::memcpy(stamp + 12, digits, 14);
  auto written = sys::write(file.get(), std::as_bytes(std::span(stamp)));
  return written && *written == sizeof stamp ? 0 : -16;
}
