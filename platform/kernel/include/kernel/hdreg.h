// Drive geometry request.
#pragma once

#define HDIO_GETGEO 0x0301

// Native layout (pointers and longs are 64 bits wide here).
struct hd_geometry {
  unsigned char heads;
  unsigned char sectors;   // per track
  unsigned short cylinders;
  unsigned long start;     // first sector of the partition, 0 for a whole disk
};
