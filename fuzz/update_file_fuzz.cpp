// Update files arrive in a folder the daemon reads and carry no authentication.  The
// target runs the recognition, the verdict and the command walk of the dump over them.
#include "lib/config.h"
#include "lib/user_file_checks.h"
#include "lib/user_file_dumps.h"
#include "user_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvat::fuzz::Quiet quiet;
  kvat::sys::ScopedSystem scope(quiet);
  const int fd = kvat::fuzz::inputFd(data, size);
  if (fd < 0) return 0;
  kvat_config config{};
  kvat_checkPrfFile(&config, nullptr, nullptr, fd);
  kvat_dumpUpdateFile(&config, fd);
  return 0;
}
