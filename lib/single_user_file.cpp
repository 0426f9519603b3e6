/*
 * Builds the single-user profile file: a fixed-size image with a TBS header, access-control
 * header, creation date and computer ID, then three sealed user records at fixed offsets. Each
 * record starts from one user part filled from the config and global keys. It is sealed by
 * deriving a one-way value and a key from a user ID and password and encrypting a copy of the
 * part. kvat_swBuildPrfFile writes the image to a fresh /tmp file, records its path in the config
 * with the removal flag, or unlinks it on failure. Wiped clears stack copies of secrets on every
 * exit.
 */
#include "lib/single_user_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "lib/config.h"
#include "lib/des_modes.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "lib/owf.h"
#include "lib/user_file.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

// Copied unchanged into every user part's constant_bytes field.
constexpr std::uint8_t kConstantBytes[8] = {0x02, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01};
// Length of the random service-user password, without its terminator.
constexpr std::size_t kServicePasswordLength = 16;

// Wipes a stack copy of something secret however the function leaves.
template <class T>
struct Wiped {
  T value{};
  ~Wiped() { kvat_wipe(&value, sizeof value); }
};

// Writes the 2-byte tag and then the 2-byte length through kvat_putU16.
void putHeader(std::uint8_t* at, std::uint16_t tag, std::uint16_t length) {
  kvat_putU16(at, tag);
  kvat_putU16(at + 2, length);
}

// The service user's password: random, but never empty or cut short by a zero byte.
int drawServicePassword(char (&password)[kServicePasswordLength + 1]) {
  auto* bytes = reinterpret_cast<unsigned char*>(password);
  if (kvat_fillRandom(bytes, kServicePasswordLength) != 0) return -1;
  for (std::size_t i = 0; i < kServicePasswordLength; ++i) {
    while (bytes[i] == 0) {
      if (kvat_fillRandom(&bytes[i], 1) != 0) return -1;
    }
  }
  password[kServicePasswordLength] = '\0';
  return 0;
}

}  // namespace

// Returns a heap copy of the mkstemp template, which the caller frees; null when malloc fails.
char* kvat_swGetTempfileName() {
  static constexpr char kTemplate[] = "/tmp/kvat_XXXXXX";
  auto* name = static_cast<char*>(std::malloc(sizeof kTemplate));
  if (name != nullptr) std::memcpy(name, kTemplate, sizeof kTemplate);
  return name;
}

// -3 when no name could be made; -16, with messages, when mkstemp fails, and path then holds the
// attempted name for the caller's log.
int kvat_swCreateTempfile(const char* caller, std::string& path, int* fd) {
  char* name = kvat_swGetTempfileName();
  if (name == nullptr) {
    kvat_logMessage("%s(): kvat_swGetTempfileName() failed\n", caller);
    return -3;
  }
  path = name;
  std::free(name);
  auto created = sys::mkstemp(path);
  if (!created) return kvat_swTempfileFailed(caller, "create", path, created.error());
  *fd = *created;
  return 0;
}

// Reports on the error stream and in the log, and returns -16, the code that kvat_swWritePrfFile
// and kvat_swBuildPrfFile use for temporary-file failures.
int kvat_swTempfileFailed(const char* caller, const char* doing, const std::string& path, int error) {
  const std::string reason = sys::errorText(error);
  std::fprintf(sys::err(), "Unable to %s the temporary file \"%s\": %s!\n", doing, path.c_str(), reason.c_str());
  kvat_logMessage("%s(): unable to %s the temporary file \"%s\": %s\n", caller, doing, path.c_str(), reason.c_str());
  return -16;
}

// Closes the caller's current descriptor, stores the new one in its place, and records the new
// path as the user file, marked for removal.
void kvat_swAdoptTempfile(kvat_config* config, int* fd, int created, const std::string& path) {
  (void)sys::close(*fd);
  *fd = created;
  // The file it replaces stays even when marked for removal: until the table made of it
  // is on the disk, it is the only copy of the administration's change, and a failed
  // import must leave it for the next try.  Whoever kept its name removes it then.
  kvat_setString(&config->user_file, path.c_str());
  config->flags_c |= KVAT_CFG_REMOVE_USER_FILE;
}

