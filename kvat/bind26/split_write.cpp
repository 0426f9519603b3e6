// Cipher bios cut into pieces around the runs of their request: plain stretches go to
// their own place, redirected runs to their target, dropped runs nowhere.  The pieces
// complete independently, possibly on several processors at once; the last one to go
// completes the cipher bio.
//
// Every piece is cut before the first is submitted: a cut that fails for lack of
// memory fails the whole bio with nothing written, rather than leaving it half done.
#include <kernel/printk.h>
#include <kernel/slab.h>

#include "abi/sector.h"
#include "kvat/bind26/bio_road.h"
#include "kvat/device.h"

// The unit of the runs: the sector walk's (the device's sector size when that is a
// whole number of 512-byte sectors, else 512).
static u32 kv_runUnit(const kvat_device* cdev) {
  const int size = cdev->sector_size;
  if (size >= KVAT_SECTOR_SIZE && size % KVAT_SECTOR_SIZE == 0) return static_cast<u32>(size);
  return KVAT_SECTOR_SIZE;
}

kvat_private_extra_data* kv_getPrivateExtraData(struct bio* bio, kvat_crypt_request* req) {
  kvat_private_extra_data* shared =
      static_cast<kvat_private_extra_data*>(kmalloc(sizeof(*shared), GFP_NOIO));
  if (!shared) return nullptr;
  shared->bio = bio;
  shared->req = req;
  atomic_set(&shared->refcount, 1);
  shared->bytes = 0;
  shared->error = 0;
  return shared;
}

struct bio* kv_bioSplit(struct bio* bio, u32 first, u32 count, u32 sector_size,
                        kvat_private_extra_data* shared) {
  if (count == 0 || sector_size == 0) return nullptr;
  const u32 last = first + count - 1;

  int first_vec = -1, last_vec = -1;
  u32 first_offset = 0, last_offset = 0;
  u32 position = 0;
  for (unsigned int i = bio->bi_idx; i < bio->bi_vcnt && last_vec < 0; i++) {
    const u32 units = bio->bi_io_vec[i].bv_len / sector_size;
    if (first_vec < 0 && first < position + units) {
      first_vec = static_cast<int>(i);
      first_offset = first - position;
    }
    if (first_vec >= 0 && last < position + units) {
      last_vec = static_cast<int>(i);
      last_offset = last - position;
    }
    position += units;
  }
  if (first_vec < 0 || last_vec < 0) return nullptr;

  const int nr_vecs = last_vec - first_vec + 1;
  struct bio* piece = bio_alloc(GFP_NOIO, nr_vecs);
  if (!piece) return nullptr;
  for (int i = 0; i < nr_vecs; i++) piece->bi_io_vec[i] = bio->bi_io_vec[first_vec + i];
  bio_vec* head = &piece->bi_io_vec[0];
  bio_vec* tail = &piece->bi_io_vec[nr_vecs - 1];
  const u32 tail_len = tail->bv_len;
  head->bv_offset += first_offset * sector_size;
  head->bv_len -= first_offset * sector_size;
  tail->bv_len -= tail_len - (last_offset + 1) * sector_size;

  piece->bi_vcnt = static_cast<unsigned short>(nr_vecs);
  piece->bi_idx = 0;
  piece->bi_sector = bio->bi_sector + static_cast<sector_t>(first) * (sector_size / KVAT_SECTOR_SIZE);
  set_bit(BIO_CLONED, &piece->bi_flags);
  piece->bi_bdev = bio->bi_bdev;
  piece->bi_rw = bio->bi_rw;
  piece->bi_size = count * sector_size;
  piece->bi_end_io = kv_extraEndIo;
  piece->bi_private = shared;
  return piece;
}

static void kv_copyBioFlag(struct bio* to, const struct bio* from, int flag) {
  if (test_bit(flag, &from->bi_flags)) {
    set_bit(flag, &to->bi_flags);
  } else {
    clear_bit(flag, &to->bi_flags);
  }
}

int kv_lastExtraEndIo(struct bio* piece, kvat_private_extra_data* shared) {
  struct bio* cipher = shared->bio;
  u32 total = __atomic_load_n(&shared->bytes, __ATOMIC_ACQUIRE);
  int err = __atomic_load_n(&shared->error, __ATOMIC_ACQUIRE);

  if (piece) {
    cipher->bi_hw_segments = piece->bi_hw_segments;
    cipher->bi_phys_segments = piece->bi_phys_segments;
    kv_copyBioFlag(cipher, piece, BIO_SEG_VALID);
    kv_copyBioFlag(cipher, piece, BIO_UPTODATE);
    kv_copyBioFlag(cipher, piece, BIO_RW_BLOCK);
    bio_put(piece);
  }
  // Every piece has finished, so nothing of the cipher bio is left outstanding: a
  // failed or short transfer completes it entirely, as failed.
  if (total != cipher->bi_size) {
    if (!err) err = -EIO;
    total = cipher->bi_size;
  }
  cipher->bi_size -= total;
  cipher->bi_sector += total / KVAT_SECTOR_SIZE;
  kfree(shared);
  return cipher->bi_end_io(cipher, total, err);
}

