// The driver's state record `kvat_generic` and driver-wide helpers.
#pragma once

#include <kernel/types.h>

// The status word, device types, encryption states and algorithm ids are shared with
// the library, the programs and the loader.
#include "abi/control.h"
#include "abi/ids.h"
#include "abi/sector.h"

// ---------------------------------------------------------------------------------
// Driver-wide state

struct kvat_generic_data {
  u32 driver_status;
  u32 status_argument;  // the algorithm id behind KVAT_STATUS_ALGORITHM_NOT_SUPPORTED
  u8 user_signature[16];
  u8 supervisor_signature[16];
  u8 installation_id[8];
  u16 product_release;
  u8 product_type;
  u8 installation_type;
  u8 force_password_change;
  u8 encrypted_virtual_disks;
  u8 installed_disk_drivers;
  int device_minor;  // of the registered control device; 0 while none is registered
  u8 usb_controller;
  kvat_generic_flags flags;
};

extern kvat_generic_data kvat_generic;

static inline u32 kv_genericFlagsWord(const kvat_generic_flags* flags) {
  u32 word;
  memcpy(&word, flags, sizeof(word));
  return word;
}

// The driver-wide flags as one snapshot: the diskette switches and the removable-media
// thread change them while control requests and the thread read them.
static inline kvat_generic_flags kv_getGenericFlags(void) {
  kvat_generic_flags flags;
  __atomic_load(&kvat_generic.flags, &flags, __ATOMIC_ACQUIRE);
  return flags;
}

// Zeroes memory that held key material in a way the compiler may not drop as a dead
// store: the buffer is about to be freed or is never read again.
static inline void kv_wipe(void* p, size_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
