#include "platform/machine/loader/loader.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "abi/ids.h"
#include "platform/machine/loader/handover_option.h"
#include "platform/machine/loader/plain_sectors.h"
#include "platform/machine/loader/product_table.h"
#include "platform/machine/loader/sector_cipher.h"

namespace sim::loader {

namespace {

// The loader's own sectors 0-7 must stay plain, which only the first-track rule
// guarantees.
constexpr std::uint64_t kReservedSectors = 8;
constexpr std::uint64_t kChunkSectors = 128;

struct Job {
  bool encrypt;
  bool background;
  std::uint64_t from;  // first sector still to convert
};

std::optional<Job> job_for(const KELVATRA_MBR_TABLE& table) {
  switch (table.hd_encryption_status) {
    case KELVATRA_HD_ENCRYPTION_REQUESTED: return Job{true, false, 0};
    case KELVATRA_HD_DECRYPTION_REQUESTED: return Job{false, false, 0};
    // Until it starts, a background request leaves the whole disk as it was, whatever
    // next_sector_to_crypt says.
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED: return Job{true, true, 0};
    case KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED: return Job{false, true, 0};
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS: return Job{true, true, table.next_sector_to_crypt};
    case KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS: return Job{false, true, table.next_sector_to_crypt};
    default: return std::nullopt;
  }
}

void say(const Progress& progress, const std::string& line) {
  if (progress) progress(line);
}

// Percent lines in steps of ten over [from, to).
class Meter {
 public:
  Meter(const Progress& progress, std::string prefix, std::uint64_t from, std::uint64_t to)
      : progress_(progress), prefix_(std::move(prefix)), from_(from), span_(to - from) {}

  void at(std::uint64_t sector) {
    if (span_ == 0) return;
    unsigned percent = static_cast<unsigned>((sector - from_) * 100 / span_);
    while (next_ <= percent && next_ <= 100) {
      say(progress_, prefix_ + std::to_string(next_) + "%");
      next_ += 10;
    }
  }

 private:
  const Progress& progress_;
  std::string prefix_;
  std::uint64_t from_, span_;
  unsigned next_ = 10;
};

struct Stop {
  std::uint64_t at;  // sectors below it are converted, none from it on
  std::string why;
};

// Converts the sectors of [from, to) that stay encrypted on the running system.
std::optional<Stop> convert(BootDisk& disk, const SectorCipher& cipher, const PlainSectors& plain, const Job& job,
                            std::uint64_t to, Meter& meter, std::uint64_t& converted) {
  std::vector<std::uint8_t> buffer(kChunkSectors * KVAT_SECTOR_SIZE);
  for (std::uint64_t first = job.from; first < to;) {
    const std::uint64_t count = std::min(kChunkSectors, to - first);
    std::span<std::uint8_t> chunk(buffer.data(), count * KVAT_SECTOR_SIZE);
    try {
      disk.read(first, chunk);
    } catch (const std::runtime_error& e) {
      return Stop{first, e.what()};
    }
    std::uint64_t changed = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (plain.contains(first + i)) continue;
      std::span<std::uint8_t, KVAT_SECTOR_SIZE> sector(chunk.data() + i * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE);
      job.encrypt ? cipher.encrypt(first + i, sector) : cipher.decrypt(first + i, sector);
      ++changed;
    }
    if (changed) {
      try {
        disk.write(first, chunk);
      } catch (const std::runtime_error&) {
        // Part of the chunk may be on the disk: find the first sector that is not.
        for (std::uint64_t i = 0; i < count; ++i) {
          try {
            disk.write(first + i, chunk.subspan(i * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE));
          } catch (const std::runtime_error& e) {
            for (std::uint64_t j = 0; j < i; ++j) converted += !plain.contains(first + j);
            return Stop{first + i, e.what()};
          }
        }
      }
    }
    converted += changed;
    first += count;
    meter.at(first);
  }
  return std::nullopt;
}

// The table's record of a background conversion: where it stands and how many
// sectors are left.
void set_state(Sector& sector, std::uint8_t state) {
  KELVATRA_MBR_TABLE table = table_of(sector);
  table.hd_encryption_status = state;
  put_table(sector, table);
}

void set_border(Sector& sector, std::uint32_t next, std::uint32_t remaining) {
  KELVATRA_MBR_TABLE table = table_of(sector);
  table.next_sector_to_crypt = next;
  table.remaining_sectors_to_crypt = remaining;
  put_table(sector, table);
}

std::uint32_t remaining_after(std::uint64_t border, std::uint64_t total) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total - border, std::numeric_limits<std::uint32_t>::max()));
}

