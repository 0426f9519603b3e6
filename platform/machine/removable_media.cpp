#include "platform/machine/removable_media.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/block_media.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "platform/kernel/block_internal.h"
#include "platform/machine/backing.h"

namespace sim {

struct MediaSlot::State {
  Disk* disk = nullptr;
  Kind kind = Kind::Floppy;
  struct gendisk* gendisk = nullptr;
  std::uint64_t capacity = 0;  // the largest medium the drive takes

  mutable std::mutex mutex;
  std::condition_variable idle;
  bool present = false;          // guarded by mutex
  bool read_only = false;        // guarded by mutex
  bool changed = false;          // since the last revalidation; guarded by mutex
  bool written = false;          // since inserted or flushed; guarded by mutex
  bool ejecting = false;         // written back before it goes: no write lands; guarded by mutex
  std::uint64_t sectors = 0;     // guarded by mutex
  std::filesystem::path image;   // guarded by mutex
  int inflight = 0;              // bios inside the drive's own make_request; guarded by mutex
  std::optional<std::uint64_t> stop_at;  // stop_after's sector; guarded by mutex
  bool stopped = false;                  // a bio waits for resume(); guarded by mutex
  std::condition_variable stop_changed;
};

namespace {

using State = MediaSlot::State;

std::shared_mutex registry_mutex;
std::unordered_map<const struct gendisk*, std::shared_ptr<State>> registry;  // guarded by registry_mutex

// What the drives ran before their slots took them over: the simulated disks' own
// functions, the same for every disk of a kind.
std::atomic<make_request_fn*> disk_make_request{nullptr};
std::atomic<struct block_device_operations*> disk_fops[2] = {nullptr, nullptr};

std::shared_ptr<State> lookup(const struct gendisk* disk) {
  if (!disk) return nullptr;
  std::shared_lock lock(registry_mutex);
  auto it = registry.find(disk);
  return it == registry.end() ? nullptr : it->second;
}

struct block_device_operations* original_fops(MediaSlot::Kind kind) {
  return disk_fops[kind == MediaSlot::Kind::Floppy ? 0 : 1].load();
}

int media_make_request(request_queue_t* q, struct bio* bio) {
  std::shared_ptr<State> s = lookup(bio->bi_bdev ? bio->bi_bdev->bd_disk : nullptr);
  make_request_fn* next = disk_make_request.load();
  if (!s) return next(q, bio);
  bool write = bio_data_dir(bio) == WRITE;
  {
    std::lock_guard lock(s->mutex);
    if (!s->present || (write && (s->read_only || s->ejecting))) {
      printk(KERN_ERR "end_request: I/O error, dev %s, sector %llu\n", s->gendisk->disk_name,
             static_cast<unsigned long long>(bio->bi_sector));
      bio_endio(bio, bio->bi_size, -EIO);
      return 0;
    }
    s->inflight++;
    if (write) s->written = true;
  }
  // The bio may be gone once it is carried out.
  const std::uint64_t first = bio->bi_sector, end = first + bio->bi_size / 512;
  int result = next(q, bio);
  std::unique_lock lock(s->mutex);
  if (--s->inflight == 0) s->idle.notify_all();
  if (s->stop_at && *s->stop_at >= first && *s->stop_at < end) {
    s->stop_at.reset();
    s->stopped = true;
    s->stop_changed.notify_all();
    s->stop_changed.wait(lock, [&] { return !s->stopped; });
  }
  return result;
}

template <MediaSlot::Kind kKind>
int media_open(struct block_device* bdev, int mode) {
  struct block_device_operations* next = original_fops(kKind);
  std::shared_ptr<State> s = lookup(bdev->bd_disk);
  if (!s) return next->open ? next->open(bdev, mode) : 0;
  check_disk_change(bdev);
  {
    std::lock_guard lock(s->mutex);
    if (!s->present) return kKind == MediaSlot::Kind::Floppy ? -ENXIO : -ENOMEDIUM;
    if ((mode & FMODE_WRITE) && s->read_only) return -EROFS;
  }
  return next->open ? next->open(bdev, mode) : 0;
}

template <MediaSlot::Kind kKind>
int media_release(struct gendisk* disk) {
  struct block_device_operations* next = original_fops(kKind);
  return next->release ? next->release(disk) : 0;
}

template <MediaSlot::Kind kKind>
int media_ioctl(struct block_device* bdev, unsigned int cmd, unsigned long arg) {
  struct block_device_operations* next = original_fops(kKind);
  return next->ioctl ? next->ioctl(bdev, cmd, arg) : -ENOTTY;
}

int media_changed(struct gendisk* disk) {
  std::shared_ptr<State> s = lookup(disk);
  if (!s) return 0;
  std::lock_guard lock(s->mutex);
  return s->changed;
}

int media_revalidate(struct gendisk* disk) {
  std::shared_ptr<State> s = lookup(disk);
  if (!s) return -ENXIO;
  std::lock_guard lock(s->mutex);
  set_capacity(disk, s->present ? s->sectors : 0);
  s->changed = false;
  return 0;
}

struct block_device_operations floppy_media_fops = {media_open<MediaSlot::Kind::Floppy>,
                                                    media_release<MediaSlot::Kind::Floppy>,
                                                    media_ioctl<MediaSlot::Kind::Floppy>, media_changed,
                                                    media_revalidate};
struct block_device_operations scsi_media_fops = {media_open<MediaSlot::Kind::Scsi>,
                                                  media_release<MediaSlot::Kind::Scsi>,
                                                  media_ioctl<MediaSlot::Kind::Scsi>, media_changed, media_revalidate};

constexpr std::uint64_t kChunkSectors = 128;

// Copies between an image file and the drive, in chunks; throws when the host fails.
void copy_in(Disk& disk, const std::filesystem::path& image, std::uint64_t sectors) {
  ImageBacking file(image, sectors * 512);
  std::vector<std::uint8_t> buffer(kChunkSectors * 512);
  for (std::uint64_t at = 0; at < sectors; at += kChunkSectors) {
    std::span<std::uint8_t> chunk(buffer.data(), std::min(kChunkSectors, sectors - at) * 512);
    if (std::error_code host = file.read(at * 512, chunk)) {
      throw std::runtime_error("cannot read " + image.string() + ": " + host.message());
    }
    disk.write(at, chunk);
  }
}

void copy_out(const Disk& disk, const std::filesystem::path& image, std::uint64_t sectors) {
  ImageBacking file(image, sectors * 512);
  std::vector<std::uint8_t> buffer(kChunkSectors * 512);
  for (std::uint64_t at = 0; at < sectors; at += kChunkSectors) {
    std::span<std::uint8_t> chunk(buffer.data(), std::min(kChunkSectors, sectors - at) * 512);
    disk.read(at, chunk);
    if (std::error_code host = file.write(at * 512, chunk)) {
      throw std::runtime_error("cannot write " + image.string() + ": " + host.message());
    }
  }
}

void zero(Disk& disk, std::uint64_t sectors) {
  std::vector<std::uint8_t> buffer(kChunkSectors * 512);
  for (std::uint64_t at = 0; at < sectors; at += kChunkSectors) {
    disk.write(at, std::span<const std::uint8_t>(buffer.data(), std::min(kChunkSectors, sectors - at) * 512));
  }
}

}  // namespace

MediaSlot::MediaSlot(Disk& disk, Kind kind) : disk_(disk), state_(std::make_shared<State>()) {
  state_->disk = &disk;
  state_->kind = kind;
  state_->gendisk = disk.gendisk();
  state_->capacity = disk.sectors();

  struct gendisk* g = disk.gendisk();
  struct block_device_operations* own = kind == Kind::Floppy ? &floppy_media_fops : &scsi_media_fops;
  if (g->fops != own) {
    struct block_device_operations* expected = nullptr;
    disk_fops[kind == Kind::Floppy ? 0 : 1].compare_exchange_strong(expected, g->fops);
    g->fops = own;
  }
  // The slot goes in front of the disk's own function on both entries of the queue:
  // bios (2.6) reach it through make_request_fn, buffer heads (2.4) through the block
  // layer's 2.4 entry, which carries them out through the disk driver's own function.
  request_queue_t* q = disk.queue();
  make_request_fn* current = sim::blk::own_make_request(q);
  if (current != media_make_request) {
    make_request_fn* expected = nullptr;
    disk_make_request.compare_exchange_strong(expected, current);
    sim::blk::set_own_make_request(q, media_make_request);
    make_request_fn* running = current;
    q->make_request_fn.compare_exchange_strong(running, media_make_request);
  }
  set_capacity(g, 0);
  std::unique_lock lock(registry_mutex);
  registry[g] = state_;
}

MediaSlot::~MediaSlot() {
  try {
    flush();
  } catch (const std::exception& e) {
    printk(KERN_ERR "%s: medium not written back: %s\n", state_->gendisk->disk_name, e.what());
  }
  std::unique_lock lock(registry_mutex);
  registry.erase(state_->gendisk);
}

void MediaSlot::insert(const std::filesystem::path& image, bool read_only, std::uint64_t sectors) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.present) throw std::logic_error(std::string(s.gendisk->disk_name) + ": a medium is in the drive");
  }
  if (!image.empty()) {
    if (std::uint64_t existing = ImageBacking::existing_size(image)) sectors = existing / 512;
  }
  if (sectors == 0) sectors = s.capacity;
  if (sectors > s.capacity) {
    throw std::invalid_argument(image.string() + ": a medium of " + std::to_string(sectors) +
                                " sectors does not fit " + s.gendisk->disk_name);
  }
  // No bio reaches the drive's medium while it is out, so the copy races with none.
  if (image.empty()) {
    zero(disk_, sectors);
  } else {
    copy_in(disk_, image, sectors);
  }
  std::lock_guard lock(s.mutex);
  s.present = true;
  s.read_only = read_only;
  s.sectors = sectors;
  s.image = image;
  s.written = false;
  s.changed = true;
}

