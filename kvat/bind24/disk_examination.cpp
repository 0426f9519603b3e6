// Disks as a 2.4 kernel knows them: one gendisk per major, asked for by device
// number, whose units the scan walks.
#include "kvat/binding.h"

// The kernel's per-major disk tables are not offered to this build yet: no disk is
// found, and the scan takes none.
bool kv_lookUpDiskSet(void) { return true; }

bool kv_diskSetKnown(void) { return false; }

struct gendisk* kv_findGendisk(int /*major*/, int /*minor*/) { return nullptr; }

int kv_scanHdMajor(int /*major*/, int /*type*/, u8 /*algo_hd*/, void* /*crypt_parameter_hd*/,
                   u8 /*algo_rd*/, void* /*crypt_parameter_rd*/, u8 /*algo_fd*/,
                   void* /*crypt_parameter_fd*/) {
  return 0;
}
