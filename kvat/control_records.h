// The records and request numbers of the control device "/dev/kvat", shared by the
// module and the administration library.
//
// The records pass only through ioctls between processes and the module of the same
// machine, so they have the native layout: the data pointer of `kvat_ioctl_buffer` is a
// native pointer (24 bytes on a 64-bit build), the information records keep their 24 and
// 40 bytes.  Usable in the module and in user space: nothing beyond the compiler itself.
#pragma once

static_assert(sizeof(unsigned char) == 1 && sizeof(unsigned short) == 2 &&
              sizeof(unsigned int) == 4 && sizeof(int) == 4);

// Argument of most requests.  As a rule arg1 is a file descriptor of the calling process;
// `data` addresses `size` bytes of the caller.
struct kvat_ioctl_buffer {
  unsigned int size;
  unsigned int arg1;
  unsigned int arg2;
  unsigned int arg3;
  void* data;
};
static_assert(sizeof(kvat_ioctl_buffer) == 16 + sizeof(void*));
static_assert(__builtin_offsetof(kvat_ioctl_buffer, arg1) == 4);
static_assert(__builtin_offsetof(kvat_ioctl_buffer, arg2) == 8);
static_assert(__builtin_offsetof(kvat_ioctl_buffer, arg3) == 12);
static_assert(__builtin_offsetof(kvat_ioctl_buffer, data) == 16);

// Answer of KVAT_IOC_GET_DRIVER_INFO.  The driver leaves `reserved` as the caller sent it.
struct kvat_driver_info {
  unsigned int state;  // the driver status word
  unsigned char driver_version_low;
  unsigned char driver_version_high;
  unsigned short loader_version;    // product release of the installation disk's table
  unsigned char product_type;       // 0 token edition, 1 software edition
  unsigned char installation_type;  // 0 local, 1 admin, 2 expert, 3 installer
  unsigned char reserved[2];
  unsigned char installation_id[8];
  unsigned int generic_flags;       // kvat_generic_flags as one word
};
static_assert(sizeof(kvat_driver_info) == 24);
static_assert(__builtin_offsetof(kvat_driver_info, driver_version_low) == 4);
static_assert(__builtin_offsetof(kvat_driver_info, driver_version_high) == 5);
static_assert(__builtin_offsetof(kvat_driver_info, loader_version) == 6);
static_assert(__builtin_offsetof(kvat_driver_info, product_type) == 8);
static_assert(__builtin_offsetof(kvat_driver_info, installation_type) == 9);
static_assert(__builtin_offsetof(kvat_driver_info, installation_id) == 12);
static_assert(__builtin_offsetof(kvat_driver_info, generic_flags) == 20);

// Answer of KVAT_IOC_GET_CRYPT_DEVICE_INFO.  The driver leaves the two padding fields as
// the caller sent them.
struct kvat_crypt_device_info {
  unsigned int flags;  // kvat_device_flags in bits 0 to 7
  int type;            // kvat_dev_type
  unsigned short hd_major;
  unsigned short hd_minor;
  unsigned short hd_minor_mask;
  unsigned char padding0[2];
  unsigned int sector_size;
  unsigned char encryption_status;
  unsigned char algorithm_id;
  unsigned char padding1[2];
  int is_mounted;  // 1 mounted, 0 not, -1 cannot tell
  unsigned char private_[12];  // a USB-storage record: its kvat_usb_info
};
static_assert(sizeof(kvat_crypt_device_info) == 40);
static_assert(__builtin_offsetof(kvat_crypt_device_info, type) == 4);
static_assert(__builtin_offsetof(kvat_crypt_device_info, hd_major) == 8);
static_assert(__builtin_offsetof(kvat_crypt_device_info, hd_minor) == 10);
static_assert(__builtin_offsetof(kvat_crypt_device_info, hd_minor_mask) == 12);
static_assert(__builtin_offsetof(kvat_crypt_device_info, sector_size) == 16);
static_assert(__builtin_offsetof(kvat_crypt_device_info, encryption_status) == 20);
static_assert(__builtin_offsetof(kvat_crypt_device_info, algorithm_id) == 21);
static_assert(__builtin_offsetof(kvat_crypt_device_info, is_mounted) == 24);
static_assert(__builtin_offsetof(kvat_crypt_device_info, private_) == 28);

// ---------------------------------------------------------------------------------
// Requests.  The kernel's encoding: bits 0-7 the number, 8-15 the type 0xAA, 16-29 the
// size of the argument as the 32-bit build declared it (4, or 20 for the buffer), bit 30
// the caller passes data in, bit 31 it takes data out.

#define KVAT_IOC_TYPE 0xAAu
// The argument size the requests that pass a kvat_ioctl_buffer carry in their number.
#define KVAT_IOC_ENCODED_BUFFER_SIZE 20u

#define KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION 0x0000AA01u
#define KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION 0x0000AA02u
#define KVAT_IOC_SET_FILE_IMMUTABLE 0x4004AA03u
#define KVAT_IOC_CLEAR_FILE_IMMUTABLE 0x4004AA04u
#define KVAT_IOC_CHECK_FILE_DATA 0xC014AA05u
#define KVAT_IOC_GET_SECTOR_OFFSET 0xC014AA06u
#define KVAT_IOC_READ_SECTOR 0xC014AA07u
#define KVAT_IOC_WRITE_SECTOR 0xC014AA08u
#define KVAT_IOC_GET_DRIVER_STATUS 0x8004AA09u
#define KVAT_IOC_GET_INSTALL_DEVICE 0x8004AA0Au
#define KVAT_IOC_CHECK_DEVICE 0xC004AA0Bu
#define KVAT_IOC_DISABLE_PROTECTION 0x4004AA0Cu
#define KVAT_IOC_SET_CODE_FILE_LOCATION 0x4014AA0Du
#define KVAT_IOC_SET_LOGO_FILE_LOCATION 0x4014AA0Eu
#define KVAT_IOC_SET_USER_FILE_LOCATION 0x4014AA0Fu
#define KVAT_IOC_GET_DRIVER_INFO 0xC014AA10u
#define KVAT_IOC_GET_CRYPT_DEVICE_INFO 0xC014AA11u
#define KVAT_IOC_SET_CRYPT_DEVICE_STATE 0xC014AA12u
#define KVAT_IOC_RESCAN_DISKS 0x0000AA13u

// Classes of KVAT_IOC_CHECK_DEVICE.
#define KVAT_DEVICE_PARTITION 1
#define KVAT_DEVICE_NOT_MANAGED 2
#define KVAT_DEVICE_INSTALLATION_DISK 3
#define KVAT_DEVICE_MANAGED 4

// Results of KVAT_IOC_GET_CRYPT_DEVICE_INFO in arg1.
#define KVAT_CDI_VALID 0
#define KVAT_CDI_PARTITION 1
#define KVAT_CDI_NOT_MANAGED 2

// The driver's version, as KVAT_IOC_GET_DRIVER_INFO and the /proc view report it.
#define KVAT_DRIVER_VERSION_HIGH 0
#define KVAT_DRIVER_VERSION_LOW 8
