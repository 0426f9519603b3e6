#include "lib/state_changes.h"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "abi/control.h"
#include "abi/handover_block.h"
#include "abi/ids.h"
#include "abi/product_table.h"
#include "abi/removable_table.h"
#include "abi/sector.h"
#include "lib/boot_sectors.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/installation_lock.h"
#include "lib/key_backup.h"
#include "lib/log.h"
#include "lib/mbr_table.h"
#include "lib/status_report.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// The most sectors a disk may have for the loader to convert it: the product table
// records a conversion's border in 32 bits.
constexpr std::uint64_t kLoaderSectorLimit = std::uint64_t{1} << 32;

// Whether the loader can carry a disk from `current` to `next`.  A background request
// may only be taken back before the loader has converted its first sector.
bool transitionAllowed(int current, int next, std::uint32_t nextSectorToCrypt) {
  switch (current) {
    case KELVATRA_HD_PLAIN: return next == 1 || next == 4;
    case KELVATRA_HD_ENCRYPTION_REQUESTED: return next == 0 || next == 4;
    case KELVATRA_HD_DECRYPTION_REQUESTED: return next == 3 || next == 5;
    case KELVATRA_HD_CRYPTED: return next == 2 || next == 5;
    case KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED:
      return (next == 0 || next == 1) && nextSectorToCrypt == 0;
    case KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED:
      return (next == 2 || next == 3) && nextSectorToCrypt == 0;
    default: return false;
  }
}

// A device node with no disk behind it (or none that answers) says so in the system's
// words; one that opens but cannot be read, in ours.
void sayWhyUnreadable(const char* device) {
  kvat_sayWhySectorUnreadable(device, "Unable to read sector " + std::to_string(KVAT_BOOT_SECTOR_TABLE) + " of \"" +
                                          device + "\"!\n");
}

// Why the driver refused to switch a medium, as far as can be told from here: a medium
// that takes no write says so in the system's words; otherwise the driver's reasons.
void sayWhySwitchRefused(const char* device) {
  if (kvat_sayWhyNodeDoesNotOpen(device, sys::kReadWrite)) return;
  std::fprintf(sys::err(),
               "The driver refused the switch of \"%s\": its medium is mounted or not yet looked at (try again in a "
               "few seconds), or the policy forbids it.\n",
               device);
}

// Saves a sector into a new file (mode 0600) that must not exist yet: an older save
// is never replaced.  0, or the system's error number (a short write is a full disk).
int saveToNewFile(const std::string& path, const std::uint8_t* sector) {
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kExclusive, 0600);
  if (!fd) return fd.error();
  auto written = sys::write(*fd, std::as_bytes(std::span(sector, KVAT_SECTOR_SIZE)));
  int failed = 0;
  if (!written) {
    failed = written.error();
  } else if (*written != KVAT_SECTOR_SIZE) {
    failed = ENOSPC;
  } else if (kvat_flushNewFile(*fd, path.c_str()) != 0) {
    // Flushed before the table goes into the sectors: a power cut must find them in
    // the file, not whatever a later write put into blocks the file system never saw
    // taken.
    failed = EIO;
  }
  auto closed = sys::close(*fd);
  if (failed == 0 && !closed) failed = closed.error();
  // A save cut short is no save, and its name would refuse the next one.
  if (failed != 0) (void)sys::unlink(path);
  return failed;
}

// Before a fresh table goes into sectors 1 and 3 of a disk without one, what they held
// goes into the backup files "<sector_1>.<disk>" and "<sector_3>.<disk>".  Both saves
// must succeed: whatever the disk kept there (a boot loader's embedded stage, say)
// would otherwise be gone.
int saveTableSectors(const kvat_config* config, const char* device, const char* base,
                     const std::uint8_t* sector1) {
  std::uint8_t sector3[KVAT_SECTOR_SIZE];
  if (kvat_readSector(device, KVAT_BOOT_SECTOR_TABLE_COPY, sector3) != 0) {
    kvat_logMessage("kvat_changeHdEncryptionStatus(): unable to read \"%s\"\n", device);
    return -1;
  }
  const struct {
    const char* stem;
    const char* fallback;
    const std::uint8_t* data;
  } saves[] = {{config->sector_1, KVAT_DEFAULT_SECTOR_1, sector1},
               {config->sector_3, KVAT_DEFAULT_SECTOR_3, sector3}};
  std::string saved;  // the first save, taken back when the second fails
  for (const auto& save : saves) {
    const std::string path = std::string(save.stem != nullptr ? save.stem : save.fallback) + "." + base;
    // The system's reason follows: an older save of the same name (File exists) is
    // kept, and the administrator decides what becomes of it.
    if (kvat_isCutShortSave(path.c_str())) (void)sys::unlink(path);
    const int failed = path.size() > 4095 ? ENAMETOOLONG : saveToNewFile(path, save.data);
    if (failed != 0) {
      std::fprintf(sys::err(), "Unable to save the sector backup file \"%s\"!\n", path.c_str());
      sys::perror(path.c_str(), failed);
      kvat_logMessage("kvat_changeHdEncryptionStatus(): unable to save \"%s\"\n", path.c_str());
      if (!saved.empty()) (void)sys::unlink(saved);
      return -1;
    }
    saved = path;
  }
  return 0;
}

