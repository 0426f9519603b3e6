// The texts that name the driver's state and its records' properties.
#pragma once

#include <kernel/types.h>

#include "kvat/kelvatra.h"

// The text of the driver status into buf (at most max_len bytes with the terminator):
// 0, or -1 for a missing argument or a max_len that is not positive.
int kv_translateDriverStatus(const kvat_generic_data* generic, char* buf, int max_len);

// Names by value; null for a value that has no name.
const char* kv_algorithmName(u8 algorithm_id);
const char* kv_hdStateName(u8 encryption_status);
const char* kv_deviceTypeName(int type);

static inline const char* kv_truthText(bool value) { return value ? "TRUE" : "FALSE"; }
