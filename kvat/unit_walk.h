// What the sector walks of both bindings do with one 512-byte unit: classify it, then
// cipher it, copy it plain, zero it or hand it to the binding's record of the units
// that do not go to their own place.  The bindings walk their own data structures
// (segments of bios, the data of a buffer head) and call in here per unit.
#pragma once

#include <kernel/prefetch.h>
#include <kernel/types.h>

#include <cstring>

#include "abi/sector.h"
#include "kvat/device.h"
#include "kvat/exceptions.h"
#include "kvat/hd_scan.h"
#include "kvat/sector_cipher.h"

// Bytes the walk advances per unit: the device's sector size where it is a whole number
// of 512-byte sectors, else 512, so that a unit never reaches past its segment.
static inline u32 kv_unitBytes(const kvat_device* cdev) {
  const int size = cdev->sector_size;
  if (size >= KVAT_SECTOR_SIZE && size % KVAT_SECTOR_SIZE == 0) {
    return static_cast<u32>(size);
  }
  return KVAT_SECTOR_SIZE;
}

// Units that are to be ciphered, gathered so that a cipher with a several-unit form
// handles them together: the more chains one call gets, the fuller the cipher's lanes.
// Units of pages in low memory stay gathered past their segment; the units of a
// segment whose mapping ends with it are ciphered before it ends.
class kv_unitBatch {
 public:
  kv_unitBatch(const kvat_crypt_info& crypt, u32 unit_bytes, int mode)
      : crypt_(crypt), units_(kv_unitsCipherOf(crypt.function)), unit_bytes_(unit_bytes), mode_(mode) {}

  void add(const u8* s, u8* d, sector_t sector) {
    kv_sectorIv(iv_[count_], sector);
    if (!units_) {
      crypt_.function(s, d, unit_bytes_, iv_[count_], crypt_.parameter, mode_);
      return;
    }
    prefetchUnit(d);
    src_[count_] = s;
    dest_[count_] = d;
    if (++count_ == kMaxUnits) flush();
  }

  void segmentEnd(bool addressable) {
    if (!addressable) flush();
  }

  void flush() {
    if (count_ > 0) units_(src_, dest_, iv_, count_, unit_bytes_, crypt_.parameter, mode_);
    count_ = 0;
  }

 private:
  static constexpr u32 kMaxUnits = KVAT_CRYPT_BATCH_UNITS;
  static constexpr u32 kCacheLine = 64;

  // A unit's destination is asked for when the unit joins the batch, ahead of the
  // cipher.  A read is deciphered in place in memory that the disk's transfer wrote
  // last, a write enciphered into fresh pages that their last user wrote: either is
  // often another CPU's, and taken a line at a time as the cipher reaches it, every
  // line waits for that CPU's cache.  Asked for ahead, a batch's lines come at once.
  // A write's source, the submitter's data, is mostly on the tasklet's own CPU.
  void prefetchUnit(const u8* p) const {
    // The usual unit's hints unrolled: as a loop they cost twice as much where the
    // lines are already in this CPU's cache.
    if (unit_bytes_ == KVAT_SECTOR_SIZE) {
#pragma GCC unroll 8
      for (u32 off = 0; off < KVAT_SECTOR_SIZE; off += kCacheLine) prefetchw(p + off);
      return;
    }
    for (u32 off = 0; off < unit_bytes_; off += kCacheLine) prefetchw(p + off);
  }

  const kvat_crypt_info& crypt_;
  const kvat_crypt_units_function units_;
  const u32 unit_bytes_;
  const int mode_;
  u32 count_ = 0;
  const u8* src_[kMaxUnits];
  u8* dest_[kMaxUnits];
  u8 iv_[kMaxUnits][KVAT_IV_LENGTH];
};

// One unit of a disk's walk, from s into d (the same memory for a read); raw_access is
// the request's: whether the window's own task submitted it.  `write_check`
// is the binding's record of a written unit whose code is not KVAT_SECTOR_CRYPT:
// called with the sector, the code and the copy flag (preset to 1), it records the
// unit and clears the flag for a unit whose place in the copy stays untouched; given
// KVAT_SECTOR_REFUSED_TABLE, it fails the whole request.  The caller ends its current
// run when the function returns true (a ciphered unit).
template <typename WriteCheck>
static inline bool kv_walkDiskUnit(kvat_device* cdev, kv_unitBatch& batch, int mode,
                                   int direct_disc_access, int raw_access, u32 unit_bytes, const u8* s,
                                   u8* d, sector_t sector, WriteCheck write_check) {
  const int code = kv_checkRequestSector(sector, cdev, direct_disc_access, raw_access);
  if (code == KVAT_SECTOR_CRYPT) {
    batch.add(s, d, sector);
    return true;
  }
  int copy = 1;
  if (mode == KVAT_CRYPT_ENCRYPT && sector == 0 &&
      (code == KVAT_SECTOR_FIRST_TRACK || code == KVAT_SECTOR_INSTALL_TRACK) && kv_refusedTableWrite(cdev, s)) {
    // None of the request may reach the disk: the binding fails it whole.
    write_check(sector, KVAT_SECTOR_REFUSED_TABLE, &copy);
    return false;
  }
  // A partition table written while the disk is taken may link to a table created
  // after the take-over; that one must reach the disk plain as well.
  if (mode == KVAT_CRYPT_ENCRYPT && direct_disc_access &&
      (code == KVAT_SECTOR_EXTENDED_TABLE || (sector == 0 && code != KVAT_SECTOR_PLAIN_DEVICE))) {
    kv_noteTableWrite(&cdev->exception_extended_partition, static_cast<u32>(sector), s);
  }
  if (mode == KVAT_CRYPT_ENCRYPT) {
    write_check(sector, code, &copy);
  } else if (code == KVAT_SECTOR_LOADER_FILE || code == KVAT_SECTOR_MBR_TABLE) {
    memset(d, 0, unit_bytes);
    copy = 0;
  }
  if (copy && s != d) memcpy(d, s, unit_bytes);
  return false;
}

// One unit of a diskette's walk: every unit is ciphered, except that a raw access
// (raw_access, the request's) passes its own sector as stored while every other
// sector of the drive, and every other task's I/O, stays encrypted.
static inline void kv_walkFloppyUnit(kvat_device* cdev, kv_unitBatch& batch, int raw_access, u32 unit_bytes,
                                     const u8* s, u8* d, sector_t sector) {
  if (kv_inRequestWindow(sector, cdev, raw_access)) {
    if (s != d) memcpy(d, s, unit_bytes);
    return;
  }
  batch.add(s, d, sector);
}
