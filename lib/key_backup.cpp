#include "lib/key_backup.h"

#include <sys/mount.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "abi/control.h"
#include "lib/boot_sectors.h"
#include "lib/config.h"
#include "lib/driver_access.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "lib/questions.h"
#include "lib/status_report.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

static_assert(std::endian::native == std::endian::little,
              "the key backup record is stored in host order");

namespace {

constexpr std::size_t kMaxPath = 4095;

const char* text(const char* s) { return s != nullptr ? s : ""; }

// Wipes a stack copy of the backup record however the function leaves.
struct WipedBackupRecord {
  kvat_key_backup_record record{};
  ~WipedBackupRecord() { kvat_wipe(&record, sizeof record); }
  std::span<std::byte> bytes() { return std::as_writable_bytes(std::span(&record, 1)); }
};

bool allZero(const std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// The value repeated cyclically over the 16 bytes; a longer one is cut, an empty one leaves
// the field zero.
void fillRepeated(std::uint8_t (&field)[16], const char* value) {
  const std::size_t length = std::strlen(value);
  if (length == 0) return;
  for (std::size_t i = 0; i < sizeof field; ++i)
    field[i] = static_cast<std::uint8_t>(value[i % length]);
}

std::string backupPath(const char* directory, const char* file) {
  std::string path = std::string(text(directory)) + "/" + text(file);
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

// Why this process's last backup attempt could not mount its medium; 0 when the mount
// was not what failed.  Per thread: in the simulated machine each process is a thread.
thread_local int lastMountError = 0;

// Mounts the backup device at the backup mount point.  EBUSY counts as "already mounted"
// only when the mount point really holds that device's file system: otherwise the keys
// would land in, or be read from, whatever else is mounted there.
int mountBackupDevice(const kvat_config* config, const char* function, bool* ownMount, unsigned long flags = 0) {
  const char* device = text(config->backup_device);
  const char* mountpoint = text(config->backup_mountpoint);
  const char* filesystem = text(config->backup_filesystem);
  *ownMount = false;
  auto mounted = sys::mount(device, mountpoint, filesystem, flags, nullptr);
  if (mounted) {
    *ownMount = true;
    return 0;
  }
  if (mounted.error() == EBUSY) {
    auto node = sys::stat(device);
    auto root = sys::stat(mountpoint);
    if (node && root && node->isBlockDevice() && root->dev == node->rdev) return 0;
  }
  lastMountError = mounted.error();
  kvat_logMessage("%s(): unable to mount backup device \"%s\" to \"%s\" (%s) (errno=%d)!\n",
                  function, device, mountpoint, filesystem, mounted.error());
  sys::perror(device, mounted.error());
  return -1;
}

// Creates the file anew and writes the backup into it.  The file is always created
// exclusively (after the removal the caller asked for), so that a link planted at the
// name cannot redirect the keys into another file.
int writeBackupFile(kvat_config* config, const std::string& path, std::uint8_t number) {
  auto fd =
      sys::open(path, sys::kReadWrite | sys::kCreate | sys::kExclusive | sys::kNoFollow, 0600);
  if (!fd) {
    kvat_logMessage("kvat_createKeyBackup(): unable to create backup file \"%s\" (errno=%d)!\n",
                    path.c_str(), fd.error());
    sys::perror(path.c_str(), fd.error());
    return -1;
  }
  sys::UniqueFd file(*fd);
  int result = kvat_writeKeyBackup(config, file.get(), number, kvat_getGlobalData());
  // The boot sectors change only after the backup: it must outlast a power cut.
  if (result == 0 && kvat_flushNewFile(file.get(), path.c_str()) != 0) {
    kvat_logMessage("kvat_createKeyBackup(): unable to flush backup file \"%s\" to its medium!\n", path.c_str());
    std::fprintf(sys::err(), "Unable to flush the key backup \"%s\" to its medium!\n", path.c_str());
    result = -1;
  }
  file.reset();
  // A partial backup is no backup, and it would block the next exclusive attempt.
  if (result != 0) (void)sys::unlink(path);
  return result;
}

// Only a backup of the caller's own that nobody else may change counts: the dialogue of
// the uninstallation takes it as the proof that this installation's backup is at hand.
int readBackupFile(kvat_config* config, const std::string& path) {
  int openError = 0;
  const int fd = kvat_openBackupFile(path.c_str(), &openError, KVAT_KEY_BACKUP_KIND);
  if (fd == -1) return -1;
  if (fd < 0) {
    kvat_logMessage("kvat_restoreKeysFromBackup(): unable to open backup file \"%s\" (errno=%d)!\n",
                    path.c_str(), openError);
    sys::perror(path.c_str(), openError);
    return -1;
  }
  sys::UniqueFd file(fd);
  return kvat_readKeyBackup(config, file.get(), kvat_getGlobalData());
}

// One answer line of at most 9 characters; false at the end of standard input.
bool readAnswer(char (&answer)[10]) { return kvat_readAnswerLine(answer, sizeof answer); }

void prompt(const char* question) {
  std::fputs(question, sys::out());
  std::fflush(sys::out());
}

constexpr const char* kInsertDisk =
    "Creation of key backup: Please ensure that backup disk is in the drive <Enter> ";

// A diskette drive the driver reads as ciphertext: a plain disk in it shows no file system.
bool floppyDriveSwitchedToEncrypted(const char* device) {
  auto st = sys::stat(device);
  if (!st || !st->isBlockDevice() || !kvat_isFloppyNode(st->rdev)) return false;
  kvat_driver_info info{};
  return kvat_getDriverInfo(&info) == 0 && (info.state & KVAT_STATUS_FLOPPY_ENCRYPTED) != 0;
}

}  // namespace

int kvat_explainBackupFailure(const kvat_config* config, bool reading) {
  if (config == nullptr || config->backup_path != nullptr || lastMountError == 0) {
    return 0;  // the file's own reason was printed
  }
  std::FILE* err = sys::err();
  const char* device = text(config->backup_device);
  int result = 0;
  if (!sys::stat(device)) {
    std::fprintf(err, "There is no backup drive \"%s\" on this machine.\n", device);
    result = -1;
  } else if (lastMountError == ENXIO || lastMountError == ENOMEDIUM) {
    // An empty drive and a drive the machine does not have answer alike.
    std::fprintf(err, "There is no disk in the backup drive \"%s\", or the machine has no such drive.\n", device);
  } else if (lastMountError == EINVAL) {
    std::fprintf(err, "The disk in \"%s\" holds no %s file system.\n", device, text(config->backup_filesystem));
    if (floppyDriveSwitchedToEncrypted(device)) {
      std::fputs("Floppy is currently switched to ENCRYPTED: for a plain disk use option --floppy_plain\n", err);
    }
  }
  std::fprintf(err,
               "To %s the key backup %s a directory instead, set backup_path (option --backup_path=DIR, or "
               "backup_path=DIR in the configuration file).\n",
               reading ? "read" : "write", reading ? "from" : "into");
  return result;
}

int kvat_writeKeyBackup(kvat_config* config, int fd, std::uint8_t number,
                        const kvat_global_data* record) {
  if (config == nullptr || record == nullptr ||
      allZero(record->installation_id, sizeof record->installation_id)) {
    kvat_logMessage("kvat_writeKeyBackup(): keys are not correctly initialized!\n");
    return -1;
  }

  WipedBackupRecord backup;
  kvat_key_backup_record& b = backup.record;
  b.marker = KVAT_KEY_BACKUP_MARKER;
  std::memcpy(b.installation_id, record->installation_id, sizeof b.installation_id);
  b.backup_number = number;
  const char* user = config->user_id != nullptr ? config->user_id : KVAT_KEY_BACKUP_DEFAULT_USER;
  std::memcpy(b.user_id, user, ::strnlen(user, sizeof b.user_id));
  b.password_flags = config->password_flags;
  b.password_usage_count = config->password_usage_count;
  b.password_lifetime = config->password_lifetime;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(b.entries[i].companion, record->entries[i + 1].companion, KVAT_COMPANION_LENGTH);
    std::memcpy(b.entries[i].key, record->entries[i + 1].key, KVAT_KEY_LENGTH);
  }
  std::memcpy(b.key_18, record->entries[18].key, KVAT_KEY_LENGTH);
  std::memcpy(b.key_17, record->entries[17].key, KVAT_KEY_LENGTH);
  std::memcpy(b.key_7, record->entries[7].key, KVAT_KEY_LENGTH);
  std::memcpy(b.key_15, record->entries[15].key, KVAT_KEY_LENGTH);
  std::memcpy(b.key_11, record->entries[11].key, KVAT_KEY_LENGTH);
  std::memcpy(b.words_b, record->words_b, sizeof b.words_b);
  fillRepeated(b.reset_code, config->password_reset_code != nullptr ? config->password_reset_code
                                                                    : kvat_initialPassword(config));
  std::memcpy(b.keys_a_2, record->keys_a[2], KVAT_KEY_LENGTH);
  std::memcpy(b.words_a, record->words_a, sizeof b.words_a);
  std::memcpy(b.key_21, record->entries[21].key, KVAT_KEY_LENGTH);
  std::memcpy(b.keys_b_2, record->keys_b[2], KVAT_KEY_LENGTH);
  std::memcpy(b.keys_b_6, record->keys_b[6], KVAT_KEY_LENGTH);

  auto written = sys::write(fd, backup.bytes());
  if (!written || *written != KVAT_KEY_BACKUP_SIZE) {
    const int error = written ? 0 : written.error();
    kvat_logMessage("kvat_writeKeyBackup(): unable to write all backup data (errno is %d)\n",
                    error);
    sys::perror("write", error);
    return -1;
  }
  return 0;
}

int kvat_flushNewFile(int fd, const char* path) {
  if (path == nullptr || !sys::fsync(fd)) return -1;
  const std::string name = path;
  const std::size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  auto opened = sys::open(directory, sys::kReadOnly | sys::kDirectory);
  if (!opened) return -1;
  sys::UniqueFd dir(*opened);
  return sys::fsync(dir.get()) ? 0 : -1;
}

int kvat_readKeyBackup(kvat_config* config, int fd, kvat_global_data* record) {
  if (config == nullptr || record == nullptr) return -1;

  WipedBackupRecord backup;
  const kvat_key_backup_record& b = backup.record;
  auto got = sys::read(fd, backup.bytes());
  if (!got || *got < KVAT_KEY_BACKUP_MIN_SIZE) {
    const int error = got ? 0 : got.error();
    kvat_logMessage("kvat_readKeyBackup(): unable to read data from file (errno is %d)\n", error);
    // A short file read without an error: the errno would say "Success".
    if (got) {
      std::fprintf(sys::err(), "Error: the file holds only %zu bytes, it is no key backup!\n", *got);
    } else {
      sys::perror("read", error);
    }
    return -1;
  }
  const std::size_t length = *got;
  // Every backup begins with the marker: any other file of the length would give the
  // installation keys that are no secret and a user ID out of its bytes.
  if (b.marker != KVAT_KEY_BACKUP_MARKER) {
    kvat_logMessage("kvat_readKeyBackup(): the file does not begin with the marker of a key backup!\n");
    std::fputs("Error: the file does not begin with the marker of a key backup, it is no key backup!\n", sys::err());
    return -1;
  }
  // No installation writes a backup without its hard-disk key: one of zeros would have the
  // loader encrypt the disk under a key anyone knows, and one the driver refuses.
  const kvat_key_backup_entry& hd = b.entries[KVAT_ENTRY_HARD_DISK - 1];
  if (std::all_of(std::begin(hd.key), std::end(hd.key), [](std::uint8_t v) { return v == 0; })) {
    kvat_logMessage("kvat_readKeyBackup(): the hard-disk key of the backup is all zeros!\n");
    std::fputs("Error: the file holds no hard-disk key, it is no key backup of an installation!\n", sys::err());
    return -1;
  }

  std::memcpy(record->installation_id, b.installation_id, sizeof record->installation_id);

  const std::string user(b.user_id, ::strnlen(b.user_id, sizeof b.user_id));
  kvat_setString(&config->user_id, user.c_str());
  if (config->user_id == nullptr) {
    kvat_logMessage("kvat_readKeyBackup(): malloc() failed!\n");
    return -1;
  }
  config->password_flags = b.password_flags;
  config->password_usage_count = b.password_usage_count;
  config->password_lifetime = b.password_lifetime;
  for (int i = 0; i < 3; ++i) {
    std::memcpy(record->entries[i + 1].companion, b.entries[i].companion, KVAT_COMPANION_LENGTH);
    std::memcpy(record->entries[i + 1].key, b.entries[i].key, KVAT_KEY_LENGTH);
  }

  // The remaining fields, in record order, each only when the file reaches its end.
  auto covers = [&](const void* field, std::size_t size) {
    const auto offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(field) -
                                                 reinterpret_cast<const std::uint8_t*>(&b));
    return offset + size <= length;
  };
  auto take = [&](void* to, const void* from, std::size_t size) {
    if (!covers(from, size)) return false;
    std::memcpy(to, from, size);
    return true;
  };
  const kvat_key_backup_entry& fourth = b.entries[3];
  if (!covers(&fourth, sizeof fourth)) return 0;
  std::memcpy(record->entries[4].companion, fourth.companion, KVAT_COMPANION_LENGTH);
  std::memcpy(record->entries[4].key, fourth.key, KVAT_KEY_LENGTH);
  if (!take(record->entries[18].key, b.key_18, KVAT_KEY_LENGTH)) return 0;
  if (!take(record->entries[17].key, b.key_17, KVAT_KEY_LENGTH)) return 0;
  if (!take(record->entries[7].key, b.key_7, KVAT_KEY_LENGTH)) return 0;
  if (!take(record->entries[15].key, b.key_15, KVAT_KEY_LENGTH)) return 0;
  if (!take(record->entries[11].key, b.key_11, KVAT_KEY_LENGTH)) return 0;
  if (!take(record->words_b, b.words_b, sizeof b.words_b)) return 0;
  if (!covers(b.reset_code, sizeof b.reset_code)) return 0;
  char* resetCode = static_cast<char*>(std::calloc(sizeof b.reset_code + 1, 1));
  if (resetCode == nullptr) {
    kvat_logMessage("kvat_readKeyBackup(): malloc() failed!\n");
    return -1;
  }
  std::memcpy(resetCode, b.reset_code, sizeof b.reset_code);
  kvat_wipeFree(config->password_reset_code);
  config->password_reset_code = resetCode;
  if (!take(record->keys_a[2], b.keys_a_2, KVAT_KEY_LENGTH)) return 0;
  if (!take(record->words_a, b.words_a, sizeof b.words_a)) return 0;
  if (!take(record->entries[21].key, b.key_21, KVAT_KEY_LENGTH)) return 0;
  if (!take(record->keys_b[2], b.keys_b_2, KVAT_KEY_LENGTH)) return 0;
  (void)take(record->keys_b[6], b.keys_b_6, KVAT_KEY_LENGTH);
  return 0;
}

