// The programs' command lines: getopt whose refusals never show what the user gave an
// option, which may be a key typed under a misspelt name.
#pragma once

#include "platform/sys/getopt.h"

// sys::getoptLong, with the C library's words for a refused option.  An unknown or
// ambiguous long option is shown without what follows its '=', and with "..." for a run
// of key digits in its name and what follows.  `state.printErrors` is not used.
int kvat_getoptLong(kvat::sys::GetoptState& state, int argc, char** argv, const char* shortOptions,
                    const kvat::sys::LongOption* longOptions, int* longIndex);
