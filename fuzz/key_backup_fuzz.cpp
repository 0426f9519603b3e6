// A key backup comes back from a diskette or a directory that anyone could have
// written.  The target hands the input to the reader as a file descriptor, as the
// restore does, and lets it fill a key record and the configuration's user fields.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lib/config.h"
#include "lib/key_backup.h"
#include "lib/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("key-backup", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  if (::lseek(fd, 0, SEEK_SET) != 0) return 0;

  kvat_config config{};
  if (kvat_initGlobalData() != 0) return 0;
  kvat_readKeyBackup(&config, fd, kvat_getGlobalData());
  kvat_freeConfig(&config);
  kvat_freeGlobalData();
  return 0;
}
