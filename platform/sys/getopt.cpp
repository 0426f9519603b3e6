/*
 * Parses command-line options the way the GNU getopt_long does, keeping every bit of scan state in
 * a caller-owned GetoptState. The caller calls getoptLong repeatedly with the same state and argv
 * until it returns -1. Each call either continues inside a cluster of short options (nextChar
 * points into it) or advances optind to the next option. Non-options it passes are tracked as the
 * window [firstNonOption, lastNonOption), which exchange moves behind the options. Arguments
 * starting with "--" go to longOption when a table is given.
 */
#include "platform/sys/getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/sys/system.h"

namespace kvat::sys {
namespace {

// A lone "-" counts as a non-option; arg[1] is read only when arg[0] is '-', so it never runs past
// the terminator.
bool isNonOption(const char* arg) { return arg[0] != '-' || arg[1] == '\0'; }

// Moves the options found since the last run of non-options in front of that run,
// keeping the order within both, so that the non-options collect behind the options.
void exchange(GetoptState& s, char** argv) {
  // Example: argv "prog a b -x -y" with window [1,3) and optind 5 becomes "prog -x -y a b" with
  // window [3,5).
  std::rotate(argv + s.firstNonOption, argv + s.lastNonOption, argv + s.optind);
  s.firstNonOption += s.optind - s.lastNonOption;
  s.lastNonOption = s.optind;
}

int longOption(GetoptState& s, int argc, char** argv, const LongOption* longOptions,
               int* longIndex) {
  static constexpr const char* kPrefix = "--";
  const char* name = s.nextChar;
  const char* nameEnd = name;
  while (*nameEnd != '\0' && *nameEnd != '=') ++nameEnd;
  const std::size_t nameLength = static_cast<std::size_t>(nameEnd - name);

  int count = 0;
  while (longOptions[count].name != nullptr) ++count;

  const LongOption* found = nullptr;
  int foundIndex = -1;
  // An exact match is tried first, so "--ver" picks an entry "ver" even when "verbose" also
  // exists.
  for (int i = 0; i < count; ++i) {
    if (std::strlen(longOptions[i].name) == nameLength &&
        std::strncmp(longOptions[i].name, name, nameLength) == 0) {
      found = &longOptions[i];
      foundIndex = i;
      break;
    }
  }
  if (found == nullptr) {
    // A prefix: unique unless it matches entries that would act differently.
    std::vector<bool> ambiguous;
    // The first entry with this prefix is kept; a later one is marked only when it differs from
    // that first one in argument kind, flag or value, so agreeing entries never make the prefix
    // ambiguous.
    for (int i = 0; i < count; ++i) {
      const LongOption& p = longOptions[i];
      if (std::strncmp(p.name, name, nameLength) != 0) continue;
      if (found == nullptr) {
        found = &p;
        foundIndex = i;
      } else if (found->hasArg != p.hasArg || found->flag != p.flag || found->val != p.val) {
        if (ambiguous.empty()) {
          // Allocated at the first conflict, when the first match is marked as well; the message
          // lists that match and every entry that differs from it.
          ambiguous.assign(static_cast<std::size_t>(count), false);
          ambiguous[static_cast<std::size_t>(foundIndex)] = true;
        }
        ambiguous[static_cast<std::size_t>(i)] = true;
      }
    }
    if (!ambiguous.empty()) {
      if (s.printErrors) {
        std::FILE* e = err();
        std::fprintf(e, "%s: option '%s%s' is ambiguous; possibilities:", argv[0], kPrefix, name);
        for (int i = 0; i < count; ++i)
          if (ambiguous[static_cast<std::size_t>(i)])
            std::fprintf(e, " '%s%s'", kPrefix, longOptions[i].name);
        std::fprintf(e, "\n");
      }
      // The whole argument is consumed. The message above prints nextChar, so an attached "=value"
      // appears in it.
      s.nextChar += std::strlen(s.nextChar);
      ++s.optind;
      s.optopt = 0;
      return '?';
    }
  }
  if (found == nullptr) {
    if (s.printErrors) std::fprintf(err(), "%s: unrecognized option '%s%s'\n", argv[0], kPrefix, name);
    s.nextChar = nullptr;
    ++s.optind;
    s.optopt = 0;
    return '?';
  }

  // The option is consumed before its argument is checked, so a failure below still moves past it.
  ++s.optind;
  s.nextChar = nullptr;
  if (*nameEnd == '=') {
    if (found->hasArg == kNoArgument) {
      if (s.printErrors)
        std::fprintf(err(), "%s: option '%s%s' doesn't allow an argument\n", argv[0], kPrefix,
                     found->name);
      s.optopt = found->val;
      return '?';
    }
    // Points into argv's own string; "--out=" gives an empty, non-null optarg.
    s.optarg = const_cast<char*>(nameEnd + 1);
  } else if (found->hasArg == kRequiredArgument) {
    // An optional argument is taken only through '='; without it optarg stays null from the reset
    // in getoptLong.
    if (s.optind >= argc) {
      if (s.printErrors)
        std::fprintf(err(), "%s: option '%s%s' requires an argument\n", argv[0], kPrefix,
                     found->name);
      s.optopt = found->val;
      return '?';
    }
    // The next argument is taken even if it starts with '-'.
    s.optarg = argv[s.optind++];
  }
  if (longIndex != nullptr) *longIndex = foundIndex;
  if (found->flag != nullptr) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

}  // namespace

int getoptLong(GetoptState& s, int argc, char** argv, const char* shortOptions,
               const LongOption* longOptions, int* longIndex) {
  if (argc < 1) return -1;
  // Reset on every call so a value from an earlier option never leaks into this one.
  s.optarg = nullptr;
  // Initialising puts the empty non-option window at optind.
  if (s.optind == 0 || !s.initialized) {
    if (s.optind == 0) s.optind = 1;
    s.firstNonOption = s.lastNonOption = s.optind;
    s.nextChar = nullptr;
    s.initialized = true;
  }

  if (s.nextChar == nullptr || *s.nextChar == '\0') {
    // The caller may have moved optind back.
    if (s.lastNonOption > s.optind) s.lastNonOption = s.optind;
    if (s.firstNonOption > s.optind) s.firstNonOption = s.optind;

    // When non-options were skipped and options followed them, the options are rotated in front.
    // When no non-options are pending, the window restarts at optind.
    if (s.firstNonOption != s.lastNonOption && s.lastNonOption != s.optind)
      exchange(s, argv);
    else if (s.lastNonOption != s.optind)
      s.firstNonOption = s.optind;
    while (s.optind < argc && isNonOption(argv[s.optind])) ++s.optind;
    s.lastNonOption = s.optind;

    // "--" is consumed and swapped in front like an option; everything after it counts as a
    // non-option.
    if (s.optind != argc && std::strcmp(argv[s.optind], "--") == 0) {
      ++s.optind;
      if (s.firstNonOption != s.lastNonOption && s.lastNonOption != s.optind)
        exchange(s, argv);
      else if (s.firstNonOption == s.lastNonOption)
        s.firstNonOption = s.optind;
      s.lastNonOption = argc;
      s.optind = argc;
    }
    if (s.optind == argc) {
      // Point at the first non-option, now behind all options.
      if (s.firstNonOption != s.lastNonOption) s.optind = s.firstNonOption;
      return -1;
    }

    // Without a long table, "--x" is read as a short cluster whose first character is '-'.
    if (longOptions != nullptr && argv[s.optind][1] == '-') {
      s.nextChar = argv[s.optind] + 2;
      return longOption(s, argc, argv, longOptions, longIndex);
    }
    s.nextChar = argv[s.optind] + 1;
  }

  // Short options, possibly several in one argument.
  const char c = *s.nextChar++;
  const char* spec = std::strchr(shortOptions, c);
  // optind moves on once the cluster's last character is taken, before any argument is looked at.
  if (*s.nextChar == '\0') ++s.optind;
  // ':' and ';' are excluded because they are syntax inside shortOptions.
  if (spec == nullptr || c == ':' || c == ';') {
    if (s.printErrors) std::fprintf(err(), "%s: invalid option -- '%c'\n", argv[0], c);
    s.optopt = c;
    return '?';
  }
  if (spec[1] == ':') {
    // "-ofile" gives optarg "file"; "-o file" gives none, and "file" stays a non-option.
    if (spec[2] == ':') {  // optional: only attached to the option
      if (*s.nextChar != '\0') {
        s.optarg = s.nextChar;
        // The increment is needed because the step above did not advance while the cluster still
        // had characters.
        ++s.optind;
      }
    } else if (*s.nextChar != '\0') {
      s.optarg = s.nextChar;
      ++s.optind;
    } else if (s.optind == argc) {
      if (s.printErrors)
        std::fprintf(err(), "%s: option requires an argument -- '%c'\n", argv[0], c);
      s.optopt = c;
      s.nextChar = nullptr;
      return '?';
    } else {
      s.optarg = argv[s.optind++];
    }
    // A consumed argument ends the cluster, so its characters are never read as options.
    s.nextChar = nullptr;
  }
  return c;
}

}  // namespace kvat::sys
