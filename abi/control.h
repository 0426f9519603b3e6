// The records and numbers of the control device "/dev/kvat", shared by the module, the
// administration library and the programs: request numbers, their argument and answer
// records, the device classes and the driver status word.
//
// The records pass only through ioctls between processes and the module of the same
// machine, so they have the native layout: the data pointer of `kvat_ioctl_buffer` is a
// native pointer (24 bytes on a 64-bit build), the information records keep their 24 and
// 40 bytes.  Nothing beyond the compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/ioctl.h"

// ---------------------------------------------------------------------------------
// Driver status word, as KVAT_IOC_GET_DRIVER_STATUS and KVAT_IOC_GET_DRIVER_INFO
// report it.  The high part is the driver's state; the low part is added from the
// device lists each time the word is asked for.  The library adds its own bits for
// failures to reach the driver at all.

#define KVAT_STATUS_NO_DEVICE_FILE 0x00000001u  // library: no "/dev/kvat"
#define KVAT_STATUS_OPEN_FAILED 0x00000002u     // library: the control device won't open
#define KVAT_STATUS_IOCTL_FAILED 0x00000004u    // library: the request failed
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
#define KVAT_STATUS_NO_DRIVER 0x00004000u  // library: no driver answers

#define KVAT_STATUS_OK 0x00010000u
#define KVAT_STATUS_MISSING_SIGNATURE 0x00020000u
#define KVAT_STATUS_TAG_MISMATCH 0x00040000u
#define KVAT_STATUS_NO_BASE_INFO 0x00080000u
#define KVAT_STATUS_ALGORITHM_NOT_SUPPORTED 0x80100000u
#define KVAT_STATUS_NO_HD 0x00200000u
#define KVAT_STATUS_NO_MEMORY 0x00400000u
#define KVAT_STATUS_INSTALLATION_MODE 0x00800000u
#define KVAT_STATUS_NO_POLICY 0x01000000u

// Kinds of managed device (`type` of kvat_crypt_device_info).
enum kvat_dev_type {
  KVAT_DEV_TYPE_INVALID = 0,
  KVAT_DEV_TYPE_IDE = 1,
  KVAT_DEV_TYPE_SCSI = 2,
  KVAT_DEV_TYPE_FLOPPY = 3,
  KVAT_DEV_TYPE_USB_STORAGE = 4,
};

// Flags of a managed device, bits 0 to 7 of kvat_crypt_device_info.flags.
struct kvat_device_flags {
  std::uint32_t is_plain : 1;              // the device's data is not encrypted
  std::uint32_t is_installation_disk : 1;  // the disk that holds the loader
  std::uint32_t is_floppy : 1;             // diskette or USB floppy
  std::uint32_t is_removable_device : 1;
  std::uint32_t partition_wise : 1;
  std::uint32_t update_mode : 1;           // a plain window for raw accesses is open
  std::uint32_t unsupported_device : 1;    // USB device of an unsupported kind, kept plain
  std::uint32_t may_have_partitions : 1;   // the first-track exceptions apply
  std::uint32_t undecided : 1;             // removable medium of unknown state: nothing is written
  std::uint32_t reserved : 23;
};
static_assert(sizeof(kvat_device_flags) == 4);

// The driver-wide flags, kvat_driver_info.generic_flags: policy bits from the loader
// (0 to 5), USB facts (6, 7, 12) and the mode switches of diskettes and removable
// media (8 to 11; 10 and 11 are never set).
struct kvat_generic_flags {
  std::uint32_t deinstallation_allowed : 1;
  std::uint32_t change_diskette_encryption_allowed : 1;
  std::uint32_t diskette_is_encrypted_at_boot_time : 1;
  std::uint32_t change_removable_media_encryption_allowed : 1;
  std::uint32_t removable_media_is_encrypted_at_boot_time : 1;
  std::uint32_t trevomi_disabled : 1;
  std::uint32_t usb_controller_uhci : 1;
  std::uint32_t usb_controller_ohci : 1;
  std::uint32_t crypt_mode_diskette_changed : 1;
  std::uint32_t crypt_mode_diskette_plain : 1;
  std::uint32_t crypt_mode_removable_media_changed : 1;
  std::uint32_t crypt_mode_removable_media_plain : 1;
  std::uint32_t usb_buslist_detected : 1;
  std::uint32_t reserved : 19;
};
static_assert(sizeof(kvat_generic_flags) == 4);

// Two of these flags as bits of the word kvat_driver_info.generic_flags, where the library
// reads them.
#define KVAT_GENERIC_USB_CONTROLLER_UHCI 0x00000040u  // a UHCI host controller is present
#define KVAT_GENERIC_USB_CONTROLLER_OHCI 0x00000080u  // an OHCI host controller is present
static_assert(KVAT_GENERIC_USB_CONTROLLER_UHCI == 0x40u);
static_assert(KVAT_GENERIC_USB_CONTROLLER_OHCI == 0x80u);

