// The emergency diskette: the loader's diskette MBR with the loader code length in bytes
// 2 and 3, then the code file from its third 512-byte block on, one block per sector, so
// that a machine whose hard-disk sector 0 is damaged can still start the loader.
#pragma once

#include <array>
#include <cstdint>

#include "abi/sector.h"

struct kvat_config;

// A medium's first three sectors.
using kvat_medium_start = std::array<std::array<std::uint8_t, KVAT_SECTOR_SIZE>, 3>;

// Whether a boot sector (512 bytes) holds a partition table in use: the boot signature
// and at least one entry with a type, every entry with a valid boot flag and, when the
// medium's size in sectors is known (not 0), inside it.
bool kvat_hasPartitionTable(const std::uint8_t* sector, std::uint64_t mediumSectors);

// The file system the first sectors of a diskette show ("FAT" or "ext2"), or null for
// none: a diskette that holds one is not overwritten with the emergency diskette.
const char* kvat_fileSystemOn(const kvat_medium_start& start);

// Makes sure config->code_file names the loader code file: given, not needed (software
// edition) or chosen by the machine's USB host controller for the token edition.  0, or
// -1 with the reason on standard error.
int kvat_checkInstallSettingsKelvatraFile(kvat_config* config);

// Writes the emergency diskette to config->floppy_device: through the driver's raw sector
// write while the driver is active (the sectors land in plain whatever the diskette's
// mode), straight to the device node otherwise.  A device that is not a diskette drive,
// or a medium with a partition table or the product table, is refused before anything
// is written.  0 written; -1 on any refusal or failure.
int kvat_createEmergencyDisk(kvat_config* config);
