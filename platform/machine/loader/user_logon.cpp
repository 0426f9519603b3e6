/*
 * Checks a user ID and password against the user table that the product table names and, on
 * success, builds the hand-over of disk keys and policy. logon reads the table into a buffer that
 * is wiped on exit, and derives an OWF and a key from the credentials. It tries user records
 * first, then password-reset records. If neither opens, a search on the OWF alone decides between
 * an unknown user and a wrong password. Key material sits in small holders whose destructors wipe
 * it.
 */
#include "platform/machine/loader/user_logon.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "abi/handover_block.h"
#include "abi/product_table.h"
#include "lib/memory_wipe.h"
#include "lib/single_user_file.h"
#include "lib/user_file.h"
#include "platform/machine/loader/product_table.h"

namespace sim::loader {

namespace {

constexpr std::size_t kSector = KVAT_SECTOR_SIZE;

// The table's sectors, wiped when they go: deciphered parts pass through them.
struct TableBytes {
  std::vector<std::uint8_t> bytes;
  ~TableBytes() { kvat_wipe(bytes.data(), bytes.size()); }
};

struct PlainPart {
  kvat_prf_user_data part{};
  ~PlainPart() { kvat_wipe(&part, sizeof part); }
};

struct RecordKey {
  std::uint8_t owf[16]{};
  std::uint8_t key[16]{};
  ~RecordKey() {
    kvat_wipe(owf, sizeof owf);
    kvat_wipe(key, sizeof key);
  }
};

void read_user_table(BootDisk& disk, TableBytes& table) {
  const Sector sector = read_table_sector(disk);
  if (!has_table(sector)) throw LogonRefused("loader: " + disk.name() + ": no product table");
  const KELVATRA_MBR_TABLE t = table_of(sector);
  // Either value at zero means there is no user table; otherwise length sectors of 512 bytes are
  // read from the start sector, so 4 sectors give 2048 bytes.
  if (t.user_length_sectors == 0 || t.user_start_sector == 0) {
    throw LogonRefused("loader: " + disk.name() + ": no user table");
  }
  table.bytes.resize(std::size_t{t.user_length_sectors} * kSector);
  disk.read(t.user_start_sector, table.bytes);
}

// Deciphers every record of the kind that belongs to the user under the key, until one
// turns out to be the user's: its inner tag and OWF prove the key right.
bool open_record(const TableBytes& table, std::uint16_t tag, const RecordKey& key, PlainPart& plain) {
  const std::uint8_t* bytes = table.bytes.data();
  const std::size_t length = table.bytes.size();
  std::size_t from = 0;
  for (;;) {
    std::size_t found = 0;
    // found is relative to from, so the record starts at from + found; running off the buffer or
    // finding no further tag ends the search with false.
    if (from >= length || kvat_findTag(bytes + from, length - from, tag, &found) != 0) return false;
    const std::size_t at = from + found;
    const std::size_t value = kvat_getU16(bytes + at + 2);
    const std::size_t end = at + sizeof(_TAG_LENGTH_HEADER) + value;
    // A record is deciphered only when it is long enough, lies wholly inside the table and its
    // plain OWF matches; that match alone does not prove the key.
    if (value >= KVAT_USER_RECORD_VALUE && end <= length &&
        std::memcmp(bytes + at + 4, key.owf, KVAT_OWF_LENGTH) == 0) {
      std::memcpy(&plain.part, bytes + at + 4 + KVAT_OWF_LENGTH, sizeof plain.part);
      kvat_cryptUserPart(0, reinterpret_cast<std::uint8_t*>(&plain.part), key.key);
      // The deciphered inner tag and OWF must repeat the outer ones; otherwise the key was wrong
      // and the search goes on.
      if (plain.part.inner_tag == tag &&
          std::memcmp(plain.part.user_owf, key.owf, KVAT_OWF_LENGTH) == 0) {
        return true;
      }
    }
    // Resumes after this record, at least past its header, so the same tag is never found twice.
    from = std::max(end, at + sizeof(_TAG_LENGTH_HEADER));
  }
}

bool user_known(const TableBytes& table, const std::uint8_t owf[16]) {
  for (std::uint16_t tag : {KVAT_TAG_USER, KVAT_TAG_PASSWORD_RESET}) {
    const std::uint8_t* bytes = table.bytes.data();
    const std::size_t length = table.bytes.size();
    std::size_t from = 0;
    std::size_t found = 0;
    // Compares only each record's plain OWF, without deciphering, so a table with a matching
    // record but no opened one means a wrong password.
    while (from < length && kvat_findTag(bytes + from, length - from, tag, &found) == 0) {
      const std::size_t at = from + found;
      if (at + 4 + KVAT_OWF_LENGTH <= length && std::memcmp(bytes + at + 4, owf, KVAT_OWF_LENGTH) == 0) {
        return true;
      }
      from = at + sizeof(_TAG_LENGTH_HEADER) + kvat_getU16(bytes + at + 2);
    }
  }
  return false;
}

}  // namespace

Credentials::~Credentials() {
  kvat_wipe(password.data(), password.size());
  kvat_wipe(user_id.data(), user_id.size());
}

Credentials parse_login_option(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Split at the first colon: "u1:pa:ss" gives user u1 and password "pa:ss".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    throw std::invalid_argument("login: expected USER:PASSWORD");
  }
  Credentials c;
  c.user_id = std::string(text.substr(0, colon));
  c.password = std::string(text.substr(colon + 1));
  return c;
}

Handover logon(BootDisk& disk, const Credentials& credentials, const LogonAlgorithms& algorithms) {
  TableBytes table;
  read_user_table(disk, table);

  RecordKey key;
  (void)kvat_swCalculateKeysFromPassword(credentials.user_id.c_str(), credentials.password.c_str(),
                                         key.owf, key.key);
  PlainPart plain;
  // User records are tried before password-reset records, so a password that opens both yields the
  // user record's keys.
  if (!open_record(table, KVAT_TAG_USER, key, plain) &&
      !open_record(table, KVAT_TAG_PASSWORD_RESET, key, plain)) {
    if (!user_known(table, key.owf)) {
      throw LogonRefused("loader: unknown user " + credentials.user_id + ", the encrypted disk is not started");
    }
    throw LogonRefused("loader: wrong password for user " + credentials.user_id +
                       ", the encrypted disk is not started");
  }

  Handover handover;
  handover.hd.algorithm_id = algorithms.hd;
  handover.fd.algorithm_id = algorithms.fd;
  handover.rd.algorithm_id = algorithms.rd;
  std::memcpy(handover.hd.key.data(), plain.part.hd_key, sizeof plain.part.hd_key);
  std::memcpy(handover.fd.key.data(), plain.part.fd_key, sizeof plain.part.fd_key);
  std::memcpy(handover.rd.key.data(), plain.part.rd_key, sizeof plain.part.rd_key);
  // Only the masked bits of the first policy byte are handed over.
  handover.policy = plain.part.policy_string[0] & KELVATRA_POLICY_BITS;
  return handover;
}

}  // namespace sim::loader
