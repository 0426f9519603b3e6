// The control requests that act on disks, files and device records.
//
// Raw sector accesses open a one-sector update window on the disk's or drive's record
// so that the access bypasses the encryption and every exception rule.  Only that
// sector passes plain: a file system mounted on the same encrypted diskette goes on
// being encrypted meanwhile.  The window belongs to the record, so two raw accesses to one disk
// must not overlap: one would close the other's window, and its write would be
// dropped or its read redirected while the caller is told it went through.  They are
// serialised per record.
#include "abi/sector.h"
#include "kvat/device_requests.h"

#include <kernel/genhd.h>
#include <kernel/mm.h>
#include <kernel/sched.h>
#include <kernel/vfs.h>
#include <kernel/wait.h>

#include "kvat/binding.h"
#include "kvat/control_device.h"
#include "kvat/device.h"
#include "kvat/exceptions.h"
#include "kvat/hd_scan.h"
#include "kvat/kelvatra.h"
#include "kvat/removable_media.h"

// ---------------------------------------------------------------------------------
// Raw-access locks: a small set of mutexes chosen by the record's address.  Records
// that share a slot merely wait for each other.

#define KVAT_RAW_ACCESS_LOCKS 16
static_assert((KVAT_RAW_ACCESS_LOCKS & (KVAT_RAW_ACCESS_LOCKS - 1)) == 0);

#define KV_UNLOCKED {1}
static struct semaphore kv_rawAccessLocks[KVAT_RAW_ACCESS_LOCKS] = {
    KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED,
    KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED,
    KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED, KV_UNLOCKED};
#undef KV_UNLOCKED

static struct semaphore* kv_rawAccessLock(const kvat_device* cdev) {
  const u64 address = reinterpret_cast<uintptr_t>(cdev);
  return &kv_rawAccessLocks[((address >> 4) * 0x9E3779B97F4A7C15ull) >> 60 &
                            (KVAT_RAW_ACCESS_LOCKS - 1)];
}

void kv_lockRawAccess(kvat_device* cdev) { down(kv_rawAccessLock(cdev)); }
void kv_unlockRawAccess(kvat_device* cdev) { up(kv_rawAccessLock(cdev)); }

