// A console line is typed by the user or read from a script: it is split into words
// (with and without the backslash escapes kept), shown with its keys hidden, and
// write's text is unescaped.  Besides not crashing, neither the line as a transcript
// shows it nor an error text that went through hideKeyDigits may hold a run of
// hexadecimal digits as long as a key.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    (void)kvatpc::splitWords(line);
    for (const std::string& word : kvatpc::splitWords(line, true)) {
      std::string text;
      (void)kvatpc::unescape(word, text);
    }
  } catch (const std::invalid_argument&) {
    // an open quote
  }
  for (const std::string& hidden : {kvatpc::hideKeys(line), kvatpc::hideKeyDigits(line)}) {
    std::size_t run = 0;
    for (char c : hidden) {
      run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
      if (run >= 16) std::abort();
    }
  }
  return 0;
}