// The medium leaves the drive only once its image holds what was written to it: the
// drive's copy is all there is of it until then.
void MediaSlot::eject() {
  State& s = *state_;
  std::filesystem::path image;
  std::uint64_t sectors;
  bool written;
  {
    std::unique_lock lock(s.mutex);
    if (!s.present) return;
    s.ejecting = true;
    s.idle.wait(lock, [&] { return s.inflight == 0; });
    image = s.image;
    sectors = s.sectors;
  }
  disk_.drain();
  {
    std::lock_guard lock(s.mutex);
    written = s.written;
  }
  if (written && !image.empty()) {
    try {
      copy_out(disk_, image, sectors);
    } catch (const std::exception& e) {
      std::lock_guard lock(s.mutex);
      s.ejecting = false;
      throw std::runtime_error(std::string(s.gendisk->disk_name) + ": " + e.what() +
                               ": the medium stays in the drive with what was written to it");
    }
  }
  std::lock_guard lock(s.mutex);
  s.present = false;
  s.ejecting = false;
  s.changed = true;
  s.image.clear();
  s.sectors = 0;
  s.written = false;
}

void MediaSlot::revalidate() { media_revalidate(state_->gendisk); }

void MediaSlot::stop_after(std::uint64_t sector) {
  std::lock_guard lock(state_->mutex);
  state_->stop_at = sector;
}

