// Requests to the driver through its control device "/dev/kvat": each opens the node,
// issues one request and closes it again.
#pragma once

#include <cstdint>

#include "platform/sys/system.h"

// One request with the argument record; 0, or -1 after "open: " or "ioctl: " and the
// system's error text on standard error.
int kvat_driverIoctl(kvat::sys::KvatIoctlBuffer& buffer, std::uint32_t request);

// One absolute sector of a disk, read or written by the driver itself (plain, past the
// encryption and the protection).  The disk node is opened read-only.  0 or -1.
int kvat_readSector(const char* path, std::uint32_t sector, std::uint8_t* buffer);
int kvat_writeSector(const char* path, std::uint32_t sector, const std::uint8_t* buffer);