kvat_device* kv_getLockedRecord(unsigned int major, unsigned int minor) {
  kvat_device* cdev = kv_selectHdFd(static_cast<int>(major), static_cast<int>(minor));
  while (cdev) {
    kv_lockRawAccess(cdev);
    // Still listed once locked: whoever removes it waits for the lock before freeing.
    kvat_device* again = kv_selectHdFd(static_cast<int>(major), static_cast<int>(minor));
    if (again == cdev) return cdev;
    kv_unlockRawAccess(cdev);
    cdev = again;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Raw sectors

static unsigned int kv_inodeMajor(const struct inode* inode) { return MAJOR(inode->i_rdev); }
static unsigned int kv_inodeMinor(const struct inode* inode) { return inode->i_rdev & 0xFFFF; }

// How a raw access gets past the record's encryption and exception rules.
struct kvat_raw_window {
  kvat_device* cdev;  // locked; null for a node without record
};

static kvat_raw_window kv_openRawWindow(const struct inode* inode, u32 sector) {
  kvat_raw_window window{kv_getLockedRecord(kv_inodeMajor(inode), kv_inodeMinor(inode))};
  if (window.cdev) kv_enableUpdateMode(window.cdev, sector, 1);
  return window;
}

static void kv_closeRawWindow(const kvat_raw_window& window) {
  if (!window.cdev) return;
  kv_disableUpdateMode(window.cdev);
  kv_unlockRawAccess(window.cdev);
}

// Opens the node's block device for one raw transfer; null when fd names no block
// node or it cannot be opened.  The file stays pinned in *file.
static struct block_device* kv_openRawNode(int fd, u8 mode, struct file** file,
                                           struct inode** inode) {
  *inode = kv_getInodeByFd(fd, file);
  if (!*inode) return nullptr;
  return kv_openDev((*inode)->i_rdev, mode);
}

int kv_getSectorData(int fd, u32 sector, void* destination) {
  struct file* file;
  struct inode* inode;
  struct block_device* bdev = kv_openRawNode(fd, FMODE_READ, &file, &inode);
  int result = -1;
  if (bdev) {
    const kvat_raw_window window = kv_openRawWindow(inode, sector);
    struct page* page = nullptr;
    void* data = kv_readSector(bdev, sector, &page);
    kv_closeRawWindow(window);
    if (data) {
      memcpy(destination, data, KVAT_SECTOR_SIZE);
      kv_releaseSectorPage(page);
      result = 0;
    }
    kv_closeDev(bdev);
  }
  if (file) fput(file);
  return result;
}

int kv_putSectorData(int fd, u32 sector, const void* source) {
  struct file* file;
  struct inode* inode;
  struct block_device* bdev = kv_openRawNode(fd, FMODE_READ | FMODE_WRITE, &file, &inode);
  int result = -1;
  if (bdev) {
    const kvat_raw_window window = kv_openRawWindow(inode, sector);
    result = kv_writeSector(bdev, sector, source, KVAT_SECTOR_SIZE);
    kv_closeRawWindow(window);
    kv_closeDev(bdev);
  }
  if (file) fput(file);
  return result;
}

// The record of the node fd names, locked; null when there is none.  The file stays
// pinned in *file (null when fd names no file).
static kvat_device* kv_getLockedRecordOfFd(int fd, struct file** file) {
  struct inode* inode = kv_getInodeByFd(fd, file);
  return inode ? kv_getLockedRecord(kv_inodeMajor(inode), kv_inodeMinor(inode)) : nullptr;
}

// ---------------------------------------------------------------------------------
// Loader files and protection

int kv_updateKelvatraTable(int fd, int kind, u32 start_sector_low, u32 start_sector_high,
                           u32 length) {
  struct file* file;
  kvat_device* cdev = kv_getLockedRecordOfFd(fd, &file);
  int result = -1;
  if (cdev) {
    kvat_files_info& files = cdev->exception_kvat_files;
    u64* start = nullptr;
    u16* stored_length = nullptr;
    switch (kind) {
      case 1:
        start = &files.code_start_sector;
        stored_length = &files.code_length;
        break;
      case 2:
        start = &files.logo_start_sector;
        stored_length = &files.logo_length;
        break;
      case 4:
        start = &files.user_start_sector;
        stored_length = &files.user_length;
        break;
      default:
        break;
    }
    if (start) {
      // The request path classifies sectors against these without a lock.
      __atomic_store_n(start, (static_cast<u64>(start_sector_high) << 32) | start_sector_low,
                       __ATOMIC_RELAXED);
      __atomic_store_n(stored_length, static_cast<u16>(length), __ATOMIC_RELAXED);
      result = 0;
    }
    kv_unlockRawAccess(cdev);
  }
  if (file) fput(file);
  return result;
}

int kv_fileImmutable(int fd, int set) {
  struct file* file;
  struct inode* inode = kv_getInodeByFd(fd, &file);
  int result = -1;
  if (inode) {
    if (set) {
      inode->i_flags.fetch_or(S_IMMUTABLE);
    } else {
      inode->i_flags.fetch_and(~static_cast<unsigned int>(S_IMMUTABLE));
    }
    mark_inode_dirty(inode);
    result = 0;
  }
  if (file) fput(file);
  return result;
}

// ---------------------------------------------------------------------------------
// Where a file's data lies

u64 kv_getSectorOffset(int fd) {
  struct file* file = cd_getFileStructByFd(fd);
  if (!file) return 0;
  u64 offset = 0;
  struct vfsmount* mnt = file->f_vfsmnt;
  struct block_device* bdev = mnt && mnt->mnt_sb ? mnt->mnt_sb->s_bdev : nullptr;
  if (bdev && bdev->bd_contains && bdev->bd_contains != bdev) offset = get_start_sect(bdev);
  fput(file);
  return offset;
}

int kv_compareSector(struct block_device* bdev, u32 sector, const void* buffer, u32 length) {
  struct page* page = nullptr;
  const void* data = kv_readSector(bdev, sector, &page);
  if (!data) return -1;
  const u32 compared = length < KVAT_SECTOR_SIZE ? length : KVAT_SECTOR_SIZE;
  const int result = memcmp(data, buffer, compared) != 0 ? 1 : 0;
  kv_releaseSectorPage(page);
  return result;
}

int kv_checkFileData(int fd, u32 block, u32 blocks, const void* expected, u32 size) {
  struct file* file;
  struct dentry* dentry = kv_getDentryByFd(fd, &file);
  struct inode* inode = dentry ? dentry->d_inode : nullptr;
  struct super_block* sb = dentry ? dentry->d_sb : nullptr;
  int result = -1;
  if (inode && sb && sb->s_blocksize > 0 && sb->s_bdev) {
    // Sectors of the file system's own block device, so partition-relative.
    const u64 first = static_cast<u64>(block) * sb->s_blocksize / KVAT_SECTOR_SIZE;
    const u64 count = static_cast<u64>(blocks) * sb->s_blocksize / KVAT_SECTOR_SIZE;
    const u8* bytes = static_cast<const u8*>(expected);
    result = 0;
    for (u64 i = 0; i < count && KVAT_SECTOR_SIZE * i < size; i++) {
      const u64 offset = KVAT_SECTOR_SIZE * i;
      const u64 sector = first + i;
      const u32 length =
          size - offset < KVAT_SECTOR_SIZE ? static_cast<u32>(size - offset) : KVAT_SECTOR_SIZE;
      // A sector the one-sector road cannot address is as unreadable as a failed one:
      // either way nothing says it holds the expected bytes.
      const int compared = sector > 0xFFFFFFFFull
                               ? -1
                               : kv_compareSector(sb->s_bdev, static_cast<u32>(sector),
                                                  bytes + offset, length);
      if (compared != 0) {
        result = static_cast<int>(i) + 1;
        break;
      }
    }
  }
  if (file) fput(file);
  return result;
}

// ---------------------------------------------------------------------------------
// Diskettes and removable media

static void kv_setState(kvat_device* cdev, u32 state) {
  const unsigned plain = state == KELVATRA_HD_PLAIN ? 1 : 0;
  kv_changeFlags(cdev, [plain](kvat_device_flags& f) { f.is_plain = plain; });
  kv_setEncryptionStatus(cdev, static_cast<u8>(state));
}

// The switch proper, with the record locked.
static int kv_switchState(kvat_device* cdev, u32 state) {
  const kvat_device_flags flags = kv_getFlags(cdev);
  if (!flags.is_floppy && !flags.is_removable_device) return -1;
  if (kv_isMounted(cdev) != 0) return -1;
  if (flags.is_floppy) {
    if (!kv_getGenericFlags().change_diskette_encryption_allowed) return -1;
    if (state != KELVATRA_HD_PLAIN && state != KELVATRA_HD_CRYPTED) return -1;
    kv_setState(cdev, state);
    return 0;
  }
  if (!kv_getGenericFlags().change_removable_media_encryption_allowed) return -1;
  if (state != KELVATRA_HD_PLAIN && state != KELVATRA_HD_CRYPTED) return -1;
  // Until the polling thread has looked at a new USB medium (its partitions, its table)
  // it would overrule the switch with what it finds: data written in between under the
  // switched state would then be read in the other.  The caller may try again later.
  if (cdev->type == KVAT_DEV_TYPE_USB_STORAGE &&
      !__atomic_load_n(&cdev->private_.usb.detection_ready, __ATOMIC_ACQUIRE))
    return -1;
  // The switch is for the medium in the drive now: a change noticed from here on leaves
  // the next one undecided, not in the state asked for this one.
  const u32 medium = __atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE);
  // A medium that came since the record was decided (a card put in) is looked at first:
  // its partitions decide whether the new state goes into a table on it, and a table
  // it carries may already say the state asked for.
  if (__atomic_exchange_n(&cdev->medium_changed, u8{0}, __ATOMIC_ACQ_REL) && kv_checkCryptStateRd(cdev) != 0)
    return -1;
  // An undecided medium is decided by the switch, even to the state it is shown in.
  if (state == kv_getEncryptionStatus(cdev) && !kv_getFlags(cdev).undecided) return 0;
  // Nor does a medium that came meanwhile get the table meant for the one before.
  if (__atomic_load_n(&cdev->medium_changes, __ATOMIC_ACQUIRE) != medium) return -1;
  if (kv_modifyRdSectorLocked(cdev, state == KELVATRA_HD_PLAIN) != 0) return -1;
  if (!kv_decideMedium(cdev, state == KELVATRA_HD_PLAIN, medium)) return -1;
  // Pages and partitions seen in the old state must not be used in the new one.
  kv_invalidateDevice(cdev);
  return 0;
}

int kv_modifyCryptDeviceState(int fd, u32 state) {
  struct file* file;
  kvat_device* cdev = kv_getLockedRecordOfFd(fd, &file);
  int result = -1;
  if (cdev) {
    result = kv_switchState(cdev, state);
    kv_unlockRawAccess(cdev);
  }
  if (file) fput(file);
  return result;
}
