// The texts that name the driver's state and its records' properties.
#include "kvat/status_texts.h"

#include <kernel/kernel.h>

#include "kvat/sector_cipher.h"

// Maps the driver status, cipher ids, disk encryption states and device types to fixed texts, each
// lookup giving null for a value it has no name for. Only kv_translateDriverStatus writes into a
// caller's buffer, falling back to the status's hex form when it has no text. Installation mode
// has one text whether or not the missing-signature bit is set with it.
static const char* kv_driverStatusText(u32 driver_status) {
  switch (driver_status) {
    case KVAT_STATUS_OK:
      return "OK.";
    case KVAT_STATUS_MISSING_SIGNATURE:
      return "Missing Kelvatra Signature.";
    case KVAT_STATUS_TAG_MISMATCH:
      return "Kelvatra tag does not match.";
    case KVAT_STATUS_NO_BASE_INFO:
      return "BASE_INFO tag not found.";
    case KVAT_STATUS_NO_HD:
      return "No HD found with installed Kelvatra.";
    case KVAT_STATUS_NO_MEMORY:
      return "Unable to get memory for crypt parameter.";
    case KVAT_STATUS_INSTALLATION_MODE:
    case KVAT_STATUS_INSTALLATION_MODE | KVAT_STATUS_MISSING_SIGNATURE:
      return "Installation mode.";
    case KVAT_STATUS_NO_POLICY:
      return "POLICY_INFORMATION tag not found.";
    case KVAT_STATUS_ALGORITHM_NOT_SUPPORTED:
      return "hard disk crypt algorithm not supported";
    default:
      return nullptr;
  }
}

int kv_translateDriverStatus(const kvat_generic_data* generic, char* buf, int max_len) {
  if (!generic || !buf || max_len <= 0) return -1;
  const u32 status = generic->driver_status;
  const char* text = kv_driverStatusText(status);
  // An unnamed status prints as eight hex digits, so 0x2A becomes "0x0000002A".
  int length = text ? snprintf(buf, max_len, "%s", text)
                    : snprintf(buf, max_len, "0x%08lX", static_cast<unsigned long>(status));
  // snprintf reports an encoding error as a negative count; treating it as zero makes the suffix
  // start at the buffer's beginning.
  if (length < 0) length = 0;
  // The failure states carry their argument: the id of an unsupported algorithm.
  if (static_cast<s32>(status) < 0) {
    // snprintf returns the length it would have written, which can exceed the buffer, so the
    // offset is clamped to the terminator: with max_len 8 and a 28-character text, used is 7 and
    // the suffix gets only room for the terminator.
    const int used = length < max_len ? length : max_len - 1;
    // The argument is read as signed, so a value with the top bit set prints as a negative number.
    snprintf(buf + used, max_len - used, " (%ld)", static_cast<long>(static_cast<s32>(generic->status_argument)));
  }
  return 0;
}

const char* kv_algorithmName(u8 algorithm_id) {
  // An id with no entry in the cipher table gives null rather than an empty name.
  const kvat_cipher* cipher = kv_cipherOf(algorithm_id);
  return cipher ? cipher->name : nullptr;
}

const char* kv_hdStateName(u8 encryption_status) {
  switch (encryption_status) {
    case KELVATRA_HD_PLAIN:
      return "KELVATRA_HD_PLAIN";
    case KELVATRA_HD_ENCRYPTION_REQUESTED:
      return "KELVATRA_HD_ENCRYPTION_REQUESTED";
    case KELVATRA_HD_DECRYPTION_REQUESTED:
      return "KELVATRA_HD_DECRYPTION_REQUESTED";
    case KELVATRA_HD_CRYPTED:
      return "KELVATRA_HD_CRYPTED";
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED:
      return "KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED";
    case KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED:
      return "KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED";
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS:
      return "KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS";
    case KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS:
      return "KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS";
    default:
      return nullptr;
  }
}

const char* kv_deviceTypeName(int type) {
  switch (type) {
    case KVAT_DEV_TYPE_INVALID:
      return "KVAT_DEV_TYPE_INVALID";
    case KVAT_DEV_TYPE_IDE:
      return "KVAT_DEV_TYPE_IDE";
    case KVAT_DEV_TYPE_SCSI:
      return "KVAT_DEV_TYPE_SCSI";
    case KVAT_DEV_TYPE_FLOPPY:
      return "KVAT_DEV_TYPE_FLOPPY";
    case KVAT_DEV_TYPE_USB_STORAGE:
      return "KVAT_DEV_TYPE_USB_STORAGE";
    default:
      return nullptr;
  }
}
