// The harness side of the simulated block layer: synchronous sector I/O through the
// block layer (for the platform's own readers and for tests) and inspection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct block_device;

namespace sim {

// Reads or writes whole 512-byte sectors of an open block device through
// generic_make_request (and so through whatever make_request function its queue runs
// now), waiting for the completion.  The data must be a multiple of 512 bytes; it
// travels in bios of up to 64 KiB.  0, or the first error a completion reported.
int block_read(block_device* bdev, std::uint64_t sector, std::span<std::uint8_t> data);
int block_write(block_device* bdev, std::uint64_t sector, std::span<const std::uint8_t> data);

// Bios allocated and not yet freed.
long live_bios();

// The block devices that someone still holds (bdget without bdput, or open), as
// "major:minor openers=N refs=M"; empty when every reference was given back.
std::vector<std::string> held_block_devices();

// Whether any of the `count` device numbers from `first` is open (a file system
// mounted from it, say).
bool block_numbers_open(dev_t first, unsigned count);

// The gendisks on the block subsystem's list, in list order, by name.
std::vector<std::string> registered_disks();

}  // namespace sim