// u is the user ID's first 16 bytes, zero-padded; p repeats the password, so "abc" gives
// "abcabcabcabcabca". key = OWF(OWF(p) xor u) and owf = OWF(u), so the stored owf depends on the
// user ID alone.
int kvat_swCalculateKeysFromPassword(const char* userId, const char* password,
                                     std::uint8_t owf[16], std::uint8_t key[16]) {
  if (userId == nullptr || password == nullptr || owf == nullptr || key == nullptr) return -10;
  Wiped<unsigned char[16]> u;
  Wiped<unsigned char[16]> p;
  for (std::size_t i = 0; i < 16 && userId[i] != '\0'; ++i) u.value[i] = userId[i];
  const std::size_t length = std::strlen(password);
  // An empty password leaves p all zeros instead of dividing by zero.
  for (std::size_t i = 0; length != 0 && i < 16; ++i) p.value[i] = password[i % length];
  kvat_owf128(p.value, p.value);
  kvat_xorBytes(p.value, p.value, u.value, 16);
  kvat_owf128(key, p.value);
  kvat_owf128(owf, u.value);
  return 0;
}

// Zeroes the whole part first, so unset fields and padding are 0. A random-source failure returns
// -1, a policy failure the code from kvat_setPolicy.
int kvat_swFillUserPart(const kvat_config* config, std::uint8_t rights,
                        const kvat_global_data* keys, kvat_prf_user_data* part) {
  if (config == nullptr || keys == nullptr || part == nullptr) return -10;
  std::memset(part, 0, sizeof *part);
  part->inner_length = KVAT_USER_PART_INNER_LENGTH;
  if (kvat_fillRandom(part->random_bytes, sizeof part->random_bytes) != 0) return -1;
  // Every byte of rights gets the same value.
  std::memset(part->rights, rights, sizeof part->rights);
  std::memcpy(part->hd_key, keys->entries[KVAT_ENTRY_HARD_DISK].key, sizeof part->hd_key);
  std::memcpy(part->fd_key, keys->entries[KVAT_ENTRY_FLOPPY].key, sizeof part->fd_key);
  std::memcpy(part->rd_key, keys->entries[KVAT_ENTRY_MEDIA].key, sizeof part->rd_key);
  part->password_usage_count = static_cast<std::uint16_t>(config->password_usage_count);
  part->constant_one = 1;
  std::memcpy(part->constant_bytes, kConstantBytes, sizeof kConstantBytes);
  part->password_lifetime = static_cast<std::uint16_t>(config->password_lifetime);
  part->password_flags = config->password_flags;
  part->constant_six = 6;
  part->constant_sixteen = 16;
  if (const int rc = kvat_setPolicy(config, part->policy_string, sizeof part->policy_string);
      rc != 0) {
    return rc;
  }
  std::memset(part->filler, 0x09, sizeof part->filler);
  // words_a is copied from the global data unchanged.
  std::memcpy(part->words_a, keys->words_a, sizeof part->words_a);
  return 0;
}

// Works on a wiped copy of the part: the derived owf goes into the copy's user_owf and the
// record's clear owf field, the tags and length are set, and only the record's copy is encrypted
// with the password key. The caller's part is left unchanged, so one part serves all three
// records.
int kvat_swSealUserRecord(const kvat_prf_user_data* part, std::uint16_t outerTag,
                          std::uint16_t innerTag, const char* userId, const char* password,
                          kvat_prf_user_record* record) {
  if (part == nullptr || record == nullptr) return -10;
  Wiped<std::uint8_t[16]> key;
  Wiped<kvat_prf_user_data> plain;
  plain.value = *part;
  if (const int rc = kvat_swCalculateKeysFromPassword(userId, password, plain.value.user_owf,
                                                      key.value);
      rc != 0) {
    return rc;
  }
  plain.value.inner_tag = innerTag;
  plain.value.inner_length = KVAT_USER_PART_INNER_LENGTH;
  record->header.tag = outerTag;
  record->header.length = KVAT_USER_RECORD_VALUE;
  std::memcpy(record->owf, plain.value.user_owf, sizeof record->owf);
  std::memcpy(record->part, &plain.value, sizeof record->part);
  kvat_cryptUserPart(1, record->part, key.value);
  return 0;
}

