/*
 * Prints the status command's reports: the driver's status word, the disks that carry the product
 * table and the current user's policy, or the state of one device node; it also reads the loader
 * version from a code file's trailer. kvat_printDriverStatus hands off to kvat_printDeviceStatus
 * when config->device is set, prints the bare word when not verbose, and otherwise decodes it
 * through printDriverState, printSignedDisks and printPolicy. The device report takes the driver's
 * answer for the node and compares it with what the disk itself records. The name tables are
 * looked up through nameOf, whose null result makes callers print the raw number instead.
 */
#include "lib/status_report.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "abi/control.h"
#include "abi/handover_block.h"
#include "abi/product_table.h"
#include "abi/removable_table.h"
#include "abi/sector.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/log.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// Each position is the state value that nameOf looks up, so reordering the entries changes which
// name each value prints.
constexpr const char* kStateNames[] = {
    "KELVATRA_HD_PLAIN",
    "KELVATRA_HD_ENCRYPTION_REQUESTED",
    "KELVATRA_HD_DECRYPTION_REQUESTED",
    "KELVATRA_HD_CRYPTED",
    "KELVATRA_HD_BACKGROUND_ENCRYPTION_REQUESTED",
    "KELVATRA_HD_BACKGROUND_DECRYPTION_REQUESTED",
    "KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS",
    "KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS",
};
constexpr const char* kTypeNames[] = {
    "KVAT_DEV_TYPE_INVALID", "KVAT_DEV_TYPE_IDE",         "KVAT_DEV_TYPE_SCSI",
    "KVAT_DEV_TYPE_FLOPPY",  "KVAT_DEV_TYPE_USB_STORAGE",
};
constexpr const char* kAlgorithmNames[] = {
    "KELVATRA_ALGO_ID_NONE",         "KELVATRA_ALGO_ID_EXT_DES", "KELVATRA_ALGO_ID_3_DES_2_KEYS",
    "KELVATRA_ALGO_ID_3_DES_3_KEYS", "KELVATRA_ALGO_ID_SCA",     "KELVATRA_ALGO_ID_AES_128",
    "KELVATRA_ALGO_ID_AES_256",
};

template <std::size_t N>
const char* nameOf(const char* const (&names)[N], long value) {
  // Both bounds are checked, and the parameter is a long so that negative values are caught too:
  // with N = 8, a value of 8 or -1 gives null, and the caller then prints the number.
  return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : nullptr;
}

const char* trueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

void printFloppyMode(std::FILE* out, std::uint32_t status) {
  // Only the ENCRYPTED bit picks this line, so a word with both floppy bits set still reads
  // "ENCRYPTED" here.
  std::fprintf(out, (status & KVAT_STATUS_FLOPPY_ENCRYPTED) ? "Floppy is currently switched to ENCRYPTED\n"
                                                   : "Floppy is currently switched to PLAIN\n");
  // Drives in both modes (a USB floppy switched apart from fd0): the line above alone
  // would have a diskette written plain that its owner takes for encrypted.
  if ((status & KVAT_STATUS_FLOPPY_ENCRYPTED) && (status & KVAT_STATUS_FLOPPY_PLAIN)) {
    std::fprintf(out, "At least one floppy drive is switched to PLAIN: --status=<device> shows each drive.\n");
  }
}

// The table's encryption state of a disk, read through the driver; -1 when the read fails.
int tableState(const char* disk) {
  std::uint8_t sector[512];
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_TABLE, sector) != 0) return -1;
  // The state is the single byte at the field's offset in the raw sector, so it lies between 0 and
  // 255 and cannot clash with the -1 for a failed read.
  return sector[offsetof(KELVATRA_MBR_TABLE, hd_encryption_status)];
}

// Pairs one bit of the driver's status word with the text printed when that bit is set.
struct BitLine {
  std::uint32_t mask;
  const char* text;
};

