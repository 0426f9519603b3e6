#include "platform/machine/loader/loader.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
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
  // The table still describes an interrupted run whose state is not known: it must
  // stay as it is for a later boot to resolve.
  bool keep_table = false;
};

using Digest = std::array<std::uint8_t, 8>;

Digest digest_of(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> full;
  SHA256(data.data(), data.size(), full.data());
  Digest d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

KVAT_CONVERSION_JOURNAL journal_of(const KELVATRA_MBR_TABLE& table) {
  KVAT_CONVERSION_JOURNAL journal;
  std::memcpy(&journal, table.reserved_mbr_table, sizeof journal);
  return journal;
}

void put_journal(KELVATRA_MBR_TABLE& table, const KVAT_CONVERSION_JOURNAL& journal) {
  std::memcpy(table.reserved_mbr_table, &journal, sizeof journal);
}

Digest journal_check(const KVAT_CONVERSION_JOURNAL& journal) {
  return digest_of({reinterpret_cast<const std::uint8_t*>(&journal), offsetof(KVAT_CONVERSION_JOURNAL, check)});
}

KVAT_CONVERSION_JOURNAL make_journal(std::uint8_t state, std::uint64_t first, std::uint64_t count,
                                     const Digest& converted) {
  KVAT_CONVERSION_JOURNAL journal{};
  journal.state = state;
  journal.first_sector = static_cast<std::uint32_t>(first);
  journal.sectors = static_cast<std::uint16_t>(count);
  std::copy(converted.begin(), converted.end(), journal.converted_digest);
  const Digest check = journal_check(journal);
  std::copy_n(check.begin(), sizeof journal.check, journal.check);
  return journal;
}

// The run a conversion was writing when it was cut off, if the table holds one that
// belongs to its state and border.
std::optional<KVAT_CONVERSION_JOURNAL> run_in_flight(const KELVATRA_MBR_TABLE& table) {
  const KVAT_CONVERSION_JOURNAL journal = journal_of(table);
  const Digest check = journal_check(journal);
  if (!std::equal(journal.check, journal.check + sizeof journal.check, check.begin())) return std::nullopt;
  if (journal.state != table.hd_encryption_status || journal.first_sector != table.next_sector_to_crypt ||
      journal.sectors == 0 || journal.sectors > kChunkSectors) {
    return std::nullopt;
  }
  return journal;
}

std::uint32_t remaining_after(std::uint64_t border, std::uint64_t total) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total - border, std::numeric_limits<std::uint32_t>::max()));
}

// The table in sector 1 (and 3) as the conversion keeps it up to date.
class Record {
 public:
  Record(BootDisk& disk, Sector& sector, std::uint64_t total) : disk_(disk), sector_(sector), total_(total) {}

  // Before the run [first, first + count) is written: everything below `first` is
  // converted, and the run's converted form is `converted`.
  void run(std::uint8_t state, std::uint64_t first, std::uint64_t count, const Digest& converted) {
    KELVATRA_MBR_TABLE table = table_of(sector_);
    table.hd_encryption_status = state;
    table.next_sector_to_crypt = static_cast<std::uint32_t>(first);
    table.remaining_sectors_to_crypt = remaining_after(first, total_);
    put_journal(table, make_journal(state, first, count, converted));
    write(table);
  }
  // The conversion stands still at `border` (or is done, with no border: 0).
  void stand(std::uint8_t state, std::uint64_t border) {
    KELVATRA_MBR_TABLE table = table_of(sector_);
    table.hd_encryption_status = state;
    table.next_sector_to_crypt = static_cast<std::uint32_t>(border);
    table.remaining_sectors_to_crypt = border == 0 ? 0 : remaining_after(border, total_);
    put_journal(table, KVAT_CONVERSION_JOURNAL{});
    write(table);
  }

 private:
  void write(const KELVATRA_MBR_TABLE& table) {
    put_table(sector_, table);
    write_table_sectors(disk_, sector_);
  }

  BootDisk& disk_;
  Sector& sector_;
  std::uint64_t total_;
};

