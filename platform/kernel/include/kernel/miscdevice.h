// Misc character devices: major 10, one minor each.
//
// misc_register gives -EBUSY when the minor is taken and makes the node /dev/<name>
// appear when none exists; misc_deregister gives -EINVAL for a device that is not
// registered.  Opening a node of major 10 finds the registered minor (-ENODEV when
// there is none), takes a reference on fops->owner for as long as the file is open
// and calls fops->open when there is one; every later call on the file goes to the
// device's fops (ioctl with the caller's argument as it came).
#pragma once

#include "kernel/vfs.h"

#define MISC_MAJOR 10

struct miscdevice {
  int minor;
  const char* name;
  const struct file_operations* fops;
};

int misc_register(struct miscdevice* misc);
int misc_deregister(struct miscdevice* misc);