void printDriverState(std::FILE* out, std::uint32_t status) {
  static constexpr BitLine kHigh[] = {
      {KVAT_STATUS_OK, "OK."},
      {KVAT_STATUS_MISSING_SIGNATURE, "Missing Kelvatra Signature."},
      {KVAT_STATUS_TAG_MISMATCH, "Kelvatra tag does not match."},
      {KVAT_STATUS_NO_BASE_INFO, "BASE_INFO tag not found."},
      {KVAT_STATUS_ALGORITHM_NOT_SUPPORTED, "hard disk crypt algorithm not supported"},
      {KVAT_STATUS_NO_HD, "No HD found with installed Kelvatra."},
      {KVAT_STATUS_NO_MEMORY, "Unable to get memory for crypt parameter."},
      {KVAT_STATUS_INSTALLATION_MODE, "Installation mode."},
  };
  // These texts are format strings; each gets KVAT_DEVICE_FILE as its argument, which texts
  // without %s simply ignore.
  static constexpr BitLine kLow[] = {
      {KVAT_STATUS_NO_DEVICE_FILE, "Error: device %s not found!\n"},
      {KVAT_STATUS_NO_DRIVER, "Error: No Kelvatra driver found!\n"},
      {KVAT_STATUS_OPEN_FAILED, "Error: unable to open device file %s!\n"},
      {KVAT_STATUS_IOCTL_FAILED, "Error: ioctl() call to device %s failed!\n"},
      {KVAT_STATUS_NO_HD_DEVICES, "No Kelvatra hard disks available.\n"},
      {KVAT_STATUS_HD_PLAIN, "At least one HD is unencrypted.\n"},
      {KVAT_STATUS_HD_CRYPTED, "At least one HD is encrypted.\n"},
      {KVAT_STATUS_HD_ENCRYPTION_REQUESTED, "At least one HD has state KELVATRA_HD_ENCRYPTION_REQUESTED.\n"},
      {KVAT_STATUS_HD_DECRYPTION_REQUESTED, "At least one HD has state KELVATRA_HD_DECRYPTION_REQUESTED.\n"},
      {KVAT_STATUS_HD_BACKGROUND_ENCRYPTION, "At least one HD has state KELVATRA_HD_BACKGROUND_ENCRYPTION.\n"},
      {KVAT_STATUS_HD_BACKGROUND_DECRYPTION, "At least one HD has state KELVATRA_HD_BACKGROUND_DECRYPTION.\n"},
      {KVAT_STATUS_HD_INVALID, "At least one HD has invalid status.\n"},
  };
  // The header and the kHigh lines appear only when a bit in the upper half of the word is set.
  if (status & 0xFFFF0000u) {
    std::fprintf(out, "Status of the Kelvatra driver:\n");
    for (const BitLine& line : kHigh)
      if (status & line.mask) std::fprintf(out, "%s\n", line.text);
  }
  if (status & 0xFFFFu) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (const BitLine& line : kLow)
      if (status & line.mask) std::fprintf(out, line.text, KVAT_DEVICE_FILE);
#pragma GCC diagnostic pop
    // In installation mode the floppy line is left out.
    if (!(status & KVAT_STATUS_INSTALLATION_MODE)) printFloppyMode(out, status);
  }
  // A zero word printed nothing above, so this line stands for the whole report.
  if (status == 0) std::fprintf(out, "No Driver Information available.\n");
}

