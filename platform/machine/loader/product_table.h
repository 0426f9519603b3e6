// The product table in sector 1 of the boot disk, as the stand-in loader reads and
// updates it, and the console's `table DISK field=value...`, which writes a table the
// way an installation would until the library's installation exists.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi/product_table.h"
#include "platform/machine/loader/boot_disk.h"

namespace sim::loader {

using Sector = std::array<std::uint8_t, 512>;

// Sector 1 as it is on the disk.
Sector read_table_sector(BootDisk& disk);
// Sector 1, then its copy in sector 3, with the same 512 bytes.
void write_table_sectors(BootDisk& disk, const Sector& sector);

bool has_table(const Sector& sector);
KELVATRA_MBR_TABLE table_of(const Sector& sector);
void put_table(Sector& sector, const KELVATRA_MBR_TABLE& table);

// Applies `field=value` assignments to the table in sector 1, or to a fresh table
// (zeros and the kind marker, in an otherwise zeroed sector) when the sector carries
// none, and writes sectors 1 and 3.  Field names are those of the table; numbers are
// decimal or 0x...; the byte fields (user_signature, supervisor_signature,
// installation_id, reserved_mbr_table, autostart) take exactly their length in
// hexadecimal digit pairs, in disk order.  Every assignment is checked before the
// disk is touched: std::invalid_argument names the first bad one.
void set_table_fields(BootDisk& disk, std::span<const std::string> assignments);
void table_command(sim::Disk& disk, std::span<const std::string> assignments);

// The table in sector 1 as "field=value" lines in table order (numbers in decimal,
// byte fields in hexadecimal; autostart, which may hold a key, never shown); empty
// when the sector carries no table.
std::string describe_table(BootDisk& disk);

}  // namespace sim::loader
