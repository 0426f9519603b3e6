// usb-storage's side of a USB device: the delayed scan that gives a device its disks
// once it has settled, its disconnect, and the media of card readers.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "kernel/jiffies.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/scsi_host.h"
#include "platform/kernel/usb_internal.h"
#include "platform/machine/disk.h"
#include "platform/machine/usb_records.h"
#include "sim/block.h"

namespace sim {

namespace {

// sd hands out the lowest free index; two scans never pick at once.
std::mutex sd_mutex;

// 0 to 25 give "sda" to "sdz"; from 26 a second letter follows, e.g. 26 gives "sdaa", 27 "sdab"
// and 127, the last index tried, "sddx".
std::string sd_name(int index) {
  std::string name = "sd";
  if (index >= 26) name += static_cast<char>('a' + index / 26 - 1);
  name += static_cast<char>('a' + index % 26);
  return name;
}

// A disk gone while its device numbers are still open (a file system mounted from a
// stick pulled out) keeps its name, as sd keeps a disk's index until its last user lets
// go: the holder's I/O, which names the disk by its numbers alone on a 2.4 kernel, must
// not reach the next disk.
std::string free_sd_name() {
  // The lowest index whose name is neither registered nor still held open wins, e.g. with "sda"
  // held open by a mount from a pulled stick, the next disk becomes "sdb".
  std::vector<std::string> taken = registered_disks();
  for (int i = 0; i < 128; i++) {
    std::string name = sd_name(i);
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    const std::optional<DiskPlace> place = place_of(Bus::Scsi, name);
    if (place && block_numbers_open(MKDEV(place->major, place->first_minor), static_cast<unsigned>(place->minors)))
      continue;
    return name;
  }
  // scan catches this and leaves the unit without a disk.
  throw std::runtime_error("no free SCSI disk name");
}

// Any other peripheral type leaves its unit without a disk.
bool sd_takes(std::uint8_t type) { return type == TYPE_DISK || type == TYPE_MOD || type == TYPE_RBC; }

// The scan thread's hold on its device's state.
struct ScanJob {
  // Owned by the new thread; the shared_ptr keeps the Storage alive after stop_storage drops the
  // entry's reference.
  Usb* usb;
  std::shared_ptr<Usb::Storage> storage;
};

}  // namespace

// usb-storage's disconnect: no new commands, the scan stopped or finished, the
// outstanding commands failed, the disks removed, then the host.  hub_mutex_ held.
void Usb::stop_storage(Entry& e) {
  // Moved out, so storage() and the card operations see the device as unbound from here on.
  std::shared_ptr<Storage> storage = std::move(e.storage);
  storage->disconnecting.store(true);
  kusb::storage_disconnecting(storage->us);
  // The flag is set before the wake-up, so a scan thread sleeping out its settle delay sees it on
  // waking and exits without scanning.
  wake_up(&storage->wait);
  std::vector<Storage::Unit> units;
  {
    std::unique_lock lock(scan_mutex_);
    // A thread still settling ends at once, and one already making disks finishes them, so units
    // then holds every disk made. Leaving storages_ stops settle() from waiting on this device.
    scan_cv_.wait(lock, [&] { return !storage->started || storage->done; });
    units = std::move(storage->units);
    std::erase(storages_, storage);
  }
  // Every disk gets an -EIO rule over its whole sector count before any is destroyed, so commands
  // still outstanding fail.
  ErrorRule gone;
  gone.error = -EIO;
  gone.times = -1;
  for (Storage::Unit& u : units) {
    if (!u.disk) continue;
    gone.count = u.disk->sectors();
    u.disk->inject_error(gone);
  }
  // Slot before disk: the slot took over the disk's queue and operations and needs the disk to
  // outlive it.
  for (Storage::Unit& u : units) {
    u.slot.reset();
    u.disk.reset();
  }
  // The SCSI host goes last, after every disk that named it.
  kusb::storage_unbind(storage->us);
  storage->us = nullptr;
}

void Usb::start_scan(const std::shared_ptr<Storage>& storage) {
  {
    std::lock_guard lock(scan_mutex_);
    // due is absolute, e.g. settle_ 500 at jiffies 1000 gives 1500. started is set before the
    // thread exists, so a disconnect racing the thread's start waits for done.
    storage->due = jiffies + settle_;
    storage->started = true;
    storages_.push_back(storage);
  }
  auto* job = new ScanJob{this, storage};
  // done is set so stop_storage and settle do not wait for a scan that never runs; the device then
  // never gets disks.
  if (kernel_thread(scan_thread, job, CLONE_FS | CLONE_FILES) < 0) {
    delete job;
    printk(KERN_ERR "usb-storage: unable to start the device-scanning thread\n");
    std::lock_guard lock(scan_mutex_);
    storage->done = true;
    scan_cv_.notify_all();
  }
}

// usb-storage's scan thread: waits for the device to settle, then has sd attach its
// disk units, unless the device went meanwhile.
int Usb::scan_thread(void* arg) {
  std::unique_ptr<ScanJob> job(static_cast<ScanJob*>(arg));
  Usb* usb = job->usb;
  Storage& s = *job->storage;
  // Its destructor runs on every way out, including an exception from scan, so done is always set
  // and waiters are released.
  struct Finish {
    Usb* usb;
    Storage& s;
    ~Finish() {
      std::lock_guard lock(usb->scan_mutex_);
      s.done = true;
      usb->scan_cv_.notify_all();
    }
  } finish{usb, s};

  daemonize("usb-stor-scan");
  unsigned long due;
  {
    std::lock_guard lock(usb->scan_mutex_);
    due = s.due;
  }
  // Queued before the first test and setting its state before each one, the thread loses no
  // wake_up arriving between the test and schedule_timeout.
  DECLARE_WAITQUEUE(wait, current);
  add_wait_queue(&s.wait, &wait);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    // The 32-bit difference read as signed survives a jiffies wrap: due 5 with jiffies 0xfffffffe
    // gives 7 left, and a passed due time gives 0 or less.
    long left = static_cast<s32>(static_cast<u32>(due) - static_cast<u32>(jiffies));
    if (s.disconnecting.load() || left <= 0) break;
    schedule_timeout(left);
  }
  set_current_state(TASK_RUNNING);
  remove_wait_queue(&s.wait, &wait);
  if (!s.disconnecting.load()) usb->scan(s);
  return 0;
}

