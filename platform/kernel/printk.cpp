// printk and the kernel log.
//
// One log for the whole kernel, as on a real machine: a text without a trailing
// newline leaves the line open for the next printk, from whichever context it comes.
// A level prefix counts only where a line starts.
#include <cstdarg>
#include <cstdio>

#include "kernel/printk.h"
#include "platform/kernel/core.h"

namespace kcore {
namespace {

// Collects kernel text into a single line log guarded by a mutex. emit splits printk text at
// newlines, leaves an unterminated tail open for the next call, and honours a "<n>" level only
// where a line starts. log_line adds a whole line of its own, first closing any open one. The sim
// readers copy, take or search finished lines only; the open tail is never among them.
constexpr int kDefaultLevel = 4;

struct Log {
  std::mutex m;
  std::vector<sim::LogLine> lines;
  std::string open_text;  // the line being built
  int open_level = kDefaultLevel;
  bool open = false;
};
Log& klog_state() {
  static Log l;
  return l;
}

void finish_line(Log& l) {
  l.lines.push_back({l.open_level, std::move(l.open_text)});
  l.open_text.clear();
  l.open = false;
}

void emit(std::string_view text) {
  Log& l = klog_state();
  std::lock_guard lk(l.m);
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!l.open) {
      l.open = true;
      l.open_level = kDefaultLevel;
      // "<3>disk failed\n" gives level 3 and the text "disk failed". A digit above 7, or a prefix
      // in mid-line, stays part of the text.
      if (text.size() - pos >= 3 && text[pos] == '<' && text[pos + 1] >= '0' && text[pos + 1] <= '7' &&
          text[pos + 2] == '>') {
        l.open_level = text[pos + 1] - '0';
        pos += 3;
      }
    }
    std::size_t nl = text.find('\n', pos);
    // Text without a newline stays open, and the next emit continues the same line.
    if (nl == std::string_view::npos) {
      l.open_text.append(text.substr(pos));
      break;
    }
    l.open_text.append(text.substr(pos, nl - pos));
    finish_line(l);
    pos = nl + 1;
  }
}

}  // namespace

std::string vformat(const char* fmt, va_list ap) {
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  // The text is formatted on a copy of ap, because a va_list can be consumed only once. n is the
  // full length needed, even when the text does not fit the stack buffer.
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  // The extra byte makes room for the terminator vsnprintf writes; the resize then removes it.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void log_line(int level, std::string text) {
  Log& l = klog_state();
  std::lock_guard lk(l.m);
  // Closes the open line first, so its text is not joined to this one.
  if (l.open) finish_line(l);
  l.open = true;
  l.open_level = level;
  l.open_text = std::move(text);
  finish_line(l);
}

void clear_log() {
  Log& l = klog_state();
  std::lock_guard lk(l.m);
  l.lines.clear();
  l.open_text.clear();
  l.open = false;
}

}  // namespace kcore

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = kcore::vformat(fmt, ap);
  va_end(ap);
  kcore::emit(text);
  // The count is of the formatted text, including any level prefix.
  return static_cast<int>(text.size());
}

namespace sim {

std::vector<LogLine> klog() {
  kcore::Log& l = kcore::klog_state();
  std::lock_guard lk(l.m);
  return l.lines;
}

std::vector<LogLine> take_klog() {
  kcore::Log& l = kcore::klog_state();
  std::lock_guard lk(l.m);
  std::vector<LogLine> out;
  out.swap(l.lines);
  return out;
}

bool klog_contains(std::string_view text) {
  kcore::Log& l = kcore::klog_state();
  std::lock_guard lk(l.m);
  for (const auto& line : l.lines)
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace sim
