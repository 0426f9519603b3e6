// Disk controllers: each raises its completions on its own interrupt line.  A SCSI
// controller is a SCSI host of a named template; the floppy controller keeps the one
// request queue that all its drives share and answers for every minor of major 2.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "kernel/scsi.h"
#include "platform/machine/disk.h"
#include "sim/irq.h"

namespace sim {

class Controller {
 public:
  Controller(Bus bus, std::string name);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Bus bus() const { return bus_; }
  const std::string& name() const { return name_; }
  InterruptLine& line() { return line_; }

  // SCSI: the host, of the template named as the controller.
  struct Scsi_Host* scsi_host() { return host_; }

  // Floppy: the queue all drives share, and the drive table behind the minors.
  // The first call makes the queue, with `fn` as its make_request function.
  request_queue_t* shared_queue(make_request_fn* fn);
  void attach_floppy(int drive, struct gendisk* disk);
  void detach_floppy(int drive);

 private:
  static struct gendisk* floppy_probe(dev_t dev, int* partno, void* data);

  Bus bus_;
  std::string name_;
  InterruptLine line_;
  struct scsi_host_template template_ {};
  struct Scsi_Host* host_ = nullptr;
  request_queue_t* shared_queue_ = nullptr;
  std::mutex floppy_mutex_;
  std::array<struct gendisk*, 8> floppies_{};  // guarded by floppy_mutex_
  bool region_registered_ = false;
};

}  // namespace sim
