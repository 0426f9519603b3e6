// The /proc view: "/proc/driver/kvat" with the driver-wide file "kelvatra" and one file
// per device record, named after its disk or diskette drive.
//
// Each read rebuilds the whole text into the page the /proc layer hands over; the layer
// then hands out the part behind the reader's offset, up to the reader's count.  The
// text is built against the page, not against the count, so that a reader may take it
// in pieces of any size, and the length returned never counts bytes that were not
// written.  The texts are a few hundred bytes; a page always holds them.
#include "kvat/proc_view.h"

#include <kernel/kernel.h>
#include <kernel/mm.h>
#include <kernel/module.h>

#include "abi/control.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/module_params.h"
#include "kvat/status_texts.h"

// Relative to the /proc root and also the parent of each device file, whose path kv_initProcCdev
// and kv_releaseProcCdev build from the separate pieces "driver" and "kvat", so a change here must
// be made there too.
#define KVAT_PROC_DIR "driver/kvat"
#define KVAT_PROC_MODE 0400

// Null when creation failed. kv_releaseProc removes only what these point to, and clears them so
// that a second call removes nothing.
static struct proc_dir_entry* kv_procDir;
static struct proc_dir_entry* kv_procGenericEntry;

// The text being built: `page` is the page from the /proc layer, and `length` is the bytes written
// so far, never above PAGE_SIZE - 1.
struct kv_procText {
  char* page;
  size_t length;
};

static void kv_procPrint(kv_procText* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends formatted text. vsnprintf returns the length it would have written, so a cut-off piece
// is clamped. Example with a 4096-byte page: at length 4090, a 10-character piece writes 5
// characters and the terminator, returns 10, and length goes from 4100 back to 4095, which counts
// only the bytes written.
static void kv_procPrint(kv_procText* text, const char* fmt, ...) {
  const size_t limit = PAGE_SIZE - 1;  // room for the terminator
  // Once the page is full, every later piece is dropped.
  if (text->length >= limit) return;
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(text->page + text->length, PAGE_SIZE - text->length, fmt, args);
  va_end(args);
  // An empty result or a format error leaves the length as it was.
  if (n <= 0) return;
  text->length += static_cast<size_t>(n);
  if (text->length > limit) text->length = limit;
}

// Builds the word least significant byte first, whatever the host byte order: the bytes 01 02 03
// 04 give 0x04030201.
static u32 kv_littleEndianWord(const u8* bytes) {
  return static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 |
         static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[3]) << 24;
}

// Shows the 16 bytes as four 8-digit groups, one for each 4-byte word, so the bytes appear
// reversed within each group.
static void kv_procSignature(kv_procText* text, const char* name, const u8* signature) {
  kv_procPrint(text, "%s: 0x%08lX%08lX%08lX%08lX\n", name,
               static_cast<unsigned long>(kv_littleEndianWord(signature)),
               static_cast<unsigned long>(kv_littleEndianWord(signature + 4)),
               static_cast<unsigned long>(kv_littleEndianWord(signature + 8)),
               static_cast<unsigned long>(kv_littleEndianWord(signature + 12)));
}

// The name and major are fixed here. Only the minor comes from the driver's record.
static void kv_procControlDevice(kv_procText* text, const kvat_generic_data* generic) {
  kv_procPrint(text, "device name: %s\ndevice major: %d\ndevice minor: %d\n", "kvat", 10,
               generic->device_minor);
}

