// The road of every buffer head of a taken disk on a 2.4 kernel: looked up by its real
// device, then copied into a page of the driver and encrypted while the writer sleeps
// (writes), or read into the submitter's buffer and decrypted in place (reads).
//
// A buffer head holds at most one page.  Nothing here fails for lack of memory: pages,
// requests and piece buffer heads come from reserve lists when the kernel has none.
// What cannot be carried out for lack of a record or a key ends the submitter's buffer
// head as not up to date; a buffer head is never handed back to be submitted again,
// and no sector is written in place that must not be.
#include <kernel/buffer_head.h>
#include <kernel/mm.h>
#include <kernel/printk.h>
#include <kernel/wait.h>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/diskettes.h"
#include "kvat/exceptions.h"

// ---------------------------------------------------------------------------------
// Requests and their completion

kvat_crypt_request* kv_createCryptRequest(struct buffer_head* bh_orig, struct page* page,
                                          bh_end_io_t* handler) {
  kvat_crypt_request* req = kv_allocCryptRequest();
  req->org_bh = bh_orig;
  req->extra_handling = {};
  req->piece_failed = 0;
  req->bh = *bh_orig;
  if (page != bh_orig->b_page) {
    const long offset = bh_orig->b_page ? bh_orig->b_data - static_cast<char*>(page_address(bh_orig->b_page)) : 0;
    req->bh.b_page = page;
    req->bh.b_data = static_cast<char*>(page_address(page)) + offset;
  }
  req->bh.b_next = nullptr;
  req->bh.b_list = 0xFFFF;
  req->bh.b_private = req;
  req->bh.b_end_io = handler;
  INIT_LIST_HEAD(&req->bh.b_inode_buffers);
  return req;
}

void kv_cipherEndIo(struct buffer_head* bh, int uptodate, int page_used) {
  kvat_crypt_request* req = static_cast<kvat_crypt_request*>(bh->b_private);
  struct buffer_head* org = req->org_bh;
  struct page* page = bh->b_page;
  mark_buffer_uptodate(org, uptodate);
  org->b_end_io(org, uptodate);
  if (page_used) kv_freePage(page);
  kv_freeCryptRequest(req);
}

void kv_cipherEndIoWrite(struct buffer_head* bh, int uptodate) { kv_cipherEndIo(bh, uptodate, 1); }

void kv_cipherEndIoRead(struct buffer_head* bh, int uptodate) {
  if (!uptodate) {
    kv_cipherEndIo(bh, 0, 0);
    return;
  }
  kv_addCryptRequest(&crypt_queue, static_cast<kvat_crypt_request*>(bh->b_private));
}

void kv_completeRead(kvat_crypt_request* req) { kv_cipherEndIo(&req->bh, 1, 0); }

// ---------------------------------------------------------------------------------
// The roads

static int kv_failBh(struct buffer_head* bh) {
  buffer_IO_error(bh);
  return 0;
}

static int kv_writeRoad(request_queue_t* q, struct buffer_head* bh, kvat_device* cdev, int type, u32 medium) {
  struct page* page = kv_allocPage();
  kvat_crypt_request* req = kv_createCryptRequest(bh, page, kv_cipherEndIoWrite);
  req->type = type;
  kv_setRequestDevice(req, cdev);
  req->ready = 0;
  kv_addCryptRequest(&crypt_queue, req);

  // The writer sleeps until its data is encrypted and classified.
  wait_event(write_q, __atomic_load_n(&req->ready, __ATOMIC_ACQUIRE));

  // The copy is for the medium the writer found.  A buffer head names its disk by
  // number only: a stick pulled while the writer slept leaves its numbers to the next
  // one plugged in, and the old queue's function would carry the copy to that one.  A
  // card changed meanwhile in a reader that stays would get it as well, whatever state
  // the new card has been given since.
  const bool medium_gone =
      blk_get_queue(bh->b_rdev) != q || __atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE) != medium;
  const kvat_extra_handling& extra = req->extra_handling;
  // A refused table fails the whole request the same way: none of it reaches the disk.
  if (medium_gone || extra.refused) {
    kv_cipherEndIoWrite(&req->bh, 0);
    return 0;
  }
  if (extra.activated) return kv_requestExtraHandling(q, WRITE, &req->bh, req);
  if (extra.ignore_number != 0) {
    // Every sector is dropped: done, without any I/O.
    kv_cipherEndIoWrite(&req->bh, 1);
    return 0;
  }
  // Written whole: in place, or at the redirect target the adjust step has set.
  return cdev->orig_request_fn(q, WRITE, &req->bh);
}

