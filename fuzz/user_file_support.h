// What the user-file and update-file targets share: the input as a file descriptor, as
// the library reads user files, and a process whose printing goes nowhere.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace kvat::fuzz {

// Printing goes nowhere, and no temporary file can be made: a rebuilt user file would
// only be writing, and its size is the input's declared length.
class Quiet : public sys::ForwardingSystem {
 public:
  Quiet() : ForwardingSystem(sys::hostSystem()), null_(std::fopen("/dev/null", "w")) {}
  std::FILE* out() override { return null_; }
  std::FILE* err() override { return null_; }
  sys::Result<sys::Fd> mkstemp(std::string&) override { return sys::Error{ENOSPC}; }

 private:
  std::FILE* null_;
};

// The input in a memory file, positioned at 0; -1 when it cannot be made.
inline int inputFd(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("user-file", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return -1;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return -1;
  if (::lseek(fd, 0, SEEK_SET) != 0) return -1;
  return fd;
}

}  // namespace kvat::fuzz