// Carries out `job` on the disk whose sector 1 is `sector` and updates sector 1 and 3.
// Returns the state the disk is left in.
std::uint8_t carry_out(BootDisk& disk, Sector& sector, Job job, const HandoverKey& key, const Progress& progress,
                       const BootOptions& options, std::uint64_t& converted) {
  const std::string name = disk.name();
  const std::string doing = job.encrypt ? "encrypting" : "decrypting";
  if (!SectorCipher::supports(key.algorithm_id)) {
    throw std::runtime_error("loader: " + name + ": cannot convert the disk: no sector cipher for the hard-disk " +
                             algorithm_name(key.algorithm_id));
  }
  PlainSectors plain(disk, sector);
  if (plain.first_track() < kReservedSectors) {
    throw std::runtime_error("loader: " + name + ": cannot convert the disk: a first track of " +
                             std::to_string(plain.first_track()) + " sectors leaves the loader's sectors 0-7 " +
                             "unprotected");
  }

  const std::uint64_t total = disk.sectors();
  job.from = std::min(job.from, total);
  std::uint64_t to = total;
  if (job.background && options.background_sectors_per_boot) {
    to = job.from + std::min(*options.background_sectors_per_boot, total - job.from);
    // The border is kept in 32 bits; beyond that the conversion runs to the end.
    if (to > std::numeric_limits<std::uint32_t>::max()) to = total;
  }
  const std::uint8_t in_progress =
      job.encrypt ? KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS : KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS;
  const std::uint8_t done = job.encrypt ? KELVATRA_HD_CRYPTED : KELVATRA_HD_PLAIN;

  // The line names the sectors the job converts, so that it agrees with the count at
  // the end: the first track and the other sectors that stay plain are left out.
  const std::uint64_t first = std::max<std::uint64_t>(job.from, plain.first_track());
  std::uint64_t converting = 0;
  for (std::uint64_t s = first; s < to; ++s) converting += plain.contains(s) ? 0 : 1;
  say(progress, "loader: " + name + ": " + doing + " " + std::to_string(converting) + " of sectors " +
                    std::to_string(first) + " to " + std::to_string(std::max(to, first + 1) - 1) + " with " +
                    algorithm_name(key.algorithm_id) + " (the disk has " + std::to_string(total) +
                    "; its first track, partition tables and loader files stay plain)");
  SectorCipher cipher(key.algorithm_id, key.key);
  Meter meter(progress, "loader: " + name + ": " + doing + " ", job.from, to);

  if (std::optional<Stop> stop = convert(disk, cipher, plain, job, to, meter, converted)) {
    std::string what = "loader: " + name + ": " + doing + " stopped at sector " + std::to_string(stop->at) + ": " +
                       stop->why + "; the disk is converted below that sector";
    if (stop->at > std::numeric_limits<std::uint32_t>::max()) {
      throw std::runtime_error(what + ", which the product table cannot record");
    }
    set_state(sector, in_progress);
    set_border(sector, static_cast<std::uint32_t>(stop->at), remaining_after(stop->at, total));
    try {
      write_table_sectors(disk, sector);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(what + ", and the product table could not record it: " + e.what());
    }
    throw std::runtime_error(what + ", recorded as state " + std::to_string(in_progress));
  }

  std::uint8_t state = done;
  if (to < total) {
    state = in_progress;
    set_border(sector, static_cast<std::uint32_t>(to), remaining_after(to, total));
    say(progress, "loader: " + name + ": " + doing + " paused at sector " + std::to_string(to) + ", " +
                      std::to_string(converted) + " sectors converted");
  } else {
    // A finished background conversion leaves no border behind, so that a later
    // request can be withdrawn again before it starts.
    if (job.background) set_border(sector, 0, 0);
    say(progress, "loader: " + name + ": " + (job.encrypt ? "encrypted" : "decrypted") + ", " +
                      std::to_string(converted) + " sectors converted");
  }
  set_state(sector, state);
  write_table_sectors(disk, sector);
  return state;
}

}  // namespace

BootResult run_loader(BootDisk& disk, const Handover& handover, const Progress& progress, const BootOptions& options) {
  BootResult result;
  Sector sector = read_table_sector(disk);
  result.table_found = has_table(sector);
  if (result.table_found) {
    const KELVATRA_MBR_TABLE table = table_of(sector);
    result.state_before = result.state_after = table.hd_encryption_status;
    if (std::optional<Job> job = job_for(table)) {
      result.state_after = carry_out(disk, sector, *job, handover.hd, progress, options, result.sectors_converted);
    } else if (result.state_before > KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS) {
      say(progress, "loader: " + disk.name() + ": unknown encryption state " + std::to_string(result.state_before) +
                        ", disk left as it is");
    }
  }

  Handover block = handover;
  if (result.table_found) block.hd_encryption_status[0] = result.state_after;
  result.handover = write_handover_block(block, options.handover);
  return result;
}

BootResult run_loader(sim::Disk& disk, const Handover& handover, const Progress& progress, const BootOptions& options) {
  FirmwareDisk firmware(disk);
  return run_loader(firmware, handover, progress, options);
}

}  // namespace sim::loader
