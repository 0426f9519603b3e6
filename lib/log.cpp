#include "lib/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <string>

#include "platform/sys/system.h"

namespace sys = kvat::sys;

constinit thread_local const char* kvat_log_path = nullptr;

namespace {

// The 24 characters of the C library's ctime text, e.g. "Wed Jun  3 09:05:01 2026".
std::string ctimeText(const sys::BrokenDownTime& t) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* weekday = t.weekday >= 0 && t.weekday < 7 ? kWeekdays[t.weekday] : "???";
  const char* month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
  char text[64];
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", weekday, month, t.day, t.hour,
                t.minute, t.second, t.year);
  return text;
}

__attribute__((format(printf, 2, 0))) void appendFormatted(std::string& line, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return;
  const std::size_t start = line.size();
  line.resize(start + static_cast<std::size_t>(length) + 1);
  std::vsnprintf(line.data() + start, static_cast<std::size_t>(length) + 1, format, args);
  line.resize(start + static_cast<std::size_t>(length));
}

// The log file last said to be refused: a program logs many lines, the reason is said once.
thread_local std::string refusedLogSaid;

}  // namespace

int kvat_openLogFile(const char* path, bool say, int* openError) {
  // 0644 for a new file, whatever the caller's umask.
  const unsigned previousMask = sys::umask(033);
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate | sys::kAppend | sys::kNoFollow, 0666);
  sys::umask(previousMask);
  char why[64] = {};
  if (!fd) {
    if (fd.error() != ELOOP) {
      if (openError != nullptr) *openError = fd.error();
      return -2;
    }
    std::snprintf(why, sizeof why, "is a symbolic link");
  } else {
    sys::UniqueFd file(*fd);
    // Judged on the file opened: whatever takes the name in between is not written to.
    auto st = sys::fstat(file.get());
    if (!st) {
      if (openError != nullptr) *openError = st.error();
      return -2;
    }
    if (st->uid == sys::geteuid()) return file.release();
    std::snprintf(why, sizeof why, "belongs to another user (uid %u)", static_cast<unsigned>(st->uid));
  }
  if (say) {
    std::fprintf(sys::err(), "The log file \"%s\" %s: it is not used!\n", path, why);
    refusedLogSaid = path;
  }
  return -1;
}

void kvat_logMessage(const char* format, ...) {
  if (kvat_log_path == nullptr || *kvat_log_path == '\0') return;

  int openError = 0;
  const int fd = kvat_openLogFile(kvat_log_path, refusedLogSaid != kvat_log_path, &openError);
  if (fd < 0) return;
  sys::UniqueFd file(fd);

  std::string line = ctimeText(sys::localtime(sys::time()));
  line += ' ';
  va_list args;
  va_start(args, format);
  appendFormatted(line, format, args);
  va_end(args);

  // One write, so that lines of concurrent writers do not interleave.
  (void)sys::writeAll(file.get(), std::as_bytes(std::span(line)));
}