// sd's attach of every disk unit.  Runs in the scan thread.
void Usb::scan(Storage& s) {
  std::vector<Entry::Card> cards;
  const UsbDeviceSpec* spec;
  {
    std::lock_guard lock(scan_mutex_);
    // creating makes insert, eject and set_write_protect wait until the units are published, and
    // cards is copied under the same lock, so each slot starts with the card recorded last.
    if (s.disconnecting.load()) return;
    s.creating = true;
    cards = s.entry->cards;
    spec = &s.entry->spec;
  }
  // One element per unit spec, so LUN and card indices match; a unit sd does not take, or one that
  // fails, stays empty.
  std::vector<Storage::Unit> units(spec->units.size());
  for (std::size_t i = 0; i < units.size(); i++) {
    const UsbUnitSpec& u = spec->units[i];
    if (!sd_takes(u.type)) continue;
    try {
      // Held from choosing the name through register_disk, so two scans cannot pick the same
      // lowest free name.
      std::lock_guard sd(sd_mutex);
      DiskSpec d;
      d.bus = Bus::Scsi;
      d.name = free_sd_name();
      // A card reader's medium and its write protection come from the slot's card, not from the
      // disk.
      d.image = spec->card_reader ? "" : u.image;
      d.sectors = u.sectors;
      d.removable = true;
      d.read_only = !spec->card_reader && u.read_only;
      d.scsi_type = u.type;
      d.scsi_host = "usb-storage";
      auto disk = std::make_unique<Disk>(d, *s.controller);
      struct scsi_device* sdev = disk->scsi_device();
      sdev->host = kusb::storage_host(s.us);
      sdev->channel = 0;
      sdev->id = 0;
      sdev->lun = static_cast<unsigned>(i);
      // host:channel:id:lun, e.g. "2:0:0:1" for unit 1 on scsi2.
      std::snprintf(sdev->sdev_gendev.bus_id, sizeof sdev->sdev_gendev.bus_id, "%u:0:0:%u", sdev->host->host_no,
                    sdev->lun);
      std::unique_ptr<MediaSlot> slot;
      if (spec->card_reader) {
        // Made, loaded and revalidated before register_disk, so the partition table read at
        // registration sees the card's capacity, or 0 without a card.
        slot = std::make_unique<MediaSlot>(*disk, MediaSlot::Kind::Scsi);
        const Entry::Card& card = cards[i];
        if (card.present) {
          try {
            slot->insert(card.image, card.read_only, card.sectors);
          } catch (const std::exception& e) {
            // The slot stays empty but the unit still gets its disk.
            printk(KERN_ERR "%s: card not readable: %s\n", d.name.c_str(), e.what());
          }
        }
        slot->revalidate();
      }
      disk->register_disk();
      printk(KERN_NOTICE "Attached scsi %sdisk %s at scsi%u, channel 0, id 0, lun %u\n",
             d.removable ? "removable " : "", d.name.c_str(), sdev->host->host_no, sdev->lun);
      units[i].disk = std::move(disk);
      units[i].slot = std::move(slot);
    } catch (const std::exception& e) {
      printk(KERN_ERR "usb-storage: unit %zu of %s not attached: %s\n", i, spec->name.c_str(), e.what());
    }
  }
  printk(KERN_DEBUG "usb-storage: device scan complete\n");
  // Publishing and clearing creating under the lock, with the notify, releases the card
  // operations; Finish marks done afterwards.
  std::lock_guard lock(scan_mutex_);
  s.units = std::move(units);
  s.creating = false;
  scan_cv_.notify_all();
}

