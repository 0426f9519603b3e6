#include "lib/installation_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "lib/log.h"

namespace sys = kvat::sys;

namespace {

// The disks (device numbers) this process holds: a change calls what takes the lock on
// its own (the check of the install signature), and a second descriptor's lock would
// wait for the first.  One list per simulated process, as each runs on its own thread.
thread_local std::vector<std::uint64_t> heldDisks;

}  // namespace

kvat_installation_lock::~kvat_installation_lock() {
  if (!fd_.valid()) return;
  if (auto held = std::find(heldDisks.begin(), heldDisks.end(), disk_); held != heldDisks.end()) heldDisks.erase(held);
}

int kvat_installation_lock::take(const char* disk) { return acquire(disk, true); }

bool kvat_installation_lock::takeIfFree(const char* disk) { return acquire(disk, false) == 0; }

int kvat_installation_lock::acquire(const char* disk, bool wait) {
  if (disk == nullptr || fd_.valid()) return 0;
  // Anything else is refused by the change itself, and opening it could wait (a FIFO) or
  // act (a tape that rewinds).
  auto st = sys::stat(disk);
  if (!st || !st->isBlockDevice()) return 0;
  if (std::find(heldDisks.begin(), heldDisks.end(), st->rdev) != heldDisks.end()) return 0;
  auto opened = sys::open(disk, sys::kReadOnly | sys::kCloseOnExec);
  if (!opened) return 0;
  sys::UniqueFd fd(*opened);
  for (unsigned waited = 0;; ++waited) {
    const auto locked = sys::flockExclusiveNonBlocking(fd.get());
    // A node that takes no lock is changed as it was before there was one.
    if (locked || locked.error() != EWOULDBLOCK) {
      heldDisks.push_back(st->rdev);
      disk_ = st->rdev;
      fd_ = std::move(fd);
      return 0;
    }
    if (!wait) return 1;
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
  return -1;
}
