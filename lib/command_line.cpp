#include "lib/command_line.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "lib/memory_wipe.h"

namespace sys = kvat::sys;

namespace {

constexpr std::size_t kShortestKeyDigits = 16;  // an 8-byte DES key

// Where a run of at least kShortestKeyDigits hexadecimal digits begins, or npos.
std::size_t keyDigitsAt(std::string_view word) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    run = std::isxdigit(static_cast<unsigned char>(word[i])) != 0 ? run + 1 : 0;
    if (run == kShortestKeyDigits) return i + 1 - run;
  }
  return std::string::npos;
}

// Says the refusal by running getopt's step again, on a copy of the arguments as they
// stood before it, with the unknown name's value and key digits taken out.
void sayRefusedOption(const sys::GetoptState& before, const std::vector<char*>& arguments, bool unknownName,
                      const char* shortOptions, const sys::LongOption* longOptions) {
  std::vector<std::string> words(arguments.begin(), arguments.end());
  std::vector<char*> copy;
  for (std::string& word : words) {
    if (unknownName && word.starts_with("--")) {
      // The name decides alone, before its '=': cut there, the word is refused alike.
      // Digits run into the name are part of it, and stand as "..." instead.
      const std::size_t eq = word.find('='), digits = keyDigitsAt(std::string_view(word).substr(0, eq));
      const std::size_t cut = std::min(eq, digits);
      if (cut != std::string::npos) {
        kvat_wipe(word.data() + cut, word.size() - cut);
        word.resize(cut);
        if (cut == digits) word += "...";
      }
    }
    copy.push_back(word.data());
  }
  copy.push_back(nullptr);
  sys::GetoptState again = before;
  again.printErrors = true;
  sys::getoptLong(again, static_cast<int>(words.size()), copy.data(), shortOptions, longOptions, nullptr);
  // The copies hold the other options' secrets too.
  for (std::string& word : words) kvat_wipe(word.data(), word.size());
}

}  // namespace

int kvat_getoptLong(sys::GetoptState& state, int argc, char** argv, const char* shortOptions,
                    const sys::LongOption* longOptions, int* longIndex) {
  state.printErrors = false;
  const sys::GetoptState before = state;
  const std::vector<char*> arguments(argv, argv + argc);  // getopt may reorder them
  const int c = sys::getoptLong(state, argc, argv, shortOptions, longOptions, longIndex);
  if (c == '?') sayRefusedOption(before, arguments, state.optopt == 0, shortOptions, longOptions);
  return c;
}