static int kv_readRoad(request_queue_t* q, int rw, struct buffer_head* bh, kvat_device* cdev, int type) {
  kvat_crypt_request* req = kv_createCryptRequest(bh, bh->b_page, kv_cipherEndIoRead);
  req->type = type;
  kv_setRequestDevice(req, cdev);

  // Sector 0 of the installation disk holds the loader's MBR; readers get the disk's
  // own, kept at sector 6, unless a raw access has opened a window on sector 0.
  if (type == KVAT_REQ_HD_READ || type == KVAT_REQ_HD_READA) {
    if (bh->b_rsector == 0 && kv_getFlags(cdev).is_installation_disk &&
        kdev_minor(bh->b_rdev) == cdev->hd_minor &&
        kv_checkExceptionSector(0, cdev, 1) != KVAT_SECTOR_UPDATE_AREA) {
      return kv_handleReadRedirect(cdev, q, rw, req, KVAT_BOOT_SECTOR_MBR,
                                   KVAT_BOOT_SECTOR_ORIGINAL_MBR, 1);
    }
  }
  return cdev->orig_request_fn(q, rw, &req->bh);
}

// Every buffer head that writes takes the write road, a write-ahead (rw 3) too: only
// there are its sectors encrypted and the protected ones kept from their place.
static bool kv_writes(int rw) { return (rw & WRITE) != 0; }

static int kv_diskRoad(request_queue_t* q, int rw, struct buffer_head* bh, kvat_device* cdev) {
  // A write counts the medium's changes before it reads the state: a change noticed
  // between the two would otherwise leave it the old state and the new count, and it
  // would pass to the new medium.
  const u32 medium = kv_writes(rw) ? __atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE) : 0;
  const kvat_device_flags flags = kv_getFlags(cdev);
  // A removable medium whose state is not known yet is read as stored, which is what
  // deciding it needs, but nothing is written to it.  Only the state switch writes,
  // through its window: the table that decides the medium.
  if (flags.undecided) {
    const unsigned long last = bh->b_rsector + (bh->b_size >> KVAT_SECTOR_SHIFT) - 1;
    if (kv_writes(rw) && !(kv_inUpdateWindow(bh->b_rsector, cdev) && kv_inUpdateWindow(last, cdev)))
      return kv_failBh(bh);
    return cdev->orig_request_fn(q, rw, bh);
  }
  if (flags.is_plain && flags.is_removable_device) return cdev->orig_request_fn(q, rw, bh);
  if (!kv_hasCipher(cdev)) return kv_failBh(bh);

  bh = create_bounce(rw, bh);
  if (kv_writes(rw)) return kv_writeRoad(q, bh, cdev, KVAT_REQ_HD_WRITE, medium);
  return kv_readRoad(q, rw, bh, cdev, rw == READA ? KVAT_REQ_HD_READA : KVAT_REQ_HD_READ);
}

int kv_requestFunction(request_queue_t* q, int rw, struct buffer_head* bh) {
  // The record is held until this call is done with it: a removal waits for that.
  kvat_device* cdev = kv_selectCdevHold(static_cast<int>(kdev_major(bh->b_rdev)),
                                        static_cast<int>(kdev_minor(bh->b_rdev)));
  if (!cdev) {
    // A disk given back while the buffer head was on its way: the queue runs its own
    // function again, which gets the buffer head when it is submitted once more.
    if (kv_queueRequestFn(q) != kv_requestFunction) return 1;
    // Handed back it would be submitted again for ever, and passed on unchanged it
    // would write plain data to an encrypted disk.
    printk(KERN_EMERG "kv_requestFunction(): SERIOUS ERROR: no crypto device found!\n");
    return kv_failBh(bh);
  }
  const int result = kv_diskRoad(q, rw, bh, cdev);
  kv_putDevice(cdev);
  return result;
}

// ---------------------------------------------------------------------------------
// Diskettes: encrypted whole, no exception sectors, no redirect

static int kv_floppyRoad(request_queue_t* q, int rw, struct buffer_head* bh, kvat_device* cdev) {
  const u32 medium = kv_writes(rw) ? __atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE) : 0;
  if (kv_getFlags(cdev).is_plain) return cdev->orig_request_fn(q, rw, bh);
  // An encrypted drive without diskette key: nothing passes rather than plaintext.
  if (!kv_hasCipher(cdev)) return kv_failBh(bh);
  bh = create_bounce(rw, bh);
  if (kv_writes(rw)) return kv_writeRoad(q, bh, cdev, KVAT_REQ_FD_WRITE, medium);
  return kv_readRoad(q, rw, bh, cdev, KVAT_REQ_FD_READ);
}

int kv_requestFunctionFloppy(request_queue_t* q, int rw, struct buffer_head* bh) {
  kvat_device* cdev = kv_selectFloppy(static_cast<int>(kdev_major(bh->b_rdev)), kdev_minor(bh->b_rdev));
  if (!cdev) {
    if (kv_queueRequestFn(q) != kv_requestFunctionFloppy) return 1;
    printk(KERN_EMERG "kv_requestFunctionFloppy(): SERIOUS ERROR: no crypto device found!\n");
    return kv_failBh(bh);
  }
  const int result = kv_floppyRoad(q, rw, bh, cdev);
  kv_putDevice(cdev);
  return result;
}