// `listable`: the driver answered, so that the sector reads of the list could work.
void printSignedDisks(std::FILE* out, bool listable) {
  std::fprintf(out, "The following hard disks have Kelvatra signatures:\n");
  int count = 0;
  int denied = 0;
  // The list ends at an entry whose first character is NUL.
  for (const char* const* disk = kvat_disk_list; **disk != '\0'; ++disk) {
    // The disk is left out of the list. Opening it separately tells a permission refusal apart
    // from a plain absence of the signature, and the last such error number is kept for the note
    // below.
    if (kvat_checkInstallSignature(*disk) != 0) {
      if (auto opened = sys::open(*disk, sys::kReadOnly)) {
        (void)sys::close(*opened);
      } else if (opened.error() == EACCES || opened.error() == EPERM) {
        denied = opened.error();
      }
      continue;
    }
    std::fprintf(out, "%s", *disk);
    ++count;
    // When the table cannot be read, only the disk's name is printed on its line.
    const int state = tableState(*disk);
    if (state < 0) {
      std::fprintf(out, "\n");
    } else if (const char* name = nameOf(kStateNames, state)) {
      std::fprintf(out, " status: %s\n", name);
    } else {
      std::fprintf(out, " unknown status: %d\n", state);
    }
  }
  // A disk the caller may not read is not a disk without signature: say that the list
  // leaves such disks out, or "No Signature found." would pass for the answer.  The
  // permission is checked before the disk, so which nodes hold one cannot be told.
  if (denied != 0 && listable) {
    // Standard output is flushed first so that the note on the error stream follows the list when
    // both reach the same terminal.
    std::fflush(out);
    std::fprintf(sys::err(), "Disks that this user may not open are not listed: %s\n", std::strerror(denied));
  }
  if (count == 0) std::fprintf(out, "No Signature found.\n");
}

void printPolicy(std::FILE* out, const kvat_config& config) {
  const kvat_driver_info& info = config.driver_info;
  // product_type 0 is printed as hardware, 1 as software, and any other value as unknown.
  const char* product = info.product_type == 0 ? "hardware" : info.product_type == 1 ? "software" : "unknown";
  const std::uint32_t flags = info.generic_flags;
  std::fprintf(out, "product type: %s\n", product);
  std::fprintf(out, "profile of current user:\n");
  std::fprintf(out, " deinstallation allowed: %s\n", trueFalse(flags & KELVATRA_POLICY_DEINSTALLATION_ALLOWED));
  std::fprintf(out, " default encryption state of floppy: %s\n",
               (flags & KELVATRA_POLICY_DISKETTE_ENCRYPTED_AT_BOOT) ? "ENCRYPTED" : "PLAIN");
  std::fprintf(out, " change encryption state of floppy allowed: %s\n",
               trueFalse(flags & KELVATRA_POLICY_CHANGE_DISKETTE_ENCRYPTION_ALLOWED));
  std::fprintf(out, " default encryption state of removable media: %s\n",
               (flags & KELVATRA_POLICY_REMOVABLE_MEDIA_ENCRYPTED_AT_BOOT) ? "ENCRYPTED" : "PLAIN");
  std::fprintf(out, " change encryption state of removable media allowed: %s\n",
               trueFalse(flags & KELVATRA_POLICY_CHANGE_REMOVABLE_MEDIA_ENCRYPTION_ALLOWED));
}

// A device node that does not open: an empty diskette drive answers from the driver.
int unopenedDeviceStatus(const char* device) {
  // A node that cannot even be stat'ed is reported with the stat error.
  auto st = sys::stat(device);
  if (!st) {
    std::fputs("stat: ", sys::err());
    sys::perror(device, st.error());
    return -1;
  }
  // For a node that is not a diskette drive, the open is tried again only to hand its errno to
  // perror.
  if (!kvat_isFloppyNode(st->rdev)) {
    std::fprintf(sys::err(), "Unable to open device %s!\n", device);
    if (auto opened = sys::open(device, sys::kReadOnly); !opened) sys::perror(device, opened.error());
    kvat_logMessage("kvat_printDeviceStatus() kvat_getCryptDeviceInfo() failed.\n");
    return -1;
  }
  // A diskette drive's mode comes from the driver's global status word, which must carry the OK
  // bit before it is believed.
  const std::uint32_t status = kvat_getDriverStatus();
  if (!(status & KVAT_STATUS_OK)) {
    std::fprintf(sys::err(), "Invalid Kelvatra driver status!\n");
    kvat_logMessage("kvat_printDeviceStatus() status is not OK.\n");
    return -1;
  }
  printFloppyMode(sys::out(), status);
  return 0;
}

