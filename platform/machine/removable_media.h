// Drives whose medium comes and goes: floppy drives and the slots of card readers.
//
// A MediaSlot takes over a simulated disk (made with room for the largest medium it
// takes, kept in memory) and decides what its driver answers:
//   - open: no medium gives -ENXIO in a floppy drive and -ENOMEDIUM in a SCSI slot;
//     a write-protected medium opened for writing gives -EROFS.  Each open first
//     checks for a medium change (check_disk_change), which revalidates the disk;
//   - revalidate: the capacity is the medium's, 0 without one;
//   - media_changed: whether a medium went or came since the last revalidation;
//   - I/O: a bio reaching the drive without a medium, or writing to a protected one,
//     ends with -EIO.
// A medium is an image file (read into the drive when inserted, written back when
// ejected, when flushed and when the slot goes) or a blank one kept in memory.
// Inserting and ejecting wait for the bios that reached the drive to finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/machine/disk.h"

namespace sim {

class MediaSlot {
 public:
  enum class Kind { Floppy, Scsi };

  // The disk must outlive the slot; its queue and operations are taken over at once.
  MediaSlot(Disk& disk, Kind kind);
  ~MediaSlot();  // writes an image medium back; the disk keeps a slot without medium
  MediaSlot(const MediaSlot&) = delete;
  MediaSlot& operator=(const MediaSlot&) = delete;

  // Puts a medium in the drive.  An image that exists gives its size (which must not
  // exceed the drive's); one that does not is made with `sectors` (the drive's size
  // when 0).  An empty path is a blank medium of `sectors` in memory.  Throws
  // std::logic_error when a medium is in already, std::invalid_argument when it does
  // not fit, std::system_error when the image cannot be read.
  void insert(const std::filesystem::path& image, bool read_only = false, std::uint64_t sectors = 0);
  // Takes the medium out (writing an image back when it was written).  No-op without one.
  void eject();
  void set_write_protect(bool on);
  // Writes a written image medium back now.
  void flush();
  // What the drive's driver does when it probes the drive: the disk's capacity becomes
  // the medium's, and the change is taken as noticed.
  void revalidate();

  // For tests of what a kernel does between a transfer and its next step: the next bio
  // that covers `sector` stops once the drive has carried it out, before its submitter
  // goes on, until resume(); the medium can be changed meanwhile.  The disk must
  // complete bios in the submitter's thread (Completion::Inline or Submitter).
  // wait_stopped() waits until such a bio has stopped: false, and nothing stops any more,
  // when none has within `limit`.
  void stop_after(std::uint64_t sector);
  bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void resume();

  bool has_medium() const;
  bool write_protected() const;
  std::uint64_t medium_sectors() const;  // 0 without a medium
  std::filesystem::path image() const;   // empty for a blank medium or none

  struct State;

 private:
  Disk& disk_;
  std::shared_ptr<State> state_;
};

}  // namespace sim
