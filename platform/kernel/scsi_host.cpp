// SCSI hosts of low-level drivers that come and go while the system runs.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "kernel/scsi_host.h"
#include "kernel/wait.h"
#include "platform/kernel/core.h"
#include "platform/kernel/usb_internal.h"

namespace {

// The host's bookkeeping sits in front of it; the host with its hostdata ends the
// block, as the flexible hostdata needs.
struct HostHeader {
  // Starts at 1 for the reference scsi_host_alloc hands its caller; scsi_host_put frees the whole
  // block when the last one is dropped.
  std::atomic<int> refs{1};
  bool registered = false;  // guarded by the block subsystem's semaphore
};
// Rounds the header size up to a multiple of max_align_t's alignment, so the host placed after it
// stays aligned: an 8-byte header with 16-byte alignment gives an offset of 16.
constexpr std::size_t kHostOffset = (sizeof(HostHeader) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

// Only valid for hosts made by scsi_host_alloc, since it steps back kHostOffset bytes into the
// same block.
HostHeader* header_of(struct Scsi_Host* shost) {
  return reinterpret_cast<HostHeader*>(reinterpret_cast<char*>(shost) - kHostOffset);
}

std::atomic<unsigned> next_host_no{0};

std::string host_name(const struct Scsi_Host* shost) {
  return "scsi" + std::to_string(shost->host_no) + " (" + (shost->hostt->name ? shost->hostt->name : "?") + ")";
}

}  // namespace

struct Scsi_Host* scsi_host_alloc(struct scsi_host_template* sht, int privsize) {
  might_sleep();
  if (!sht || privsize < 0) return nullptr;
  // Header, then the host up to its hostdata, then privsize bytes of driver data.
  std::size_t size = kHostOffset + offsetof(struct Scsi_Host, hostdata) + static_cast<std::size_t>(privsize);
  void* memory = ::operator new(size, std::nothrow);
  if (!memory) return nullptr;
  std::memset(memory, 0, size);
  new (memory) HostHeader;
  auto* shost = reinterpret_cast<struct Scsi_Host*>(static_cast<char*>(memory) + kHostOffset);
  shost->hostt = sht;
  // Each host gets a distinct, never reused number.
  shost->host_no = next_host_no.fetch_add(1);
  return shost;
}

int scsi_add_host(struct Scsi_Host* shost, struct device*) {
  struct rw_semaphore* sem = kusb::block_subsystem_sem();
  down_write(sem);
  HostHeader* header = header_of(shost);
  int result = -EINVAL;
  // Adding a host that is already registered returns -EINVAL and leaves the template's present
  // count unchanged.
  if (!header->registered) {
    header->registered = true;
    shost->hostt->present++;
    result = 0;
  }
  up_write(sem);
  return result;
}

void scsi_remove_host(struct Scsi_Host* shost) {
  struct rw_semaphore* sem = kusb::block_subsystem_sem();
  down_write(sem);
  HostHeader* header = header_of(shost);
  if (header->registered) {
    header->registered = false;
    shost->hostt->present--;
  }
  up_write(sem);
}

struct Scsi_Host* scsi_host_get(struct Scsi_Host* shost) {
  if (shost) header_of(shost)->refs.fetch_add(1);
  return shost;
}

void scsi_host_put(struct Scsi_Host* shost) {
  if (!shost) return;
  HostHeader* header = header_of(shost);
  int before = header->refs.fetch_sub(1);
  // The count was already zero, so it is restored and reported instead of the block being freed
  // twice.
  if (before <= 0) {
    header->refs.fetch_add(1);
    kcore::report("scsi", "scsi_host_put of " + host_name(shost) + " without a reference");
    return;
  }
  if (before > 1) return;
  // A host freed while still registered is removed first, so present stays correct.
  if (header->registered) {
    kcore::report("scsi", host_name(shost) + " freed while registered");
    scsi_remove_host(shost);
  }
  // The header begins the allocation, so its address is the one to delete.
  header->~HostHeader();
  ::operator delete(static_cast<void*>(header));
}
