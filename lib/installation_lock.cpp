#include "lib/installation_lock.h"

#include <cerrno>
#include <cstdio>

#include "lib/log.h"

namespace sys = kvat::sys;

int kvat_installation_lock::take(const char* disk) {
  if (disk == nullptr || fd_.valid()) return 0;
  // Anything else is refused by the change itself, and opening it could wait (a FIFO) or
  // act (a tape that rewinds).
  if (auto st = sys::stat(disk); !st || !st->isBlockDevice()) return 0;
  auto opened = sys::open(disk, sys::kReadOnly | sys::kCloseOnExec);
  if (!opened) return 0;
  fd_.reset(*opened);
  for (unsigned waited = 0;; ++waited) {
    const auto locked = sys::flockExclusiveNonBlocking(fd_.get());
    // A node that takes no lock is changed as it was before there was one.
    if (locked || locked.error() != EWOULDBLOCK) return 0;
    if (waited == KVAT_INSTALLATION_LOCK_WAIT) break;
    if (waited == 0) {
      std::fprintf(sys::err(),
                   "Another program is changing the Kelvatra installation on %s: waiting up to %u seconds for it.\n",
                   disk, KVAT_INSTALLATION_LOCK_WAIT);
      std::fflush(sys::err());
    }
    (void)sys::sleep(1);
  }
  std::fprintf(sys::err(),
               "Another program is still changing the Kelvatra installation on %s: nothing done, try again later!\n",
               disk);
  kvat_logMessage("the installation on %s stayed locked by another program for %u seconds: nothing done.\n", disk,
                  KVAT_INSTALLATION_LOCK_WAIT);
  fd_.reset();
  return -1;
}