namespace {

std::string previousPath(const std::string& path) { return path + ".previous"; }

// The backup a new one replaces belongs to the installation on the disk until the new
// installation is in place: it is kept under another name until then (see
// kvat_settleKeyBackup).  One kept already is left alone: only a run cut short (a power
// cut, a killed process) leaves it, and which of the two backups the disk needs can then
// not be told here.  0, or -1 said on stderr.
int setAside(const std::string& path) {
  const std::string previous = previousPath(path);
  if (sys::lstat(previous)) {
    std::fprintf(sys::err(), "The key backup \"%s\" kept from an installation that was cut short is in the way: "
                             "please keep it apart and remove it!\n", previous.c_str());
    return -1;
  }
  auto moved = sys::rename(path, previous);
  if (!moved && moved.error() != ENOENT) {
    kvat_logMessage("kvat_createKeyBackup(): unable to keep \"%s\" aside (errno=%d)!\n", path.c_str(),
                    moved.error());
    sys::perror(path.c_str(), moved.error());
    return -1;
  }
  return 0;
}

// The whole of a small file, or nothing when it cannot be read.  Not sys::readFile: the
// text it grows would leave copies of the keys unwiped on the heap.
kvat_wiped_bytes contentsOf(const std::string& path) {
  kvat_wiped_bytes bytes;
  auto fd = sys::open(path, sys::kReadOnly | sys::kNoFollow);
  if (!fd) return bytes;
  sys::UniqueFd file(*fd);
  bytes.reserve(1024);
  std::byte chunk[256];
  for (;;) {
    auto got = sys::read(file.get(), std::span(chunk));
    if (!got) {
      bytes.clear();
      break;
    }
    if (*got == 0 || bytes.size() + *got > 64 * 1024) break;
    const auto* first = reinterpret_cast<const unsigned char*>(chunk);
    bytes.insert(bytes.end(), first, first + *got);
  }
  kvat_wipe(chunk, sizeof chunk);
  return bytes;
}

// The first of "<name>.replaced", "<name>.replaced.2", ... that names nothing yet, or
// nothing when a hundred are taken.
std::string freeReplacedName(const std::string& path) {
  for (int n = 1; n <= 100; ++n) {
    std::string name = path + ".replaced";
    if (n > 1) (name += '.') += std::to_string(n);
    if (!sys::lstat(name)) return name;
  }
  return {};
}

// The backup a new installation replaced holds the keys of every diskette and removable
// disk encrypted under it, and of a disk still encrypted with them: it is kept under a
// name of its own rather than dropped, unless the new backup holds the very same bytes.
// 0, or -1 said on stderr.
int keepReplaced(const std::string& path, const std::string& previous, const char* diskette) {
  // A diskette's mount point is gone by the time the operator reads the name.
  const auto shown = [diskette](const std::string& name) {
    std::string said(1, '"');
    said.append(diskette == nullptr ? name : name.substr(name.rfind('/') + 1)).push_back('"');
    if (diskette != nullptr) said.append(" on the diskette in ").append(diskette);
    return said;
  };
  const kvat_wiped_bytes replaced = contentsOf(previous);
  if (!replaced.empty() && replaced == contentsOf(path)) {
    auto dropped = sys::unlink(previous);
    if (dropped || dropped.error() == ENOENT) return 0;
    sys::perror(previous.c_str(), dropped.error());
  } else if (const std::string kept = freeReplacedName(path); kept.empty()) {
    std::fprintf(sys::err(), "No free name beside \"%s\" for the key backup this installation replaced!\n",
                 path.c_str());
  } else if (auto moved = sys::rename(previous, kept); !moved) {
    sys::perror(previous.c_str(), moved.error());
  } else {
    std::fprintf(sys::out(),
                 "The key backup this installation replaced is kept as %s: diskettes and removable disks "
                 "encrypted under its keys need it.\n",
                 shown(kept).c_str());
    return 0;
  }
  std::fprintf(sys::err(), "The key backup this installation replaced stays as %s, which the next "
                           "installation refuses: keep it apart and remove it!\n", shown(previous).c_str());
  return -1;
}

// Whether the file holds a backup of this process's key record: every installation draws
// an installation ID of its own, so no backup made before this run carries it.
bool writtenByThisRun(const std::string& path) {
  const kvat_wiped_bytes held = contentsOf(path);
  constexpr std::size_t id = offsetof(kvat_key_backup_record, installation_id);
  if (held.size() < id + KVAT_INSTALLATION_ID_LENGTH) return false;
  const std::uint8_t marker[] = {KVAT_KEY_BACKUP_MARKER & 0xFF, KVAT_KEY_BACKUP_MARKER >> 8};
  return std::memcmp(held.data(), marker, sizeof marker) == 0 &&
         std::memcmp(held.data() + id, kvat_getGlobalData()->installation_id, KVAT_INSTALLATION_ID_LENGTH) == 0;
}

// The backup of an installation that failed holds keys that nothing was ever encrypted
// under: left in place, the next installation would keep it aside as if diskettes needed
// it.  Only this run's own goes.  0, or -1 said on stderr.
int dropOwnBackup(const std::string& path, const char* diskette) {
  if (!writtenByThisRun(path)) return 0;
  auto dropped = sys::unlink(path);
  if (dropped || dropped.error() == ENOENT) return 0;
  sys::perror(path.c_str(), dropped.error());
  // A diskette's mount point is gone by the time the operator reads the name.
  if (diskette == nullptr) {
    std::fprintf(sys::err(), "The key backup \"%s\" of this failed installation serves nothing: remove it!\n",
                 path.c_str());
  } else {
    std::fprintf(sys::err(), "The key backup \"%s\" of this failed installation on the diskette in %s serves "
                             "nothing: remove it!\n", path.substr(path.rfind('/') + 1).c_str(), diskette);
  }
  return -1;
}

// Keeps the backup set aside (`installed`) or puts it back in the new one's place; with
// nothing set aside the name held no backup before this run, and it is left without one.
// `diskette` names the drive of a backup diskette, for the messages.
int settleAt(const std::string& path, bool installed, const char* diskette = nullptr) {
  const std::string previous = previousPath(path);
  if (installed) {
    if (!sys::lstat(previous)) return 0;
    return keepReplaced(path, previous, diskette);
  }
  auto done = sys::rename(previous, path);
  if (!done && done.error() != ENOENT) {
    sys::perror(previous.c_str(), done.error());
    return -1;
  }
  return done ? 0 : dropOwnBackup(path, diskette);
}

// A backup not written leaves the one it was to replace in its place (and a later
// attempt finds nothing kept aside).
int replaceBackupFile(kvat_config* config, const std::string& path, std::uint8_t number) {
  if (setAside(path) != 0) return -1;
  const int result = writeBackupFile(config, path, number);
  if (result != 0) (void)settleAt(path, false);
  return result;
}

}  // namespace

