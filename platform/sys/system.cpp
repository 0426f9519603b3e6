/*
 * Chooses the backend for each thread: sys() returns the one a live ScopedSystem installed in the
 * calling thread, or else the process-wide host backend. Helpers built on the free functions of
 * the header follow.
 */
#include "platform/sys/system.h"

#include <cerrno>
#include <cstring>

#include "platform/sys/host.h"

namespace kvat::sys {

namespace {
// Null until a ScopedSystem is created in this thread.
thread_local System* current = nullptr;
}  // namespace

System& hostSystem() {
  // Never destroyed: static destructors of other objects may still print or log.
  static HostSystem* const host = new HostSystem();
  return *host;
}

System& sys() { return current != nullptr ? *current : hostSystem(); }

// Keeps the previous backend, so nested scopes restore each other in reverse order.
ScopedSystem::ScopedSystem(System& backend) : previous_(current) { current = &backend; }

ScopedSystem::~ScopedSystem() { current = previous_; }

std::string errorText(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns either its own static text or the buffer.
  return std::string(::strerror_r(errnum, buffer, sizeof buffer));
}

namespace {
// A depth counter, so nested SignalsHeld objects keep signals held until the outermost one ends.
thread_local int signalsHeldDepth = 0;
}  // namespace

SignalsHeld::SignalsHeld() { ++signalsHeldDepth; }
SignalsHeld::~SignalsHeld() { --signalsHeldDepth; }
bool signalsHeld() { return signalsHeldDepth > 0; }

void perror(const char* s, int errnum) {
  const std::string text = errorText(errnum);
  if (s != nullptr && *s != '\0') {
    std::fprintf(err(), "%s: %s\n", s, text.c_str());
  } else {
    std::fprintf(err(), "%s\n", text.c_str());
  }
}

Result<std::string> readFile(std::string_view path) {
  auto fd = open(path, kReadOnly);
  if (!fd) return Error{fd.error()};
  UniqueFd file(*fd);
  std::string content;
  std::byte chunk[4096];
  for (;;) {
    auto n = read(file.get(), chunk);
    if (!n) return Error{n.error()};
    // A read of zero bytes marks the end of the file.
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return content;
}

Result<void> writeAll(Fd fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = write(fd, data);
    if (!n) return Error{n.error()};
    // A write of zero bytes is treated as a failure; retrying it could loop forever.
    if (*n == 0) return Error{EIO};
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace kvat::sys
