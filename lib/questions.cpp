#include "lib/questions.h"

#include <cstdio>

#include "platform/sys/system.h"

namespace sys = kvat::sys;

bool kvat_readAnswerLine(char* line, std::size_t size) {
  std::fflush(sys::out());
  if (std::fgets(line, static_cast<int>(size), sys::in()) != nullptr) return true;
  std::fputc('\n', sys::out());
  std::fflush(sys::out());
  return false;
}

char kvat_askUser(const char* prompt) {
  std::fputs(prompt, sys::out());
  char line[10] = {};
  // At the end of the input there is no answer: never a yes.
  if (!kvat_readAnswerLine(line, sizeof line)) return 0;
  return line[0];
}
