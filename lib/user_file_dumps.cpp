/*
 * Prints the contents of user files, update files and the user table installed on the boot disk,
 * in readable form. kvat_dumpUserFile opens the named file, gets the verdict and table version
 * from kvat_checkPrfFile, and then either walks the update file's commands or reads the TBS value
 * and hands it to kvat_printUserTable. kvat_dumpUserTable reads the product table sector from the
 * installation disk and then the user table's sectors. kvat_printUserTable prints the computer ID,
 * the creation date and the OWF lists. Every buffer holding table or file bytes is wiped before it
 * is freed.
 */
#include "lib/user_file_dumps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "abi/control.h"
#include "abi/ids.h"
#include "abi/product_table.h"
#include "lib/config.h"
#include "lib/disks.h"
#include "lib/driver_access.h"
#include "lib/memory_wipe.h"
#include "lib/user_file.h"
#include "lib/user_file_checks.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// A record's tag lies at offset 0 and its 16-bit value length at offset 2; the value begins
// kHeader bytes in.
constexpr std::size_t kHeader = sizeof(_TAG_LENGTH_HEADER);

// The record with the tag and at least `need` value bytes inside the buffer.  0 and its
// offset, else the search result (-20 for a record cut off by the end).
int findWhole(const std::uint8_t* buffer, std::size_t length, std::uint16_t tag, std::size_t need,
              std::size_t* at) {
  // Example: a record found at 16 in a 24-byte buffer that needs 8 value bytes ends at 24 +
  // kHeader, past the end, so it yields -20 even though the tag was found.
  const int rc = kvat_findTag(buffer, length, tag, at);
  if (rc != 0) return rc;
  return *at + kHeader + need <= length ? 0 : -20;
}

// Prints at most KVAT_OWF_LENGTH bytes, and fewer when `available` says the record is cut by the
// buffer's end. With 0 available it prints only the label.
void printOwfLine(std::FILE* out, const char* label, const std::uint8_t* owf, std::size_t available) {
  std::fputs(label, out);
  for (std::size_t i = 0; i < KVAT_OWF_LENGTH && i < available; ++i) std::fprintf(out, "%02X ", owf[i]);
  std::fputs("\n", out);
}

void printComputerId(const std::uint8_t* buffer, std::size_t length) {
  std::size_t at = 0;
  if (const int rc = findWhole(buffer, length, KVAT_TAG_COMPUTER_ID, 8, &at); rc != 0) {
    std::fprintf(sys::err(), "strange format of user file: no computer ID tag found (returncode %d)!\n",
                 rc);
    return;
  }
  const std::uint8_t* id = buffer + at + kHeader;
  std::FILE* out = sys::out();
  std::fputs("Computer ID (hex):", out);
  bool printable = true;
  // The ID is printed as text only when all 8 bytes lie between '0' and 'z'. The %.8s precision
  // stops at 8 bytes, so no terminator is needed.
  for (int i = 0; i < 8; ++i) {
    std::fprintf(out, " %02X", id[i]);
    printable = printable && id[i] >= 0x30 && id[i] <= 0x7A;
  }
  if (printable) std::fprintf(out, " (\"%.8s\")", reinterpret_cast<const char*>(id));
  std::fputs("\n", out);
}

void printCreationDate(const std::uint8_t* buffer, std::size_t length) {
  std::size_t at = 0;
  if (const int rc = findWhole(buffer, length, KVAT_TAG_CREATION_DATE, 8, &at); rc != 0) {
    std::fprintf(sys::err(), "No creation date information found in user file (returncode %d)!\n", rc);
    return;
  }
  const std::uint8_t* d = buffer + at + kHeader;
  // The 8 stored digits are reordered as day.month.year. For example, the bytes "12345678" print
  // as "78.56.1234".
  std::fprintf(sys::out(), "Creation date of file content: %c%c.%c%c.%c%c%c%c\n", d[6], d[7], d[4],
               d[5], d[0], d[1], d[2], d[3]);
}

