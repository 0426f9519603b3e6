// One-sector I/O of a 2.4 kernel, through the block device's page cache.
#include "kvat/binding.h"

// The block device's page cache is not offered to this build yet: every one-sector
// access fails.
void* kv_readSector(struct block_device* /*bdev*/, u32 /*sector*/, struct page** page) {
  if (page) *page = nullptr;
  return nullptr;
}

void kv_releaseSectorPage(struct page* /*page*/) {}

int kv_writeSector(struct block_device* /*bdev*/, u32 /*sector*/, const void* /*buffer*/, int /*size*/) {
  return -1;
}