unsigned long Usb::settle_delay() const {
  std::lock_guard lock(hub_mutex_);
  return settle_;
}

void Usb::set_settle_delay(unsigned long jiffies_delay) {
  std::lock_guard lock(hub_mutex_);
  settle_ = jiffies_delay;
}

// Only scans already due are waited for: right after a plug with a nonzero delay this returns at
// once. Scans still unfinished after 60 s of real time throw.
void Usb::settle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::unique_lock lock(scan_mutex_);
  for (;;) {
    const unsigned long now = jiffies;
    std::vector<std::shared_ptr<Storage>> due;
    for (const std::shared_ptr<Storage>& s : storages_) {
      if (!s->done && time_after_eq(now, s->due)) due.push_back(s);
    }
    if (due.empty()) return;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("usb-storage scans did not finish");
    // A scan thread that read the time just before it moved on sleeps for what it had
    // left then, past its due time: wake it to look at the time again.
    lock.unlock();
    for (const std::shared_ptr<Storage>& s : due) wake_up(&s->wait);
    lock.lock();
    // A finishing scan's notify ends the wait early; otherwise the list is rechecked after 10 ms
    // and due threads are woken again.
    scan_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// After any scan in progress has made its disks, the card goes into the live slot or, without one,
// into cards for the next scan to insert.
void Usb::insert(std::string_view name, int unit, const std::filesystem::path& image, bool read_only,
                 std::uint64_t sectors) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (!e.spec.card_reader || unit < 0 || unit >= static_cast<int>(e.cards.size())) {
    throw std::invalid_argument("USB device " + e.spec.name + " has no card slot " + std::to_string(unit));
  }
  auto i = static_cast<std::size_t>(unit);
  Entry::Card card{true, image.string(), read_only, sectors};
  MediaSlot* slot = nullptr;
  {
    std::unique_lock scan(scan_mutex_);
    scan_cv_.wait(scan, [&] { return !e.storage || !e.storage->creating; });
    // The pointer is used after scan_mutex_ is released: only stop_storage removes units, and it
    // runs under hub_mutex_, which this call holds.
    if (e.storage && i < e.storage->units.size()) slot = e.storage->units[i].slot.get();
    if (!slot) {
      // No disk yet (or none now): the card waits in its slot for one.
      if (e.cards[i].present) throw std::logic_error(e.spec.name + ": slot " + std::to_string(unit) + " is full");
      // e.g. a 4096-sector image for a 2048-sector slot throws; an image that cannot be sized
      // counts as `sectors`, or as the slot's size when that is 0.
      if (usb_medium_sectors(card.image, sectors, e.spec.units[i].sectors) > e.spec.units[i].sectors) {
        throw std::invalid_argument(card.image + " does not fit slot " + std::to_string(unit) + " of " + e.spec.name);
      }
      e.cards[i] = card;
      return;
    }
  }
  // MediaSlot::insert throws for a full slot or a medium that does not fit; cards changes only
  // after it succeeds.
  slot->insert(image, read_only, sectors);
  std::lock_guard scan(scan_mutex_);
  e.cards[i] = card;
}