int kvat_createKeyBackup(kvat_config* config, std::uint8_t number) {
  if (config == nullptr) return -1;
  lastMountError = 0;

  if (config->backup_path != nullptr) {
    const std::string path = backupPath(config->backup_path, config->key_backup_file);
    return replaceBackupFile(config, path, number);
  }

  bool ownMount = false;
  if (mountBackupDevice(config, "kvat_createKeyBackup", &ownMount) != 0) return -1;
  const std::string path = backupPath(config->backup_mountpoint, config->key_backup_file);
  // Without force an existing backup on the medium makes the exclusive creation fail.
  const int result =
      config->force != 0 ? replaceBackupFile(config, path, number) : writeBackupFile(config, path, number);
  if (ownMount) (void)sys::umount(text(config->backup_mountpoint));
  return result;
}

int kvat_settleKeyBackup(kvat_config* config, bool installed) {
  if (config == nullptr) return -1;
  if (config->backup_path != nullptr) {
    return settleAt(backupPath(config->backup_path, config->key_backup_file), installed);
  }
  // Without force nothing was kept aside on the medium: the backup there is this run's own
  // (created exclusively), and goes only when the installation failed.
  const bool forced = config->force != 0;
  if (!forced && installed) return 0;
  bool ownMount = false;
  if (mountBackupDevice(config, "kvat_settleKeyBackup", &ownMount) != 0) {
    if (!forced) {
      std::fprintf(sys::err(), "The key backup \"%s\" of this failed installation may still be on the diskette in "
                               "%s: its keys serve nothing, remove it!\n",
                   text(config->key_backup_file), text(config->backup_device));
    } else {
      std::fprintf(sys::err(), "The key backup this installation %s may still be kept aside as \"%s.previous\" on "
                               "the diskette in %s, which the next installation refuses: keep it apart and remove "
                               "it!\n",
                   installed ? "replaced" : "was to replace", text(config->key_backup_file),
                   text(config->backup_device));
    }
    return -1;
  }
  const std::string path = backupPath(config->backup_mountpoint, config->key_backup_file);
  const int result = forced ? settleAt(path, installed, text(config->backup_device))
                            : dropOwnBackup(path, text(config->backup_device));
  if (ownMount) (void)sys::umount(text(config->backup_mountpoint));
  return result;
}

