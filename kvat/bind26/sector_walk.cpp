// The sector walks of the crypt tasklet: every 512-byte unit of a request is
// classified, then encrypted or decrypted, copied plain, zeroed, or recorded in a run
// that the bio binding drops or redirects when it hands the copy to the disk.
#include <kernel/mm.h>
#include <kernel/printk.h>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/kelvatra.h"
#include "kvat/unit_walk.h"

// Where the installation disk keeps its own MBR: writes of sector 0 go there, since
// sector 0 holds the loader's.
static constexpr u64 kv_originalMbrSector = 6;

void kv_freeExtraEntry(kvat_extra_entry* entry) { kmem_cache_free(extra_cachep, entry); }

// Appends a new run of one unit, or returns null after the message.  Runs in the
// tasklet, so the allocation must not sleep.
static kvat_extra_entry* kv_newExtraEntry(kvat_crypt_request* req, u32 type, u32 first,
                                          u64 target) {
  kvat_extra_entry* entry =
      static_cast<kvat_extra_entry*>(kmem_cache_alloc(extra_cachep, GFP_ATOMIC));
  if (!entry) {
    printk(KERN_EMERG "kv_checkExceptionsWrite(): SERIOUS ERROR: unable to allocate extra entry!\n");
    return nullptr;
  }
  entry->type = type;
  entry->first = first;
  entry->count = 1;
  entry->target = target;
  list_add_tail(&entry->list, &req->extra);
  return entry;
}

kvat_extra_entry* kv_checkExceptionsWrite(kvat_device* cdev, kvat_extra_entry* current_entry,
                                          kvat_crypt_request* req, u64 sector, u32 sector_index,
                                          int exception_reason, int* /*normal*/,
                                          int* /*redirect*/, int* /*ignore*/, int* copy) {
  u32 type;
  if (exception_reason == KVAT_SECTOR_REFUSED_TABLE) {
    *copy = 0;
    req->error = -EIO;
    return current_entry;
  }
  if (exception_reason == KVAT_SECTOR_LOADER_FILE) {
    type = KVAT_EXTRA_IGNORE;
  } else if (sector == 0 && kv_getFlags(cdev).is_installation_disk &&
             exception_reason != KVAT_SECTOR_UPDATE_AREA) {
    type = KVAT_EXTRA_REDIRECT;
  } else if (exception_reason == KVAT_SECTOR_INSTALL_TRACK ||
             exception_reason == KVAT_SECTOR_MBR_TABLE) {
    type = KVAT_EXTRA_IGNORE;
  } else {
    *copy = 1;
    return nullptr;
  }

  // A redirected unit's plain data goes into the copy and reaches the target; a
  // dropped unit's place in the copy stays untouched.
  *copy = type == KVAT_EXTRA_REDIRECT;
  if (current_entry && current_entry->type == type &&
      current_entry->first + current_entry->count == sector_index) {
    current_entry->count++;
    return current_entry;
  }
  kvat_extra_entry* entry = kv_newExtraEntry(req, type, sector_index, kv_originalMbrSector);
  if (!entry) {
    // Without its run the unit would be written plain at its own place: over the
    // loader's MBR, the product table or the loader's files.  The copy must not go to
    // the disk at all, and the request says so.
    *copy = 0;
    req->error = -EIO;
  }
  return entry;
}

// Walks the segments of src from its current index; dest's segments are taken at the
// same distance from dest's current index.  `unit` is called for every unit with the
// source and destination addresses, the unit's absolute sector and its index;
// `segment_end` after a segment's last unit, while its pages are still mapped, with
// whether both pages stay addressable once unmapped (pages of low memory do).
template <typename Unit, typename SegmentEnd>
static void kv_walkSegments(struct bio* dest, struct bio* src, u32 unit_bytes, Unit unit,
                            SegmentEnd segment_end) {
  sector_t sector = src->bi_sector;
  u32 index = 0;
  const u32 sectors_per_unit = unit_bytes / KVAT_SECTOR_SIZE;
  for (unsigned int i = src->bi_idx, j = dest->bi_idx; i < src->bi_vcnt; i++, j++) {
    const bio_vec* from = &src->bi_io_vec[i];
    const bio_vec* to = &dest->bi_io_vec[j];
    unsigned long flags;
    local_irq_save(flags);
    u8* src_page = static_cast<u8*>(kmap_atomic(from->bv_page, KM_SOFTIRQ0));
    u8* dest_page = static_cast<u8*>(kmap_atomic(to->bv_page, KM_SOFTIRQ1));
    const u8* s = src_page + from->bv_offset;
    u8* d = dest_page + to->bv_offset;
    for (u32 n = from->bv_len / unit_bytes; n > 0; n--) {
      unit(s, d, sector, index);
      sector += sectors_per_unit;
      index++;
      s += unit_bytes;
      d += unit_bytes;
    }
    segment_end(page_address(from->bv_page) && page_address(to->bv_page));
    kunmap_atomic(dest_page, KM_SOFTIRQ1);
    kunmap_atomic(src_page, KM_SOFTIRQ0);
    local_irq_restore(flags);
  }
}

void kv_cryptSector(struct bio* dest, struct bio* src, kvat_device* cdev, kvat_crypt_request* req,
                    int mode) {
  const int direct_disc_access = MINOR(dest->bi_bdev->bd_dev) == cdev->hd_minor;
  const u32 unit_bytes = kv_unitBytes(cdev);
  kv_unitBatch batch(cdev->crypt, unit_bytes, mode);
  kvat_extra_entry* run = nullptr;

  kv_walkSegments(
      dest, src, unit_bytes,
      [&](const u8* s, u8* d, sector_t sector, u32 index) {
        const bool ciphered = kv_walkDiskUnit(
            cdev, batch, mode, direct_disc_access, req->raw_access, unit_bytes, s, d, sector,
            [&](sector_t unit_sector, int code, int* copy) {
              run = kv_checkExceptionsWrite(cdev, run, req, unit_sector, index, code, nullptr,
                                            nullptr, nullptr, copy);
            });
        if (ciphered) run = nullptr;
      },
      [&](bool addressable) { batch.segmentEnd(addressable); });
  batch.flush();
}

void kv_cryptSectorFloppy(struct bio* dest, struct bio* src, kvat_device* cdev,
                          kvat_crypt_request* req, int mode) {
  const u32 unit_bytes = kv_unitBytes(cdev);
  kv_unitBatch batch(cdev->crypt, unit_bytes, mode);
  kv_walkSegments(
      dest, src, unit_bytes,
      [&](const u8* s, u8* d, sector_t sector, u32) {
        kv_walkFloppyUnit(cdev, batch, req->raw_access, unit_bytes, s, d, sector);
      },
      [&](bool addressable) { batch.segmentEnd(addressable); });
  batch.flush();
}

// The tasklet's walk of a request: a write from the submitter's bio into the copy, a
// read in place.
void kv_walkRequest(kvat_crypt_request* req, int mode) {
  struct bio* dest = mode == KVAT_CRYPT_ENCRYPT ? req->bio : req->org_bio;
  if (req->type == KVAT_REQ_FD_READ || req->type == KVAT_REQ_FD_WRITE) {
    kv_cryptSectorFloppy(dest, req->org_bio, req->cdev, req, mode);
  } else {
    kv_cryptSector(dest, req->org_bio, req->cdev, req, mode);
  }
}