// What the driver keeps of a USB-storage device; kvat_crypt_device_info.private_
// carries a copy.
struct kvat_usb_info {
  std::uint32_t scsi_host_template_address;
  std::uint32_t timestamp_last_detection;
  std::uint8_t interface_class;
  std::uint8_t interface_subclass;
  std::uint8_t detection_countdown;
  std::uint8_t detection_ready;
};
static_assert(sizeof(kvat_usb_info) == 12);
static_assert(offsetof(kvat_usb_info, timestamp_last_detection) == 4);
static_assert(offsetof(kvat_usb_info, interface_class) == 8);

// Argument of most requests.  As a rule arg1 is a file descriptor of the calling process;
// `data` addresses `size` bytes of the caller.
struct kvat_ioctl_buffer {
  std::uint32_t size;
  std::uint32_t arg1;
  std::uint32_t arg2;
  std::uint32_t arg3;
  void* data;
};
static_assert(sizeof(kvat_ioctl_buffer) == 16 + sizeof(void*));
static_assert(offsetof(kvat_ioctl_buffer, arg1) == 4);
static_assert(offsetof(kvat_ioctl_buffer, arg2) == 8);
static_assert(offsetof(kvat_ioctl_buffer, arg3) == 12);
static_assert(offsetof(kvat_ioctl_buffer, data) == 16);

// Answer of KVAT_IOC_GET_DRIVER_INFO.  The driver leaves `reserved` as the caller sent it.
struct kvat_driver_info {
  std::uint32_t state;  // the driver status word
  std::uint8_t driver_version_low;
  std::uint8_t driver_version_high;
  std::uint16_t loader_version;    // product release of the installation disk's table
  std::uint8_t product_type;       // 0 token edition, 1 software edition
  std::uint8_t installation_type;  // 0 local, 1 admin, 2 expert, 3 installer
  std::uint8_t reserved[2];
  std::uint8_t installation_id[8];
  std::uint32_t generic_flags;       // kvat_generic_flags as one word
};
static_assert(sizeof(kvat_driver_info) == 24);
static_assert(offsetof(kvat_driver_info, driver_version_low) == 4);
static_assert(offsetof(kvat_driver_info, driver_version_high) == 5);
static_assert(offsetof(kvat_driver_info, loader_version) == 6);
static_assert(offsetof(kvat_driver_info, product_type) == 8);
static_assert(offsetof(kvat_driver_info, installation_type) == 9);
static_assert(offsetof(kvat_driver_info, installation_id) == 12);
static_assert(offsetof(kvat_driver_info, generic_flags) == 20);

// Answer of KVAT_IOC_GET_CRYPT_DEVICE_INFO.  The driver leaves the two padding fields as
// the caller sent them.
struct kvat_crypt_device_info {
  std::uint32_t flags;  // kvat_device_flags in bits 0 to 7
  std::int32_t type;            // kvat_dev_type
  std::uint16_t hd_major;
  std::uint16_t hd_minor;
  std::uint16_t hd_minor_mask;
  std::uint8_t padding0[2];
  std::uint32_t sector_size;
  std::uint8_t encryption_status;
  std::uint8_t algorithm_id;
  std::uint8_t padding1[2];
  std::int32_t is_mounted;  // 1 mounted, 0 not, -1 cannot tell
  std::uint8_t private_[sizeof(kvat_usb_info)];  // a USB-storage record: its kvat_usb_info
};
static_assert(sizeof(kvat_crypt_device_info) == 40);
static_assert(offsetof(kvat_crypt_device_info, type) == 4);
static_assert(offsetof(kvat_crypt_device_info, hd_major) == 8);
static_assert(offsetof(kvat_crypt_device_info, hd_minor) == 10);
static_assert(offsetof(kvat_crypt_device_info, hd_minor_mask) == 12);
static_assert(offsetof(kvat_crypt_device_info, sector_size) == 16);
static_assert(offsetof(kvat_crypt_device_info, encryption_status) == 20);
static_assert(offsetof(kvat_crypt_device_info, algorithm_id) == 21);
static_assert(offsetof(kvat_crypt_device_info, is_mounted) == 24);
static_assert(offsetof(kvat_crypt_device_info, private_) == 28);

// ---------------------------------------------------------------------------------
// Requests, type 0xAA.  The size field is the argument's size as the 32-bit build
// declared it: 4 for a word, 20 for the argument record (24 bytes here, with its
// native pointer), so the numbers are the same on every build.

#define KVAT_IOC_TYPE 0xAAu
#define KVAT_IOC_WORD_SIZE 4u
#define KVAT_IOC_BUFFER_SIZE 20u

