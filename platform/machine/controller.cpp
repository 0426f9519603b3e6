/*
 * Builds the host-side state of one disk controller. A SCSI controller gets a Scsi_Host that
 * points back at the controller's own template and takes the next host number in build order. A
 * floppy controller makes its request queue lazily on the first shared_queue() call. Its first
 * attach_floppy() registers a probe for major 2 that maps a minor to the drive table under
 * floppy_mutex_. The destructor drains the interrupt line before it unregisters the region, cleans
 * up the queue and frees the host.
 */
#include "platform/machine/controller.h"

#include <new>
#include <stdexcept>

#include "kernel/slab.h"

namespace sim {

namespace {
constexpr int kFloppyMajor = 2;
unsigned next_host_no = 0;  // changed only while machines are built, on one thread
}  // namespace

// line_ is built from name_, which works only because name_ is declared before line_ in the class.
Controller::Controller(Bus bus, std::string name) : bus_(bus), name_(std::move(name)), line_(name_) {
  if (bus_ == Bus::Scsi) {
    template_.name = name_.c_str();
    // Raw storage of Scsi_Host size with no constructor run; only hostt and host_no are set here,
    // and the destructor frees it the same way.
    host_ = static_cast<struct Scsi_Host*>(::operator new(sizeof(struct Scsi_Host)));
    host_->hostt = &template_;
    host_->host_no = next_host_no++;
    template_.present = 1;
  }
}

Controller::~Controller() {
  line_.drain();
  if (region_registered_) blk_unregister_region(MKDEV(kFloppyMajor, 0), 256);
  if (shared_queue_) blk_cleanup_queue(shared_queue_);
  if (host_) {
    template_.present = 0;
    ::operator delete(host_);
  }
}

request_queue_t* Controller::shared_queue(make_request_fn* fn) {
  if (!shared_queue_) {
    shared_queue_ = blk_alloc_queue(GFP_KERNEL);
    if (!shared_queue_) throw std::runtime_error(name_ + ": out of memory");
    blk_queue_make_request(shared_queue_, fn);
    // Floppy bios reaching the shared queue find this controller, not a disk, in queuedata.
    shared_queue_->queuedata = this;
  }
  return shared_queue_;
}

struct gendisk* Controller::floppy_probe(dev_t dev, int* partno, void* data) {
  auto* self = static_cast<Controller*>(data);
  unsigned minor = MINOR(dev);
  // Minor bits 0-1 give drives 0-3 and bit 7 adds 4, so minor 0x81 gives 1 | 4 = drive 5; the
  // result is at most 7, inside the eight-slot table.
  unsigned drive = (minor & 3) | ((minor & 0x80) >> 5);
  *partno = 0;
  std::lock_guard lock(self->floppy_mutex_);
  return self->floppies_[drive];
}

void Controller::attach_floppy(int drive, struct gendisk* disk) {
  {
    std::lock_guard lock(floppy_mutex_);
    floppies_[static_cast<std::size_t>(drive)] = disk;
  }
  // One region covers all 256 minors of major 2, whichever drive attaches first; later attaches
  // only fill table slots.
  if (!region_registered_) {
    blk_register_region(MKDEV(kFloppyMajor, 0), 256, floppy_probe, this);
    region_registered_ = true;
  }
}

void Controller::detach_floppy(int drive) {
  std::lock_guard lock(floppy_mutex_);
  floppies_[static_cast<std::size_t>(drive)] = nullptr;
}

}  // namespace sim