int kvat_swWritePrfFile(kvat_config* config, std::uint8_t rights, int fd) {
  const kvat_global_data* keys = kvat_getGlobalData();
  if (config == nullptr || keys == nullptr || config->user_id == nullptr ||
      config->password_reset_code == nullptr) {
    return -10;
  }
  Wiped<std::uint8_t[KVAT_SINGLE_USER_FILE_SIZE]> file;
  std::uint8_t* const f = file.value;

  // Layout: tag at 0, TBS length at 2 (written last), access-control header at 6, table ID at 10,
  // the value 1 at 18, creation date at 20 and computer ID at 32, then records at 44, 448 and 852,
  // each 404 bytes apart.
  kvat_putU16(f, KVAT_TAG_TBS);
  putHeader(f + 6, KVAT_TAG_ACCESS_CONTROL_HEADER, sizeof(kvat_access_control_header));
  std::memcpy(f + 10, KVAT_TABLE_ID, sizeof KVAT_TABLE_ID);
  kvat_putU16(f + 18, 1);
  putHeader(f + 20, KVAT_TAG_CREATION_DATE, 8);
  // The date is 8 digits, year, month, day. The modulos keep each field within its width, so the
  // text fits the 9-byte buffer, and only the 8 digits are copied.
  const sys::BrokenDownTime now = sys::localtime(sys::time());
  char date[9];
  std::snprintf(date, sizeof date, "%04u%02u%02u", static_cast<unsigned>(now.year) % 10000u,
                static_cast<unsigned>(now.month) % 100u, static_cast<unsigned>(now.day) % 100u);
  std::memcpy(f + 24, date, 8);
  putHeader(f + 32, KVAT_TAG_COMPUTER_ID, 8);
  std::memcpy(f + 36, KVAT_SINGLE_USER_COMPUTER_ID, sizeof KVAT_SINGLE_USER_COMPUTER_ID);

  Wiped<kvat_prf_user_data> part;
  if (const int rc = kvat_swFillUserPart(config, rights, keys, &part.value); rc != 0) {
    // -1 means the random source failed; other codes come from kvat_setPolicy and are logged.
    if (rc != -1) kvat_logMessage("kvat_swWritePrfFile(): kvat_setPolicy() failed\n");
    return rc;
  }

  Wiped<char[kServicePasswordLength + 1]> service;
  // The service password is drawn fresh for each file and kept only in the sealed record.
  if (drawServicePassword(service.value) != 0) return -1;
  struct RecordPlan {
    std::size_t offset;
    std::uint16_t outerTag, innerTag;
    const char* userId;
    const char* password;
  };
  // The reset record uses the reset code as its password; the service record pairs the fixed
  // service user ID with the random password.
  const RecordPlan plans[] = {
      {44, KVAT_TAG_USER, KVAT_TAG_USER, config->user_id, kvat_initialPassword(config)},
      {448, KVAT_TAG_PASSWORD_RESET, KVAT_TAG_PASSWORD_RESET, config->user_id,
       config->password_reset_code},
      {852, KVAT_TAG_USER, KVAT_TAG_USER, KVAT_SERVICE_USER_ID, service.value},
  };
  for (const RecordPlan& plan : plans) {
    auto* record = reinterpret_cast<kvat_prf_user_record*>(f + plan.offset);
    if (const int rc = kvat_swSealUserRecord(&part.value, plan.outerTag, plan.innerTag,
                                             plan.userId, plan.password, record);
        rc != 0) {
      kvat_logMessage("kvat_swWritePrfFile(): kvat_swCalculateKeysFromPassword() failed\n");
      return rc;
    }
  }
  // The 7 closing zero bytes are already there and count in the TBS length.
  kvat_putU32(f + 2, KVAT_SINGLE_USER_TBS_LENGTH);

  // The whole image goes out in one write. A short write sets errno to ENOSPC and a failed one
  // sets the call's error, so the caller can report it once it has named the file.
  auto written = sys::write(fd, std::as_bytes(std::span(f, KVAT_SINGLE_USER_FILE_SIZE)));
  if (!written || *written != KVAT_SINGLE_USER_FILE_SIZE) {
    kvat_logMessage("kvat_swWritePrfFile(): unable to write temporary file!\n");
    // For the caller, who names the file: a short write to a regular file is a full file
    // system.
    errno = written ? ENOSPC : written.error();
    return -16;
  }
  return 0;
}

// The path goes into the config only after the file is complete and closed. On a failure the
// partial file is closed and unlinked.
int kvat_swBuildPrfFile(kvat_config* config) {
  if (config == nullptr) return -10;
  std::string path;
  int fd = -1;
  if (const int rc = kvat_swCreateTempfile("kvat_swBuildPrfFile", path, &fd); rc != 0) {
    if (rc == -16) kvat_logMessage("kvat_swBuildPrfFile(): mkstemp(%s) failed.\n", path.c_str());
    return rc;
  }
  sys::UniqueFd file(fd);
  if (const int rc = kvat_swWritePrfFile(config, KVAT_SINGLE_USER_RIGHTS, file.get()); rc != 0) {
    // errno is saved at once, before logging, closing and unlink can change it.
    const int error = errno;
    kvat_logMessage("kvat_swBuildPrfFile(): kvat_swWritePrfFile() failed.\n");
    file.reset();
    (void)sys::unlink(path);
    // A -16 becomes a message naming the path, with the saved error as its reason; other codes
    // pass through.
    return rc == -16 ? kvat_swTempfileFailed("kvat_swBuildPrfFile", "write", path, error) : rc;
  }
  file.reset();
  kvat_setString(&config->user_file, path.c_str());
  config->flags_c |= KVAT_CFG_REMOVE_USER_FILE;
  return 0;
}
