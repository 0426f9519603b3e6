// Update files arrive in a folder the daemon reads and carry no authentication.  The
// target runs the recognition, the verdict, the command walk of the dump and the update
// engine on a small table over them.
#include "lib/config.h"
#include "lib/update_engine.h"
#include "lib/user_file_checks.h"
#include "lib/user_file_dumps.h"
#include "user_file_support.h"

#include <algorithm>
#include <iterator>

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
    kvat_user_table table(6 + 2 * 404, 0x01);
    const std::uint8_t tbs[6] = {0x25, 0xB1, 2 * 404 & 0xFF, 2 * 404 >> 8, 0, 0};
    const std::uint8_t user[4] = {0x2B, 0xB1, 400 & 0xFF, 400 >> 8};
    const std::uint8_t reset[4] = {0x2D, 0xB1, 400 & 0xFF, 400 >> 8};
    std::copy(std::begin(tbs), std::end(tbs), table.begin());
    std::copy(std::begin(user), std::end(user), table.begin() + 6);
    std::copy(std::begin(reset), std::end(reset), table.begin() + 6 + 404);
    kvat_applyUpdateData(&config, table, block.data(), block.size());
  }
  return 0;
}
