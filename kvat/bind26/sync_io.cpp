// One 512-byte sector read or written synchronously through the block layer, so on a
// taken disk through the driver's own road: callers that need the raw sector open an
// update window first.
//
// The waiter learns how the transfer went: a failed write is reported as failed, and
// a failed read hands back no page, since its content would be whatever the page held
// before.
#include <kernel/fs.h>
#include <kernel/mm.h>
#include <kernel/printk.h>
#include <kernel/wait.h>

#include "abi/sector.h"
#include "kvat/bind26/bio_road.h"

struct bio* kv_createNewBio(struct block_device* bdev, int direction, u64 sector,
                            kvat_sector_io* io) {
  struct page* page = kv_allocPage();
  if (!page) return nullptr;
  struct bio* bio = bio_alloc(GFP_NOIO, 1);
  if (!bio) {
    kv_freePage(page);
    return nullptr;
  }
  bio->bi_bdev = bdev;
  bio->bi_rw = static_cast<unsigned long>(direction);
  bio->bi_sector = sector;
  if (bio_add_page(bio, page, KVAT_SECTOR_SIZE, 0) < KVAT_SECTOR_SIZE) {
    bio_put(bio);
    kv_freePage(page);
    return nullptr;
  }
  bio->bi_end_io = kv_sectorAccessEndIo;
  bio->bi_private = io;
  return bio;
}

// The waiter's record lives on its stack: it is not touched after `done` is set.
int kv_sectorAccessEndIo(struct bio* bio, unsigned int /*bytes_done*/, int error) {
  kvat_sector_io* io = static_cast<kvat_sector_io*>(bio->bi_private);
  if (!io) {
    wake_up(&write_q);
    return 0;
  }
  if (error) {
    int none = 0;
    __atomic_compare_exchange_n(&io->error, &none, error, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
  }
  // A transfer reported in parts is done with its last part only: until then the
  // disk still uses the bio and its page.
  if (bio->bi_size) return 0;
  __atomic_store_n(&io->done, 1, __ATOMIC_RELEASE);
  wake_up(&write_q);
  return 0;
}

static bool kv_canTransfer(struct block_device* bdev) {
  return bdev && bdev->bd_disk && bdev->bd_disk->queue;
}

// Submits the one-sector bio and waits for its completion; 0 or the error.
static int kv_transferSector(struct bio* bio, int direction, kvat_sector_io* io) {
  submit_bio(direction, bio);
  wait_event(write_q, __atomic_load_n(&io->done, __ATOMIC_ACQUIRE));
  return io->error;
}

void* kv_readSector(struct block_device* bdev, u32 sector, struct page** page) {
  if (!page || !kv_canTransfer(bdev)) return nullptr;
  kvat_sector_io io{0, 0};
  struct bio* bio = kv_createNewBio(bdev, READ, sector, &io);
  if (!bio) return nullptr;
  const int error = kv_transferSector(bio, READ, &io);
  struct page* data = bio->bi_io_vec[0].bv_page;
  bio_put(bio);
  if (error) {
    kv_freePage(data);
    return nullptr;
  }
  *page = data;
  return page_address(data);
}

int kv_writeSector(struct block_device* bdev, u32 sector, const void* buffer, int size) {
  if (!buffer || size < KVAT_SECTOR_SIZE || !kv_canTransfer(bdev)) return -1;
  kvat_sector_io io{0, 0};
  struct bio* bio = kv_createNewBio(bdev, WRITE, sector, &io);
  if (!bio) return -1;
  struct bio_vec* vec = &bio->bi_io_vec[0];
  memcpy(static_cast<u8*>(page_address(vec->bv_page)) + vec->bv_offset, buffer, KVAT_SECTOR_SIZE);
  SetPageDirty(vec->bv_page);
  const int error = kv_transferSector(bio, WRITE, &io);
  kv_freePage(vec->bv_page);
  bio_put(bio);
  return error ? -1 : 0;
}

void kv_releaseSectorPage(struct page* page) { kv_freePage(page); }