int writeTableSectors(const char* device, const std::uint8_t* sector) {
  if (kvat_writeSector(device, KVAT_BOOT_SECTOR_TABLE, sector) != 0) {
    std::fprintf(sys::err(), "unable to write to (%s)!\n", device);
    kvat_logMessage("kvat_changeHdEncryptionStatus(): unable to write Kelvatra sector to \"%s\"!\n", device);
    return -1;
  }
  if (kvat_writeSector(device, KVAT_BOOT_SECTOR_TABLE_COPY, sector) != 0) {
    std::fprintf(sys::err(), "unable to write to (%s)!\n", device);
    kvat_logMessage("kvat_changeHdEncryptionStatus(): unable to write backup Kelvatra sector to \"%s\"!\n",
                    device);
    return -1;
  }
  return 0;
}

int invalidNewState(int state) {
  kvat_logMessage("kvat_changeHdEncryptionStatus(): invalid new status %d!\n", state);
  return -1;
}

// The loader converts fixed hard disks only.  A product table on a diskette or a removable
// medium would promise a conversion that never comes, and on a diskette it lands in the
// file system's first sectors.  Those are switched through the driver instead: the
// options that do it, or null for a hard disk.  A removable medium is known as such only
// once the driver has taken it.
const char* switchedInstead(const char* device) {
  auto st = sys::stat(device);
  if (st && kvat_isFloppyNode(st->rdev)) return "--floppy_encrypted or --floppy_plain";
  kvat_crypt_device_info info{};
  if (kvat_getCryptDeviceInfo(device, &info) != KVAT_CDI_VALID) return nullptr;
  const kvat_device_flags flags = std::bit_cast<kvat_device_flags>(info.flags);
  if (flags.is_floppy) return "--floppy_encrypted or --floppy_plain";
  if (flags.is_removable_device) return "--device_encrypted or --device_plain";
  return nullptr;
}

bool isEncryptionRequest(int state) {
  return state == KELVATRA_HD_ENCRYPTION_REQUESTED || state == KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED;
}

