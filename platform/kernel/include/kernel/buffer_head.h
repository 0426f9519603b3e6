// The 2.4 block layer: buffer heads, 16-bit device numbers and the make_request
// functions that take them.  Present in every kernel; a machine booted with the 2.4
// flavour is the one whose drivers use it.
//
// submit_bh(rw, bh), on a locked and mapped buffer head: b_rdev := b_dev,
// b_rsector := b_blocknr * (b_size / 512), then generic_make_request(rw, bh):
//   1. a buffer head that runs past the end of its device (the partition, or the
//      whole disk) is ended with b_end_io(bh, 0) after "attempt to access beyond end
//      of device";
//   2. a device number with no queue: buffer_IO_error(bh);
//   3. the queue's make_request_bh_fn is called; while it returns non-zero the buffer
//      head is submitted again.
// There is no partition remap on the way: b_rsector stays relative to the partition
// of b_rdev, and the disk adds the partition's start when it carries the I/O out.
// b_end_io(bh, uptodate) runs in hard interrupt context for a disk's completion.
#pragma once

#include <atomic>

#include "kernel/blkdev.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/slab.h"
#include "kernel/types.h"

// A 2.4 device number: the major in the high byte, the minor in the low byte.
typedef u16 kdev_t;
static inline kdev_t mk_kdev(unsigned int major, unsigned int minor) {
  return static_cast<kdev_t>(((major & 0xFF) << 8) | (minor & 0xFF));
}
static inline unsigned int kdev_major(kdev_t dev) { return dev >> 8; }
static inline unsigned int kdev_minor(kdev_t dev) { return dev & 0xFF; }
// The same device under the 2.6 numbering the rest of the kernel keys its tables by.
static inline dev_t kdev_t_to_dev(kdev_t dev) { return MKDEV(kdev_major(dev), kdev_minor(dev)); }

// Bit numbers in b_state.
enum bh_state_bits { BH_Uptodate, BH_Dirty, BH_Lock, BH_Req, BH_Mapped };

struct buffer_head;
typedef void(bh_end_io_t)(struct buffer_head* bh, int uptodate);

// Plain data: drivers byte-copy buffer heads and embed them in their own records.
struct buffer_head {
  struct buffer_head* b_next;  // hash link
  unsigned long b_blocknr;     // in units of b_size
  unsigned short b_size;       // bytes, at most a page
  unsigned short b_list;
  kdev_t b_dev;
  int b_count;
  kdev_t b_rdev;               // the real device, after any remap
  unsigned long b_state;
  char* b_data;                // within b_page
  struct page* b_page;
  bh_end_io_t* b_end_io;
  void* b_private;
  unsigned long b_rsector;     // the real sector, relative to b_rdev's partition
  struct list_head b_inode_buffers;
};

// Where the data lies in b_page.  A buffer head over a page in high memory has no
// address for its data: b_data holds the offset alone, and only a kmap of the page
// reaches the bytes (create_bounce gives a driver a low copy it can address).
static inline unsigned long bh_offset(const struct buffer_head* bh) {
  return reinterpret_cast<unsigned long>(bh->b_data) & ~PAGE_MASK;
}

#define buffer_uptodate(bh) (((bh)->b_state >> BH_Uptodate) & 1)
#define buffer_locked(bh) (((bh)->b_state >> BH_Lock) & 1)
#define buffer_mapped(bh) (((bh)->b_state >> BH_Mapped) & 1)
void mark_buffer_uptodate(struct buffer_head* bh, int on);
// Ends a buffer head as failed: not up to date, b_end_io(bh, 0).
void buffer_IO_error(struct buffer_head* bh);

// The kernel's cache of buffer heads, for drivers that make their own.
extern kmem_cache_t* bh_cachep;

// The queue of a device number: per disk here (per drive on a real IDE interface).
request_queue_t* blk_get_queue(kdev_t dev);
void generic_make_request(int rw, struct buffer_head* bh);
void submit_bh(int rw, struct buffer_head* bh);

// A buffer head whose page is in high memory is replaced by one over a fresh low
// page, whose b_data is an address: filled before a write; for a read the data is
// copied back before the original's b_end_io runs.  Any other buffer head is returned
// unchanged.
struct buffer_head* create_bounce(int rw, struct buffer_head* bh);

// Task queues.  tq_disk holds the work that starts queued disk I/O; running it lets
// held requests go, so that memory they pin comes back.
struct tq_struct {
  struct list_head list;
  void (*routine)(void* data);
  void* data;
};
typedef struct list_head task_queue;
extern task_queue tq_disk;
// The kernel tests a task queue without its lock, as a hint; here the test takes it,
// so that the hint is no data race with the queue's writers.
#define TQ_ACTIVE(q) (task_queue_active(&(q)))
bool task_queue_active(task_queue* queue);
void queue_task(struct tq_struct* task, task_queue* queue);
void run_task_queue(task_queue* queue);
