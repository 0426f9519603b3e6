// Driver-wide names of the kvat module: status bits, device types, algorithm ids,
// encryption states and the driver's state record `kvat_generic`.
#pragma once

#include <kernel/types.h>

// ---------------------------------------------------------------------------------
// Driver status word.  The high part is `kvat_generic.driver_status`; the low part is
// added from the device lists each time the word is asked for.

#define KVAT_STATUS_NO_HD_DEVICES 0x00000008u
#define KVAT_STATUS_HD_PLAIN 0x00000010u
#define KVAT_STATUS_HD_CRYPTED 0x00000020u
#define KVAT_STATUS_HD_ENCRYPTION_REQUESTED 0x00000040u
#define KVAT_STATUS_HD_DECRYPTION_REQUESTED 0x00000080u
#define KVAT_STATUS_HD_BACKGROUND_ENCRYPTION 0x00000100u
#define KVAT_STATUS_HD_BACKGROUND_DECRYPTION 0x00000200u
#define KVAT_STATUS_HD_INVALID 0x00000400u
#define KVAT_STATUS_FLOPPY_PLAIN 0x00000800u
#define KVAT_STATUS_FLOPPY_ENCRYPTED 0x00001000u
#define KVAT_STATUS_DEINSTALLATION_ALLOWED 0x00002000u

#define KVAT_STATUS_OK 0x00010000u
#define KVAT_STATUS_MISSING_SIGNATURE 0x00020000u
#define KVAT_STATUS_TAG_MISMATCH 0x00040000u
#define KVAT_STATUS_NO_BASE_INFO 0x00080000u
#define KVAT_STATUS_ALGORITHM_NOT_SUPPORTED 0x80100000u
#define KVAT_STATUS_NO_HD 0x00200000u
#define KVAT_STATUS_NO_MEMORY 0x00400000u
#define KVAT_STATUS_INSTALLATION_MODE 0x00800000u
#define KVAT_STATUS_NO_POLICY 0x01000000u

// ---------------------------------------------------------------------------------
// Encryption states and algorithm ids, shared with the loader and the tools; the
// values are stored on disk and in low memory.

#include "kvat/kelvatra_ids.h"

enum kvat_dev_type {
  KVAT_DEV_TYPE_INVALID = 0,
  KVAT_DEV_TYPE_IDE = 1,
  KVAT_DEV_TYPE_SCSI = 2,
  KVAT_DEV_TYPE_FLOPPY = 3,
  KVAT_DEV_TYPE_USB_STORAGE = 4,
};

// Every sector is 512 bytes, numbered from the start of the whole disk.
#define KVAT_SECTOR_BYTES 512u

// ---------------------------------------------------------------------------------
// Driver-wide state

// Policy bits from the loader (0 to 5), USB facts (6, 7, 12) and the mode switches of
// diskettes and removable media (8 to 11).
struct kvat_generic_flags {
  u32 deinstallation_allowed : 1;
  u32 change_diskette_encryption_allowed : 1;
  u32 diskette_is_encrypted_at_boot_time : 1;
  u32 change_removable_media_encryption_allowed : 1;
  u32 removable_media_is_encrypted_at_boot_time : 1;
  u32 trevomi_disabled : 1;
  u32 usb_controller_uhci : 1;
  u32 usb_controller_ohci : 1;
  u32 crypt_mode_diskette_changed : 1;
  u32 crypt_mode_diskette_plain : 1;
  u32 crypt_mode_removable_media_changed : 1;
  u32 crypt_mode_removable_media_plain : 1;
  u32 usb_buslist_detected : 1;
  u32 reserved : 19;
};
static_assert(sizeof(kvat_generic_flags) == 4);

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

// Zeroes memory that held key material in a way the compiler may not drop as a dead
// store: the buffer is about to be freed or is never read again.
static inline void kv_wipe(void* p, size_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