// n is the command's length field. It counts the 2-byte version at offset 4 along with the
// payload, so the payload holds n - 2 bytes. kvat_dumpUpdateFile passes only an n of 2 or more, so
// this subtraction cannot wrap.
void printCommand(std::FILE* out, const std::uint8_t* command, std::uint16_t n) {
  const std::uint16_t tag = kvat_getU16(command);
  const int version = kvat_getU16(command + 4);
  const std::uint8_t* payload = command + sizeof(kvat_update_command_header);
  const std::size_t payloadLength = n - 2u;
  constexpr const char* kOwfLabel = " OWF of User ID: ";
  switch (tag) {
    case KVAT_UPDATE_ADD:
    case KVAT_UPDATE_DEL:
      std::fprintf(out, "%s command (version %i):\n", tag == KVAT_UPDATE_ADD ? "ADD" : "DEL", version);
      printOwfLine(out, kOwfLabel, payload, payloadLength);
      break;
    case KVAT_UPDATE_DEL_ALL_EXCEPT: {
      // The declared count and the number of whole OWFs present can differ. Example: a count of 5
      // with 2.5 OWFs of payload behind it lists 2.
      const int count = payloadLength >= 2 ? kvat_getU16(payload) : 0;
      std::fprintf(out, "DEL_ALL_EXCEPT command (version %i), exceptions (%i):\n", version, count);
      // Only the OWFs the command really holds are listed.
      const std::size_t held = payloadLength >= 2 ? (payloadLength - 2) / KVAT_OWF_LENGTH : 0;
      for (std::size_t i = 0; i < held && i < static_cast<std::size_t>(count); ++i) {
        printOwfLine(out, kOwfLabel, payload + 2 + i * KVAT_OWF_LENGTH, KVAT_OWF_LENGTH);
      }
      break;
    }
    case KVAT_UPDATE_ADD_TV_KEY:
      // The key's bytes stay off the screen, as every key does: its first six bytes would
      // give away 48 bits of it.  Its length tells the commands apart.
      std::fprintf(out, "ADD_TV_KEY command (version %i, key length %i): key: (not shown)\n", version,
                   static_cast<int>(payloadLength));
      break;
    // An unknown tag ends the dump of this command only; the caller still steps over it by its
    // length.
    default:
      std::fprintf(out, "invalid command (%i)\n", tag);
  }
}

}  // namespace

void kvat_swPrintOwfList(const std::uint8_t* buffer, std::size_t length, std::uint8_t tag0,
                         std::uint8_t tag1, std::size_t firstOffset) {
  // The label is chosen by whether the two tag bytes are those of KVAT_TAG_PASSWORD_RESET.
  const bool reset = tag0 == kvat_tagLow(KVAT_TAG_PASSWORD_RESET) &&
                     tag1 == kvat_tagHigh(KVAT_TAG_PASSWORD_RESET);
  const char* label = reset ? " OWF of User ID (password reset code): " : " OWF of User ID: ";
  std::size_t at = firstOffset;
  while (at + kHeader <= length) {
    const std::size_t value = at + kHeader;
    // The OWF is bounded by the bytes left behind the value's start, not by the record's own
    // length.
    printOwfLine(sys::out(), label, buffer + value, length - value);
    const std::size_t next = value + kvat_getU16(buffer + at + 2);
    // The walk stops when fewer than 4 bytes remain behind this record. The next search runs on
    // the tail, so `found` is relative and is added to `next`.
    if (next >= length || length - next <= 3) return;
    std::size_t found = 0;
    if (kvat_findTag(buffer + next, length - next, tag0, tag1, &found) != 0) return;
    at = next + found;
  }
}

