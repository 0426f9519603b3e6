#include "lib/questions.h"

#include <cstdio>

#include "platform/sys/system.h"

namespace sys = kvat::sys;

char kvat_askUser(const char* prompt) {
  std::fputs(prompt, sys::out());
  std::fflush(sys::out());
  char line[10] = {};
  // At the end of the input there is no answer: never a yes.
  if (std::fgets(line, sizeof line, sys::in()) == nullptr) return 0;
  return line[0];
}
