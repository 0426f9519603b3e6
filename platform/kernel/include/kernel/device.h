// The driver model's device: the link from a gendisk to the bus-specific record of
// the drive behind it (driverfs_dev).
#pragma once

#include "kernel/types.h"

#define BUS_ID_SIZE 20

struct device {
  struct device* parent;
  char bus_id[BUS_ID_SIZE];
  void* driver_data;  // the bus driver's own record
};

static inline void* dev_get_drvdata(struct device* dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device* dev, void* data) { dev->driver_data = data; }
