// The road of every bio of a taken disk: looked up by device number, then copied and
// encrypted (writes) or cloned and decrypted on completion (reads).
//
// Whatever cannot be done for lack of memory or of a device record ends the
// submitter's bio with an error; a bio is never handed back to the block layer to be
// submitted again, and no sector is written in place that must not be.
#include "kvat/bind26/bio_road.h"

#include <kernel/fs.h>
#include <kernel/mm.h>
#include <kernel/printk.h>
#include <kernel/wait.h>

#include "kvat/device.h"
#include "kvat/exceptions.h"
#include "abi/product_table.h"

int kv_failBio(struct bio* bio, int error) {
  bio_endio(bio, bio->bi_size, error);
  return 0;
}

// Ends a built cipher bio (and through its completion the submitter's) without any
// I/O: its pages and its request go back as after a transfer.
static int kv_failCipherBio(kvat_crypt_request* req, int error) {
  return kv_failBio(req->bio, error);
}

// ---------------------------------------------------------------------------------
// Building cipher bios

// The copy and the clone are first asked for without sleeping; when that fails the
// request waits for the block layer's reserve of bios instead of failing.
static struct bio* kv_allocCipherBio(int nr_vecs) {
  struct bio* bio = bio_alloc(GFP_ATOMIC, nr_vecs);
  if (!bio) bio = bio_alloc(GFP_NOIO, nr_vecs);
  if (!bio) printk(KERN_EMERG "kv_createCryptRequest(): SERIOUS ERROR: unable to allocate bio!\n");
  return bio;
}

// Writers that fall back to the page reserve take its pages one writer at a time.  A
// writer that waited for a page of the reserve while holding others of it could wait
// for ever: every page it waits for may be held by writers that wait as well.  With
// one taker at a time, every other reserve page belongs to a copy on its way to the
// disk and comes back.
static struct semaphore kv_reserveTaker{1};

struct kvat_copy_pages {
  bool taker;         // holds kv_reserveTaker
  int reserve_pages;  // pages taken since the fallback began
};

static struct page* kv_allocCopyPage(kvat_copy_pages* state) {
  if (!state->taker) {
    struct page* page = alloc_page(GFP_NOIO);
    if (page) return page;
    down(&kv_reserveTaker);
    state->taker = true;
  }
  // A copy that needs more pages than the whole reserve holds cannot be served by it.
  if (state->reserve_pages >= KVAT_EMERGENCY_PAGES) return nullptr;
  struct page* page = kv_allocPage();
  if (page) state->reserve_pages++;
  return page;
}

static void kv_dropCopy(struct bio* copy) {
  for (unsigned int i = 0; i < copy->bi_vcnt; i++) kv_freePage(copy->bi_io_vec[i].bv_page);
  bio_put(copy);
}

static struct bio* kv_buildWriteCopy(struct bio* bio) {
  const int nr_vecs = bio->bi_vcnt - bio->bi_idx;
  struct bio* copy = kv_allocCipherBio(nr_vecs);
  if (!copy) return nullptr;
  copy->bi_bdev = bio->bi_bdev;
  copy->bi_sector = bio->bi_sector;
  copy->bi_rw = bio->bi_rw;

  kvat_copy_pages pages{false, 0};
  bool built = true;
  for (unsigned int i = bio->bi_idx; i < bio->bi_vcnt; i++) {
    const bio_vec* vec = &bio->bi_io_vec[i];
    struct page* page = kv_allocCopyPage(&pages);
    if (!page) {
      printk(KERN_EMERG "kv_createCryptRequest(): SERIOUS ERROR: unable to allocate page!\n");
      built = false;
      break;
    }
    if (bio_add_page(copy, page, vec->bv_len, vec->bv_offset) < static_cast<int>(vec->bv_len)) {
      printk(KERN_EMERG "kv_createCryptRequest(): SERIOUS ERROR: unable to add page to bio!\n");
      kv_freePage(page);
      built = false;
      break;
    }
  }
  if (!built) {
    kv_dropCopy(copy);
    copy = nullptr;
  }
  if (pages.taker) up(&kv_reserveTaker);
  return copy;
}

static struct bio* kv_buildReadClone(struct bio* bio) {
  struct bio* clone = kv_allocCipherBio(bio->bi_vcnt);
  if (!clone) return nullptr;
  clone->bi_bdev = bio->bi_bdev;
  clone->bi_sector = bio->bi_sector;
  clone->bi_rw = bio->bi_rw;
  clone->bi_vcnt = bio->bi_vcnt;
  clone->bi_idx = bio->bi_idx;
  clone->bi_size = bio->bi_size;
  for (unsigned int i = bio->bi_idx; i < bio->bi_vcnt; i++) clone->bi_io_vec[i] = bio->bi_io_vec[i];
  return clone;
}

kvat_crypt_request* kv_createCryptRequest(struct bio* bio, u8 type) {
  const bool write = type == KVAT_REQ_HD_WRITE;
  if (!write && type != KVAT_REQ_HD_READ && type != KVAT_REQ_HD_READA) return nullptr;

  struct bio* cipher = write ? kv_buildWriteCopy(bio) : kv_buildReadClone(bio);
  if (!cipher) return nullptr;

  kvat_crypt_request* req = kv_allocCryptRequest();
  if (!req) {
    printk(KERN_EMERG
           "kv_createCryptRequest(): SERIOUS ERROR: unable to allocate crypt request!\n");
    if (write) {
      kv_dropCopy(cipher);
    } else {
      bio_put(cipher);
    }
    return nullptr;
  }
  cipher->bi_end_io = write ? kv_cipherEndIoWrite : kv_cipherEndIoRead;
  cipher->bi_private = req;
  req->org_bio = bio;
  req->bio = cipher;
  req->bytes = 0;
  req->error = 0;
  req->type = type;
  req->next = nullptr;
  req->ready = 0;
  req->cdev = nullptr;
  return req;
}