// Whether the loader's encryption would leave data of the disk plain or overwrite it:
// it converts only a disk with a first partition (on any other, sectors 1 and 3 belong to
// what fills the whole disk: a FAT's first sector, the second half of an ext2
// superblock), and it keeps the first track plain, where a partition that begins there
// would keep its first sectors (a FAT's directory, say) in the clear.  Said as the table
// logic's refusals are.
bool refusedLayout(const char* device, bool sayWhy) {
  std::uint8_t mbr[KVAT_SECTOR_SIZE];
  if (kvat_readSector(device, KVAT_BOOT_SECTOR_MBR, mbr) != 0 || !kvat_hasFirstPartition(mbr)) {
    kvat_logMessage("kvat_changeHdEncryptionStatus(): device \"%s\" has no first partition\n", device);
    if (sayWhy)
      std::fprintf(sys::err(),
                   "\"%s\" has no partition table with a first partition, and the loader encrypts only disks "
                   "that have one: nothing written!\n",
                   device);
    return true;
  }
  // The loader refuses at every boot what it cannot convert, and a refused boot disk
  // does not start: the request must not be recorded for it.  It counts a disk's
  // sectors in 32 bits, and keeps sectors 0 to 7 plain only as part of the first track.
  // Of a disk that lies within that track it encrypts nothing, yet records it encrypted.
  if (auto opened = sys::open(device, sys::kReadOnly)) {
    sys::UniqueFd node(*opened);
    const auto end = sys::lseek(node.get(), 0, sys::Whence::End);
    const std::uint64_t sectors = end ? static_cast<std::uint64_t>(*end) / KVAT_SECTOR_SIZE : 0;
    if (sectors > kLoaderSectorLimit) {
      kvat_logMessage("kvat_changeHdEncryptionStatus(): device \"%s\" has %llu sectors\n", device,
                      static_cast<unsigned long long>(sectors));
      if (sayWhy)
        std::fprintf(sys::err(),
                     "\"%s\" has %llu sectors, more than the %llu the loader can convert: nothing written!\n", device,
                     static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(kLoaderSectorLimit));
      return true;
    }
    const auto geometry = sys::diskGeometry(node.get());
    if (geometry && geometry->sectors < KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY + 1) {
      kvat_logMessage("kvat_changeHdEncryptionStatus(): first track of \"%s\" has %u sectors\n", device,
                      geometry->sectors);
      if (sayWhy)
        std::fprintf(sys::err(),
                     "The first track of \"%s\" has %u sectors, fewer than the %d at the start of the disk that the "
                     "loader keeps plain for itself: nothing written!\n",
                     device, geometry->sectors, KVAT_BOOT_SECTOR_ORIGINAL_MBR_COPY + 1);
      return true;
    }
    if (geometry && end && sectors <= geometry->sectors) {
      kvat_logMessage("kvat_changeHdEncryptionStatus(): device \"%s\" lies within its first track\n", device);
      if (sayWhy)
        std::fprintf(sys::err(),
                     "\"%s\" has %llu sectors, all within its first track of %u, which the loader keeps plain: "
                     "nothing written!\n",
                     device, static_cast<unsigned long long>(sectors), geometry->sectors);
      return true;
    }
  }
  // Without the disk's geometry, at least the table's own sectors must stay clear.
  const kvat_track_partition early = kvat_partitionInFirstTrack(device, mbr, KVAT_BOOT_SECTOR_TABLE_COPY + 1);
  if (early.number == 0) return false;
  const unsigned start = early.first_sector;
  kvat_logMessage("kvat_changeHdEncryptionStatus(): partition %d of \"%s\" begins at sector %u\n", early.number,
                  device, start);
  if (sayWhy)
    std::fprintf(sys::err(),
                 "Partition %d of \"%s\" begins at sector %u, among the first %u sectors of the disk, which the "
                 "loader keeps plain: nothing written!\n",
                 early.number, device, start, static_cast<unsigned>(early.track));
  return true;
}

bool isDecryptionRequest(int state) {
  return state == KELVATRA_HD_DECRYPTION_REQUESTED || state == KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED;
}

// The loader decrypts behind the first track only.  A partition that begins inside it
// was most likely laid out where the disk's first track was shorter (a disk encrypted on
// a SCSI controller and moved to an IDE one, say): there the loader encrypted the
// partition's first sectors, which a decryption here would leave encrypted under a table
// that says plain, the file system lost.  As for an encryption, such a layout is refused.
bool refusedDecryptionLayout(const char* device, bool sayWhy) {
  std::uint8_t mbr[KVAT_SECTOR_SIZE];
  if (kvat_readSector(device, KVAT_BOOT_SECTOR_MBR, mbr) != 0) return false;
  const kvat_track_partition early = kvat_partitionInFirstTrack(device, mbr, KVAT_BOOT_SECTOR_TABLE_COPY + 1);
  if (early.number == 0) return false;
  kvat_logMessage("kvat_changeHdEncryptionStatus(): partition %d of \"%s\" begins at sector %u\n", early.number,
                  device, early.first_sector);
  if (sayWhy)
    std::fprintf(sys::err(),
                 "Partition %d of \"%s\" begins at sector %u, among the first %u sectors of the disk, which the "
                 "loader does not decrypt: if the disk was encrypted where its first track was shorter, the "
                 "partition's first sectors would stay encrypted: nothing written!\n",
                 early.number, device, early.first_sector, static_cast<unsigned>(early.track));
  return true;
}