// Converts the sectors of [from, to) that stay encrypted on the running system.  Each
// run of sectors is announced in the table before it is written, and the table's
// border passes it only once it is on the disk: a cut at any moment leaves a table
// from which the next start finds the first sector still to convert.
std::optional<Stop> convert(BootDisk& disk, Record& record, const SectorCipher& cipher, const PlainSectors& plain,
                            const Job& job, std::uint8_t in_progress, std::uint64_t to,
                            std::optional<KVAT_CONVERSION_JOURNAL> in_flight, Meter& meter,
                            std::uint64_t& converted) {
  std::vector<std::uint8_t> before(kChunkSectors * KVAT_SECTOR_SIZE), after(before.size()), scratch(before.size());
  // The digest of a run covers the sectors it converts: the others (the table sectors
  // among them) are not written by it and may change meanwhile.
  std::uint64_t first = job.from, count = 0;
  const auto run_digest = [&](const std::vector<std::uint8_t>& data) {
    std::size_t used = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (plain.contains(first + i)) continue;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * KVAT_SECTOR_SIZE), KVAT_SECTOR_SIZE,
                  scratch.begin() + static_cast<std::ptrdiff_t>(used));
      used += KVAT_SECTOR_SIZE;
    }
    return digest_of(std::span(scratch.data(), used));
  };
  const auto convert_sector = [&](std::uint64_t s, std::uint8_t* data) {
    std::span<std::uint8_t, KVAT_SECTOR_SIZE> sector(data, KVAT_SECTOR_SIZE);
    job.encrypt ? cipher.encrypt(s, sector) : cipher.decrypt(s, sector);
  };
  for (; first < to;) {
    count = std::min(kChunkSectors, to - first);
    if (in_flight) count = std::min<std::uint64_t>(in_flight->sectors, disk.sectors() - first);
    const std::size_t bytes = count * KVAT_SECTOR_SIZE;
    try {
      disk.read(first, std::span(before.data(), bytes));
    } catch (const std::runtime_error& e) {
      return Stop{first, e.what(), in_flight.has_value()};
    }
    std::copy_n(before.begin(), bytes, after.begin());
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!plain.contains(first + i)) convert_sector(first + i, after.data() + i * KVAT_SECTOR_SIZE);
    }
    // Sectors below `done` are on the disk in their converted form already.
    std::uint64_t done = 0;
    if (in_flight) {
      // The run was cut off while it was written, sector after sector: find the
      // length of its converted head by the digest of the converted run.
      const Digest wanted = [&] {
        Digest d;
        std::copy_n(in_flight->converted_digest, d.size(), d.begin());
        return d;
      }();
      std::vector<std::uint8_t> candidate = after;
      std::optional<std::uint64_t> head;
      for (std::uint64_t k = 0; k <= count && !head; ++k) {
        if (k > 0) {
          std::copy_n(before.begin() + static_cast<std::ptrdiff_t>((k - 1) * KVAT_SECTOR_SIZE), KVAT_SECTOR_SIZE,
                      candidate.begin() + static_cast<std::ptrdiff_t>((k - 1) * KVAT_SECTOR_SIZE));
        }
        if (run_digest(candidate) == wanted) head = k;
      }
      if (!head) {
        return Stop{first,
                    "sectors " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                        " are in no state the interrupted conversion could have left (another key?)",
                    true};
      }
      done = *head;
      std::copy_n(before.begin(), done * KVAT_SECTOR_SIZE, after.begin());
      in_flight.reset();
      // The head the cut run wrote counts with this one: the line at the start names it.
      for (std::uint64_t k = 0; k < done; ++k) converted += !plain.contains(first + k);
    }
    std::uint64_t changed = 0;
    for (std::uint64_t i = done; i < count; ++i) changed += plain.contains(first + i) ? 0 : 1;
    try {
      record.run(in_progress, first, count, run_digest(after));
    } catch (const std::runtime_error& e) {
      return Stop{first + done, e.what()};
    }
    // Only the converted sectors are written, in ascending order: the plain ones
    // among them (the table sectors, too) are not the conversion's to write.
    for (std::uint64_t i = done; i < count;) {
      if (plain.contains(first + i)) {
        ++i;
        continue;
      }
      std::uint64_t end = i + 1;
      while (end < count && !plain.contains(first + end)) ++end;
      try {
        disk.write(first + i, std::span(after.data() + i * KVAT_SECTOR_SIZE, (end - i) * KVAT_SECTOR_SIZE));
      } catch (const std::runtime_error&) {
        // Part of the stretch may be on the disk: find the first sector that is not.
        for (std::uint64_t j = i; j < end; ++j) {
          try {
            disk.write(first + j, std::span(after.data() + j * KVAT_SECTOR_SIZE, KVAT_SECTOR_SIZE));
          } catch (const std::runtime_error& e) {
            for (std::uint64_t k = done; k < j; ++k) converted += !plain.contains(first + k);
            return Stop{first + j, e.what()};
          }
        }
      }
      i = end;
    }
    converted += changed;
    first += count;
    meter.at(first);
  }
  return std::nullopt;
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
  // The border is kept in 32 bits: a disk beyond that cannot record where a cut left it.
  if (total > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
    throw std::runtime_error("loader: " + name + ": cannot convert the disk: its " + std::to_string(total) +
                             " sectors lie beyond what the product table can record");
  }
  job.from = std::min(job.from, total);
  std::optional<KVAT_CONVERSION_JOURNAL> in_flight;
  if (job.from > 0 || job.background) in_flight = run_in_flight(table_of(sector));
  if (in_flight && in_flight->first_sector != job.from) in_flight.reset();
  std::uint64_t to = total;
  if (job.background && options.background_sectors_per_boot) {
    to = job.from + std::min(*options.background_sectors_per_boot, total - job.from);
  }
  if (in_flight) to = std::max(to, std::min<std::uint64_t>(job.from + in_flight->sectors, total));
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
  Record record(disk, sector, total);

  if (std::optional<Stop> stop = convert(disk, record, cipher, plain, job, in_progress, to, in_flight, meter,
                                         converted)) {
    std::string what = "loader: " + name + ": " + doing + " stopped at sector " + std::to_string(stop->at) + ": " +
                       stop->why + "; the disk is converted below that sector";
    if (stop->keep_table) {
      throw std::runtime_error(what + "; the product table keeps the interrupted run as it was (state " +
                               std::to_string(in_progress) + ")");
    }
    try {
      record.stand(in_progress, stop->at);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(what + ", and the product table could not record it: " + e.what());
    }
    throw std::runtime_error(what + ", recorded as state " + std::to_string(in_progress));
  }

  if (to < total) {
    record.stand(in_progress, to);
    say(progress, "loader: " + name + ": " + doing + " paused at sector " + std::to_string(to) + ", " +
                      std::to_string(converted) + " sectors converted");
    return in_progress;
  }
  // A finished conversion leaves no border behind, so that a later background
  // request can be withdrawn again before it starts.
  record.stand(done, 0);
  say(progress, "loader: " + name + ": " + (job.encrypt ? "encrypted" : "decrypted") + ", " +
                    std::to_string(converted) + " sectors converted");
  return done;
}