// The start, offset and eof arguments are not used. The full text is built on every call, and its
// whole length is returned.
int kv_procGeneric(char* page, char** /*start*/, off_t /*off*/, int count, int* /*eof*/,
                   void* data) {
  // A negative count writes nothing and returns an empty text.
  if (count < 0) return 0;
  const kvat_generic_data* generic = static_cast<const kvat_generic_data*>(data);
  kv_procText text = {page, 0};

  char status[255];
  kv_translateDriverStatus(generic, status, sizeof(status));
  kv_procPrint(&text, "driver status: %s\n", status);
  kv_procPrint(&text, "driver version: %d.%d\n", KVAT_DRIVER_VERSION_HIGH, KVAT_DRIVER_VERSION_LOW);
  // In installation mode the text stops after the version and the control device: no product,
  // installation or flag lines.
  if (generic->driver_status & KVAT_STATUS_INSTALLATION_MODE) {
    kv_procControlDevice(&text, generic);
    return static_cast<int>(text.length);
  }

  const u8 product_type = generic->product_type;
  char product[32];
  // Type 0 is named USB and type 1 Software. Any other value is shown only in hex, e.g. 2 gives
  // "0x02 (unknown)".
  switch (product_type) {
    case 0:
      snprintf(product, sizeof(product), "USB (0x%02X)", product_type);
      break;
    case 1:
      snprintf(product, sizeof(product), "Software (0x%02X)", product_type);
      break;
    default:
      snprintf(product, sizeof(product), "0x%02X (unknown)", product_type);
      break;
  }
  kv_procPrint(&text, "product type: %s\nproduct release: 0x%04X\n", product,
               generic->product_release);
  // Only type 0 gets this line and the USB scan delay line. Only type 1 gets the two signatures.
  if (product_type == 0) kv_procPrint(&text, "usb-storage support: TRUE\n");

  static const char* const installation_names[] = {"Local", "Admin", "Expert", "Installer"};
  const u8 installation_type = generic->installation_type;
  char installation[32];
  // The bound check keeps values beyond the table out of the lookup: 2 gives "Expert (0x02)", and
  // 7 gives "0x07 (unknown)".
  if (installation_type < ARRAY_SIZE(installation_names)) {
    snprintf(installation, sizeof(installation), "%s (0x%02X)",
             installation_names[installation_type], installation_type);
  } else {
    snprintf(installation, sizeof(installation), "0x%02X (unknown)", installation_type);
  }
  // The 8-byte id is shown as two little-endian words, as kv_procSignature does.
  kv_procPrint(&text, "installation type: %s\ninstallation id: 0x%08lX%08lX\n", installation,
               static_cast<unsigned long>(kv_littleEndianWord(generic->installation_id)),
               static_cast<unsigned long>(kv_littleEndianWord(generic->installation_id + 4)));
  if (product_type == 1) {
    kv_procSignature(&text, "user signature", generic->user_signature);
    kv_procSignature(&text, "supervisor signature", generic->supervisor_signature);
  }
  kv_procPrint(&text, "deinstallation allowed: %s\n",
               kv_truthText(generic->flags.deinstallation_allowed));
  kv_procControlDevice(&text, generic);
  // Only the low byte is shown: a value of 261 shows as 5.
  kv_procPrint(&text, "thread period for removable device support (1/10 sec.): %i\n",
               thread_period & 0xFF);
  kv_procPrint(&text, "USB buslist detected: %s\n",
               kv_truthText(generic->flags.usb_buslist_detected));
  if (product_type == 0) {
    kv_procPrint(&text, "delay for USB device scan (in thread periods) : %i\n",
                 usb_detection_delay & 0xFF);
  }
  return static_cast<int>(text.length);
}

// An id with no known name is shown with the word "unknown" next to its number.
static void kv_procAlgorithm(kv_procText* text, u8 algorithm_id) {
  const char* name = kv_algorithmName(algorithm_id);
  kv_procPrint(text, "algorithm ID: %d\nalgorithm: %s\n", algorithm_id, name ? name : "unknown");
}

// The boot-time state and the change permission of a policy pair.
static void kv_procPolicy(kv_procText* text, bool encrypted_at_boot, bool change_allowed) {
  kv_procPrint(text, "encryption status at boot time: %s\n", encrypted_at_boot ? "ENCRYPTED" : "PLAIN");
  kv_procPrint(text, "encryption status change allowed: %s\n", kv_truthText(change_allowed));
}

// The device's flags and the driver-wide policy are each read once, so every line of one read
// agrees even while the removable-media thread changes them. A diskette drive gets a short text;
// any other record gets the full one.
int kv_procDevices(char* page, char** /*start*/, off_t /*off*/, int count, int* /*eof*/,
                   void* data) {
  if (count < 0) return 0;
  const kvat_device* cdev = static_cast<const kvat_device*>(data);
  const kvat_device_flags flags = kv_getFlags(cdev);
  const kvat_generic_flags policy = kv_getGenericFlags();
  kv_procText text = {page, 0};

  kv_procAlgorithm(&text, cdev->crypt.algorithm_id);
  // A USB floppy is marked removable, so it skips this short form and gets the full text.
  if (flags.is_floppy && !flags.is_removable_device) {
    kv_procPrint(&text, "encryption status: %s\n", flags.is_plain ? "PLAIN" : "ENCRYPTED");
    kv_procPolicy(&text, policy.diskette_is_encrypted_at_boot_time,
                  policy.change_diskette_encryption_allowed);
    return static_cast<int>(text.length);
  }

  // A state without a name is printed as its number.
  const u8 status = kv_getEncryptionStatus(cdev);
  const char* state = kv_hdStateName(status);
  if (state) {
    kv_procPrint(&text, "encryption status: %s\n", state);
  } else {
    kv_procPrint(&text, "encryption status: unknown (%d)\n", status);
  }
  kv_procPrint(&text, "installation disc: %s\npartition wise encryption: %s\n",
               kv_truthText(flags.is_installation_disk), kv_truthText(flags.partition_wise));
  kv_procPrint(&text, "removable device: %s\nfloppy device: %s\ndevice may have partitions: %s\n",
               kv_truthText(flags.is_removable_device), kv_truthText(flags.is_floppy),
               kv_truthText(flags.may_have_partitions));
  const char* type = kv_deviceTypeName(cdev->type);
  if (type) {
    kv_procPrint(&text, "device type: %s\n", type);
  } else {
    kv_procPrint(&text, "device type: unknown (%d)\n", cdev->type);
  }
  if (cdev->type == KVAT_DEV_TYPE_USB_STORAGE) {
    kv_procPrint(&text, "USB interface class: %i\n", cdev->private_.usb.interface_class);
    kv_procPrint(&text, "USB interface subclass: %i\n", cdev->private_.usb.interface_subclass);
    if (flags.unsupported_device) kv_procPrint(&text, "unsupported device: TRUE\n");
    kv_procPrint(&text, "USB floppy disk device: %s\n", kv_truthText(flags.is_floppy));
  }
  kv_procPrint(&text, "device major: %d\ndevice minor: %d\n", cdev->hd_major, cdev->hd_minor);
  // The floppy flag is checked first, so a USB floppy shows the diskette policy. A record that is
  // neither floppy nor removable shows no policy lines.
  if (flags.is_floppy) {
    kv_procPolicy(&text, policy.diskette_is_encrypted_at_boot_time,
                  policy.change_diskette_encryption_allowed);
  } else if (flags.is_removable_device) {
    kv_procPolicy(&text, policy.removable_media_is_encrypted_at_boot_time,
                  policy.change_removable_media_encryption_allowed);
  }
  return static_cast<int>(text.length);
}