// The table logic: its refusals go to the log, and with `sayWhy` to the terminal as well,
// for the attempt whose failure the command reports.
int changeHdState(kvat_config* config, int state, bool sayWhy) {
  if (config == nullptr || config->device == nullptr) return -1;
  const char* device = config->device;
  const int kind = kvat_checkDevice(device);
  if (kind < 0) {
    kvat_logMessage("kvat_changeHdEncryptionStatus(): invalid device \"%s\"\n", device);
    if (sayWhy && !kvat_sayWhyNoDisk(device)) sayWhyUnreadable(device);
    return -1;
  }
  if (kind == KVAT_DEVICE_PARTITION) {
    kvat_logMessage("kvat_changeHdEncryptionStatus(): device \"%s\" is a partition\n", device);
    if (sayWhy) std::fprintf(sys::err(), "device %s seems to be a partition!\n", device);
    return -1;
  }
  if (const char* instead = switchedInstead(device)) {
    kvat_logMessage("kvat_changeHdEncryptionStatus(): device \"%s\" is no fixed hard disk\n", device);
    if (sayWhy)
      std::fprintf(sys::err(), "\"%s\" is not a fixed hard disk, and only those are converted by the loader: use %s!\n",
                   device, instead);
    return -1;
  }
  std::uint8_t sector[KVAT_SECTOR_SIZE];
  if (kvat_readSector(device, KVAT_BOOT_SECTOR_TABLE, sector) != 0) {
    kvat_logMessage("kvat_changeHdEncryptionStatus(): unable to read \"%s\"\n", device);
    if (sayWhy) sayWhyUnreadable(device);
    return -1;
  }
  // The mark of an encrypted removable medium is the only record that it is encrypted: a
  // hard disk's table written over it, or a "plain" taken for done, would have its
  // ciphertext read as plain.  A medium is seen as a disk of its own until the driver
  // has taken it, and in installation mode.
  if (kvat_hasRmTableSignature(sector)) {
    kvat_logMessage("kvat_changeHdEncryptionStatus(): device \"%s\" carries a removable medium's table\n", device);
    // Only a driver that runs with the installation's keys ever takes a medium.
    const bool takesMedia = (kvat_getDriverStatus() & KVAT_STATUS_OK) != 0;
    if (sayWhy)
      std::fprintf(sys::err(),
                   "\"%s\" carries the mark of an encrypted removable medium, not a hard disk's table: the driver "
                   "switches such a medium with --device_encrypted or --device_plain once it has taken it, %s. "
                   "Nothing written!\n",
                   device,
                   takesMedia ? "a few seconds after its disk appears"
                              : "which it does only when it runs with the installation's keys");
    return -1;
  }
  KELVATRA_MBR_TABLE table;
  const int found = kvat_mbrTableFromSector(sector, &table);
  if (found < 0) return -1;
  if (found == 0) {
    const int current = table.hd_encryption_status;
    if (current == state) return 0;
    kvat_logMessage("kvat_changeHdEncryptionStatus(): Kelvatra sector found with hd_encryption_status %d\n",
                    current);
    if (current > KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS) {
      kvat_logMessage("kvat_changeHdEncryptionStatus(): current status is invalid!\n");
      if (sayWhy)
        std::fprintf(sys::err(), "The product table of \"%s\" holds an unknown hd_encryption_status (%d)!\n",
                     device, current);
      return -1;
    }
    const bool converting = current >= KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS;
    if (converting)
      kvat_logMessage("kvat_changeHdEncryptionStatus(): current status (%d) not supported!\n", current);
    if (converting || !transitionAllowed(current, state, table.next_sector_to_crypt)) {
      // Every valid state that a request or its taking back cannot leave is one whose
      // conversion the loader has begun.
      if (sayWhy)
        std::fprintf(sys::err(),
                     "The loader is converting \"%s\" (hd_encryption_status %d, next_sector_to_crypt %u): "
                     "no request is taken before it has finished!\n",
                     device, current, static_cast<unsigned>(table.next_sector_to_crypt));
      return invalidNewState(state);
    }
    if (isEncryptionRequest(state) && refusedLayout(device, sayWhy)) return -1;
    if (isDecryptionRequest(state) && refusedDecryptionLayout(device, sayWhy)) return -1;
    table.hd_encryption_status = static_cast<std::uint8_t>(state);
    (void)kvat_mbrTableToSector(&table, sector);
    if (writeTableSectors(device, sector) != 0) return -1;
    kvat_logMessage("kvat_changeHdEncryptionStatus(): status of \"%s\" changed to %d.\n", device, state);
  } else {
    // A disk without a table is plain: nothing to record for a decryption.
    if (state == KELVATRA_HD_PLAIN || state == KELVATRA_HD_DECRYPTION_REQUESTED ||
        state == KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED)
      return 0;
    if (!isEncryptionRequest(state)) return invalidNewState(state);
    if (refusedLayout(device, sayWhy)) return -1;
    const char* slash = std::strrchr(device, '/');
    if (slash == nullptr) {
      std::fprintf(sys::err(), "Device name (%s) must be an absolute path!\n", device);
      kvat_logMessage("kvat_changeHdEncryptionStatus(): unable to get device name of \"%s\"!\n", device);
      return -1;
    }
    if (saveTableSectors(config, device, slash + 1, sector) != 0) return -1;
    (void)kvat_initMbrTable(&table);
    table.hd_encryption_status = static_cast<std::uint8_t>(state);
    (void)kvat_mbrTableToSector(&table, sector);
    if (writeTableSectors(device, sector) != 0) return -1;
    kvat_logMessage(
        "kvat_changeHdEncryptionStatus(): new Kelvatra sector written to \"%s\" with hd_encryption_status %d\n",
        device, state);
  }
  sys::sync();
  return 0;
}

