/*
 * Simulates block disks on a Backing. Each Disk registers a gendisk whose queue's make_request
 * function looks up the disk's Impl in a registry keyed by gendisk, checks the bio and then
 * carries it out. Depending on the completion mode, a request completes in the submitter's
 * context, inside run_in_hardirq, or from a callback raised on the controller's interrupt line.
 * Held requests wait until release_held(). At completion, decide() applies the medium state,
 * injected error rules, tracing and the number of bio_endio parts under `mutex`, and carry_out()
 * moves the data, hashes it and records an IoRecord. `running` counts requests in flight, so
 * drain() and the destructor can wait for them.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/machine/disk.h"

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/hdreg.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "platform/kernel/block_internal.h"
#include "platform/machine/backing.h"
#include "platform/machine/controller.h"
#include "sim/kernel.h"

namespace sim {

namespace {

// Two drives share each major with 64 minors apiece: hda and hdb on 3, hdc and hdd on 22, and so
// on up to ht.
constexpr int kIdeMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
// Sixteen disks per major at 16 minors each, so 128 SCSI names fit.
constexpr int kScsiMajors[] = {8, 65, 66, 67, 68, 69, 70, 71};
constexpr int kFloppyMajor = 2;

// One accepted bio, as the controller carries it out.  A request carried out at once
// reads the bio's own segments; one that waits for an interrupt or a release keeps a
// copy of them.
struct Request {
  struct bio* bio;
  bool write;
  std::uint64_t sector;
  std::uint32_t bytes;
  // Only the segments from bi_idx on, the ones still to transfer.
  std::span<const struct bio_vec> vecs;
  std::vector<struct bio_vec> kept;

  explicit Request(struct bio* b)
      : bio(b),
        write(bio_data_dir(b) == WRITE),
        sector(b->bi_sector),
        bytes(b->bi_size),
        vecs(b->bi_io_vec + b->bi_idx, b->bi_io_vec + b->bi_vcnt) {}
  // Repoints vecs at the owned copy; a kept Request is only used through its shared_ptr, since
  // copying it would leave vecs pointing at the source's vector.
  void keep() {
    kept.assign(vecs.begin(), vecs.end());
    vecs = kept;
  }
};

// What the disk's settings make of a request, decided as it completes.
struct Outcome {
  // A negative errno, or 0 for success.
  int error = 0;
  bool move = true;    // the data moves between the pages and the medium
  bool traced = true;
  // Append the moved bytes to the record; only set when tracing is on.
  bool copies = false;
  // Number of bio_endio calls a successful request is ended in.
  unsigned split = 1;
};

}  // namespace

// Interrupt-line callbacks hold shared_from_this(), so the Impl stays alive until a queued
// completion has run.
struct Disk::Impl : std::enable_shared_from_this<Disk::Impl> {
  Impl(const DiskSpec& disk_spec, Controller& disk_controller) : spec(disk_spec), controller(disk_controller) {}

  void submit(request_queue_t* q, struct bio* bio);
  std::string check(request_queue_t* q, const struct bio* bio) const;
  void dispatch(std::shared_ptr<Request> request);
  Outcome medium_outcome(const Request& request) const;
  // Under `mutex`.
  Outcome decide(const Request& request);
  void settings_changed();
  void complete(const Request& request);
  void carry_out(const Request& request, Outcome outcome);
  void end(struct bio* bio, std::uint32_t bytes, int error, unsigned parts) const;
  const ErrorRule* claim_rule(const Request& request);
  void finished();

  DiskSpec spec;
  Controller& controller;
  DiskPlace place{};
  std::unique_ptr<Backing> backing;
  Geometry geometry;
  struct gendisk* disk = nullptr;
  request_queue_t* queue = nullptr;
  bool own_queue = false;
  ide_drive_t* ide = nullptr;
  struct scsi_device* sdev = nullptr;
  bool registered = false;

  mutable std::mutex mutex;
  std::condition_variable idle;
  std::vector<IoRecord> records;                 // guarded by mutex
  bool keep_copies = false;                      // guarded by mutex
  bool tracing = true;                           // guarded by mutex
  std::vector<ErrorRule> rules;                  // guarded by mutex
  int geometry_failures = 0;                     // guarded by mutex
  Completion mode = Completion::Interrupt;       // guarded by mutex
  unsigned parts = 1;                            // guarded by mutex
  bool holding = false;                          // guarded by mutex
  std::vector<std::shared_ptr<Request>> waiting;  // held completions; guarded by mutex
  std::atomic<int> running{0};  // accepted, not held, not yet ended; `idle` waits under mutex
  std::atomic<bool> plain_submitter{false};  // what settings_changed() last found
};

namespace {

// The disk drivers find their disk from the gendisk.  A disk that was taken away
// leaves the table, and bios or opens that still reach it fail.
std::shared_mutex registry_mutex;
// Holding shared_ptrs lets a lookup keep the Impl alive for the rest of a call even if the disk is
// erased from the table meanwhile.
std::unordered_map<const struct gendisk*, std::shared_ptr<Disk::Impl>> registry;

std::shared_ptr<Disk::Impl> lookup(const struct gendisk* disk) {
  std::shared_lock lock(registry_mutex);
  auto it = registry.find(disk);
  return it == registry.end() ? nullptr : it->second;
}

// Always returns 0; a bio with no open device, or for a disk no longer in the table, is ended
// whole with -EIO.
int disk_make_request(request_queue_t* q, struct bio* bio) {
  might_sleep();
  if (!bio->bi_bdev || !bio->bi_bdev->bd_disk) {
    blk::report("bio", "bio without an open block device reached a disk");
    bio_endio(bio, bio->bi_size, -EIO);
    return 0;
  }
  std::shared_ptr<Disk::Impl> impl = lookup(bio->bi_bdev->bd_disk);
  if (!impl) {
    bio_endio(bio, bio->bi_size, -EIO);
    return 0;
  }
  impl->submit(q, bio);
  return 0;
}

int disk_open(struct block_device* bdev, int mode) {
  std::shared_ptr<Disk::Impl> impl = lookup(bdev->bd_disk);
  if (!impl) return -ENXIO;
  // Without a medium, a floppy looks absent (-ENXIO) and any other disk reports -ENOMEDIUM.
  if (!impl->spec.medium) return impl->spec.bus == Bus::Floppy ? -ENXIO : -ENOMEDIUM;
  if ((mode & FMODE_WRITE) && impl->spec.read_only) return -EROFS;
  return 0;
}

int disk_release(struct gendisk*) { return 0; }

int disk_ioctl(struct block_device* bdev, unsigned int cmd, unsigned long arg) {
  std::shared_ptr<Disk::Impl> impl = lookup(bdev->bd_disk);
  if (!impl) return -ENXIO;
  if (cmd != HDIO_GETGEO) return -ENOTTY;
  {
    std::lock_guard lock(impl->mutex);
    // A countdown: after fail_geometry(2), the next two HDIO_GETGEO calls fail with -EIO and the
    // third succeeds.
    if (impl->geometry_failures > 0) {
      impl->geometry_failures--;
      return -EIO;
    }
  }
  auto* geo = reinterpret_cast<struct hd_geometry*>(arg);
  geo->heads = static_cast<unsigned char>(impl->geometry.heads);
  geo->sectors = static_cast<unsigned char>(impl->geometry.sectors);
  // Cylinders are clamped to 0xFFFF to fit the unsigned short, while heads and sectors are simply
  // narrowed to a byte.
  geo->cylinders = static_cast<unsigned short>(std::min(impl->geometry.cylinders, 0xFFFFu));
  geo->start = static_cast<unsigned long>(get_start_sect(bdev));
  return 0;
}

int disk_revalidate(struct gendisk* disk) {
  std::shared_ptr<Disk::Impl> impl = lookup(disk);
  if (!impl) return -ENXIO;
  // With no medium the capacity reads as 0 sectors.
  set_capacity(disk, impl->spec.medium ? impl->spec.sectors : 0);
  return 0;
}

// IDE disks have no revalidate operation; SCSI disks and floppies do.
struct block_device_operations ide_fops = {disk_open, disk_release, disk_ioctl, nullptr, nullptr};
struct block_device_operations scsi_fops = {disk_open, disk_release, disk_ioctl, nullptr, disk_revalidate};
struct block_device_operations floppy_fops = {disk_open, disk_release, disk_ioctl, nullptr, disk_revalidate};
struct block_device_operations other_fops = {disk_open, disk_release, disk_ioctl, nullptr, nullptr};

// For example, a 1 GiB SCSI disk of 2,097,152 sectors is not below the threshold, so it gets 255
// heads and 63 sectors, and 2,097,152 / 16065 gives 130 cylinders.
Geometry default_geometry(Bus bus, std::uint64_t sectors) {
  Geometry g;
  switch (bus) {
    case Bus::Ide:
      g.heads = 16;
      g.sectors = 63;
      break;
    case Bus::Floppy:
      g.heads = 2;
      g.sectors = 18;
      break;
    case Bus::Scsi:
    case Bus::Other:
      // The SCSI BIOS-parameter convention: 64/32 up to 1 GiB, 255/63 beyond.
      g.heads = sectors < 64u * 32u * 1024u ? 64 : 255;
      g.sectors = sectors < 64u * 32u * 1024u ? 32 : 63;
      break;
  }
  // A disk smaller than one cylinder still reports 1 cylinder.
  g.cylinders = static_cast<unsigned>(std::max<std::uint64_t>(1, sectors / (g.heads * g.sectors)));
  return g;
}

constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325ULL;

// Eight bytes per step: a byte-at-a-time hash cost more than the transfer it recorded.
// The segments of a transfer are whole sectors, so hashing them one after the other
// gives the hash of all their bytes together.
std::uint64_t hash_step(std::uint64_t hash, std::uint64_t word) {
  hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
  return hash ^ (hash >> 32);
}

std::uint64_t mix(std::uint64_t hash, std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    hash = hash_step(hash, word);
  }
  // Bytes left after the last whole word are hashed one at a time; carry_out never has any, since
  // its segments are multiples of 512.
  for (; i < data.size(); i++) hash = hash_step(hash, data[i]);
  return hash;
}

// Half-open ranges: sectors 10..13 (a = 10, count 4) and sector 13 (b = 13, count 1) overlap,
// while b = 14 would not.
bool overlap(std::uint64_t a, std::uint64_t a_count, std::uint64_t b, std::uint64_t b_count) {
  return a < b + b_count && b < a + a_count;
}

}  // namespace

// Starts from the same basis as carry_out, so a caller can compare a buffer with a record's hash.
std::uint64_t data_hash(std::span<const std::uint8_t> data) { return mix(kHashBasis, data); }

// Example for SCSI: "sdab" gives index (0 + 1) * 26 + 1 = 27, so major 65 and first minor 11 * 16
// = 176. Example for floppy: "fd5" gives minor 1 | 128 = 129.
std::optional<DiskPlace> place_of(Bus bus, std::string_view name) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  switch (bus) {
    case Bus::Ide: {
      if (name.size() != 3 || name.substr(0, 2) != "hd" || name[2] < 'a' || name[2] > 't') return std::nullopt;
      int index = name[2] - 'a';
      return DiskPlace{kIdeMajors[index / 2], (index % 2) * 64, 64, index};
    }
    case Bus::Scsi: {
      if (name.size() < 3 || name.size() > 4 || name.substr(0, 2) != "sd") return std::nullopt;
      if (!std::all_of(name.begin() + 2, name.end(), lower)) return std::nullopt;
      int index = name.size() == 3 ? name[2] - 'a' : (name[2] - 'a' + 1) * 26 + (name[3] - 'a');
      if (index >= 16 * static_cast<int>(std::size(kScsiMajors))) return std::nullopt;
      return DiskPlace{kScsiMajors[index / 16], (index % 16) * 16, 16, index};
    }
    case Bus::Floppy: {
      if (name.size() != 3 || name.substr(0, 2) != "fd" || name[2] < '0' || name[2] > '7') return std::nullopt;
      int drive = name[2] - '0';
      return DiskPlace{kFloppyMajor, (drive & 3) | ((drive & 4) << 5), 1, drive};
    }
    case Bus::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------
// Carrying out bios

std::string Disk::Impl::check(request_queue_t* q, const struct bio* bio) const {
  char text[160];
  const struct block_device* bdev = bio->bi_bdev;
  // A bio must already have been remapped from a partition to the whole disk; a partition's block
  // device is refused.
  if (bdev->bd_contains != bdev) return "bio for a partition that was not remapped to the whole disk";
  if (bdev->bd_disk != disk || disk->queue != q) return "bio for another disk's queue";
  // bi_idx at or past bi_vcnt leaves nothing to transfer.
  if (bio->bi_vcnt > bio->bi_max_vecs || bio->bi_idx >= bio->bi_vcnt) {
    std::snprintf(text, sizeof text, "bio with no segment to transfer (bi_idx %u, bi_vcnt %u, bi_max_vecs %u)",
                  bio->bi_idx, bio->bi_vcnt, bio->bi_max_vecs);
    return text;
  }
  // Each segment must be a whole number of hardware sectors and must stay within its page.
  unsigned hardsect = static_cast<unsigned>(queue_hardsect_size(q));
  std::uint64_t total = 0;
  for (unsigned i = bio->bi_idx; i < bio->bi_vcnt; i++) {
    const struct bio_vec& v = bio->bi_io_vec[i];
    const char* fault = nullptr;
    if (!v.bv_page) fault = "has no page";
    else if (v.bv_len == 0) fault = "is empty";
    else if (v.bv_offset + v.bv_len > PAGE_SIZE) fault = "crosses its page";
    else if (v.bv_len % hardsect) fault = "is not a whole number of hardware sectors";
    else if (v.bv_offset % 512) fault = "is not 512-byte aligned";
    if (fault) {
      std::snprintf(text, sizeof text, "segment %u (offset %u, length %u) %s", i, v.bv_offset, v.bv_len, fault);
      return text;
    }
    total += v.bv_len;
  }
  // The segments must add up to exactly bi_size bytes.
  if (total != bio->bi_size) {
    std::snprintf(text, sizeof text, "segments hold %llu bytes, bi_size says %u",
                  static_cast<unsigned long long>(total), bio->bi_size);
    return text;
  }
  std::uint64_t count = bio->bi_size / 512;
  // With 2048-byte hardware sectors the start must be a multiple of 4.
  if (bio->bi_sector % (hardsect / 512)) return "start sector not on a hardware sector";
  // Checked in this order so no sum can overflow: with 100 sectors, a start of 96 and a count of
  // 8, 8 > 100 - 96 and the bio is refused.
  if (bio->bi_sector > spec.sectors || count > spec.sectors - bio->bi_sector) {
    std::snprintf(text, sizeof text, "sectors %llu..%llu run past the end of the disk (%llu sectors)",
                  static_cast<unsigned long long>(bio->bi_sector),
                  static_cast<unsigned long long>(bio->bi_sector + count - 1),
                  static_cast<unsigned long long>(spec.sectors));
    return text;
  }
  return {};
}

void Disk::Impl::submit(request_queue_t* q, struct bio* bio) {
  // A malformed bio is reported and ended whole with -EIO, without being counted in running.
  if (std::string fault = check(q, bio); !fault.empty()) {
    blk::report("bio", spec.name + ": " + fault);
    bio_endio(bio, bio->bi_size, -EIO);
    return;
  }
  // A disk that completes in the submitter's context, as a RAM disk does, carries the
  // request out at once; with neither trace, error rules nor parts it has nothing to
  // decide under its lock.
  Request now(bio);
  std::optional<Outcome> outcome;
  // Lock-free path: only the medium decides, nothing is traced, and running still counts the
  // request so drain() waits for it.
  if (plain_submitter.load(std::memory_order_acquire)) {
    running++;
    outcome = medium_outcome(now);
    outcome->traced = false;
  } else {
    std::lock_guard lock(mutex);
    // Rules are claimed under the lock, but the transfer runs after it is dropped, still reading
    // the bio's own segments.
    if (!holding && mode == Completion::Submitter) {
      running++;
      outcome = decide(now);
    }
  }
  if (outcome) {
    carry_out(now, *outcome);
    return;
  }
  // Every other request outlives this call, so it gets its own copy of the segments.
  auto request = std::make_shared<Request>(bio);
  request->keep();
  {
    std::lock_guard lock(mutex);
    // holding is checked again because it may have changed between the two locks; held requests
    // are not counted in running until release_held() counts them.
    if (holding) {
      waiting.push_back(std::move(request));
      return;
    }
    running++;
  }
  dispatch(std::move(request));
}

// The mode is read again at dispatch time, so a request released from hold completes in whatever
// mode is set by then.
void Disk::Impl::dispatch(std::shared_ptr<Request> request) {
  Completion how;
  {
    std::lock_guard lock(mutex);
    how = mode;
  }
  if (how == Completion::Submitter) {
    complete(*request);
  } else if (how == Completion::Inline) {
    // The lambda captures the request by reference, so this relies on run_in_hardirq running it
    // before it returns.
    run_in_hardirq([&] { complete(*request); });
  } else {
    controller.line().raise([self = shared_from_this(), request] { self->complete(*request); });
  }
}

// Rules are tried in insertion order and the first match wins. A times of 0 means spent, a
// negative times never runs out, and a rule with times 2 fails two overlapping requests. The
// pointer is read at once by decide() under the same lock.
const ErrorRule* Disk::Impl::claim_rule(const Request& request) {
  for (ErrorRule& rule : rules) {
    if (rule.times == 0 || !(request.write ? rule.writes : rule.reads)) continue;
    if (!overlap(request.sector, request.bytes / 512, rule.first, rule.count)) continue;
    if (rule.times > 0) rule.times--;
    return &rule;
  }
  return nullptr;
}

Outcome Disk::Impl::medium_outcome(const Request& request) const {
  Outcome o;
  // With no medium, or a write to a read-only disk, no data moves and the request fails with -EIO.
  o.move = spec.medium && !(request.write && spec.read_only);
  if (!o.move) o.error = -EIO;
  return o;
}

// Called under mutex after every change to these settings; keep_copies is left out because copies
// need tracing anyway.
void Disk::Impl::settings_changed() {
  plain_submitter.store(mode == Completion::Submitter && !holding && rules.empty() && !tracing && parts == 1,
                        std::memory_order_release);
}

Outcome Disk::Impl::decide(const Request& request) {
  Outcome o = medium_outcome(request);
  if (const ErrorRule* rule = claim_rule(request)) {
    o.error = rule->error;
    // An error that comes after the transfer still moves the data but reports the error.
    if (rule->when == ErrorRule::When::BeforeTransfer) o.move = false;
  }
  o.traced = tracing;
  o.copies = keep_copies && tracing;
  o.split = parts;
  return o;
}

void Disk::Impl::complete(const Request& request) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex);
    outcome = decide(request);
  }
  carry_out(request, outcome);
}

// A host failure on one segment is printed and turns into -EIO unless an error was already chosen;
// the remaining segments are still transferred.
void Disk::Impl::carry_out(const Request& request, Outcome outcome) {
  int error = outcome.error;
  IoRecord record{request.write ? IoRecord::Op::Write : IoRecord::Op::Read,
                  request.sector, request.bytes / 512, 0, error, request.bio, {}};
  if (outcome.move) {
    std::uint64_t offset = request.sector * 512;
    std::uint64_t hash = kHashBasis;
    for (const struct bio_vec& v : request.vecs) {
      // The controller reaches every page, one in high memory as well.
      std::span<std::uint8_t> data(static_cast<std::uint8_t*>(v.bv_page->virtual_) + v.bv_offset, v.bv_len);
      const std::error_code host = request.write ? backing->write(offset, data) : backing->read(offset, data);
      if (host) {
        printk(KERN_ERR "%s: I/O error on the host at sector %llu: %s\n", spec.name.c_str(),
               static_cast<unsigned long long>(offset / 512), host.message().c_str());
        if (!error) error = -EIO;
      }
      if (outcome.traced) hash = mix(hash, data);
      if (outcome.copies) record.data.insert(record.data.end(), data.begin(), data.end());
      offset += v.bv_len;
    }
    record.hash = hash;
    record.error = error;
  }
  if (outcome.traced) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
  }
  // A failed request always ends in a single call; only successes are split.
  end(request.bio, request.bytes, error, error ? 1 : outcome.split);
  finished();
}

// part is bytes / split rounded down to hardware sectors. For 4096 bytes, a split of 3 and
// 512-byte sectors, 1365 becomes 1024, giving four calls of 1024. If that rounds to 0, the bio
// ends in one call.
void Disk::Impl::end(struct bio* bio, std::uint32_t bytes, int error, unsigned split) const {
  unsigned hardsect = static_cast<unsigned>(queue_hardsect_size(queue));
  std::uint32_t part = bytes / std::max(1u, split) / hardsect * hardsect;
  if (part == 0) part = bytes;
  // The last call may end the bio; the bio is not touched after it.
  while (bytes > part) {
    bio_endio(bio, part, error);
    bytes -= part;
  }
  bio_endio(bio, bytes, error);
}

// Only the request that brings running to 0 notifies, and it does so under mutex so that drain()'s
// check of the predicate cannot miss the wakeup.
void Disk::Impl::finished() {
  if (running.fetch_sub(1) != 1) return;
  std::lock_guard lock(mutex);
  idle.notify_all();
}

// ---------------------------------------------------------------------------------
// The disk

Disk::Disk(const DiskSpec& spec, Controller& controller) : impl_(std::make_shared<Impl>(spec, controller)) {
  Impl& d = *impl_;
  // A disk of no known bus must give its own name, major and minors; its index is 0.
  if (spec.bus == Bus::Other) {
    if (spec.major <= 0 || spec.minors < 1 || spec.name.empty() || spec.name.size() >= DISK_NAME_LEN) {
      throw std::invalid_argument("disk " + spec.name + ": needs a name, a major and minors");
    }
    d.place = {spec.major, spec.first_minor, spec.minors, 0};
  } else if (auto place = place_of(spec.bus, spec.name)) {
    d.place = *place;
  } else {
    throw std::invalid_argument("disk " + spec.name + ": not a drive name of its bus");
  }
  // IDE CD-ROM and tape drives get a single minor, so they have no partitions.
  if (spec.bus == Bus::Ide && (spec.ide_media == ide_cdrom || spec.ide_media == ide_tape)) d.place.minors = 1;
  // The sector size must be a power of two from 512 up to PAGE_SIZE.
  if (spec.sector_size < 512 || spec.sector_size > PAGE_SIZE || (spec.sector_size & (spec.sector_size - 1))) {
    throw std::invalid_argument("disk " + spec.name + ": bad sector size");
  }
  // With no size given, an existing image sets it; a trailing partial sector is dropped, and a
  // missing image gives 0, which is refused below.
  if (!spec.image.empty() && d.spec.sectors == 0) d.spec.sectors = ImageBacking::existing_size(spec.image) / 512;
  if (d.spec.sectors == 0) throw std::invalid_argument("disk " + spec.name + ": no size");
  if (spec.image.empty()) {
    d.backing = std::make_unique<MemoryBacking>(d.spec.sectors * 512);
  } else {
    d.backing = std::make_unique<ImageBacking>(spec.image, d.spec.sectors * 512);
  }
  d.geometry = spec.geometry ? *spec.geometry : default_geometry(spec.bus, d.spec.sectors);

  d.disk = alloc_disk(d.place.minors);
  if (spec.bus == Bus::Floppy) {
    // Floppies share the controller's queue, so the hardware sector size and the transfer limit
    // are only set on queues a disk owns.
    d.queue = controller.shared_queue(disk_make_request);
  } else {
    d.queue = blk_alloc_queue(GFP_KERNEL);
    d.own_queue = true;
  }
  // On a partial failure, only what this disk made is freed; the shared floppy queue stays with
  // the controller.
  if (!d.disk || !d.queue) {
    if (d.disk) put_disk(d.disk);
    if (d.own_queue && d.queue) blk_cleanup_queue(d.queue);
    throw std::runtime_error("disk " + spec.name + ": out of memory");
  }
  if (d.own_queue) {
    blk_queue_make_request(d.queue, disk_make_request);
    blk_queue_hardsect_size(d.queue, static_cast<unsigned short>(spec.sector_size));
    if (spec.max_sectors) blk_queue_max_sectors(d.queue, spec.max_sectors);
  }

  struct gendisk* g = d.disk;
  g->major = d.place.major;
  g->first_minor = d.place.first_minor;
  std::snprintf(g->disk_name, sizeof g->disk_name, "%s", spec.name.c_str());
  g->queue = d.queue;
  g->private_data = impl_.get();
  // A disk built without a medium shows capacity 0.
  set_capacity(g, spec.medium ? d.spec.sectors : 0);
  if (spec.removable) g->flags |= GENHD_FL_REMOVABLE;

  switch (spec.bus) {
    case Bus::Ide:
      g->fops = &ide_fops;
      d.ide = new ide_drive_t{};
      std::snprintf(d.ide->name, sizeof d.ide->name, "%s", spec.name.c_str());
      d.ide->media = spec.ide_media;
      d.ide->removable = spec.removable;
      d.ide->present = 1;
      d.ide->head = d.geometry.heads;
      d.ide->sect = d.geometry.sectors;
      d.ide->cyl = d.geometry.cylinders;
      d.ide->disk = g;
      // The bus id is channel.unit, so hdd (index 3) gets "1.1".
      std::snprintf(d.ide->gendev.bus_id, sizeof d.ide->gendev.bus_id, "%d.%d", d.place.index / 2,
                    d.place.index % 2);
      dev_set_drvdata(&d.ide->gendev, d.ide);
      g->driverfs_dev = &d.ide->gendev;
      if (spec.ide_media == ide_cdrom) g->flags |= GENHD_FL_CD;
      break;
    case Bus::Scsi:
      g->fops = &scsi_fops;
      d.sdev = new ::scsi_device{};
      d.sdev->host = controller.scsi_host();
      d.sdev->request_queue = d.queue;
      d.sdev->id = static_cast<unsigned>(d.place.index);
      d.sdev->type = static_cast<char>(spec.scsi_type);
      d.sdev->removable = spec.removable;
      // Named host:channel:id:lun, with channel and lun fixed at 0.
      std::snprintf(d.sdev->sdev_gendev.bus_id, sizeof d.sdev->sdev_gendev.bus_id, "%u:0:%u:0",
                    d.sdev->host->host_no, d.sdev->id);
      // A SCSI queue's queuedata is its scsi_device; the other owned queues get the Impl below,
      // and the floppy queue keeps its controller.
      d.queue->queuedata = d.sdev;
      g->driverfs_dev = &d.sdev->sdev_gendev;
      break;
    case Bus::Floppy:
      g->fops = &floppy_fops;
      break;
    case Bus::Other:
      g->fops = &other_fops;
      break;
  }
  if (d.own_queue && spec.bus != Bus::Scsi) d.queue->queuedata = impl_.get();
}

// Idempotent. The table entry goes in before add_disk, so opens and bios that arrive during
// add_disk already find the disk.
void Disk::register_disk() {
  Impl& d = *impl_;
  if (d.registered) return;
  {
    std::unique_lock lock(registry_mutex);
    registry[d.disk] = impl_;
  }
  if (d.spec.bus == Bus::Floppy) d.controller.attach_floppy(d.place.index, d.disk);
  d.registered = true;
  add_disk(d.disk);
}

// The disk leaves the table first, so new bios and opens fail. Held requests are then dispatched,
// in-flight ones are awaited, and queued line callbacks are drained before the gendisk and queue
// are freed.
Disk::~Disk() {
  Impl& d = *impl_;
  if (d.registered) {
    if (d.spec.bus == Bus::Floppy) d.controller.detach_floppy(d.place.index);
    del_gendisk(d.disk);
    std::unique_lock lock(registry_mutex);
    registry.erase(d.disk);
  }
  release_held();
  drain();
  d.controller.line().drain();
  // Whoever still holds the gendisk open finds no drive behind it any more.
  d.disk->driverfs_dev = nullptr;
  d.disk->private_data = nullptr;
  put_disk(d.disk);
  if (d.own_queue) blk_cleanup_queue(d.queue);
  delete d.ide;
  delete d.sdev;
}

const std::string& Disk::name() const { return impl_->spec.name; }
Bus Disk::bus() const { return impl_->spec.bus; }
std::uint64_t Disk::sectors() const { return impl_->spec.sectors; }
dev_t Disk::devt() const { return MKDEV(impl_->place.major, impl_->place.first_minor); }
struct gendisk* Disk::gendisk() const { return impl_->disk; }
request_queue_t* Disk::queue() const { return impl_->queue; }
Geometry Disk::geometry() const { return impl_->geometry; }
ide_drive_t* Disk::ide_drive() const { return impl_->ide; }
struct scsi_device* Disk::scsi_device() const { return impl_->sdev; }

// Direct medium access that bypasses tracing, error rules and completion; a host failure throws
// instead of returning an errno.
void Disk::read(std::uint64_t sector, std::span<std::uint8_t> data) const {
  if (std::error_code host = impl_->backing->read(sector * 512, data)) {
    throw std::runtime_error(name() + ": cannot read the medium: " + host.message());
  }
}

void Disk::write(std::uint64_t sector, std::span<const std::uint8_t> data) {
  if (std::error_code host = impl_->backing->write(sector * 512, data)) {
    throw std::runtime_error(name() + ": cannot write the medium: " + host.message());
  }
}

std::vector<IoRecord> Disk::trace() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<IoRecord> Disk::take_trace() {
  std::lock_guard lock(impl_->mutex);
  // Leaves the trace empty, so the next call returns only newer records.
  return std::exchange(impl_->records, {});
}

void Disk::keep_data_copies(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_copies = on;
}

void Disk::keep_trace(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->tracing = on;
  impl_->settings_changed();
}

void Disk::inject_error(const ErrorRule& rule) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.push_back(rule);
  impl_->settings_changed();
}

void Disk::clear_errors() {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.clear();
  impl_->settings_changed();
}

void Disk::fail_geometry(int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->geometry_failures = times;
}

void Disk::set_completion(Completion mode, unsigned parts) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
  // A parts value of 0 is treated as 1.
  impl_->parts = std::max(1u, parts);
  impl_->settings_changed();
}

void Disk::hold_completions() {
  std::lock_guard lock(impl_->mutex);
  impl_->holding = true;
  impl_->settings_changed();
}

// holding is cleared and running grows by the batch size under one lock, so drain() counts the
// batch before any of it is dispatched. A given seed always shuffles the batch into the same
// order.
void Disk::release_held(ReleaseOrder order, unsigned seed) {
  std::vector<std::shared_ptr<Request>> batch;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holding = false;
    impl_->settings_changed();
    batch.swap(impl_->waiting);
    impl_->running += static_cast<int>(batch.size());
  }
  if (order == ReleaseOrder::Reverse) std::reverse(batch.begin(), batch.end());
  if (order == ReleaseOrder::Shuffled) std::shuffle(batch.begin(), batch.end(), std::mt19937(seed));
  for (auto& request : batch) impl_->dispatch(std::move(request));
}

std::size_t Disk::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waiting.size();
}

void Disk::drain() {
  std::unique_lock lock(impl_->mutex);
  // Returns at once when nothing is in flight; held requests are not counted, so it does not wait
  // for them.
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace sim
