// Update files arrive in a folder the daemon reads and carry no authentication.  The
// target runs the recognition, the verdict, the command walk of the dump and the update
// engine on a small table over them.
#include "abi/user_file.h"
#include "lib/config.h"
#include "lib/update_engine.h"
#include "lib/user_file_checks.h"
#include "lib/user_file_dumps.h"
#include "user_file_support.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvat::fuzz::Quiet quiet;
  kvat::sys::ScopedSystem scope(quiet);
  const int fd = kvat::fuzz::inputFd(data, size);
  if (fd < 0) return 0;
  kvat_config config{};
  kvat_checkPrfFile(&config, nullptr, nullptr, fd);
  kvat_dumpUpdateFile(&config, fd);
  kvat_wiped_bytes block;
  if (kvat_readUpdateData(fd, &block) == 0) {
    // One TBS holding a user record (OWF of 0x01 bytes) and its password-reset record.
    constexpr std::size_t kRecord = sizeof(_TAG_LENGTH_HEADER) + KVAT_USER_RECORD_VALUE;
    kvat_user_table table(sizeof(kvat_tbs_header) + 2 * kRecord, 0x01);
    const kvat_tbs_header tbs{KVAT_TAG_TBS, 2 * kRecord};
    std::memcpy(table.data(), &tbs, sizeof tbs);
    std::size_t at = sizeof tbs;
    for (const std::uint16_t tag : {KVAT_TAG_USER, KVAT_TAG_PASSWORD_RESET}) {
      const _TAG_LENGTH_HEADER header{tag, KVAT_USER_RECORD_VALUE};
      std::memcpy(table.data() + at, &header, sizeof header);
      at += kRecord;
    }
    kvat_applyUpdateData(&config, table, block.data(), block.size());
  }
  return 0;
}
