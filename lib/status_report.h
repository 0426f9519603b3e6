// The status command: the driver's state, the disks that carry the product table and the
// current user's policy, or the state of one device node; and the loader version of a
// code file.
#pragma once

#include <cstdint>

#include "abi/code_file.h"

struct kvat_config;

// kvat_getLoaderVersion's answer for a file whose trailer lacks the code-file signature.
inline constexpr std::uint16_t KVAT_NOT_A_CODE_FILE = 0xFFFF;

// The major number of the diskette drives' nodes.
inline constexpr unsigned KVAT_FLOPPY_MAJOR = 2;
// Whether a node's device number (glibc encoding) is a diskette drive's.
inline constexpr bool kvat_isFloppyNode(std::uint64_t rdev) { return ((rdev >> 8) & 0xFFF) == KVAT_FLOPPY_MAJOR; }

// The name of a hard-disk encryption state ("KELVATRA_HD_PLAIN" ...), or null above the
// last state.
const char* kvat_hdStateName(int state);

// The report of the driver and the disks, or of config->device when set.  0 also
// without a driver; the device report's result when a device is given.
int kvat_printDriverStatus(const kvat_config* config);

// The report of config->device.  0 printed; -1 no device, or the driver or the device
// cannot be reached.
int kvat_printDeviceStatus(const kvat_config* config);

// The loader version in config->code_file: 0 when the file is not set, does not open or
// is too short; KVAT_NOT_A_CODE_FILE when the signature is wrong.
std::uint16_t kvat_getLoaderVersion(const kvat_config* config);
