// Formatted printing into a buffer: snprintf, vsnprintf and sprintf.  The kernel's own
// behave as the C library's for every conversion the kernel offers (the result is the
// length the whole text would have), so the simulated kernel lends the C library's.
#pragma once

#include <cstdarg>
#include <cstdio>

using std::snprintf;
using std::sprintf;
using std::vsnprintf;
