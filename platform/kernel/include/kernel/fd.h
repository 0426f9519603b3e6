// Floppy drives: major 2, and how a minor names a drive and a format.
//
// Drives 0 to 3 sit on the first controller (minors 0 to 3), drives 4 to 7 on the
// second (minors 128 to 131): the drive is in bits 0-1 and 7 of the minor.  Bits 2-6
// name a format (0: the medium's own); every format minor of a drive opens that
// drive's one gendisk, as the whole disk, with the minor it was opened by.
#pragma once

#define FLOPPY_MAJOR 2
#define N_DRIVE 8
#define N_FLOPPY_FORMATS 32

// The minor bits that name the drive: a minor m belongs to the drive whose base minor
// is m & FD_DRIVE_MINOR_MASK.
#define FD_DRIVE_MINOR_MASK 0x83

static inline int fd_drive(unsigned minor) { return static_cast<int>((minor & 3) | ((minor & 0x80) >> 5)); }
static inline int fd_format(unsigned minor) { return static_cast<int>((minor >> 2) & 0x1F); }
static inline unsigned fd_minor(int drive, int format) {
  return (static_cast<unsigned>(drive) & 3) | ((static_cast<unsigned>(drive) & 4) << 5) |
         ((static_cast<unsigned>(format) & 0x1F) << 2);
}

// The formats of the usual device nodes: /dev/fd0u1440 is drive 0 in format 7,
// minor 28.
struct floppy_format {
  const char* name;      // the node's suffix: "u1440"
  unsigned int sectors;  // capacity in 512-byte sectors
};

inline constexpr struct floppy_format floppy_formats[] = {
    {nullptr, 0},     {"d360", 720},   {"h1200", 2400}, {"u360", 720},
    {"u720", 1440},   {"h360", 720},   {"h720", 1440},  {"u1440", 2880},
    {"u2880", 5760},
};
