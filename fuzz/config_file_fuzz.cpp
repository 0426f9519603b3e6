// The configuration file is read as text from a path the administrator names; every
// line is split and applied.  The target writes the input to a private file and reads
// it as the programs do, so the whole road (splitting, key texts, numbers, aliases)
// meets hostile bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/config.h"
#include "lib/log.h"

namespace {

int configFd() {
  static const int fd = ::memfd_create("kelvatra.conf", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = configFd();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  kvat_config config{};
  kvat_setString(&config.config_file, path.c_str());
  kvat_readConfigFile(&config);
  kvat_freeConfig(&config);
  return 0;
}
