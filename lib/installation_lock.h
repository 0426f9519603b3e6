// One change of an installation at a time.  kvat_ctrl and kvatd each read a disk's
// product table, user table and loader files, make their new ones and write them back;
// two such changes at once mix their writes (a user table half of each, a table written
// back over an uninstalled disk into blocks a file has taken since).  Every program of
// the system that changes them therefore holds the disk's whole-disk node under an
// exclusive flock from its first read to its last write, as tools that partition or
// format a disk lock its node; the lock goes with the descriptor, so a program killed
// while holding it holds it no more.
#pragma once

#include <cstdint>

#include "platform/sys/system.h"

// How long a change waits for another program's to end, in one-second steps: an import
// or an update takes a few seconds at most.
inline constexpr unsigned KVAT_INSTALLATION_LOCK_WAIT = 30;

class kvat_installation_lock {
 public:
  kvat_installation_lock() = default;
  ~kvat_installation_lock();
  kvat_installation_lock(const kvat_installation_lock&) = delete;
  kvat_installation_lock& operator=(const kvat_installation_lock&) = delete;

  // Takes the lock of `disk` until this object goes, waiting for another program to
  // finish its change, and says on standard error that it waits.  0 held (also when this
  // process holds it already), or `disk` is no block device or does not open (the
  // change's own access says why then); -1 when another program still held it after
  // KVAT_INSTALLATION_LOCK_WAIT seconds, said on standard error and in the log.
  int take(const char* disk);
  // The same without waiting: false, and nothing said, when another program holds it.
  bool takeIfFree(const char* disk);

 private:
  int acquire(const char* disk, bool wait);  // 0 held, 1 another holds it, -1 gave up

  kvat::sys::UniqueFd fd_;
  std::uint64_t disk_ = 0;  // its device number
};
