// The tasklet's walk over a buffer head's data, and the record it keeps of the
// written sectors that do not go to their own place: per sector, in the request's
// extra handling, from which the write's road is decided at the end of the walk.
#include <kernel/buffer_head.h>

#include "abi/product_table.h"
#include "abi/sector.h"
#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"
#include "kvat/unit_walk.h"

void kv_checkExceptionsWrite(kvat_device* cdev, kvat_extra_handling* extra, sector_t sector,
                             u32 sector_index, int exception_reason, int* extra_normal,
                             int* extra_redirect, int* extra_ignore, int* copy) {
  bool drop;
  if (exception_reason == KVAT_SECTOR_REFUSED_TABLE) {
    extra->refused = 1;
    *copy = 0;
    return;
  }
  if (exception_reason == KVAT_SECTOR_LOADER_FILE) {
    drop = true;
  } else if (sector == 0 && kv_getFlags(cdev).is_installation_disk &&
             exception_reason != KVAT_SECTOR_UPDATE_AREA) {
    // Sector 0 holds the loader's MBR; the disk's own goes to sector 6, plain.
    extra->redirect[*extra_redirect] = static_cast<u8>(sector_index);
    extra->redirect_to[*extra_redirect] = KVAT_BOOT_SECTOR_ORIGINAL_MBR;
    (*extra_redirect)++;
    return;
  } else if (exception_reason == KVAT_SECTOR_INSTALL_TRACK ||
             exception_reason == KVAT_SECTOR_MBR_TABLE) {
    drop = true;
  } else {
    drop = false;
  }
  if (!drop) {
    (*extra_normal)++;
    return;
  }
  extra->ignore[*extra_ignore] = static_cast<u8>(sector_index);
  (*extra_ignore)++;
  *copy = 0;
}

void kv_adjustWriteExceptionData(struct buffer_head* bh_dest, kvat_extra_handling* extra,
                                 int normal, int redirect, int ignore) {
  const int kinds = (normal != 0) + (redirect != 0) + (ignore != 0);
  extra->ignore_number = static_cast<u8>(ignore);
  if (kinds > 1) {
    extra->redirect_number = static_cast<u8>(redirect);
    extra->activated = 1;
    return;
  }
  extra->activated = 0;
  if (redirect != 0) bh_dest->b_rsector = extra->redirect_to[0];
}

// The absolute sector of the buffer head's first sector: b_rsector is relative to the
// partition of b_rdev, and the IV and the exception rules count from the disk's start.
// A disk may reach beyond sector 2^32: cut to 32 bits, its sectors there would be taken
// for the first track and the loader's files, and written to sector 6 or dropped.
static sector_t kv_firstSector(const kvat_device* cdev, const struct buffer_head* bh) {
  return static_cast<sector_t>(kv_partitionStart(cdev, kdev_minor(bh->b_rdev))) + bh->b_rsector;
}

// 512-byte units, at most KVAT_BH_MAX_SECTORS: one page.
static u32 kv_units(const struct buffer_head* bh) {
  const u32 units = bh->b_size / KVAT_SECTOR_SIZE;
  return units < KVAT_BH_MAX_SECTORS ? units : KVAT_BH_MAX_SECTORS;
}

void kv_walkRequest(kvat_crypt_request* req, int mode) {
  kvat_device* cdev = req->cdev;
  struct buffer_head* src = req->org_bh;
  const u8* s = reinterpret_cast<const u8*>(src->b_data);
  u8* d = reinterpret_cast<u8*>(mode == KVAT_CRYPT_ENCRYPT ? req->bh.b_data : src->b_data);
  const sector_t first = kv_firstSector(cdev, src);
  const u32 units = kv_units(src);
  kv_unitBatch batch(cdev->crypt, KVAT_SECTOR_SIZE, mode);

  if (req->type == KVAT_REQ_FD_READ || req->type == KVAT_REQ_FD_WRITE) {
    for (u32 i = 0; i < units; i++) {
      const u32 at = i * KVAT_SECTOR_SIZE;
      kv_walkFloppyUnit(cdev, batch, req->raw_access, KVAT_SECTOR_SIZE, s + at, d + at, first + i);
    }
    batch.flush();
    return;
  }

  const int direct_disc_access = kdev_minor(src->b_rdev) == cdev->hd_minor;
  int normal = 0, redirect = 0, ignore = 0;
  for (u32 i = 0; i < units; i++) {
    const u32 at = i * KVAT_SECTOR_SIZE;
    const bool ciphered = kv_walkDiskUnit(
        cdev, batch, mode, direct_disc_access, req->raw_access, KVAT_SECTOR_SIZE, s + at, d + at, first + i,
        [&](sector_t sector, int code, int* copy) {
          kv_checkExceptionsWrite(cdev, &req->extra_handling, sector, i, code,
                                  &normal, &redirect, &ignore, copy);
        });
    if (ciphered) normal++;
  }
  batch.flush();
  if (mode == KVAT_CRYPT_ENCRYPT) {
    kv_adjustWriteExceptionData(&req->bh, &req->extra_handling, normal, redirect, ignore);
  }
}