// First the state that takes back a pending opposite request, then the request itself;
// the terminal hears why the request, not the taking back, was refused.
int requestHdState(kvat_config* config, int cancelState, int requestState, const char* rebootLine) {
  kvat_installation_lock lock;
  if (config != nullptr && lock.take(config->device) != 0) return -1;
  if (changeHdState(config, cancelState, false) == 0) return 0;
  if (changeHdState(config, requestState, true) == 0) {
    std::fputs(rebootLine, sys::out());
    return 0;
  }
  std::fprintf(sys::err(), "Unable to change the disk encryption state of device \"%s\"!\n",
               config->device != nullptr ? config->device : "");
  return -1;
}

}  // namespace

int kvat_changeHdEncryptionStatus(kvat_config* config, int state) {
  kvat_installation_lock lock;
  if (config != nullptr && lock.take(config->device) != 0) return -1;
  return changeHdState(config, state, false);
}

int kvat_hdEncrypted(kvat_config* config) {
  return requestHdState(config, KELVATRA_HD_CRYPTED, KELVATRA_HD_ENCRYPTION_REQUESTED,
                        "Please reboot to encrypt the disk.\n");
}

int kvat_hdPlain(kvat_config* config) {
  return requestHdState(config, KELVATRA_HD_PLAIN, KELVATRA_HD_DECRYPTION_REQUESTED,
                        "Please reboot to decrypt the disk.\n");
}

namespace {

int unreachableDevice(const char* device, std::uint8_t state) {
  std::FILE* err = sys::err();
  auto st = sys::stat(device);
  auto opened = sys::open(device, sys::kReadOnly);
  const int error = opened ? 0 : opened.error();
  if (opened) (void)sys::close(*opened);
  // A drive the caller may not open is no empty drive: a disk put in would not help.
  const bool denied = error == EACCES || error == EPERM;
  if (st && kvat_isFloppyNode(st->rdev) && !denied) {
    std::fprintf(err, "For floppy device: please insert a disk and try again\n");
    std::fprintf(err, state == KELVATRA_HD_PLAIN ? " or use option --floppy_plain\n"
                                                 : " or use option --floppy_encrypted\n");
  } else {
    std::fprintf(err, "Unable to access device \"%s\"!\n", device);
    if (error != 0) sys::perror(device, error);
  }
  return -1;
}

}  // namespace