void Usb::eject(std::string_view name, int unit) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (!e.spec.card_reader || unit < 0 || unit >= static_cast<int>(e.cards.size())) {
    throw std::invalid_argument("USB device " + e.spec.name + " has no card slot " + std::to_string(unit));
  }
  auto i = static_cast<std::size_t>(unit);
  MediaSlot* slot = nullptr;
  {
    std::unique_lock scan(scan_mutex_);
    scan_cv_.wait(scan, [&] { return !e.storage || !e.storage->creating; });
    if (e.storage && i < e.storage->units.size()) slot = e.storage->units[i].slot.get();
    if (!slot) {
      // The next scan then starts this slot empty.
      e.cards[i].present = false;
      return;
    }
  }
  slot->eject();
  std::lock_guard scan(scan_mutex_);
  e.cards[i].present = false;
}

void Usb::set_write_protect(std::string_view name, int unit, bool on) {
  std::lock_guard lock(hub_mutex_);
  Entry& e = entry(name);
  if (!e.spec.card_reader || unit < 0 || unit >= static_cast<int>(e.cards.size())) {
    throw std::invalid_argument("USB device " + e.spec.name + " has no card slot " + std::to_string(unit));
  }
  auto i = static_cast<std::size_t>(unit);
  std::unique_lock scan(scan_mutex_);
  scan_cv_.wait(scan, [&] { return !e.storage || !e.storage->creating; });
  // Kept in the card too, so a slot made by a later scan inserts it with this protection.
  e.cards[i].read_only = on;
  if (e.storage && i < e.storage->units.size() && e.storage->units[i].slot) {
    e.storage->units[i].slot->set_write_protect(on);
  }
}

struct us_data* Usb::storage(std::string_view name) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  return e.storage ? e.storage->us : nullptr;
}

// Null before the scan publishes its units, for a unit sd did not take, and after an unplug.
Disk* Usb::disk(std::string_view name, int unit) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  if (!e.storage || unit < 0) return nullptr;
  std::lock_guard scan(scan_mutex_);
  auto i = static_cast<std::size_t>(unit);
  return i < e.storage->units.size() ? e.storage->units[i].disk.get() : nullptr;
}

std::optional<dev_t> Usb::disk_number(std::string_view name, int unit) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  if (!e.storage || unit < 0) return std::nullopt;
  std::lock_guard scan(scan_mutex_);
  auto i = static_cast<std::size_t>(unit);
  if (i >= e.storage->units.size() || !e.storage->units[i].disk) return std::nullopt;
  return e.storage->units[i].disk->devt();
}

MediaSlot* Usb::slot(std::string_view name, int unit) const {
  std::lock_guard lock(hub_mutex_);
  const Entry& e = entry(name);
  if (!e.storage || unit < 0) return nullptr;
  std::lock_guard scan(scan_mutex_);
  auto i = static_cast<std::size_t>(unit);
  return i < e.storage->units.size() ? e.storage->units[i].slot.get() : nullptr;
}

MediaSlot* Usb::slot_of_disk(std::string_view disk_name) const {
  std::lock_guard lock(hub_mutex_);
  std::lock_guard scan(scan_mutex_);
  for (const auto& [name, e] : entries_) {
    if (!e->storage) continue;
    for (const Storage::Unit& unit : e->storage->units) {
      // Only card reader units have a slot, so a stick's disk never matches.
      if (unit.slot && unit.disk && unit.disk->name() == disk_name) return unit.slot.get();
    }
  }
  return nullptr;
}

std::vector<MediaSlot*> Usb::slots() const {
  std::lock_guard lock(hub_mutex_);
  std::lock_guard scan(scan_mutex_);
  std::vector<MediaSlot*> all;
  for (const auto& [name, e] : entries_) {
    if (!e->storage) continue;
    for (const Storage::Unit& unit : e->storage->units) {
      if (unit.slot) all.push_back(unit.slot.get());
    }
  }
  return all;
}

}  // namespace sim