int kvat_restoreKeysFromBackup(kvat_config* config) {
  if (config == nullptr) return -1;
  lastMountError = 0;

  if (config->backup_path != nullptr) {
    return readBackupFile(config, backupPath(config->backup_path, config->key_backup_file));
  }

  bool ownMount = false;
  // Read-only: a backup diskette kept write-protected, as keys should be, is read too.
  if (mountBackupDevice(config, "kvat_restoreKeysFromBackup", &ownMount, MS_RDONLY) != 0) return -1;
  const int result =
      readBackupFile(config, backupPath(config->backup_mountpoint, config->key_backup_file));
  if (ownMount) (void)sys::umount(text(config->backup_mountpoint));
  return result;
}

int kvat_createKeyBackups(kvat_config* config) {
  if (config == nullptr) return -1;
  const bool unattended = config->backup_path != nullptr || config->force != 0;
  char answer[10];

  if (!unattended) {
    prompt(kInsertDisk);
    (void)readAnswer(answer);  // only a pause; the attempt follows either way
  }
  while (kvat_createKeyBackup(config, 1) != 0) {
    std::fprintf(sys::err(), "Creation of key backup failed!\n");
    // Without the device, asking for a disk again and again leads nowhere.
    if (kvat_explainBackupFailure(config, false) != 0) return -1;
    prompt(kInsertDisk);
    // Nobody left to change the disk: the installation must not go on without a backup.
    if (!readAnswer(answer)) return -1;
  }
  if (unattended) return 0;

  prompt("Create a second backup (recommended)? (y/N) ");
  if (!readAnswer(answer) || answer[0] == '\n' || answer[0] == 'N' || answer[0] == 'n') return 0;
  prompt(kInsertDisk);
  if (!readAnswer(answer)) return 0;
  while (kvat_createKeyBackup(config, 2) != 0) {
    std::fprintf(sys::err(), "Creation of key backup failed!\n");
    if (kvat_explainBackupFailure(config, false) != 0) return 0;
    prompt("Try again? <Y/n> ");
    if (!readAnswer(answer)) return 0;
    if (answer[0] != '\n' && answer[0] != 'Y' && answer[0] != 'y') return 0;
  }
  return 0;
}