int kv_extraEndIo(struct bio* piece, unsigned int bytes_done, int error) {
  kvat_private_extra_data* shared = static_cast<kvat_private_extra_data*>(piece->bi_private);
  __atomic_fetch_add(&shared->bytes, bytes_done, __ATOMIC_ACQ_REL);
  if (error) {
    // The first error stands; a sum of error codes would be another, wrong, code.
    int none = 0;
    __atomic_compare_exchange_n(&shared->error, &none, error, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  }
  if (piece->bi_size) return 0;  // completed in parts: the piece goes with its last one
  if (atomic_dec_and_test(&shared->refcount)) return kv_lastExtraEndIo(piece, shared);
  bio_put(piece);
  return 0;
}

int kv_requestExtraHandling(request_queue_t* q, struct bio* bio, kvat_crypt_request* req) {
  kvat_device* cdev = req->cdev;
  const u32 unit = kv_runUnit(cdev);
  make_request_fn* submit = cdev->orig_request_fn;

  kvat_private_extra_data* shared = kv_getPrivateExtraData(bio, req);
  if (!shared) {
    printk(KERN_EMERG "kv_requestExtraHandling(): unable to get memory\n");
    bio_endio(bio, bio->bi_size, -ENOMEM);
    return 0;
  }

  // Pieces in submission order, linked through bi_next.
  struct bio* pieces = nullptr;
  struct bio** tail = &pieces;
  int nr_pieces = 0;
  u32 dropped = 0;
  bool cut = true;
  auto add = [&](u32 first, u32 count, const char* failure) {
    struct bio* piece = kv_bioSplit(bio, first, count, unit, shared);
    if (!piece) {
      printk(KERN_EMERG "%s", failure);
      cut = false;
      return static_cast<struct bio*>(nullptr);
    }
    *tail = piece;
    tail = &piece->bi_next;
    nr_pieces++;
    return piece;
  };

  u32 position = 0;
  kvat_extra_entry* entry;
  list_for_each_entry(entry, &req->extra, list) {
    if (!cut) break;
    if (position < entry->first &&
        !add(position, entry->first - position, "kv_requestExtraHandling(): unable to split bio(1)\n")) {
      break;
    }
    if (entry->type == KVAT_EXTRA_IGNORE) {
      dropped += entry->count * unit;
    } else {
      struct bio* piece =
          add(entry->first, entry->count, "kv_requestExtraHandling(): unable to split bio(2)\n");
      if (!piece) break;
      piece->bi_sector = entry->target;
    }
    position = entry->first + entry->count;
  }
  const u32 total = bio->bi_size / unit;
  if (cut && position < total) {
    add(position, total - position, "kv_requestExtraHandling(): unable to split bio(3)\n");
  }

  if (!cut) {
    while (pieces) {
      struct bio* next = pieces->bi_next;
      bio_put(pieces);
      pieces = next;
    }
    kfree(shared);
    bio_endio(bio, bio->bi_size, -ENOMEM);
    return 0;
  }

  __atomic_fetch_add(&shared->bytes, dropped, __ATOMIC_ACQ_REL);
  atomic_add(nr_pieces, &shared->refcount);
  while (pieces) {
    struct bio* next = pieces->bi_next;
    pieces->bi_next = nullptr;
    submit(q, pieces);
    pieces = next;
  }
  // Whoever drops the last reference completes the cipher bio: here when every sector
  // was dropped or every piece has already finished.
  if (atomic_dec_and_test(&shared->refcount)) return kv_lastExtraEndIo(nullptr, shared);
  return 0;
}

int kv_handleReadRedirect(request_queue_t* q, struct bio* bio, kvat_crypt_request* req, u64 from,
                          u64 to, u32 number) {
  kvat_device* cdev = req->cdev;
  const u32 unit = kv_runUnit(cdev);
  const u64 n = bio->bi_size / unit;
  const u64 s = bio->bi_sector;
  if (from + number <= s || s + n <= from) return cdev->orig_request_fn(q, bio);
  const u64 start = s > from ? s : from;
  const u64 count = (s + n - start) < (from + number - start) ? (s + n - start) : (from + number - start);
  if (count == 0) return cdev->orig_request_fn(q, bio);

  kvat_extra_entry* entry =
      static_cast<kvat_extra_entry*>(kmem_cache_alloc(extra_cachep, GFP_NOIO));
  if (!entry) {
    printk(KERN_EMERG "kv_handleReadRedirect(): unable to allocate extra entry\n");
    bio_endio(bio, bio->bi_size, -ENOMEM);
    return 0;
  }
  entry->type = KVAT_EXTRA_REDIRECT;
  entry->first = static_cast<u32>(start - s);
  entry->count = static_cast<u32>(count);
  entry->target = to + (start - from);
  list_add_tail(&entry->list, &req->extra);
  return kv_requestExtraHandling(q, bio, req);
}
