#include "daemon/update_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/user_file_import.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr std::size_t kNameLength = 26;  // "rc_XXXXXXXX.YYYYMMDDhhmmss"
constexpr std::uint32_t kWritableByOthers = 0022;
constexpr std::uint32_t kReadableByOthers = 0044;

}  // namespace

std::string kvatd_updatePrefix(const char* computerId) {
  std::string prefix = "rc_";
  if (computerId != nullptr) prefix += std::string_view(computerId).substr(0, 8);
  return prefix + ".";
}

bool kvatd_isUpdateFileName(std::string_view name, std::string_view prefix) {
  if (name.size() != kNameLength || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool kvatd_isTrustedPath(const std::string& path, bool directory, const char* kind) {
  // Anyone who could write here could make root delete every user, or with the removal
  // flag unlink and stamp any file a link points to.
  auto st = sys::lstat(path);
  const char* why = nullptr;
  if (!st) {
    why = "cannot be examined";
  } else if (st->isSymlink()) {
    why = "is a symbolic link";
  } else if (directory ? !st->isDirectory() : !st->isRegular()) {
    why = directory ? "is not a directory" : "is not a regular file";
  } else if (st->uid != 0) {
    why = "is not owned by root";
  } else if ((st->permissions() & kWritableByOthers) != 0) {
    why = "is writable by group or others";
  }
  if (why == nullptr) return true;
  std::fprintf(sys::err(), "Refusing %s \"%s\": it %s\n", kind, path.c_str(), why);
  return false;
}

bool kvatd_mayImportUserFile(const char* path) {
  if (path == nullptr) return true;
  const std::string file = path;
  const std::size_t slash = file.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : file.substr(0, slash);
  if (!kvatd_isTrustedPath(directory, true, "user file source")) return false;
  const auto st = sys::lstat(file);
  if (!st && st.error() == ENOENT) return true;
  if (!kvatd_isTrustedPath(file, false, "user file source")) return false;
  // The computer record's key comes from the host name and the computer ID, which the
  // update files' names show: whoever reads the file reads the disk key.
  if (st && (st->permissions() & kReadableByOthers) != 0) {
    std::fprintf(sys::err(), "Warning: user file \"%s\" carries the keys of this computer but is readable by group "
                             "or others\n", path);
  }
  return true;
}

int kvatd_importUpdateFiles(kvat_config* config, bool (*stop)()) {
  if (config == nullptr) return -1;
  if ((config->flags_a & KVAT_CFG_SOFTWARE_VERSION) == 0) {
    if (config->verbose > 2) std::fputs("Incremental Update not supported in Kelvatra USB version\n", sys::err());
    return -1;
  }
  if (config->update_directory == nullptr) {
    if (config->verbose > 1) std::fputs("Incremental Update impossible: no update directory defined\n", sys::err());
    return -1;
  }
  if (config->computer_id == nullptr) {
    if (config->verbose > 1) std::fputs("Incremental Update impossible: no computer ID defined\n", sys::err());
    return -1;
  }
  const std::string directory = config->update_directory;
  const std::string prefix = kvatd_updatePrefix(config->computer_id);
  auto listing = sys::readDir(directory);
  if (!listing) {
    if (config->verbose > 1) std::fprintf(sys::err(), "Unable to scan directory %s\n", directory.c_str());
    return -1;
  }
  std::vector<std::string> names;
  for (const sys::DirEntry& entry : *listing) {
    if (kvatd_isUpdateFileName(entry.name, prefix)) names.push_back(entry.name);
  }
  if (names.empty()) return 0;
  // The time stamps sort in byte order: the oldest file first, so that an older file
  // never undoes what a newer one did.
  std::sort(names.begin(), names.end());
  if (!kvatd_isTrustedPath(directory, true, "update file source")) return -1;

  const std::optional<std::string> kept =
      config->user_file != nullptr ? std::optional<std::string>(config->user_file) : std::nullopt;
  const std::uint8_t keptMark = config->flags_c & KVAT_CFG_REMOVE_USER_FILE;
  const std::string base = directory.ends_with('/') ? directory : directory + "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The files not imported yet stay for the next pass, or the next start.
    if (stop != nullptr && stop()) break;
    const std::string path = base + names[i];
    // A refused file is never imported, whoever planted it: it holds back nothing.
    if (!kvatd_isTrustedPath(path, false, "update file source")) continue;
    kvat_setString(&config->user_file, path.c_str());
    config->flags_c = static_cast<std::uint8_t>(
        (config->flags_c & ~KVAT_CFG_REMOVE_USER_FILE) |
        ((config->flags_c & KVAT_CFG_REMOVE_UPDATE_FILE) != 0 ? KVAT_CFG_REMOVE_USER_FILE : 0));
    if (kvat_updateUserFile(config) == 0) continue;
    // A file that failed (one still being copied, say) goes in at a later pass: the newer
    // files applied before it would then be undone by it, a deleted user back again.
    if (i + 1 < names.size()) {
      kvat_logMessage("Update file \"%s\" not imported: the later update files wait until it is imported or "
                      "removed.\n", path.c_str());
    }
    break;
  }
  kvat_setString(&config->user_file, kept ? kept->c_str() : nullptr);
  config->flags_c = static_cast<std::uint8_t>((config->flags_c & ~KVAT_CFG_REMOVE_USER_FILE) | keptMark);
  return 0;
}
