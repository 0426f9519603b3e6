// What the removable-media code asks of a 2.4 kernel about a medium: whether it is
// partitioned, from the partition table the kernel read off it, and no invalidation,
// which the kernel does not offer a module.
#include <kernel/genhd24.h>

#include "kvat/binding.h"
#include "kvat/removable_media.h"

int kv_checkForPartitions(kv_gendisk* gd, int first_minor) {
  if (!gd) return -1;
  if (gd->max_p <= 3) return 0;
  // Partition 4 alone does not count: only the first three entries are looked at.
  for (int p = 1; p <= 3; p++) {
    const struct hd_struct24& part = gd->part[first_minor + p];
    if (part.start_sect.load() != 0 || part.nr_sects.load() != 0) return 1;
  }
  return 0;
}

int kv_invalidateDevice(kvat_device* /*cdev*/) { return 0; }