void printStateName(std::FILE* out, const char* prefix, int state) {
  if (const char* name = kvat_hdStateName(state))
    std::fprintf(out, "%s%s", prefix, name);
  else
    std::fprintf(out, "%sunknown status: %d", prefix, state);
}

// " (status on disk: ...)" when the disk's product table records another state than
// `state`, the driver's.
void printTableStateIfOther(std::FILE* out, const char* device, int state) {
  // A disk without the install signature has no product table to compare against. In that case
  // only the removable-media mark is checked, and only when the driver does not already report the
  // disk as encrypted.
  if (kvat_checkInstallSignature(device) != 0) {
    // An encrypted removable medium that the driver has not taken (yet) is passed as it
    // is: its mark says what its sectors hold.
    std::uint8_t sector[KVAT_SECTOR_SIZE];
    if (state != KELVATRA_HD_CRYPTED && kvat_readSector(device, KVAT_RM_TABLE_SECTOR, sector) == 0 &&
        kvat_hasRmTableSignature(sector)) {
      printStateName(out, " (status on disk: ", KELVATRA_HD_CRYPTED);
      std::fprintf(out, ")");
    }
    return;
  }
  const int onDisk = tableState(device);
  // A failed read or a matching state prints nothing, so the line ends with the driver's state
  // alone.
  if (onDisk < 0 || onDisk == state) return;
  printStateName(out, " (status on disk: ", onDisk);
  std::fprintf(out, ")");
}

}  // namespace

const char* kvat_hdStateName(int state) { return nameOf(kStateNames, state); }

int kvat_printDriverStatus(const kvat_config* config) {
  if (config == nullptr) return -1;
  if (config->device != nullptr) return kvat_printDeviceStatus(config);
  const std::uint32_t status = kvat_getDriverStatus();
  std::FILE* out = sys::out();
  // Without verbosity only the raw word is printed, padded to eight hex digits: for example, 0x1
  // becomes "0x00000001".
  if (config->verbose == 0) {
    std::fprintf(out, "0x%08lX\n", static_cast<unsigned long>(status));
    return 0;
  }
  printDriverState(out, status);
  // The disk list can rely on sector reads only when the word shows the driver is reachable.
  printSignedDisks(out, (status & KVAT_STATUS_UNREACHABLE) == 0);
  // The policy is printed only when the driver info in config was filled in successfully.
  if (config->driver_info_valid) printPolicy(out, *config);
  return 0;
}

