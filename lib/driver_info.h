// The driver information record as the control device returns it.  It passes between the
// library and the driver only through an ioctl, so it has the native layout, which here
// equals the driver's 24 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct kvat_driver_info {
  std::uint32_t state;  // driver status word
  std::uint8_t driver_version_low;
  std::uint8_t driver_version_high;
  std::uint16_t loader_version;    // high byte major, low byte minor
  std::uint8_t product_type;       // 0 token edition, 1 software edition
  std::uint8_t installation_type;  // 0 local, 1 admin, 2 expert, 3 installer
  std::uint8_t reserved[2];        // not written by the driver
  std::uint8_t installation_id[8];
  std::uint32_t generic_flags;
};

static_assert(sizeof(kvat_driver_info) == 24);
static_assert(offsetof(kvat_driver_info, loader_version) == 6);
static_assert(offsetof(kvat_driver_info, product_type) == 8);
static_assert(offsetof(kvat_driver_info, installation_id) == 12);
static_assert(offsetof(kvat_driver_info, generic_flags) == 20);
