// A central user file holds one record per computer; the library looks for this
// computer's among records whose lengths and values come from outside, deciphers it and
// checks its part.  No rebuilt file is written here (see Quiet).
#include <unistd.h>

#include "lib/computer_record.h"
#include "lib/config.h"
#include "lib/keys.h"
#include "user_file_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvat::fuzz::Quiet quiet;
  kvat::sys::ScopedSystem scope(quiet);
  const int fd = kvat::fuzz::inputFd(data, size);
  if (fd < 0 || kvat_initGlobalData() != 0) return 0;
  kvat_config config{};
  kvat_setString(&config.hostname, "pc1");
  kvat_setString(&config.computer_id, "AB12CD34");
  int descriptor = ::dup(fd);
  if (descriptor >= 0) {
    (void)kvat_swUpdateUserFile(&config, &descriptor);
    ::close(descriptor);
  }
  kvat_freeConfig(&config);
  kvat_freeGlobalData();
  return 0;
}
