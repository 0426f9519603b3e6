// The stand-in pre-boot loader: what runs at `boot` between the firmware and the
// kernel when the loader is installed on the boot disk.  It carries out the hard-disk
// encryption state the product table asks for, converting every sector the running
// system will decrypt afterwards with the hard-disk key, records the new state in
// sector 1 and its copy in sector 3, and leaves the hand-over block in low memory.
//
// States on the boot disk and what the loader makes of them:
//   1 encryption requested   -> whole disk encrypted, state 3
//   2 decryption requested   -> whole disk decrypted, state 0
//   4 / 6 background encryption requested / in progress from next_sector_to_crypt
//                            -> encrypted up to the end, state 3
//   5 / 7 background decryption requested / in progress
//                            -> decrypted up to the end, state 0
// With a per-boot budget for background work (BootOptions) the loader stops early and
// records state 6 or 7 with the border in next_sector_to_crypt and the sectors left in
// remaining_sectors_to_crypt.  States 0 and 3 need nothing; other values are left as
// they are.  A conversion that fails part way records the same in-progress state at
// the sector where it stopped, so that neither the running system nor the next boot
// takes converted sectors for unconverted ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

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

struct BootResult {
  bool table_found = false;
  std::uint8_t state_before = 0;  // hd_encryption_status as the loader found it
  std::uint8_t state_after = 0;   // and as it left it
  std::uint64_t sectors_converted = 0;
  HandoverPlace handover;
};

// Throws std::runtime_error when the disk cannot be converted (no sector cipher for
// the hard-disk algorithm, a first track too short to keep the loader's sectors 0-7
// plain, a sector that cannot be read or written); the hand-over block is then not
// written.
BootResult run_loader(BootDisk& disk, const Handover& handover, const Progress& progress = {},
                      const BootOptions& options = {});
BootResult run_loader(sim::Disk& disk, const Handover& handover, const Progress& progress = {},
                      const BootOptions& options = {});

}  // namespace sim::loader
