// The driver information record, as the control device returns it: the module's own
// definition, shared with the library.
#pragma once

#include "kvat/control_records.h"
