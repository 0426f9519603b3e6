// Sectors that are not encrypted on a managed disk, and the update window that gives
// raw accesses a plain path.
#pragma once

#include <kernel/types.h>

struct kvat_device;

// Classification of one absolute sector; the first rule that applies wins.
enum kvat_sector_code {
  KVAT_SECTOR_CRYPT = 0,              // encrypted on disk
  KVAT_SECTOR_INSTALL_TRACK = 1,      // first track of the installation disk
  KVAT_SECTOR_FIRST_TRACK = 2,        // first track of another disk, except sector 1
  KVAT_SECTOR_MBR_TABLE = 3,          // sector 1 of another disk
  KVAT_SECTOR_EXTENDED_TABLE = 4,     // an extended partition table
  KVAT_SECTOR_LOADER_FILE = 5,        // the loader's code, logo or user file
  KVAT_SECTOR_PLAIN_DEVICE = 7,       // a device kept plain
  KVAT_SECTOR_UPDATE_AREA = 8,        // inside the open update window
  KVAT_SECTOR_NOT_YET_ENCRYPTED = 9,  // beyond the border of a background encryption
  KVAT_SECTOR_ALREADY_DECRYPTED = 10, // before the border of a background decryption
  // Never a classification: what the walk gives the binding's record of a written
  // sector 0 whose table must not reach the disk (kv_refusedTableWrite).
  KVAT_SECTOR_REFUSED_TABLE = 11,
};

// The code of `sector` (absolute from the start of the whole disk) on the record, for
// I/O of the calling task; direct_disc_access is non-zero when the request addresses
// the whole disk.  The update window counts only for the task that opened it.
int kv_checkExceptionSector(sector_t sector, struct kvat_device* cdev, int direct_disc_access);
// The same for a request whose submitter was (raw_access non-zero) or was not the
// window's task, for the tasklet, which classifies other tasks' requests.
int kv_checkRequestSector(sector_t sector, struct kvat_device* cdev, int direct_disc_access, int raw_access);

// Whether the window is open and the calling task opened it: decided when a request
// is submitted and carried in it.
bool kv_ownsUpdateWindow(const struct kvat_device* cdev);
// Whether the sector lies inside the record's open update window, for I/O of the
// calling task.
bool kv_inUpdateWindow(sector_t sector, const struct kvat_device* cdev);
// The same for a request that carries its submitter's kv_ownsUpdateWindow.
bool kv_inRequestWindow(sector_t sector, const struct kvat_device* cdev, int raw_access);

// Opens the record's single update window [sector, sector + length) for the calling
// task; only the low 16 bits of length count and a length of 0 changes nothing.  -1 for
// a null record.
int kv_enableUpdateMode(struct kvat_device* cdev, u32 sector, u32 length);
// Closes the window (its start sector is kept).  -1 for a null record.
int kv_disableUpdateMode(struct kvat_device* cdev);