bool MediaSlot::wait_stopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (state_->stop_changed.wait_for(lock, limit, [&] { return state_->stopped; })) return true;
  state_->stop_at.reset();
  return false;
}

void MediaSlot::resume() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = false;
  state_->stop_changed.notify_all();
}

void MediaSlot::set_write_protect(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->read_only = on;
}

void MediaSlot::flush() {
  State& s = *state_;
  std::filesystem::path image;
  std::uint64_t sectors;
  {
    std::unique_lock lock(s.mutex);
    if (!s.present || !s.written || s.image.empty()) return;
    // Bios inside the drive hold their data in flight; let them land first.
    s.idle.wait(lock, [&] { return s.inflight == 0; });
    image = s.image;
    sectors = s.sectors;
    s.written = false;
  }
  disk_.drain();
  try {
    copy_out(disk_, image, sectors);
  } catch (const std::exception& e) {
    // Still to be written back: a later flush or the eject tries again.
    std::lock_guard lock(s.mutex);
    s.written = true;
    throw std::runtime_error(std::string(s.gendisk->disk_name) + ": " + e.what());
  }
}

bool MediaSlot::has_medium() const {
  std::lock_guard lock(state_->mutex);
  return state_->present;
}

bool MediaSlot::write_protected() const {
  std::lock_guard lock(state_->mutex);
  return state_->read_only;
}

std::uint64_t MediaSlot::medium_sectors() const {
  std::lock_guard lock(state_->mutex);
  return state_->present ? state_->sectors : 0;
}

std::filesystem::path MediaSlot::image() const {
  std::lock_guard lock(state_->mutex);
  return state_->image;
}

}  // namespace sim
