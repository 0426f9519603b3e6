// Writes cut into runs and the read of sector 0 from sector 6: pieces of the cipher
// buffer head, each over a run of its sectors, that complete independently.  The
// request completes when its last piece has; while the submitter still hands pieces out
// a bias of 8 keeps it from completing early.
//
// A piece's failure is kept in the request: the submitter's buffer head ends as not up
// to date when any piece failed, never as written when part of it was not.
#include <kernel/buffer_head.h>
#include <kernel/printk.h>

#include "abi/sector.h"
#include "kvat/binding.h"
#include "kvat/crypt_request.h"
#include "kvat/device.h"

static constexpr int kv_submitterBias = 8;

struct buffer_head* kv_getExtraBh(struct buffer_head* bh_orig, u8 begin, u8 end,
                                  bh_end_io_t* handler, void* data) {
  if (end < begin) return nullptr;
  struct buffer_head* piece = kv_allocCipherBh();
  piece->b_next = nullptr;
  piece->b_blocknr = bh_orig->b_blocknr;
  piece->b_page = bh_orig->b_page;
  piece->b_dev = bh_orig->b_dev;
  piece->b_count = bh_orig->b_count;
  piece->b_rdev = bh_orig->b_rdev;
  piece->b_state = bh_orig->b_state;
  piece->b_data = bh_orig->b_data + begin * KVAT_SECTOR_SIZE;
  piece->b_list = 0xFFFF;
  piece->b_size = static_cast<unsigned short>((end - begin + 1) * KVAT_SECTOR_SIZE);
  piece->b_end_io = handler;
  piece->b_rsector = bh_orig->b_rsector + begin;
  piece->b_private = data;
  INIT_LIST_HEAD(&piece->b_inode_buffers);
  return piece;
}

// Changes running_requests by `delta` (and notes a failed piece); true when the
// request has nothing in flight any more and is to be completed by the caller.  The
// completion itself runs after the lock is released.
static bool kv_countPieces(kvat_crypt_request* req, int delta, bool failed) {
  unsigned long flags;
  spin_lock_irqsave(&extra_request_lock, flags);
  if (failed) req->piece_failed = 1;
  req->extra_handling.running_requests += delta;
  const bool done = req->extra_handling.running_requests == 0;
  spin_unlock_irqrestore(&extra_request_lock, flags);
  return done;
}

// Once set, piece_failed is read only by the one that completes the request, after
// the last change of running_requests under the lock.
static int kv_requestUptodate(const kvat_crypt_request* req) { return req->piece_failed ? 0 : 1; }

static void kv_extraEndIo(struct buffer_head* piece, int uptodate, bh_end_io_t* complete) {
  kvat_crypt_request* req = static_cast<kvat_crypt_request*>(piece->b_private);
  kv_freeCipherBh(piece);
  if (kv_countPieces(req, -1, !uptodate)) complete(&req->bh, kv_requestUptodate(req));
}

void kv_extraEndIoWrite(struct buffer_head* piece, int uptodate) {
  kv_extraEndIo(piece, uptodate, kv_cipherEndIoWrite);
}

void kv_extraEndIoRead(struct buffer_head* piece, int uptodate) {
  kv_extraEndIo(piece, uptodate, kv_cipherEndIoRead);
}

// Hands one piece to the disk; `last` when it is the request's closing piece, which
// takes the submitter's bias away with it.
static void kv_submitPiece(kvat_crypt_request* req, request_queue_t* q, int rw,
                           struct buffer_head* piece, bool last) {
  if (last) kv_countPieces(req, 1 - kv_submitterBias, false);
  req->cdev->orig_request_fn(q, rw, piece);
  if (!last) kv_countPieces(req, 1, false);
}

int kv_requestExtraHandling(request_queue_t* q, int /*rw*/, struct buffer_head* bh,
                            kvat_crypt_request* req) {
  const unsigned n = bh->b_size / KVAT_SECTOR_SIZE;
  req->extra_handling.running_requests = kv_submitterBias;
  kvat_write_run runs[KVAT_BH_MAX_SECTORS];
  int ends_dropped = 0;
  const int count = kv_cutWrite(&req->extra_handling, n, runs, &ends_dropped);
  for (int i = 0; i < count; i++) {
    struct buffer_head* piece = kv_getExtraBh(bh, runs[i].begin, runs[i].end, kv_extraEndIoWrite, req);
    if (runs[i].redirected) piece->b_rsector = runs[i].target;
    kv_submitPiece(req, q, WRITE, piece, !ends_dropped && i == count - 1);
  }
  // A buffer head that ends in a dropped run: the submitter's bias goes last, and it
  // completes the request when every piece has already ended.
  if (ends_dropped && kv_countPieces(req, -kv_submitterBias, false)) {
    kv_cipherEndIoWrite(bh, kv_requestUptodate(req));
  }
  return 0;
}

int kv_handleReadRedirect(kvat_device* cdev, request_queue_t* q, int /*rw*/, kvat_crypt_request* req,
                          u32 from, u32 to, u32 number) {
  struct buffer_head* cipher = &req->bh;
  const u32 start = static_cast<u32>(cipher->b_rsector);
  const u32 n = cipher->b_size / KVAT_SECTOR_SIZE;
  // A read-ahead becomes a read: its pieces must not be failed for congestion one by one.
  if (from < start || from >= start + n || number == 0) return cdev->orig_request_fn(q, READ, cipher);

  req->extra_handling.running_requests = kv_submitterBias;
  const u32 f = from - start;
  const u32 e = f + number;
  if (f > 0) {
    kv_submitPiece(req, q, READ, kv_getExtraBh(cipher, 0, static_cast<u8>(f - 1), kv_extraEndIoRead, req), false);
  }
  if (e < n) {
    kv_submitPiece(req, q, READ,
                   kv_getExtraBh(cipher, static_cast<u8>(e), static_cast<u8>(n - 1), kv_extraEndIoRead, req),
                   false);
  }
  const u32 last = (e < n ? e : n) - 1;
  struct buffer_head* redirected =
      kv_getExtraBh(cipher, static_cast<u8>(f), static_cast<u8>(last), kv_extraEndIoRead, req);
  redirected->b_rsector = to;
  kv_submitPiece(req, q, READ, redirected, true);
  return 0;
}
