// Completion of the cipher bios: a write's copy ends the submitter's bio as it
// completes; a read's clone queues its request for decryption once all of it is in.
#include <kernel/bio.h>

#include "kvat/binding.h"
#include "kvat/crypt_request.h"

static void kv_copyBioFlag(struct bio* to, const struct bio* from, int flag) {
  if (test_bit(flag, &from->bi_flags)) {
    set_bit(flag, &to->bi_flags);
  } else {
    clear_bit(flag, &to->bi_flags);
  }
}

int kv_cipherEndIo(struct bio* bio, unsigned int bytes_done, int error) {
  kvat_crypt_request* req = static_cast<kvat_crypt_request*>(bio->bi_private);
  struct bio* org = req->org_bio;

  // Before the submitter's bio is ended with the same bytes and error, it takes the cipher bio's
  // segment counts and these three flags.
  org->bi_phys_segments = req->bio->bi_phys_segments;
  org->bi_hw_segments = req->bio->bi_hw_segments;
  kv_copyBioFlag(org, req->bio, BIO_SEG_VALID);
  kv_copyBioFlag(org, req->bio, BIO_UPTODATE);
  kv_copyBioFlag(org, req->bio, BIO_RW_BLOCK);
  bio_endio(org, bytes_done, error);

  // After a partial completion the cipher bio, its pages and the request stay alive. They are
  // released only once all of it is done.
  if (bio->bi_size) return 0;

  // Only a write's copy owns its pages. A read's clone shares the submitter's pages, so only the
  // bio is put.
  if (bio_data_dir(bio) == WRITE) {
    for (unsigned int i = bio->bi_idx; i < bio->bi_vcnt; i++) kv_freePage(bio->bi_io_vec[i].bv_page);
  }
  bio_put(bio);
  kv_freeCryptRequest(req);
  return 0;
}

int kv_cipherEndIoWrite(struct bio* bio, unsigned int bytes_done, int error) {
  return kv_cipherEndIo(bio, bytes_done, error);
}

int kv_cipherEndIoRead(struct bio* bio, unsigned int bytes_done, int error) {
  if (error) return kv_cipherEndIo(bio, bytes_done, error);
  kvat_crypt_request* req = static_cast<kvat_crypt_request*>(bio->bi_private);
  req->bytes += bytes_done;
  req->error = 0;
  // A read is queued for decryption only when the whole clone is in. kv_completeRead then ends it
  // with the bytes summed here. An error ends it at once.
  if (bio->bi_size == 0) kv_addCryptRequest(&crypt_queue, req);
  return 0;
}

void kv_completeRead(kvat_crypt_request* req) { kv_cipherEndIo(req->bio, req->bytes, req->error); }
