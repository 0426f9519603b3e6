// The stand-in pre-boot loader: what runs at `boot` between the firmware and the
// kernel when the loader is installed on the boot disk.  On the boot disk and on every
// other hard disk the firmware offers, it carries out the hard-disk encryption state
// the product table asks for, converting every sector the running system will decrypt
// afterwards with the hard-disk key, records the new state in sector 1 and its copy in
// sector 3, and leaves the hand-over block in low memory.
//
// States and what the loader makes of them:
//   1 encryption requested   -> whole disk encrypted, state 3
//   2 decryption requested   -> whole disk decrypted, state 0
//   4 / 6 background encryption requested / in progress from next_sector_to_crypt
//                            -> encrypted up to the end, state 3
//   5 / 7 background decryption requested / in progress
//                            -> decrypted up to the end, state 0
// While it converts, the table says state 6 or 7 with the border in
// next_sector_to_crypt, the sectors left in remaining_sectors_to_crypt and the run of
// sectors being written in reserved_mbr_table (KVAT_CONVERSION_JOURNAL), renewed
// before every run: a power cut at any moment leaves a table from which the next boot
// goes on without converting any sector twice, and which the running system reads
// correctly meanwhile.  With a per-boot budget for background work (BootOptions) the
// loader stops early and leaves state 6 or 7 with its border.  States 0 and 3 need
// nothing; other values are left as they are.  A conversion that fails part way
// records the same in-progress state at the sector where it stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/handover_block.h"

namespace sim {
class Disk;
}

namespace sim::loader {

// One line of text per call, without a newline.
using Progress = std::function<void(std::string_view line)>;

struct BootOptions {
  HandoverLayout handover;  // where the block goes; tests may spoil it
  // Background requests convert at most this many sectors per boot.  Default: all.
  std::optional<std::uint64_t> background_sectors_per_boot;
};

// What the loader made of one hard disk.
struct DiskResult {
  bool table_found = false;
  std::uint8_t state_before = 0;  // hd_encryption_status as the loader found it
  std::uint8_t state_after = 0;   // and as it left it
  std::uint64_t sectors_converted = 0;
  std::string error;              // why the disk was not converted as its table asks
};

struct BootResult {
  bool table_found = false;       // the boot disk's
  std::uint8_t state_before = 0;
  std::uint8_t state_after = 0;
  std::uint64_t sectors_converted = 0;
  std::vector<DiskResult> disks;  // every disk, the boot disk first
  HandoverPlace handover;
};

// Carries out the encryption state the product table of `disk` asks for, with the
// hard-disk key.  An encryption is not started on a disk without a first partition,
// which the running system would not decrypt: DiskResult::error says so (and the
// progress line), the request stays.  Throws std::runtime_error when the disk cannot be converted (no
// sector cipher for the algorithm, a first track too short to keep the loader's
// sectors 0-7 plain, more sectors than the table's border can count, a sector that
// cannot be read or written, a run cut off in a state no cut can leave).
DiskResult convert_disk(BootDisk& disk, const HandoverKey& key, const Progress& progress = {},
                        const BootOptions& options = {});

// Converts every hard disk whose table asks for it, the boot disk first and then the
// others in BIOS order, and writes the hand-over block.  A failure on the boot disk
// throws std::runtime_error and the hand-over block is then not written; a failure on
// another disk is reported through `progress`, kept in its DiskResult, and the boot
// goes on.
BootResult run_loader(std::span<BootDisk* const> disks, const Handover& handover, const Progress& progress = {},
                      const BootOptions& options = {});
BootResult run_loader(BootDisk& disk, const Handover& handover, const Progress& progress = {},
                      const BootOptions& options = {});
BootResult run_loader(sim::Disk& disk, const Handover& handover, const Progress& progress = {},
                      const BootOptions& options = {});

}  // namespace sim::loader