int kvat_swDumpUserRecords(const std::uint8_t* buffer, std::size_t length) {
  std::size_t used = 0;
  // When the data length cannot be determined, `used` is 0, every search covers nothing, and both
  // "not found" lines are printed.
  if (kvat_getTlvDataLength(buffer, length, &used) != 0) used = 0;
  std::fputs("Following user records found:\n", sys::err());
  std::FILE* out = sys::out();
  std::size_t at = 0;
  if (kvat_findTag(buffer, used, KVAT_TAG_USER, &at) != 0) {
    std::fputs(" No user record found!\n", out);
  } else {
    kvat_swPrintOwfList(buffer, used, kvat_tagLow(KVAT_TAG_USER), kvat_tagHigh(KVAT_TAG_USER), at);
  }
  if (kvat_findTag(buffer, used, KVAT_TAG_PASSWORD_RESET, &at) != 0) {
    std::fputs(" No user password reset record found!\n", out);
  } else {
    kvat_swPrintOwfList(buffer, used, kvat_tagLow(KVAT_TAG_PASSWORD_RESET),
                        kvat_tagHigh(KVAT_TAG_PASSWORD_RESET), at);
  }
  // Only the key's length is shown, never its bytes.
  if (kvat_findTag(buffer, used, KVAT_TAG_TREVOMI_KEY, &at) == 0) {
    std::fprintf(out, "A Trevomi Key was detected (length: %i)\n", kvat_getU16(buffer + at + 2));
  }
  return 0;
}

void kvat_printUserTable(const std::uint8_t* buffer, std::size_t length) {
  printComputerId(buffer, length);
  printCreationDate(buffer, length);
  (void)kvat_swDumpUserRecords(buffer, length);
}

