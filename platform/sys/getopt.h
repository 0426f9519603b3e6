// getopt_long with its state in a record of the caller instead of globals.  The C
// library's keeps optind, optarg and its scan position global to the host process and
// prints on the host's standard error; the machine's processes are threads of one host
// process, so each program parse owns a GetoptState and messages go to the calling
// process's standard error.
//
// Behaviour and wording are the C library's (GNU): arguments are permuted so that
// non-options end up behind the options, "--" ends the options, a long option may be
// given by any unique prefix (prefixes of several entries that agree in argument kind,
// flag and value count as unique), and takes its argument as "--name=value" or, when
// required, as the next argument.
#pragma once

namespace kvat::sys {

enum ArgumentKind { kNoArgument = 0, kRequiredArgument = 1, kOptionalArgument = 2 };

// One long option, laid out like the C library's `struct option`; a table ends with an
// entry whose name is null.
struct LongOption {
  const char* name;
  int hasArg;  // an ArgumentKind
  int* flag;   // non-null: store val there and return 0
  int val;
};

struct GetoptState {
  int optind = 1;           // next argument to look at; 0 restarts the scan
  char* optarg = nullptr;   // argument of the option just returned
  int optopt = 0;           // the option character of a failed short option
  bool printErrors = true;  // opterr
  // The scan position.
  bool initialized = false;
  char* nextChar = nullptr;
  int firstNonOption = 0;
  int lastNonOption = 0;
};

// The next option: its character or long-option value (0 when it went to `flag`), '?' for
// an unknown option, a missing or unwanted argument or an ambiguous prefix (with the C
// library's message on standard error when printErrors), -1 after the last option.
// `longIndex`, when given, receives the table index of a long option found.
int getoptLong(GetoptState& state, int argc, char** argv, const char* shortOptions,
               const LongOption* longOptions, int* longIndex);

}  // namespace kvat::sys
