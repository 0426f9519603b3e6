// Simulated disks: the drives of the IDE, SCSI and floppy controllers, with their
// gendisks, queues and own make_request function.
//
// The make_request function checks every bio that reaches it and reports a bio the
// hardware could not carry out: a partition bio that was not remapped, a bio for
// another disk's queue, a segment that is empty, crosses its page or is not a whole
// number of hardware sectors or not 512-byte aligned, segment lengths that do not add
// up to bi_size, or a range past the end of the disk.  Such a bio is failed with -EIO.
// A good bio is carried out asynchronously: the transfer and bio_endio happen in hard
// interrupt context on the controller's interrupt line (or inline in the submitter's
// thread, flagged as a hard interrupt, when the disk is set so).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/ide.h"
#include "kernel/scsi.h"

namespace sim {

enum class Bus { Ide, Scsi, Floppy, Other };

struct Geometry {
  unsigned cylinders = 0;
  unsigned heads = 0;
  unsigned sectors = 0;  // per track
};

struct DiskSpec {
  Bus bus = Bus::Ide;
  // ide: "hda".."hdt"; scsi: "sda".."sdz", "sdaa"..; floppy: "fd0".."fd7"; other: any
  // name, '/' included.  The name fixes major and first minor on the fixed buses.
  std::string name;
  std::string image;            // image file; empty: the disk lives in memory
  std::uint64_t sectors = 0;    // capacity in 512-byte sectors
  unsigned sector_size = 512;   // hardware sector size (2048 for a CD)
  bool removable = false;
  bool medium = true;           // a medium is in the drive
  bool read_only = false;       // the medium is write-protected
  std::optional<Geometry> geometry;  // default: from the capacity, per bus
  std::uint8_t ide_media = ide_disk;
  std::uint8_t scsi_type = TYPE_DISK;
  std::string scsi_host = "sim-scsi";  // the SCSI host template's name
  int major = 0, first_minor = 0, minors = 1;  // bus other only
  unsigned short max_sectors = 0;              // queue limit; 0: the default
};

// One transfer the disk carried out (or failed), in completion order.
struct IoRecord {
  enum class Op { Read, Write } op;
  std::uint64_t sector;         // absolute, 512-byte units
  std::uint32_t count;          // 512-byte sectors
  std::uint64_t hash;           // data_hash of the data moved (0 when none moved)
  int error;                    // what bio_endio was given
  const void* bio;
  std::vector<std::uint8_t> data;  // a copy, when the disk keeps copies
};

// A 64-bit hash of the data, over 8-byte words: what the trace records for the data of
// a transfer (the same for the same bytes however the transfer was cut into sectors).
std::uint64_t data_hash(std::span<const std::uint8_t> data);

struct ErrorRule {
  enum class When { BeforeTransfer, AfterTransfer };
  std::uint64_t first = 0;   // sectors first .. first + count - 1
  std::uint64_t count = 1;
  bool reads = true;
  bool writes = true;
  int error = -EIO;
  When when = When::BeforeTransfer;  // before: nothing is moved; after: all is moved
  int times = -1;                    // bios to fail; -1: every one
};

enum class Completion {
  Interrupt,  // on the controller's interrupt line
  Inline,     // in the submitter's thread, in hard-interrupt context
  // In the submitter's thread and context, before make_request returns, as a RAM disk
  // completes: a memory disk's transfers then cost their copies and little else.
  Submitter,
};

enum class ReleaseOrder { Submission, Reverse, Shuffled };

class Controller;

class Disk {
 public:
  Disk(const DiskSpec& spec, Controller& controller);
  ~Disk();  // unregisters the disk and waits for its transfers
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  const std::string& name() const;
  Bus bus() const;
  std::uint64_t sectors() const;
  dev_t devt() const;  // the whole disk's device number
  struct gendisk* gendisk() const;
  request_queue_t* queue() const;
  Geometry geometry() const;
  ide_drive_t* ide_drive() const;          // IDE drives only
  struct scsi_device* scsi_device() const;  // SCSI disks only

  // The medium itself, bypassing the block layer (not traced): for building fixtures
  // and checking results.
  void read(std::uint64_t sector, std::span<std::uint8_t> data) const;
  void write(std::uint64_t sector, std::span<const std::uint8_t> data);

  std::vector<IoRecord> trace() const;
  std::vector<IoRecord> take_trace();
  void keep_data_copies(bool on);
  // Whether transfers are recorded (and their data hashed) for trace(); on at first.
  void keep_trace(bool on);

  void inject_error(const ErrorRule& rule);
  void clear_errors();
  // The next `times` HDIO_GETGEO requests fail with -EIO.
  void fail_geometry(int times);

  // Each bio is ended in `parts` calls of bio_endio, in ascending order.
  void set_completion(Completion mode, unsigned parts = 1);
  // Accepted bios wait until release_held; then they complete in the order given.
  void hold_completions();
  void release_held(ReleaseOrder order = ReleaseOrder::Submission, unsigned seed = 1);
  std::size_t held() const;
  // Waits until every accepted bio that is not held has completed.
  void drain();

  // Registers the gendisk with the block layer (which reads its partition table).
  void register_disk();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Device numbers and names on the fixed buses.
struct DiskPlace {
  int major;
  int first_minor;
  int minors;
  int index;  // drive number on the bus
};
// nullopt when the name is not a drive name of that bus.
std::optional<DiskPlace> place_of(Bus bus, std::string_view name);

}  // namespace sim
