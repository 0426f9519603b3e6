// The library's access to the driver: every request opens "/dev/kvat" read-only, issues
// one ioctl and closes the node again, so nothing stays open between two requests and
// kvat_ctrl and kvatd may send requests side by side.  Device nodes handed to the driver
// are opened read-only too, also for the sector write: the driver identifies the disk by
// the descriptor and performs the access itself.
#pragma once

#include <cstdint>

#include "abi/control.h"
#include "abi/product_table.h"
#include "platform/sys/system.h"

struct kvat_config;

inline constexpr const char* KVAT_DEVICE_FILE = "/dev/kvat";

// kvat_getDriverStatus answers with the library's own KVAT_STATUS_NO_DEVICE_FILE,
// KVAT_STATUS_OPEN_FAILED, KVAT_STATUS_IOCTL_FAILED or KVAT_STATUS_NO_DRIVER where the
// driver's status word cannot be obtained; the driver never sets these bits.
inline constexpr std::uint32_t KVAT_STATUS_UNREACHABLE =
    KVAT_STATUS_NO_DEVICE_FILE | KVAT_STATUS_OPEN_FAILED | KVAT_STATUS_IOCTL_FAILED | KVAT_STATUS_NO_DRIVER;

// After "/dev/kvat" failed to open with `openError`: when that means the module is not
// loaded, says so on standard error.
void kvat_sayWhenModuleMissing(int openError);
// Says why the control device does not answer when it does not open: the system's reason,
// then the caller's line `failed` (said also when it opens), then, where that is the
// cause, that the module must be loaded.
void kvat_sayWhyControlDeviceFails(const char* failed = nullptr);

// One request on a fresh read-only descriptor of "/dev/kvat": 0, or -1 with "open: " or
// "ioctl: " and the system's error text for the node on standard error.  The variants
// pass the argument record or a word by address.
int kvat_driverIoctl(kvat_ioctl_buffer& buffer, std::uint32_t request);
int kvat_driverIoctl(std::uint32_t& word, std::uint32_t request);

// The driver status word, or, where it cannot be obtained, exactly one of the library's
// codes KVAT_STATUS_NO_DEVICE_FILE, _OPEN_FAILED, _IOCTL_FAILED or _NO_DRIVER (reasons in
// the log).
std::uint32_t kvat_getDriverStatus();

// 0 with the record filled; -1, silent when "/dev/kvat" does not open.
int kvat_getDriverInfo(kvat_driver_info* info);

// Copies the driver information into the configuration once at start-up and derives the
// software-version flag from it (always set without a driver or in installation mode).
void kvat_loadDriverInfo(kvat_config* config);

// The crypt-device information of a device node: KVAT_CDI_VALID (record filled),
// KVAT_CDI_PARTITION or KVAT_CDI_NOT_MANAGED (record untouched); -1 path or record
// missing, -2 "/dev/kvat" does not open, -3 the device does not open (silent: an empty
// diskette drive), -4 the request failed.
int kvat_getCryptDeviceInfo(const char* path, kvat_crypt_device_info* info);

// The driver's class of a device node (KVAT_DEVICE_PARTITION to KVAT_DEVICE_MANAGED), or
// -1 on any failure.
int kvat_checkDevice(const char* path);

// For a path that names no block device, says why on standard error (the system's error
// for a path that does not resolve, or that it is no disk) and gives true; false, and
// nothing said, for a block device, whose failures the driver access reports itself.
bool kvat_sayWhyNoDisk(const char* path);
// kvat_sayWhyNoDisk, and, when the medium must be there, for a disk node that does not
// open (a drive without a disk) the system's words; either followed by what is not done
// ("Unable to use device "<path>" for <purpose>!").  True when it said so.
bool kvat_sayWhyDiskUnusable(const char* path, const char* purpose, bool mediumNeeded = true);

// For a node that does not open with `flags` (a drive with no disk behind it, a medium
// that takes no write), says the system's reason on standard error and gives true;
// false, and nothing said, when it opens.
bool kvat_sayWhyNodeDoesNotOpen(const char* path, unsigned flags);

// After a sector of `disk` could not be read through the driver: the disk's node that
// does not open says so in the system's words; otherwise `said` goes to standard error,
// with the note that the module must be loaded when /dev/kvat does not open.
void kvat_sayWhySectorUnreadable(const char* disk, const std::string& said);

// Asks the driver to switch a device to KELVATRA_HD_PLAIN or KELVATRA_HD_CRYPTED, then
// syncs.  0; -2 when the driver refused the switch (nothing said); -1 (said).
int kvat_changeDeviceEncryptionStatusIoctl(const char* path, std::uint8_t state);

// One absolute sector of a whole-disk node through the driver, past the encryption and
// the protection of the loader's sectors.  `buffer` holds 512 bytes.  0, or -1.
int kvat_sectorIo(const char* path, std::uint32_t sector, std::uint8_t* buffer, int write);
int kvat_readSector(const char* path, std::uint32_t sector, std::uint8_t* buffer);
int kvat_writeSector(const char* path, std::uint32_t sector, const std::uint8_t* buffer);

// The product table as sector 1 of a disk holds it now, read through the driver: as
// kvat_mbrTableFromSector (0 copied, 1 no table there), or -1 when the read failed too.
int kvat_readMbrTable(const char* path, KELVATRA_MBR_TABLE* table);

// Whether a disk carries the product table: 0 present, 1 not, -1 the write test on the
// disk's first byte or the sector read failed.  The write test holds the installation's
// lock; it is skipped when another program holds that lock (and is writing the disk), or
// when the node does not open read-write.
int kvat_checkInstallSignature(const char* path);
