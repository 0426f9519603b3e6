// Removable media and the block devices over them.
//
// A drive with removable media tells the block layer through its operations that the
// medium changed (media_changed) and re-reads its capacity (revalidate_disk).  The
// drivers of such drives call check_disk_change when their disk is opened; so does
// anyone who wants the block layer to notice a change now.
#pragma once

#include "kernel/fs.h"

// When the disk's driver reports a changed medium: drops what the block layer holds
// of the old one, revalidates the disk and, for a disk with partitions, marks the
// partition table to be read again at the next open.  1 when the medium changed,
// else 0.  The device must be open.
int check_disk_change(struct block_device* bdev);

// Drops the block layer's cached data of the device: the pages of its page cache
// (kernel/pagemap.h), whose writes are started when they are written, so that nothing
// waits to be written back; `destroy_dirty_buffers` says whether unwritten data may
// be thrown away.
void invalidate_bdev(struct block_device* bdev, int destroy_dirty_buffers);
