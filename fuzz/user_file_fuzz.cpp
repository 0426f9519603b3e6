// User files come from the central administration's exports, from the boot disk and from
// whatever a user leaves where the daemon looks.  The target runs every walk over the
// bytes: the record search and used length on a buffer of exactly the input's size, the
// TBS reader and the verdict on a descriptor, and the dump.  (The search for this
// computer's record has a target of its own: it deciphers, which is slow to fuzz.)
#include <vector>

#include "lib/config.h"
#include "lib/user_file.h"
#include "lib/user_file_checks.h"
#include "lib/user_file_dumps.h"
#include "user_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvat::fuzz::Quiet quiet;
  kvat::sys::ScopedSystem scope(quiet);

  std::vector<std::uint8_t> bytes(data, data + size);
  for (std::uint16_t tag : {KVAT_TAG_TBS, KVAT_TAG_COMPUTER_ID, KVAT_TAG_USER, KVAT_TAG_TREVOMI_KEY}) {
    std::size_t at = 0;
    if (kvat_findTag(bytes.data(), bytes.size(), tag, &at) == 0 && at + 4 > bytes.size()) __builtin_trap();
  }
  std::size_t used = 0;
  if (kvat_getTlvDataLength(bytes.data(), bytes.size(), &used) == 0 && used > bytes.size()) __builtin_trap();
  kvat_printUserTable(bytes.data(), bytes.size());
  kvat_adjustTbsLength(bytes.data(), bytes.size(), -404);

  const int fd = kvat::fuzz::inputFd(data, size);
  if (fd < 0) return 0;
  kvat_config config{};
  kvat_setString(&config.hostname, "pc1");
  kvat_setString(&config.computer_id, "AB12CD34");
  std::uint16_t version = 0;
  kvat_checkPrfFile(&config, config.computer_id, &version, fd);

  kvat_freeConfig(&config);
  return 0;
}