#define KVAT_IO(nr) _IOC(_IOC_NONE, KVAT_IOC_TYPE, (nr), 0u)
#define KVAT_IOW_WORD(nr) _IOC(_IOC_WRITE, KVAT_IOC_TYPE, (nr), KVAT_IOC_WORD_SIZE)
#define KVAT_IOR_WORD(nr) _IOC(_IOC_READ, KVAT_IOC_TYPE, (nr), KVAT_IOC_WORD_SIZE)
#define KVAT_IOWR_WORD(nr) _IOC(_IOC_READ | _IOC_WRITE, KVAT_IOC_TYPE, (nr), KVAT_IOC_WORD_SIZE)
#define KVAT_IOW_BUFFER(nr) _IOC(_IOC_WRITE, KVAT_IOC_TYPE, (nr), KVAT_IOC_BUFFER_SIZE)
#define KVAT_IOWR_BUFFER(nr) _IOC(_IOC_READ | _IOC_WRITE, KVAT_IOC_TYPE, (nr), KVAT_IOC_BUFFER_SIZE)

#define KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION KVAT_IO(0x01u)
#define KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION KVAT_IO(0x02u)
#define KVAT_IOC_SET_FILE_IMMUTABLE KVAT_IOW_WORD(0x03u)
#define KVAT_IOC_CLEAR_FILE_IMMUTABLE KVAT_IOW_WORD(0x04u)
#define KVAT_IOC_CHECK_FILE_DATA KVAT_IOWR_BUFFER(0x05u)
#define KVAT_IOC_GET_SECTOR_OFFSET KVAT_IOWR_BUFFER(0x06u)
#define KVAT_IOC_READ_SECTOR KVAT_IOWR_BUFFER(0x07u)
#define KVAT_IOC_WRITE_SECTOR KVAT_IOWR_BUFFER(0x08u)
#define KVAT_IOC_GET_DRIVER_STATUS KVAT_IOR_WORD(0x09u)
#define KVAT_IOC_GET_INSTALL_DEVICE KVAT_IOR_WORD(0x0Au)
#define KVAT_IOC_CHECK_DEVICE KVAT_IOWR_WORD(0x0Bu)
#define KVAT_IOC_DISABLE_PROTECTION KVAT_IOW_WORD(0x0Cu)
#define KVAT_IOC_SET_CODE_FILE_LOCATION KVAT_IOW_BUFFER(0x0Du)
#define KVAT_IOC_SET_LOGO_FILE_LOCATION KVAT_IOW_BUFFER(0x0Eu)
#define KVAT_IOC_SET_USER_FILE_LOCATION KVAT_IOW_BUFFER(0x0Fu)
#define KVAT_IOC_GET_DRIVER_INFO KVAT_IOWR_BUFFER(0x10u)
#define KVAT_IOC_GET_CRYPT_DEVICE_INFO KVAT_IOWR_BUFFER(0x11u)
#define KVAT_IOC_SET_CRYPT_DEVICE_STATE KVAT_IOWR_BUFFER(0x12u)
#define KVAT_IOC_RESCAN_DISKS KVAT_IO(0x13u)

static_assert(KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION == 0x0000AA01u);
static_assert(KVAT_IOC_SET_FILE_IMMUTABLE == 0x4004AA03u);
static_assert(KVAT_IOC_CHECK_FILE_DATA == 0xC014AA05u);
static_assert(KVAT_IOC_GET_DRIVER_STATUS == 0x8004AA09u);
static_assert(KVAT_IOC_CHECK_DEVICE == 0xC004AA0Bu);
static_assert(KVAT_IOC_SET_CODE_FILE_LOCATION == 0x4014AA0Du);
static_assert(KVAT_IOC_RESCAN_DISKS == 0x0000AA13u);

// Classes of KVAT_IOC_CHECK_DEVICE.
#define KVAT_DEVICE_PARTITION 1
#define KVAT_DEVICE_NOT_MANAGED 2
#define KVAT_DEVICE_INSTALLATION_DISK 3
#define KVAT_DEVICE_MANAGED 4

// Results of KVAT_IOC_GET_CRYPT_DEVICE_INFO in arg1.
#define KVAT_CDI_VALID 0
#define KVAT_CDI_PARTITION 1
#define KVAT_CDI_NOT_MANAGED 2

// The driver's version, as KVAT_IOC_GET_DRIVER_INFO and the /proc view report it.  A
// 2.4 module may be built as one of the older versions 0.6 and 0.4 (the build defines
// KVAT_DRIVER_VERSION_LOW then); the current one is 0.8.
#define KVAT_DRIVER_VERSION_HIGH 0
#ifndef KVAT_DRIVER_VERSION_LOW
#define KVAT_DRIVER_VERSION_LOW 8
#endif
