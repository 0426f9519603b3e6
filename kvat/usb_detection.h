// USB detection: the PCI scan for USB host controllers, the polling thread "kvat_rd"
// and its passes over the kernel's disks, which find the usb-storage disks and the USB
// interface behind each and have their records created, decided and removed.
#pragma once

#include <kernel/kobject.h>
#include <kernel/list.h>
#include <kernel/scsi.h>
#include <kernel/types.h>
#include <kernel/usb.h>
#include <kernel/usb_storage.h>

#include "kvat/kelvatra.h"

// The thread's start record, copied by the thread.
struct kvat_rd_kthread_param {
  void* rd_crypt_parameter;
  void* fd_crypt_parameter;
  u8 rd_algorithm;
  u8 fd_algorithm;
  u8 period;         // tenths of a second between passes
  int thread_state;  // 0 started, 1 the thread failed
  struct subsystem* block_subsys;
};

// The head of the kernel's list of USB busses, once found; null until then.
extern struct list_head* usb_buslist;
// Pid of the thread, 0 while none runs.
extern int thread_pid;

// Sets bit 6 (UHCI) and bit 7 (OHCI) of the generic flags from the PCI bus: 0, or -1
// when there is neither.
int kv_scanPci(kvat_generic_data* generic);
// hd_scan.h declares kv_checkForScsiRd.
int kv_getUsbBusList(struct list_head** head);
// Searches below the hub for the mass-storage interface driven by usb-storage through
// this SCSI host (of this template): 0 with its 9-byte descriptor, or -1.
int kv_scanUsbBus(struct usb_device* hub, struct scsi_host_template* hostt, struct Scsi_Host* host,
                  u8* interface_descriptor);
int kv_findCorrespondingUsbDevice(struct list_head* bus_list, struct scsi_host_template* hostt,
                                  struct Scsi_Host* host, u8* interface_descriptor);
struct Scsi_Host* us_to_host(struct us_data* us);
// The SCSI host behind a SCSI disk, or null when a link is missing.
struct Scsi_Host* kv_scsiHostOf(struct gendisk* gd);
// Records a pass takes out of reach now and frees after its walk: one record; the USB
// records of a list (`stale_before`: only those no pass has seen since then); and the
// freeing of what was taken out.
void kv_dropRecord(struct kvat_device* cdev, struct list_head* gone);
void kv_dropUsbRecords(struct kvat_device* (*first)(void),
                       struct kvat_device* (*next)(struct kvat_device*), const u32* stale_before,
                       struct list_head* gone);
void kv_freeDropped(struct list_head* gone);
// One pass (the binding's: the kernels list their disks differently): 0, or -1 when a
// new record could not be created.
int kv_scanScsiRd(struct list_head* bus_list, struct subsystem* subsys, u8 rd_algorithm,
                  void* rd_crypt_parameter, u8 fd_algorithm, void* fd_crypt_parameter);
int kv_kthread(void* arg);
// Starts the thread and waits until it runs: 0, or -1.
int kv_initRd(struct subsystem* subsys, u8 rd_algorithm, void* rd_crypt_parameter, u8 fd_algorithm,
              void* fd_crypt_parameter);
// Stops the thread and waits for its end: -1 when none runs, else the result of the
// kill signal.
int kv_exitRd(void);
// Removes every USB record (after the thread has stopped).
void kv_removeAllRd(void);