int kvat_printDeviceStatus(const kvat_config* config) {
  if (config == nullptr || config->device == nullptr) return -1;
  const char* device = config->device;
  kvat_crypt_device_info info{};
  // A result of -3 means the node did not open, and it is handled through stat. A result of -2
  // goes straight to the generic driver error. Any other negative result first lets
  // kvat_sayWhyNoDisk give a more specific reason.
  const int found = kvat_getCryptDeviceInfo(device, &info);
  if (found == -3) return unopenedDeviceStatus(device);
  if (found < 0) {
    // The driver answers no request about a node that is no disk: that is the reason.
    if (found != -2 && kvat_sayWhyNoDisk(device)) return -1;
    std::fprintf(sys::err(), "Unable to access Kelvatra driver!\n");
    kvat_logMessage("kvat_printDeviceStatus() kvat_getCryptDeviceInfo() failed.\n");
    return -1;
  }
  std::FILE* out = sys::out();
  if (found == KVAT_CDI_NOT_MANAGED) {
    // The driver passes such a disk as it is, but its table may say otherwise: an
    // encrypted disk in installation mode, whose sectors then reach readers as ciphertext.
    std::fprintf(out, "device %s status: KELVATRA_HD_PLAIN", device);
    printTableStateIfOther(out, device, KELVATRA_HD_PLAIN);
    std::fprintf(out, "\n");
    return 0;
  }
  if (found == KVAT_CDI_PARTITION) {
    std::fprintf(out, "device %s seems to be a partition.\n", device);
    return 0;
  }
  std::fprintf(out, "device %s", device);
  // The raw flags word is reinterpreted as the kvat_device_flags bitfield, which bit_cast requires
  // to be of the same size.
  const kvat_device_flags flags = std::bit_cast<kvat_device_flags>(info.flags);
  // A fixed diskette drive reports only plain or encrypted from its flag. A removable floppy, such
  // as one on USB, takes the state path below like any other disk.
  if (flags.is_floppy && !flags.is_removable_device) {
    std::fprintf(out, " status: %s", flags.is_plain ? "PLAIN" : "ENCRYPTED");
  } else {
    printStateName(out, " status: ", info.encryption_status);
    printTableStateIfOther(out, device, info.encryption_status);
  }
  std::fprintf(out, "\n");
  // The additional properties are printed only in verbose mode.
  if (config->verbose == 0) return 0;

  std::fprintf(out, "Additional properties:\n");
  if (const char* name = nameOf(kTypeNames, info.type))
    std::fprintf(out, " device type: %s\n", name);
  else
    std::fprintf(out, " device type: unknown (%i)\n", info.type);
  std::fprintf(out, " major number: %i\n minor number: %i\n", info.hd_major, info.hd_minor);
  std::fprintf(out, " sector size: %i\n", static_cast<int>(info.sector_size));
  if (const char* name = nameOf(kAlgorithmNames, info.algorithm_id))
    std::fprintf(out, " encryption algorithm: %s\n", name);
  else
    std::fprintf(out, " encryption algorithm: unknown (%i)\n", info.algorithm_id);
  std::fprintf(out, " installation device: %s\n", trueFalse(flags.is_installation_disk));
  std::fprintf(out, " removable device: %s\n", trueFalse(flags.is_removable_device));
  std::fprintf(out, " floppy device: %s\n", trueFalse(flags.is_floppy));
  std::fprintf(out, " device may have partitions: %s\n", trueFalse(flags.may_have_partitions));
  if (flags.unsupported_device) std::fprintf(out, " device type is unsupported by Kelvatra!\n");
  std::fprintf(out, " currently mounted: %s\n", trueFalse(info.is_mounted != 0));
  return 0;
}

std::uint16_t kvat_getLoaderVersion(const kvat_config* config) {
  if (config == nullptr || config->code_file == nullptr) return 0;
  auto fd = sys::open(config->code_file, sys::kReadOnly);
  if (!fd) return 0;
  // The descriptor is owned here, so every early return below closes the file.
  sys::UniqueFd file(*fd);
  kvat_code_file_trailer trailer;
  // The trailer sits in the last bytes of the file; a file shorter than the trailer makes this
  // seek fail, which gives 0.
  if (!sys::lseek(file.get(), -static_cast<std::int64_t>(sizeof trailer), sys::Whence::End)) return 0;
  auto got = sys::read(file.get(), std::as_writable_bytes(std::span(&trailer, 1)));
  // Anything short of a whole trailer counts as no version.
  if (!got || *got != sizeof trailer) return 0;
  if (std::memcmp(trailer.signature, KVAT_CODE_FILE_SIGNATURE, sizeof KVAT_CODE_FILE_SIGNATURE) != 0) {
    kvat_logMessage("kvat_getLoaderVersion(): wrong code signature of file \"%s\"!\n", config->code_file);
    // A file that is read completely but carries the wrong signature gets 0xFFFF, so callers can
    // tell it apart from a file that is unset, missing or too short, which all give 0.
    return KVAT_NOT_A_CODE_FILE;
  }
  return trailer.version;
}