// ---------------------------------------------------------------------------------
// Entries

int kv_initProc(void) {
  // The directory and the generic file are each marked as owned by this module. A failure only
  // leaves that entry missing, and the function returns 0 in any case.
  kv_procDir = proc_mkdir(KVAT_PROC_DIR, nullptr);
  if (kv_procDir) kv_procDir->owner = THIS_MODULE;
  // kvat_generic becomes the entry's data, and every read hands it to kv_procGeneric.
  kv_procGenericEntry = create_proc_read_entry(KVAT_PROC_DIR "/kelvatra", KVAT_PROC_MODE, nullptr,
                                               kv_procGeneric, &kvat_generic);
  if (kv_procGenericEntry) kv_procGenericEntry->owner = THIS_MODULE;
  return 0;
}

int kv_releaseProc(void) {
  // The file is removed before the directory that holds it.
  if (kv_procGenericEntry) remove_proc_entry(KVAT_PROC_DIR "/kelvatra", nullptr);
  if (kv_procDir) remove_proc_entry(KVAT_PROC_DIR, nullptr);
  kv_procGenericEntry = nullptr;
  kv_procDir = nullptr;
  return 0;
}

// Diskette drives 0-3 have minors 0-3, drives 4-7 minors 128-131.
static int kv_floppyDriveNumber(unsigned int drive_minor) {
  // Bit 7 of the minor adds 4 to the low two bits: minor 129 gives 1 + 4 = drive 5, and minor 2
  // gives drive 2.
  return static_cast<int>((drive_minor & 3) + ((drive_minor & 0x80) >> 5));
}

// Writes the file name into the record: "fdN" for a diskette drive, the disk's name for any other
// record with a disk, and an empty name otherwise. An empty name means the record gets no file.
static void kv_setProcName(kvat_device* cdev) {
  const kvat_device_flags flags = kv_getFlags(cdev);
  char* name = cdev->disk_name_in_proc;
  const size_t size = sizeof(cdev->disk_name_in_proc);
  // A USB floppy is removable, so it takes its disk's name instead of an fd name.
  if (flags.is_floppy && cdev->type == KVAT_DEV_TYPE_FLOPPY && !flags.is_removable_device) {
    snprintf(name, size, "%s%i", "fd", kv_floppyDriveNumber(cdev->hd_minor));
  } else if (cdev->disk) {
    char disk_name[KVAT_DISK_NAME_LENGTH];
    snprintf(name, size, "%s", safe_disk_name(cdev->disk, cdev->hd_minor, disk_name));
  } else {
    name[0] = '\0';
  }
}

void kv_initProcCdev(kvat_device* cdev) {
  if (!cdev) return;
  kv_setProcName(cdev);
  if (cdev->disk_name_in_proc[0] == '\0') return;
  char path[64];
  // The 64-byte path cuts off an overlong name, and kv_releaseProcCdev builds the same path the
  // same way.
  snprintf(path, sizeof(path), "%s/%s/%s", "driver", "kvat", cdev->disk_name_in_proc);
  struct proc_dir_entry* entry =
      create_proc_read_entry(path, KVAT_PROC_MODE, nullptr, kv_procDevices, cdev);
  if (entry) {
    entry->owner = THIS_MODULE;
  } else {
    cdev->disk_name_in_proc[0] = '\0';  // nothing to remove later
  }
}

void kv_releaseProcCdev(kvat_device* cdev) {
  // An empty name means no file was created, or its creation failed, so there is nothing to
  // remove.
  if (!cdev || cdev->disk_name_in_proc[0] == '\0') return;
  char path[64];
  snprintf(path, sizeof(path), "%s/%s/%s", "driver", "kvat", cdev->disk_name_in_proc);
  remove_proc_entry(path, nullptr);
}