int kvat_dumpUpdateFile(const kvat_config* config, int fd) {
  // kvat_swCheckForUpdateFile returns 1 only for the update magic, and in that case leaves the
  // descriptor back at offset 0.
  if (config == nullptr || fd < 0 || kvat_swCheckForUpdateFile(config, fd) != 1) return -10;
  std::FILE* out = sys::out();
  std::fputs("Kelvatra update file detected\n", out);
  auto st = sys::fstat(fd);
  if (!st) {
    std::fprintf(sys::err(), "Unable to read update file (%s)!\n", sys::errorText(st.error()).c_str());
    return -16;
  }
  if (st->size <= 4) {
    std::fprintf(sys::err(), "Invalid update data: the file holds no command (%ld bytes)\n",
                 static_cast<long>(st->size));
    return -20;
  }
  const auto size = static_cast<std::size_t>(st->size);
  auto* file = static_cast<std::uint8_t*>(std::malloc(size));
  if (file == nullptr) return -3;
  // Wipes and frees the copy on every return below.
  struct Release {
    std::uint8_t* file;
    ~Release() { kvat_wipeFree(file); }
  } release{file};
  std::size_t total = 0;
  if (sys::lseek(fd, 0, sys::Whence::Set)) {
    // Loops over short reads. A read error or an early end of file leaves total below size, which
    // is reported as -16.
    while (total < size) {
      auto n = sys::read(fd, std::as_writable_bytes(std::span(file + total, size - total)));
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  if (total != size) {
    std::fputs("Unable to read update file!\n", sys::err());
    return -16;
  }
  (void)sys::lseek(fd, 0, sys::Whence::Set);

  // The command block's length is the 16-bit field at bytes 2 and 3 of the 4-byte header. Example:
  // a block of 30 in a 20-byte file is reported as 20 of 34 bytes.
  const std::size_t block = kvat_getU16(file + 2);
  if (size < block + 4) {
    std::fprintf(sys::err(), "Invalid update data: the file is truncated, it holds %zu of its %zu bytes\n", size,
                 block + 4);
    return -20;
  }
  std::size_t at = 4;
  const std::size_t end = 4 + block;
  // Commands are recognized by the byte at at + 1 matching the high tag byte of KVAT_UPDATE_ADD.
  // The first byte that differs, or fewer than 4 remaining bytes, ends the walk without error.
  while (end - at > 3 && file[at + 1] == kvat_tagHigh(KVAT_UPDATE_ADD)) {
    const std::uint16_t n = kvat_getU16(file + at + 2);
    // An n below 2 would make printCommand's payload length wrap. A command longer than the rest
    // of the block would read past it. Example: 10 bytes left with n = 8 needs 12, so it is
    // rejected.
    if (n < 2 || n + 4u > end - at) {
      std::fputs("Invalid update data\n", sys::err());
      return -20;
    }
    printCommand(out, file + at, n);
    at += 4u + n;
  }
  return 0;
}

int kvat_dumpUserFile(kvat_config* config) {
  if (config == nullptr || config->user_file == nullptr) {
    std::fputs("Name of user file missing!\n", sys::err());
    return -10;
  }
  const char* name = config->user_file;
  auto fd = sys::open(name, sys::kReadOnly | sys::kCloseOnExec);
  if (!fd) {
    std::fputs("Unable to open user file!\n", sys::err());
    sys::perror(name, fd.error());
    return -16;
  }
  sys::UniqueFd file(*fd);
  std::uint16_t version = 0;
  // With a null computer ID no computer comparison is made. The check also sets or clears
  // KVAT_CFG_UPDATE_FILE, which the next lines dispatch on.
  if (const int rc = kvat_checkPrfFile(config, nullptr, &version, file.get()); rc != 0) {
    std::fprintf(sys::err(), "Error: Invalid user file \"%s\"!\n", name);
    return rc;
  }
  if (config->verbose > 0) std::fprintf(sys::out(), "User file \"%s\" seems to be valid.\n", name);
  if ((config->flags_c & KVAT_CFG_UPDATE_FILE) != 0) return kvat_dumpUpdateFile(config, file.get());

  std::fprintf(sys::out(), "Version of file structure (table ID): %d\n", version);
  kvat_tbs_value tbs;
  if (const int rc = kvat_readTbsValue(file.get(), tbs); rc != 0) {
    std::fprintf(sys::err(), "Unable to read from user file (returncode %d)!\n", rc);
    return rc;
  }
  // Only the bytes actually read are printed.
  kvat_printUserTable(tbs.data, tbs.read);
  return 0;
}

int kvat_readSectors(const char* path, std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) {
  if (path == nullptr || buffer == nullptr) return -10;
  // The offset is computed in size_t, so i * 512 cannot overflow 32 bits. Sectors read before a
  // failure stay in the buffer.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (kvat_readSector(path, first + i, buffer + std::size_t{i} * KVAT_SECTOR_SIZE) != 0) return -13;
  }
  return 0;
}

int kvat_dumpUserTable(kvat_config* config) {
  if (config == nullptr || config->driver_info_valid == 0) {
    std::fputs("Invalid Kelvatra driver state -> unable to get user table!\n", sys::err());
    return -15;
  }
  if (config->driver_info.product_type != KELVATRA_PRODUCT_TYPE_SOFTWARE) {
    std::fputs("The installed Kelvatra is not the software version: it keeps no user table!\n", sys::err());
    return -15;
  }
  const char* disk = config->install_device != nullptr ? config->install_device : kvat_findFirstMbrDisk();
  if (disk == nullptr) {
    std::fputs("Unable to get installation HD device!\n", sys::err());
    return -15;
  }
  // This returns true when the disk is unusable and has already said why.
  if (kvat_sayWhyDiskUnusable(disk, "the user table")) return -15;
  if (kvat_checkInstallSignature(disk) != 0) {
    std::fprintf(sys::err(), "Kelvatra seems to be NOT installed on this device (%s)!\n", disk);
    return -15;
  }
  std::uint8_t sector[KVAT_SECTOR_SIZE];
  if (kvat_readSector(disk, KVAT_BOOT_SECTOR_TABLE, sector) != 0) {
    std::fprintf(sys::err(), "Unable to read Kelvatra MBR on %s!\n", disk);
    return -15;
  }
  KELVATRA_MBR_TABLE table;
  // The product table is copied out of the sector rather than read in place.
  std::memcpy(&table, sector, sizeof table);
  const std::size_t length = std::size_t{table.user_length_sectors} * KVAT_SECTOR_SIZE;
  // At least one byte is allocated, so a table of zero sectors still gets a buffer and prints its
  // "not found" lines. Example: 3 sectors make 1536 bytes.
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(1, length != 0 ? length : 1));
  if (buffer == nullptr) return -3;
  int result = kvat_readSectors(disk, table.user_start_sector, table.user_length_sectors, buffer);
  if (result != 0) {
    std::fputs("Unable to extract current user table!\n", sys::err());
    result = -13;
  } else {
    kvat_printUserTable(buffer, length);
  }
  // The buffer is wiped whether the read succeeded or failed.
  kvat_wipe(buffer, length);
  std::free(buffer);
  return result;
}
