// usb-storage's record of one mass-storage interface, as the rest of the kernel
// reaches it.
//
// usb-storage binds the mass-storage interfaces (class 8) of the devices that appear:
// the interface's driver is the one named "usb-storage", and its driver data is the
// interface's us_data.  For each it makes one SCSI host; all of them share one host
// template, named "usb-storage", whose `present` counts them.  The us_data lives in
// its host's hostdata, at the start, so the host is container_of(us, struct Scsi_Host,
// hostdata).  Each logical unit is a scsi_device of that host (removable); once the
// device has settled (a delay after it appeared), sd gives every disk unit a gendisk
// on the SCSI disk majors, with the unit's scsi_device as its driver-model device and
// its queue's queuedata.
//
// When the device goes, usb-storage fails the commands still outstanding, sd removes
// the gendisks, then the interface is unbound and the host removed and freed; the
// USB device is freed last.
//
// usb-storage changes what a walker of the block subsystem's list follows from a disk
// (the interface's binding, the hosts and the template's count) only while it holds
// the block subsystem's semaphore for writing, as add_disk and del_gendisk do.  Code
// that holds it for reading therefore sees each usb-storage device either whole or
// not at all, and the USB core frees a device that left its port only after such
// readers are gone.
#pragma once

#include "kernel/usb.h"

// Interface subclasses: the command set the device speaks.
#define US_SC_RBC 0x01     // reduced block commands (flash)
#define US_SC_8020 0x02    // SFF-8020i, ATAPI (CD-ROMs)
#define US_SC_QIC 0x03     // QIC-157 (tapes)
#define US_SC_UFI 0x04     // UFI (floppy drives)
#define US_SC_8070 0x05    // SFF-8070i (removable disks)
#define US_SC_SCSI 0x06    // transparent SCSI
#define US_SC_ISD200 0x07  // ISD200 ATA bridge

// Interface protocols: the transport.
#define US_PR_CBI 0x00   // control/bulk/interrupt with command completion interrupt
#define US_PR_CB 0x01    // control/bulk/interrupt without it
#define US_PR_BULK 0x50  // bulk only

// Bit numbers in us_data.flags.
#define US_FLIDX_DISCONNECTING 20  // the device is going: no new commands

struct us_data {
  struct usb_device* pusb_dev;      // the device (the record holds a reference)
  struct usb_interface* pusb_intf;  // the interface it drives
  unsigned long flags;              // changed with set_bit / clear_bit
  const char* transport_name;
  const char* protocol_name;
  u8 subclass;
  u8 protocol;
  u8 max_lun;  // highest logical unit number
  u8 ifnum;
};
