// User memory of simulated tasks and the copies across the boundary.
//
// A task's user memory is what the system-call boundary mapped for it (each argument
// buffer, for one call).  A copy touching anything else faults: it copies up to the
// fault and reports the rest as not copied, as the kernel's exception fix-ups do.
#include <algorithm>

#include "kernel/uaccess.h"
#include "platform/kernel/core.h"

namespace kcore {
namespace {

bool kernel_ds() { return ctx().addr_limit == ~0UL; }

// How many bytes from `addr` on are mapped for the calling task, up to n.
std::size_t mapped_prefix(std::uintptr_t addr, std::size_t n) {
  sim_task* t = current_task();
  std::lock_guard lk(t->m);
  std::size_t done = 0;
  bool progress = true;
  while (done < n && progress) {
    progress = false;
    std::uintptr_t at = addr + done;
    for (const auto& [start, len] : t->user_ranges) {
      if (at < start || at - start >= len) continue;
      done += std::min(n - done, static_cast<std::size_t>(start + len - at));
      progress = true;
      break;
    }
  }
  return done;
}

}  // namespace
}  // namespace kcore

mm_segment_t get_fs(void) {
  unsigned long limit = kcore::ctx().addr_limit;
  return mm_segment_t{limit == 0 ? TASK_SIZE : limit};
}

void set_fs(mm_segment_t fs) { kcore::ctx().addr_limit = fs.seg == TASK_SIZE ? 0 : fs.seg; }

int access_ok(int type, const void __user* addr, unsigned long size) {
  (void)type;
  unsigned long limit = get_fs().seg;
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  return size <= limit && a <= limit - size;
}

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) {
  kcore::check_sleep("copy_from_user()", __builtin_return_address(0));
  if (kcore::kernel_ds()) {
    std::memmove(to, from, n);
    return 0;
  }
  std::size_t ok =
      access_ok(VERIFY_READ, from, n) ? kcore::mapped_prefix(reinterpret_cast<std::uintptr_t>(from), n) : 0;
  std::memmove(to, from, ok);
  std::memset(static_cast<char*>(to) + ok, 0, n - ok);  // the kernel zeroes what it could not copy
  return n - ok;
}

unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) {
  kcore::check_sleep("copy_to_user()", __builtin_return_address(0));
  if (kcore::kernel_ds()) {
    std::memmove(to, from, n);
    return 0;
  }
  std::size_t ok = access_ok(VERIFY_WRITE, to, n) ? kcore::mapped_prefix(reinterpret_cast<std::uintptr_t>(to), n) : 0;
  std::memmove(to, from, ok);
  return n - ok;
}

namespace sim {

void map_user(const void* addr, std::size_t len) {
  sim_task* t = kcore::current_task();
  std::lock_guard lk(t->m);
  t->user_ranges.emplace_back(reinterpret_cast<std::uintptr_t>(addr), len);
}

void unmap_user(const void* addr) {
  sim_task* t = kcore::current_task();
  std::lock_guard lk(t->m);
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  for (auto it = t->user_ranges.begin(); it != t->user_ranges.end(); ++it) {
    if (it->first == a) {
      t->user_ranges.erase(it);
      return;
    }
  }
}

}  // namespace sim
