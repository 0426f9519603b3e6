// A machine folder's description is a text file anyone may edit: its lines name the
// hardware, the file systems to mount, the host folder, the host name and the clock.
// The target writes the input to a private file and reads it as `kvat-pc run` does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/pc/pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("machine.conf", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  try {
    (void)sim::loadPcConfig("/proc/self/fd/" + std::to_string(fd));
  } catch (const std::runtime_error&) {
    // a fault the reader names
  } catch (const std::invalid_argument&) {
    // a size or name the hardware cannot have
  }
  return 0;
}