int kvat_changeDeviceEncryptionStatus(kvat_config* config, std::uint8_t state) {
  if (config == nullptr || config->device == nullptr) return -1;
  const char* device = config->device;
  std::FILE* err = sys::err();
  kvat_driver_info driver{};
  if (kvat_getDriverInfo(&driver) != 0) {
    // The information request is silent when the node does not open (it runs at every
    // start): say why here, as the other commands do.
    kvat_sayWhyControlDeviceFails("Unable to access Kelvatra driver!\n");
    return -1;
  }
  kvat_crypt_device_info info{};
  const int found = kvat_getCryptDeviceInfo(device, &info);
  if (found < 0) {
    kvat_logMessage("kvat_changeDeviceEncryptionStatus() kvat_getCryptDeviceInfo() failed (result=%i).\n", found);
    if (found == -3) return unreachableDevice(device, state);
    // The driver answers no request about a node that is no disk: that is the reason.
    if (found != -2 && kvat_sayWhyNoDisk(device)) return -1;
    std::fprintf(err, "Unable to access Kelvatra driver!\n");
    return -1;
  }
  if (found == KVAT_CDI_PARTITION) {
    std::fprintf(err, "device %s seems to be a partition!\n", device);
    if (config->verbose >= 1) std::fprintf(err, "partition-wise encryption is still unsupported.\n");
    return -1;
  }
  const kvat_device_flags deviceFlags = std::bit_cast<kvat_device_flags>(info.flags);
  const bool diskette = deviceFlags.is_floppy != 0;
  const bool removable = deviceFlags.is_removable_device != 0;
  if (found == KVAT_CDI_NOT_MANAGED || (!diskette && !removable)) {
    if (config->flags_c & KVAT_CFG_RESTRICTED_NAME) {
      std::fprintf(err, "Unable to change the disk encryption state of device \"%s\"\n", device);
      std::fprintf(err, "with this program. Please use %s instaed!\n", "kvat_ctrl");
      return -1;
    }
    return state == KELVATRA_HD_PLAIN ? kvat_hdPlain(config) : kvat_hdEncrypted(config);
  }
  if (info.is_mounted != 0) {
    std::fprintf(err, "The device \"%s\" is mounted. Please unmount and try again!\n", device);
    return -1;
  }
  if (diskette && !(driver.generic_flags & KELVATRA_POLICY_CHANGE_DISKETTE_ENCRYPTION_ALLOWED)) {
    std::fprintf(err, "User has no privilege to change diskette encryption mode!\n");
    return -1;
  }
  if (removable && !(driver.generic_flags & KELVATRA_POLICY_CHANGE_REMOVABLE_MEDIA_ENCRYPTION_ALLOWED)) {
    std::fprintf(err, "User has no privilege to change removable media encryption mode!\n");
    return -1;
  }
  // The driver refuses the switch of a USB medium until its polling thread has looked
  // at it, a few of its passes after the disk appeared: a matter of waiting.
  kvat_usb_info usb{};
  std::memcpy(&usb, info.private_, sizeof usb);
  if (info.type == KVAT_DEV_TYPE_USB_STORAGE && usb.detection_ready == 0) {
    std::fprintf(err, "The Kelvatra driver is still detecting device \"%s\" (it takes a new USB medium a few\n",
                 device);
    std::fprintf(err, "seconds after its disk appears). Please wait a moment and try again!\n");
    return -1;
  }
  // A partitioned medium keeps its first track plain: a partition that begins there
  // would keep its first sectors (a FAT's directory, say) in the clear on a medium said
  // to be encrypted.  A node the caller cannot read leaves it to the driver.
  if (removable && deviceFlags.may_have_partitions && state == KELVATRA_HD_CRYPTED) {
    std::uint8_t mbr[KVAT_SECTOR_SIZE];
    if (kvat_readSector(device, KVAT_BOOT_SECTOR_MBR, mbr) == 0) {
      const kvat_track_partition early = kvat_partitionInFirstTrack(device, mbr, KVAT_BOOT_SECTOR_TABLE + 1);
      if (early.number != 0) {
        std::fprintf(err,
                     "Partition %d of \"%s\" begins at sector %u, among the first %u sectors of the medium, which the "
                     "driver keeps plain: nothing changed!\n",
                     early.number, device, static_cast<unsigned>(early.first_sector),
                     static_cast<unsigned>(early.track));
        return -1;
      }
    }
  }
  if (const int changed = kvat_changeDeviceEncryptionStatusIoctl(device, state); changed != 0) {
    if (changed == -2) sayWhySwitchRefused(device);
    std::fprintf(err, "Unable to change the encryption status of device \"%s\"!\n", device);
    kvat_logMessage("kvat_changeDeviceEncryptionStatus() kvat_changeDeviceEncryptionStatusIoctl() failed.\n");
    return -1;
  }
  if (kvat_getCryptDeviceInfo(device, &info) != KVAT_CDI_VALID) {
    std::fprintf(err, "Unable to access Kelvatra driver!\n");
    kvat_logMessage("kvat_changeDeviceEncryptionStatus() kvat_getCryptDeviceInfo() failed(2).\n");
    return -1;
  }
  if (info.encryption_status != state) {
    std::fprintf(err, "Unable to change the encryption status of device \"%s\"!\n", device);
    kvat_logMessage("kvat_changeDeviceEncryptionStatus() double check of status failed.\n");
    return -1;
  }
  if (config->verbose >= 1) {
    const char* name = kvat_hdStateName(info.encryption_status);
    std::fprintf(sys::out(), "OK, status for device \"%s\" now: %s\n", device,
                 name != nullptr ? name : "unknown/invalid");
  }
  // A medium without a partition table has no place for the mark: the driver decides it
  // by the policy again when it comes back, and data written in the other state would
  // then be read wrongly.
  const bool encryptedByPolicy = (driver.generic_flags & KELVATRA_POLICY_REMOVABLE_MEDIA_ENCRYPTED_AT_BOOT) != 0;
  if (removable && !deviceFlags.may_have_partitions && (state == KELVATRA_HD_CRYPTED) != encryptedByPolicy) {
    std::fprintf(err,
                 "Warning: \"%s\" has no partition table to keep its state on: unplugged and plugged in again, or "
                 "after a restart, it is %s again, as the policy says.\n",
                 device, encryptedByPolicy ? "encrypted" : "plain");
  }
  return 0;
}