// Whether partition 1 of the disk's partition table is there.
bool has_first_partition(BootDisk& disk) {
  Sector mbr;
  try {
    disk.read(KVAT_BOOT_SECTOR_MBR, mbr);
  } catch (const std::runtime_error&) {
    return false;
  }
  return kvat_hasFirstPartition(mbr.data());
}

}  // namespace

DiskResult convert_disk(BootDisk& disk, const HandoverKey& key, const Progress& progress, const BootOptions& options) {
  DiskResult result;
  Sector sector = read_table_sector(disk);
  result.table_found = has_table(sector);
  if (!result.table_found) return result;
  const KELVATRA_MBR_TABLE table = table_of(sector);
  result.state_before = result.state_after = table.hd_encryption_status;
  if ((table.hd_encryption_status == KELVATRA_HD_ENCRYPTION_REQUESTED ||
       table.hd_encryption_status == KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED) &&
      !has_first_partition(disk)) {
    // The running system takes an encrypted hard disk only by its first partition: a
    // disk without one would be left encrypted and unreadable.
    result.error = "loader: " + disk.name() + ": not encrypted: the running system decrypts only a disk with a " +
                   "first partition, and this one has none; the request stays in its product table";
    say(progress, result.error);
    return result;
  }
  if (std::optional<Job> job = job_for(table)) {
    result.state_after = carry_out(disk, sector, *job, key, progress, options, result.sectors_converted);
  } else if (result.state_before > KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS) {
    say(progress, "loader: " + disk.name() + ": unknown encryption state " + std::to_string(result.state_before) +
                      ", disk left as it is");
  }
  return result;
}

BootResult run_loader(std::span<BootDisk* const> disks, const Handover& handover, const Progress& progress,
                      const BootOptions& options) {
  if (disks.empty() || disks.front() == nullptr) throw std::invalid_argument("loader: no boot disk");
  BootResult result;
  Handover block = handover;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    DiskResult disk;
    if (i == 0) {
      // The system cannot start from a boot disk the loader failed to convert.
      disk = convert_disk(*disks[i], handover.hd, progress, options);
      result.table_found = disk.table_found;
      result.state_before = disk.state_before;
      result.state_after = disk.state_after;
      result.sectors_converted = disk.sectors_converted;
    } else {
      // Another disk that cannot be converted is left in the state its table records
      // (a conversion that stopped records where), which the running system reads
      // correctly; the system starts without it being converted.
      try {
        disk = convert_disk(*disks[i], handover.hd, progress, options);
      } catch (const std::runtime_error& e) {
        say(progress, e.what());
        Sector sector;
        try {
          sector = read_table_sector(*disks[i]);
          disk.table_found = has_table(sector);
          if (disk.table_found) disk.state_before = disk.state_after = table_of(sector).hd_encryption_status;
        } catch (const std::runtime_error&) {
        }
        disk.error = e.what();
      }
    }
    if (i < block.hd_encryption_status.size() && disk.table_found) block.hd_encryption_status[i] = disk.state_after;
    result.disks.push_back(std::move(disk));
  }
  result.handover = write_handover_block(block, options.handover);
  return result;
}

BootResult run_loader(BootDisk& disk, const Handover& handover, const Progress& progress, const BootOptions& options) {
  BootDisk* const disks[] = {&disk};
  return run_loader(disks, handover, progress, options);
}

BootResult run_loader(sim::Disk& disk, const Handover& handover, const Progress& progress, const BootOptions& options) {
  FirmwareDisk firmware(disk);
  return run_loader(firmware, handover, progress, options);
}

}  // namespace sim::loader