// ---------------------------------------------------------------------------------
// The roads

static int kv_writeRoad(request_queue_t* q, struct bio* bio, kvat_device* cdev, u32 medium) {
  kvat_crypt_request* req = kv_createCryptRequest(bio, KVAT_REQ_HD_WRITE);
  if (!req) return kv_failBio(bio, -ENOMEM);
  kv_setRequestDevice(req, cdev);
  kv_addCryptRequest(&crypt_queue, req);

  // The writer sleeps until its data is encrypted, not until it is on the disk.
  wait_event(write_q, __atomic_load_n(&req->ready, __ATOMIC_ACQUIRE));

  // A unit that must not reach its own place could not be recorded: none of the copy
  // goes to the disk.
  if (req->error) return kv_failCipherBio(req, req->error);
  // The copy is for the medium the writer found: a card changed in the reader while the
  // writer slept would get it, whatever state the new card has been given since.
  if (__atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE) != medium) return kv_failCipherBio(req, -EIO);
  if (list_empty(&req->extra)) return cdev->orig_request_fn(q, req->bio);
  return kv_requestExtraHandling(q, req->bio, req);
}

static int kv_readRoad(request_queue_t* q, struct bio* bio, kvat_device* cdev, u8 type) {
  kvat_crypt_request* req = kv_createCryptRequest(bio, type);
  if (!req) return kv_failBio(bio, -ENOMEM);
  kv_setRequestDevice(req, cdev);
  struct bio* clone = req->bio;

  // Sector 0 of the installation disk holds the loader's MBR; readers get the disk's
  // own, kept at sector 6, unless a raw access has opened a window on sector 0.
  if (clone->bi_sector == 0 && kv_getFlags(cdev).is_installation_disk &&
      MINOR(clone->bi_bdev->bd_dev) == cdev->hd_minor &&
      kv_checkExceptionSector(0, cdev, 1) != KVAT_SECTOR_UPDATE_AREA) {
    return kv_handleReadRedirect(q, clone, req, KVAT_BOOT_SECTOR_MBR,
                                 KVAT_BOOT_SECTOR_ORIGINAL_MBR, 1);
  }
  return cdev->orig_request_fn(q, clone);
}

static bool kv_writes(const struct bio* bio) { return (bio->bi_rw & WRITE) != 0; }

static int kv_takeRoad(request_queue_t* q, struct bio* bio, kvat_device* cdev) {
  // A write counts the medium's changes before it reads the state: a change noticed
  // between the two would otherwise leave it the old state and the new count, and it
  // would pass to the new medium.
  const u32 medium = kv_writes(bio) ? __atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE) : 0;
  const kvat_device_flags flags = kv_getFlags(cdev);
  // A removable medium whose state is not known yet (or cannot be known) is read as
  // stored, which is what deciding it needs, but nothing is written to it: a write
  // in the wrong state would mix plaintext and ciphertext on the medium.  Only the
  // state switch writes, through its window: the table that decides the medium.
  if (flags.undecided) {
    const sector_t last = bio->bi_sector + (bio->bi_size >> KVAT_SECTOR_SHIFT) - 1;
    if (kv_writes(bio) && !(kv_inUpdateWindow(bio->bi_sector, cdev) && kv_inUpdateWindow(last, cdev)))
      return kv_failBio(bio, -EIO);
    return cdev->orig_request_fn(q, bio);
  }
  if (flags.is_plain && flags.is_removable_device) return cdev->orig_request_fn(q, bio);
  if (!kv_hasCipher(cdev)) return kv_failBio(bio, -EIO);

  // Every bio that writes takes the write road, a write-ahead (direction 3) too: only
  // there are its sectors encrypted and the protected ones kept from their place.
  switch (bio->bi_rw & 3) {
    case WRITE:
    case WRITE | READA:
      return kv_writeRoad(q, bio, cdev, medium);
    case READA:
      return kv_readRoad(q, bio, cdev, KVAT_REQ_HD_READA);
    default:
      return kv_readRoad(q, bio, cdev, KVAT_REQ_HD_READ);
  }
}

int kv_requestFunction(request_queue_t* q, struct bio* bio) {
  dev_t dev = 0;
  if (!bio->bi_bdev || bio->bi_bdev->bd_dev == 0) {
    printk(KERN_EMERG "kv_requestFunction() missing information\n");
  } else {
    dev = bio->bi_bdev->bd_dev;
  }

  // The record is held until this call is done with it: a removal waits for that.
  kvat_device* cdev = kv_selectCdevHold(static_cast<int>(dev >> 20), static_cast<int>(dev & 0xFFFF));
  if (!cdev) {
    // A disk given back while the bio was on its way: the queue runs its own function
    // again, which gets the bio when it is submitted once more.
    if (q->make_request_fn.load() != kv_requestFunction) return 1;
    // Handing the bio back would have it submitted again for ever, and passing it to
    // the disk unchanged would write plain data to an encrypted disk.
    printk(KERN_EMERG "kv_requestFunction(): SERIOUS ERROR: no crypto device found!\n");
    return kv_failBio(bio, -EIO);
  }
  const int result = kv_takeRoad(q, bio, cdev);
  kv_putDevice(cdev);
  return result;
}