int kvat_devicePlain(kvat_config* config) { return kvat_changeDeviceEncryptionStatus(config, KELVATRA_HD_PLAIN); }
int kvat_deviceEncrypted(kvat_config* config) {
  return kvat_changeDeviceEncryptionStatus(config, KELVATRA_HD_CRYPTED);
}

int kvat_setFloppyMode(kvat_config* config, int plain) {
  if (config == nullptr) return -1;
  std::FILE* err = sys::err();
  auto ctl = sys::open(KVAT_DEVICE_FILE, sys::kReadOnly);
  if (!ctl) {
    std::fputs("open: ", err);
    sys::perror(KVAT_DEVICE_FILE, ctl.error());
    // The errno names the node, not the command that failed nor what would help.
    std::fputs("Unable to change floppy encryption mode!\n", err);
    kvat_sayWhenModuleMissing(ctl.error());
    return -1;
  }
  const std::uint32_t request = plain ? KVAT_IOC_DISABLE_FLOPPY_ENCRYPTION : KVAT_IOC_ENABLE_FLOPPY_ENCRYPTION;
  const bool accepted = sys::kvatIoctlNone(*ctl, request).ok();
  (void)sys::close(*ctl);
  if (!accepted) {
    // The driver refuses only when the logged-on user's policy forbids the switch; the
    // errno alone would tell the user nothing.
    std::fputs("Unable to change floppy encryption mode!\n", err);
    if (config->driver_info_valid &&
        !(config->driver_info.generic_flags & KELVATRA_POLICY_CHANGE_DISKETTE_ENCRYPTION_ALLOWED)) {
      std::fputs("User has no privilege to change diskette encryption mode!\n", err);
    } else {
      std::fputs(" the reason may be: insufficient rights or floppy is mounted.\n", err);
    }
    return -1;
  }
  // The driver accepts the request yet leaves a mounted drive as it was, and a machine
  // without a diskette drive has nothing to switch: only the status word tells.  A
  // failure says why at every verbosity; a success only when asked to talk.
  const std::uint32_t status = kvat_getDriverStatus();
  const bool plainSeen = status & KVAT_STATUS_FLOPPY_PLAIN;
  const bool encryptedSeen = status & KVAT_STATUS_FLOPPY_ENCRYPTED;
  const bool verbose = config->verbose >= 1;
  std::FILE* out = sys::out();
  if (plainSeen && encryptedSeen) {
    std::fprintf(out, "Attention: at least one floppy is in state ENCRYPTED and at least one is PLAIN!\n");
    std::fprintf(out, "           -> probably a floppy is mounted and can't change the encryption state\n");
    return -1;
  }
  if (plainSeen || encryptedSeen) {
    const bool done = plainSeen == (plain != 0);
    if (verbose || !done) std::fprintf(out, "Floppy State now: %s\n", plainSeen ? "PLAIN" : "ENCRYPTED");
    if (done) return 0;
    std::fputs("Unable to change floppy encryption mode: a mounted floppy keeps its mode, please unmount it and "
               "try again!\n",
               err);
    return -1;
  }
  std::fprintf(out, "Attention: No floppy device detected!\n");
  return -1;
}

int kvat_floppyEncrypted(kvat_config* config) { return kvat_setFloppyMode(config, 0); }
int kvat_floppyPlain(kvat_config* config) { return kvat_setFloppyMode(config, 1); }
